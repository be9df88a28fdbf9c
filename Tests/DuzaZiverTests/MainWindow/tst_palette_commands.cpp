// The palette's three command tables over the real model, and the key hints
// they print: every hint names the key the menus bind here.

#include "../Model/ModelRig.h"

#include "MainWindow/PaletteCommands.h"
#include "Model/MenuKeys.h"
#include "Shell/AppMenus.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimeZone>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;

namespace {

// Every moment falls in the same January in UTC, so the weekday depends only on the day: the row
// names read day 8 as a Wednesday and 10 as a Friday.
QDateTime utc(int day, int hour, int minute)
{
    return QDateTime(QDate(2025, 1, day), QTime(hour, minute), QTimeZone::utc());
}

// Returns the first command with that id, or nullptr; the pointer points into the list and is good
// only while the list lives.
const PaletteCommand *find(const QList<PaletteCommand> &commands, const QString &id)
{
    for (const PaletteCommand &command : commands)
        if (command.id == id)
            return &command;
    return nullptr;
}

// Keeps the commands' order, so comparisons below also check the order.
QStringList ids(const QList<PaletteCommand> &commands)
{
    QStringList list;
    for (const PaletteCommand &command : commands)
        list << command.id;
    return list;
}

// A model over `count` stored accounts named a1, a2, … (each with an inbox,
// sent, archive, trash, junk and "Projects" folder).
struct AccountsRig : ModelRig {
    // All the accounts are stored before makeModel, so the model sees every one of them when it is
    // built; each is stored with its own number i.
    explicit AccountsRig(int count) : ModelRig(false)
    {
        for (int i = 1; i <= count; ++i)
            engineRig.storeAccount(QStringLiteral("a%1").arg(i), QStringLiteral("imap"), i);
        makeModel();
    }
};

} // namespace

class PaletteCommandsTest : public QObject {
    Q_OBJECT
private slots:
    // The design column is the hint as written for the menus, the shown column what MenuKeys::hint
    // prints. Modifier symbols become Ctrl, Shift and Alt words, the two "free key" rows print a
    // different letter, and bare letters, arrows, ↩ and esc pass through unchanged.
    void hints_data()
    {
        QTest::addColumn<QString>("design");
        QTest::addColumn<QString>("shown");
        QTest::newRow("reply") << u"⌘R"_qs << u"Ctrl+R"_qs;
        QTest::newRow("reply all") << u"⇧⌘R"_qs << u"Ctrl+Shift+R"_qs;
        QTest::newRow("archive: a free key") << u"⌃⌘A"_qs << u"Ctrl+Shift+E"_qs;
        QTest::newRow("read: a free key") << u"⇧⌘U"_qs << u"Ctrl+Shift+M"_qs;
        QTest::newRow("ask") << u"⌥⌘K"_qs << u"Ctrl+Alt+K"_qs;
        QTest::newRow("settings") << u"⌘,"_qs << u"Ctrl+,"_qs;
        QTest::newRow("trash") << u"⌫"_qs << u"Backspace"_qs;
        QTest::newRow("undo") << u"⌘Z"_qs << u"Ctrl+Z"_qs;
        QTest::newRow("accounts") << u"⌘1 to ⌘9"_qs << u"Ctrl+1 to Ctrl+9"_qs;
        QTest::newRow("alternatives") << u"⌘R / ⇧⌘R / ⇧⌘F"_qs << u"Ctrl+R / Ctrl+Shift+R / Ctrl+Shift+F"_qs;
        QTest::newRow("send") << u"⌘Return"_qs << u"Ctrl+Return"_qs;
        QTest::newRow("letter") << u"E"_qs << u"E"_qs;
        QTest::newRow("letters") << u"J / K"_qs << u"J / K"_qs;
        QTest::newRow("arrows") << u"↑ / ↓"_qs << u"↑ / ↓"_qs;
        QTest::newRow("return") << u"↩"_qs << u"↩"_qs;
        QTest::newRow("escape") << u"esc"_qs << u"esc"_qs;
    }
    void hints()
    {
        QFETCH(QString, design);
        QFETCH(QString, shown);
        QCOMPARE(MenuKeys::hint(design), shown);
    }

