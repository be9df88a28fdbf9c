// The menu bar: titles, shortcuts as the platform prints them, the account
// items, and that each item reaches its command.

#include "Shell/AppMenus.h"

#include "Model/Theme.h"

#include <QAction>
#include <QHash>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

using namespace DuzaZiver;

namespace {

// "Menu/Title<TAB>shortcut" for every item, "Menu/-" for separators.
QStringList items(QMenuBar *bar)
{
    // One line per action, in menu order, over every top-level menu; each top-level action is
    // taken to have a menu, since its menu() result is used without a check.
    QStringList lines;
    for (QAction *top : bar->actions()) {
        for (QAction *action : top->menu()->actions()) {
            lines << top->text() + u'/' +
                         (action->isSeparator()
                              ? u"-"_qs
                              : action->text() + u'\t' + action->shortcut().toString(QKeySequence::NativeText));
        }
    }
    return lines;
}

Velk::Account account(const QString &id, const QString &name)
{
    // Only the id and the name are set; every other field keeps its default.
    Velk::Account a;
    a.id = id;
    a.name = name;
    return a;
}

} // namespace

class MenusTest : public QObject {
    Q_OBJECT
private slots:
    void titlesAndShortcuts()
    {
        QMainWindow window;
        QStringList calls;
        MenuCommands c;
        // The inner lambda copies only the pointer to the name; string literals live for the whole
        // program, so it stays valid after record returns.
        const auto record = [&](const char *name) { return [&calls, name] { calls << QString::fromLatin1(name); }; };
        c.newMessage = record("newMessage");
        c.settings = record("settings");
        c.quit = record("quit");
        c.togglePalette = record("palette");
        c.ask = record("ask");
        // The layout is recorded as its number, so "layout 0", "layout 1" and "layout 2" in the
        // calls below mean the three layout items pass different cases, in menu order.
        c.setLayout = [&](WindowLayout::Case layout) { calls << u"layout %1"_qs.arg(int(layout)); };
        c.support = record("support");
        c.website = record("website");
        c.checkMail = record("check");
        c.allInboxes = record("allInboxes");
        c.accountInbox = [&](const QString &id) { calls << u"inbox "_qs + id; };
        c.cleanUp = record("cleanUp");
        c.wrapped = record("wrapped");
        c.addAccount = record("addAccount");
        c.welcomeTour = record("tour");
        c.reply = record("reply");
        c.replyAll = record("replyAll");
        c.forward = record("forward");
        c.archive = record("archive");
        c.trash = record("trash");
        c.toggleRead = record("read");
        c.flag = record("flag");
        c.undoLastChange = record("undo");
        AppMenus menus(window.menuBar(), c);

        // Items without a shortcut still carry a tab followed by nothing; separators appear as
        // "-".
        const QStringList expected = {
            u"File/New Message\tCtrl+N"_qs,
            u"File/Settings…\tCtrl+,"_qs,
            u"File/-"_qs,
            u"File/Quit\tCtrl+Q"_qs,
            u"View/Command Palette\tCtrl+K"_qs,
            u"View/Ask AI…\tCtrl+Alt+K"_qs,
            u"View/-"_qs,
            u"View/Layout: Three Columns\tCtrl+Alt+1"_qs,
            u"View/Layout: Reader Below\tCtrl+Alt+2"_qs,
            u"View/Layout: One List\tCtrl+Alt+3"_qs,
            u"View/-"_qs,
            u"Mailbox/Check for New Mail\tCtrl+Shift+N"_qs,
            u"Mailbox/-"_qs,
            u"Mailbox/All Inboxes\tCtrl+0"_qs,
            u"Mailbox/-"_qs,
            u"Mailbox/Clean Up…\t"_qs,
            u"Mailbox/Inbox Wrapped…\t"_qs,
            u"Mailbox/-"_qs,
            u"Mailbox/Add Account…\t"_qs,
            u"Mailbox/Show Welcome Tour\t"_qs,
            u"Message/Reply\tCtrl+R"_qs,
            u"Message/Reply All\tCtrl+Shift+R"_qs,
            u"Message/Forward\tCtrl+Shift+F"_qs,
            u"Message/-"_qs,
            u"Message/Archive\tCtrl+Shift+E"_qs,
            u"Message/Move to Trash\tCtrl+Backspace"_qs,
            u"Message/Mark Read or Unread\tCtrl+Shift+M"_qs,
            u"Message/Flag\tCtrl+Shift+L"_qs,
            u"Message/-"_qs,
            u"Message/Undo Last Change\tCtrl+Alt+Z"_qs,
            u"Help/Email DuzaZiver Support\t"_qs,
            u"Help/DuzaZiver Website\t"_qs,
        };
        QCOMPARE(items(window.menuBar()), expected);

        // No item undoes with plain Ctrl+Z: the key handler does, outside
        // text fields.
        for (QAction *top : window.menuBar()->actions()) {
            for (QAction *action : top->menu()->actions())
                QVERIFY(action->shortcut() != QKeySequence(Qt::CTRL | Qt::Key_Z));
        }

        // Triggers every item in menu order; the expected calls follow that order, not the order
        // the commands were set, so each item reaches its own command exactly once.
        for (QAction *top : window.menuBar()->actions()) {
            for (QAction *action : top->menu()->actions()) {
                if (!action->isSeparator())
                    action->trigger();
            }
        }
        QCOMPARE(calls, (QStringList{u"newMessage"_qs, u"settings"_qs, u"quit"_qs, u"palette"_qs, u"ask"_qs,
                                     u"layout 0"_qs, u"layout 1"_qs, u"layout 2"_qs, u"check"_qs, u"allInboxes"_qs,
                                     u"cleanUp"_qs, u"wrapped"_qs, u"addAccount"_qs, u"tour"_qs, u"reply"_qs,
                                     u"replyAll"_qs, u"forward"_qs, u"archive"_qs, u"trash"_qs, u"read"_qs,
                                     u"flag"_qs, u"undo"_qs, u"support"_qs, u"website"_qs}));
    }