    // The menus bind what the hints print.
    void hintsAreTheMenusKeys()
    {
        // The menus are built with empty command callbacks: only the items' titles and bound keys
        // are read.
        QMenuBar bar;
        AppMenus menus(&bar, MenuCommands{});
        QHash<QString, QString> bound;
        // Maps each item's title to its key in native text; each top-level action is taken to have
        // a menu, and a title in two menus keeps the last one inserted.
        for (QAction *top : bar.actions())
            for (QAction *item : top->menu()->actions())
                bound.insert(item->text(), item->shortcut().toString(QKeySequence::NativeText));
        const QList<std::pair<QString, QString>> pairs{
            {u"Reply"_qs, u"⌘R"_qs},           {u"Reply All"_qs, u"⇧⌘R"_qs}, {u"Forward"_qs, u"⇧⌘F"_qs},
            {u"Archive"_qs, u"⌃⌘A"_qs},        {u"Mark Read or Unread"_qs, u"⇧⌘U"_qs},
            {u"Flag"_qs, u"⇧⌘L"_qs},           {u"New Message"_qs, u"⌘N"_qs}, {u"Settings…"_qs, u"⌘,"_qs},
            {u"Command Palette"_qs, u"⌘K"_qs}, {u"Ask AI…"_qs, u"⌥⌘K"_qs},    {u"Check for New Mail"_qs, u"⇧⌘N"_qs},
            {u"All Inboxes"_qs, u"⌘0"_qs},     {u"Layout: One List"_qs, u"⌥⌘3"_qs},
        };
        // A title absent from the menus gives an empty string, so the pair then fails unless the
        // hint is empty too.
        for (const auto &[title, design] : pairs)
            QCOMPARE(MenuKeys::hint(design), bound.value(title));
    }

    // The stored word is matched exactly: only "gmail" and "apple" are known, and a capitalised
    // word, an unknown word or nothing at all gives velk. The apple sheet has 12 rows, the others
    // 20, and the telling row and key tell them apart.
    void presets_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("preset");
        QTest::addColumn<bool>("known");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("telling"); // the row whose key tells the presets apart
        QTest::addColumn<QString>("key");
        QTest::newRow("none") << QVariant() << int(ShortcutPreset::velk) << false << 20 << 3 << u"H"_qs;
        QTest::newRow("gmail") << QVariant(u"gmail"_qs) << int(ShortcutPreset::gmail) << true << 20 << 3 << u"B"_qs;
        QTest::newRow("apple") << QVariant(u"apple"_qs) << int(ShortcutPreset::apple) << true << 12 << 0 << u"↑ / ↓"_qs;
        QTest::newRow("Gmail") << QVariant(u"Gmail"_qs) << int(ShortcutPreset::velk) << false << 20 << 3 << u"H"_qs;
        QTest::newRow("APPLE") << QVariant(u"APPLE"_qs) << int(ShortcutPreset::velk) << false << 20 << 3 << u"H"_qs;
        QTest::newRow("x") << QVariant(u"x"_qs) << int(ShortcutPreset::velk) << false << 20 << 3 << u"H"_qs;
    }
    void presets()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, preset);
        QFETCH(bool, known);
        QFETCH(int, rows);
        QFETCH(int, telling);
        QFETCH(QString, key);
        ModelRig rig(false);
        QCOMPARE(ShortcutPreset::allCases(),
                 (QList<ShortcutPreset::Case>{ShortcutPreset::velk, ShortcutPreset::gmail, ShortcutPreset::apple}));
        // With no stored value the preference stays unset, which is the "none" row.
        if (stored.isValid())
            rig.preferences.setValue(u"shortcutPreset"_qs, stored);
        // Read at every call: no restart.
        QCOMPARE(int(ShortcutPreset::current(rig.preferences)), preset);
        // An invalid QVariant turns into an empty string, which fromWord does not know.
        QCOMPARE(ShortcutPreset::fromWord(stored.toString()).has_value(), known);
        const QList<ShortcutRow> sheet = ShortcutPreset::rows(ShortcutPreset::current(rig.preferences));
        QCOMPARE(sheet.size(), rows);
        QCOMPARE(sheet[telling].keys, key);
        // The shared rows print the keys bound here.
        QCOMPARE(sheet[rows - 11].keys, u"Ctrl+R / Ctrl+Shift+R / Ctrl+Shift+F"_qs);
        QCOMPARE(sheet[rows - 9].keys, u"Ctrl+Shift+E"_qs);
    }

    // Apple binds no snooze key, so its row expects an empty shortcut; trash is Backspace under
    // all three presets.
    void presetShortcuts_data()
    {
        QTest::addColumn<QString>("preset");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("shortcut");
        QTest::newRow("apple reply") << u"apple"_qs << u"reply"_qs << u"Ctrl+R"_qs;
        QTest::newRow("apple archive") << u"apple"_qs << u"archive"_qs << u"Ctrl+Shift+E"_qs;
        QTest::newRow("apple compose") << u"apple"_qs << u"compose"_qs << u"Ctrl+N"_qs;
        QTest::newRow("apple snooze") << u"apple"_qs << u"snooze-tomorrow"_qs << QString();
        QTest::newRow("gmail snooze") << u"gmail"_qs << u"snooze-tomorrow"_qs << u"B"_qs;
        QTest::newRow("gmail reply") << u"gmail"_qs << u"reply"_qs << u"R"_qs;
        QTest::newRow("velk snooze") << u"velk"_qs << u"snooze-tomorrow"_qs << u"H"_qs;
        QTest::newRow("velk compose") << u"velk"_qs << u"compose"_qs << u"C"_qs;
        for (const char *preset : {"velk", "gmail", "apple"})
            QTest::addRow("%s trash", preset) << QString::fromLatin1(preset) << u"trash"_qs << u"Backspace"_qs;
    }
    void presetShortcuts()
    {
        QFETCH(QString, preset);
        QFETCH(QString, id);
        QFETCH(QString, shortcut);
        ModelRig rig;
        AppModel &model = rig.makeModel();
        // The preset is set after the model exists; the commands built below take it up.
        rig.preferences.setValue(u"shortcutPreset"_qs, preset);
        // One thread is selected, since with nothing selected selectionCommands is empty.
        model.setSelection({model.threads().first().id()});
        // Both lists are joined and find takes the first match, so an id in both would resolve to
        // the selection command; the app commands get an empty settings callback.
        const QList<PaletteCommand> all = PaletteCommands::selectionCommands(model, utc(6, 9, 0)) +
                                          PaletteCommands::appCommands(model, {});
        const PaletteCommand *command = find(all, id);
        QVERIFY(command);
        QCOMPARE(command->shortcut, shortcut);
    }

    void snoozeCommands_data()
    {
        // Wednesday at 15:59 offers all four snoozes; Friday at 16:00 offers only tomorrow and
        // next week.
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QStringList>("offered");
        QTest::newRow("Wed 15:59") << utc(8, 15, 59)
                                   << QStringList{u"snooze-evening"_qs, u"snooze-tomorrow"_qs, u"snooze-weekend"_qs,
                                                  u"snooze-nextweek"_qs};
        QTest::newRow("Fri 16:00") << utc(10, 16, 0) << QStringList{u"snooze-tomorrow"_qs, u"snooze-nextweek"_qs};
    }
    void snoozeCommands()
    {
        QFETCH(QDateTime, now);
        QFETCH(QStringList, offered);
        ModelRig rig;
        AppModel &model = rig.makeModel();
        // With nothing selected there are no selection commands at all.
        QVERIFY(PaletteCommands::selectionCommands(model, now).isEmpty());
        model.setSelection({model.threads().first().id()});
        const QList<PaletteCommand> commands = PaletteCommands::selectionCommands(model, now);
        // The first seven commands are the fixed actions, in this order.
        QCOMPARE(ids(commands.mid(0, 7)), (QStringList{u"reply"_qs, u"replyall"_qs, u"forward"_qs, u"archive"_qs,
                                                       u"trash"_qs, u"read"_qs, u"flag"_qs}));
        QStringList snoozes;
        for (const QString &id : ids(commands))
            if (id.startsWith(u"snooze-"))
                snoozes << id;
        QCOMPARE(snoozes, offered);
        // Then one move per target of the selection's account.
        const QList<Velk::Folder> targets = model.moveTargets();
        QVERIFY(!targets.isEmpty());
        // The count is 7 fixed commands, plus the snoozes offered, plus one move per target; e.g.
        // on Wednesday, 7 + 4 + the number of targets.
        QCOMPARE(commands.size(), 7 + offered.size() + targets.size());
        // Moves come last, in target order, titled "Move to " and the folder's name.
        QCOMPARE(commands.last().title, u"Move to "_qs + targets.last().name);
    }

    // ⌘1 to ⌘9 for the first nine accounts, none after.
    void twelveAccounts()
    {
        // Twelve accounts, so the count passes nine; account commands are picked out by their
        // "acct-" prefix and keep their order.
        AccountsRig rig(12);
        QList<PaletteCommand> accounts;
        for (const PaletteCommand &command : PaletteCommands::goCommands(*rig.model))
            if (command.id.startsWith(u"acct-"))
                accounts << command;
        QCOMPARE(accounts.size(), 12);
        for (int i = 0; i < 12; ++i)
            QCOMPARE(accounts[i].shortcut, i < 9 ? u"Ctrl+%1"_qs.arg(i + 1) : QString());
        QCOMPARE(accounts[0].title, u"Go to a1 Inbox"_qs);
    }

    // The account's name is added in parentheses only with more than one account and a name that
    // is not empty.
    void folderTitles_data()
    {
        QTest::addColumn<int>("accounts");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        QTest::newRow("one account") << 1 << u"a1"_qs << u"Go to Projects"_qs;
        QTest::newRow("two accounts") << 2 << u"a1"_qs << u"Go to Projects (a1)"_qs;
        QTest::newRow("two, no name") << 2 << QString() << u"Go to Projects"_qs;
    }
    void folderTitles()
    {
        QFETCH(int, accounts);
        QFETCH(QString, name);
        QFETCH(QString, title);
        ModelRig rig(false);
        for (int i = 1; i <= accounts; ++i)
            rig.engineRig.storeAccount(QStringLiteral("a%1").arg(i), QStringLiteral("imap"), i);
        // value(0) gives a default account if none were stored; the id check confirms the first
        // stored account is a1.
        Velk::Account first = rig.store().accounts().value(0);
        QCOMPARE(first.id, u"a1"_qs);
        first.name = name;
        // The new name is saved before makeModel, so the model is built with it.
        rig.store().save(first);
        AppModel &model = rig.makeModel();
        const QList<PaletteCommand> go = PaletteCommands::goCommands(model);
        // Dereferences the folder's optional id; the rig stored a Projects folder for each
        // account.
        const qint64 projects = *rig.engineRig.folder(u"a1"_qs, u"Projects"_qs).id;
        const PaletteCommand *folder = find(go, u"folder-%1"_qs.arg(projects));
        QVERIFY(folder);
        QCOMPARE(folder->title, title);
        // "other" is offered; special roles are not.
        const qint64 archive = *rig.engineRig.folder(u"a1"_qs, Velk::FolderRole::archive).id;
        // The archive folder has a special role, so no folder command is made for it.
        QVERIFY(!find(go, u"folder-%1"_qs.arg(archive)));
        // The first eight go commands are the fixed mailboxes, in this order.
        QCOMPARE(ids(go.mid(0, 8)), (QStringList{u"inbox"_qs, u"needs"_qs, u"waiting"_qs, u"snoozed"_qs, u"flagged"_qs,
                                                  u"sent"_qs, u"drafts"_qs, u"trashbox"_qs}));
    }

    // The actions act on the live model when they run, and on nothing once
    // it is gone.
    void actionsActOnTheLiveModel()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        int settingsOpened = 0;
        QList<ComposeSeed> seeds;
        // Compose is recorded instead of opened, so its seed can be checked.
        model.setOpenCompose([&](const ComposeSeed &seed) { seeds << seed; });
        const QList<PaletteCommand> app = PaletteCommands::appCommands(model, [&] { ++settingsOpened; });
        // The app commands are counted in full; a new one added changes this number.
        QCOMPARE(app.size(), 18);
        // Each find result is dereferenced without a check; a missing id would crash the test
        // rather than fail it.
        find(app, u"settings"_qs)->action();
        QCOMPARE(settingsOpened, 1);
        find(app, u"compose"_qs)->action();
        QCOMPARE(seeds.size(), 1);
        QCOMPARE(seeds[0].accountId, model.defaultAccountId());
        QVERIFY(seeds[0].to.isEmpty() && seeds[0].subject.isEmpty());
        // Reading in focus is turned on first, so the check below shows that choosing the focus
        // layout turns it off.
        model.setFocusReading(true);
        find(app, u"layout-focus"_qs)->action();
        QCOMPARE(rig.preferences.value(u"windowLayout"_qs).toString(), u"focus"_qs);
        QVERIFY(!model.focusReading());
        find(app, u"filter-unread"_qs)->action();
        QCOMPARE(model.filter(), ListFilter::unread());

        // Built with nothing selected, run after a selection: acts on it.
        const QList<PaletteCommand> go = PaletteCommands::goCommands(model);
        find(go, u"flagged"_qs)->action();
        QCOMPARE(model.scope(), Velk::MailboxScope::flagged());
        // Destroying the model leaves the commands built from it behind; running one must then do
        // nothing, and the test passes if it does not crash.
        rig.model.reset();
        find(go, u"inbox"_qs)->action(); // the model is gone: nothing
    }
};

int main(int argc, char **argv)
{
    // A QApplication is made because AppMenus builds menus and a menu bar, which are widgets.
    QApplication app(argc, argv);
    PaletteCommandsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_palette_commands.moc"