    void accountItems()
    {
        QMainWindow window;
        QStringList selected;
        MenuCommands c;
        // Only the account command is set; the test triggers nothing but account items.
        c.accountInbox = [&](const QString &id) { selected << id; };
        AppMenus menus(window.menuBar(), c);

        QList<Velk::Account> accounts;
        for (int i = 1; i <= 10; ++i)
            accounts << account(u"id%1"_qs.arg(i), i == 2 ? u"R&D"_qs : u"Work"_qs);
        accounts[0].name = QString(); // shown as stored, also when empty
        menus.setAccounts(accounts);

        QStringList mailbox = items(window.menuBar()).filter(u"Mailbox/"_qs);
        // Skips "Check for New Mail" and its separator; then come All Inboxes, the accounts with
        // Ctrl+1 to Ctrl+9, and a separator, so the tenth account gets no item.
        QCOMPARE(mailbox.mid(2, 11),
                 (QStringList{u"Mailbox/All Inboxes\tCtrl+0"_qs, u"Mailbox/\tCtrl+1"_qs, u"Mailbox/R&&D\tCtrl+2"_qs,
                              u"Mailbox/Work\tCtrl+3"_qs, u"Mailbox/Work\tCtrl+4"_qs, u"Mailbox/Work\tCtrl+5"_qs,
                              u"Mailbox/Work\tCtrl+6"_qs, u"Mailbox/Work\tCtrl+7"_qs, u"Mailbox/Work\tCtrl+8"_qs,
                              u"Mailbox/Work\tCtrl+9"_qs, u"Mailbox/-"_qs}));
        const QList<QAction *> actions = menus.mailboxMenu()->actions();
        // The stored text doubles the ampersand, so "R&D" shows literally and gives no mnemonic.
        QCOMPARE(QKeySequence::mnemonic(actions[4]->text()), QKeySequence()); // "&" is no mnemonic
        // Menu positions: 0 Check, 1 separator, 2 All Inboxes, 3 the empty name (id1), 4 R&D
        // (id2), 5 the first Work (id3), and so on up to 11, which is id9.
        actions[5]->trigger(); // the first "Work"
        actions[11]->trigger(); // the ninth account
        QCOMPARE(selected, (QStringList{u"id3"_qs, u"id9"_qs}));

        // Fewer accounts take their items away; none leaves the separator
        // right after All Inboxes.
        menus.setAccounts({});
        // After clearing, index 2 is still All Inboxes and index 3 is the separator that follows
        // it.
        mailbox = items(window.menuBar()).filter(u"Mailbox/"_qs);
        QCOMPARE(mailbox.mid(2, 2), (QStringList{u"Mailbox/All Inboxes\tCtrl+0"_qs, u"Mailbox/-"_qs}));
    }

    // The cheat sheet's shared rows name the keys these menus bind, as the
    // menus print them.
    void cheatSheetNamesTheMenuKeys()
    {
        QMainWindow window;
        // Empty commands are enough, since this test only reads titles and key texts.
        AppMenus menus(window.menuBar(), MenuCommands{});
        // Separator lines add a "-" key with empty key text, which no cheat sheet action matches.
        QHash<QString, QString> bound; // title in lower case -> key text
        for (const QString &line : items(window.menuBar())) {
            const QString item = line.section(u'/', 1);
            bound.insert(item.section(u'\t', 0, 0).toLower(), item.section(u'\t', 1));
        }
        for (ShortcutPreset::Case preset : ShortcutPreset::allCases()) {
            int matched = 0;
            for (const ShortcutRow &row : ShortcutPreset::rows(preset)) {
                // One row can pair several keys with several actions, split on " / "; they are
                // paired by index, and only when both lists are the same length.
                const QStringList keys = row.keys.split(u" / "_qs);
                const QStringList actions = row.action.split(u" / "_qs);
                for (qsizetype i = 0; i < actions.size() && keys.size() == actions.size(); ++i) {
                    const QString action = actions[i].toLower();
                    // Only keys that contain "Ctrl" are compared, so a row that gives an action
                    // another key is not held to the menu's key.
                    if (bound.contains(action) && keys[i].contains(u"Ctrl"_qs)) {
                        QCOMPARE(keys[i], bound.value(action));
                        ++matched;
                    }
                }
            }
            // Each preset must match exactly nine bound actions, no more and no fewer.
            QCOMPARE(matched, 9); // reply, reply all, forward, new, archive, read, flag, palette, inboxes
        }
        // In the velk preset, the last row's key is Ctrl+Return, a key that no menu item binds.
        QCOMPARE(ShortcutPreset::rows(ShortcutPreset::velk).constLast().keys, u"Ctrl+Return"_qs);
    }
};

// The full application main, since these tests create windows, menu bars and menus.
QTEST_MAIN(MenusTest)
#include "tst_menus.moc"
