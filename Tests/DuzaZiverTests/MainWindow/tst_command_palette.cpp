// The command palette in the main window over the demo mailbox: its
// sections for what is typed, the highlight under the arrow keys, what
// running an entry does, and the commands it remembers.

#include "WindowRig.h"

#include "Analysis/Providers.h"
#include "Assistant/Assistant.h"
#include "Assistant/OnDeviceModel.h"
#include "MainWindow/CommandPalette.h"
#include "MainWindow/SidebarView.h"
#include "MainWindow/ThreadListView.h"

#include <QLineEdit>
#include <QScrollBar>
#include <QTreeView>
#include <QListView>
#include <QListWidget>
#include <QPaintEvent>
#include <QPointer>
#include <QTimer>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;

namespace {

CommandPalette *openPalette(WindowRig &rig)
{
    rig.model->setShowPalette(true);
    auto *palette = qobject_cast<CommandPalette *>(rig.window->paletteView());
    if (!palette)
        QTest::qFail("no palette", __FILE__, __LINE__);
    return palette;
}

// "id:count" per section.
QStringList shape(const CommandPalette &palette)
{
    QStringList list;
    for (const CommandPalette::Section &section : palette.shownSections())
        list << section.id + u':' + QString::number(section.entries.size());
    return list;
}

QStringList titles(const CommandPalette::Section &section)
{
    QStringList list;
    for (const CommandPalette::Entry &entry : section.entries)
        list << entry.command.title;
    return list;
}

// An on-device model whose presence the test sets; it never answers.
class OnDevice final : public OnDeviceModel {
public:
    bool isAvailable() const override { return available; }
    QCoro::Task<QString> respond(QString, QString) override { co_return QString(); }
    bool available = false;
};

// Typed, and the mail search for it answered.
void type(CommandPalette *palette, const QString &text)
{
    palette->field()->clear();
    QTest::keyClicks(palette->field(), text);
    QTRY_VERIFY_WITH_TIMEOUT(palette->searchSettled(), 30000);
}

// The region each watched widget painted, added up.
class PaintRecorder final : public QObject {
public:
    QHash<QObject *, QRegion> painted;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted[watched] += static_cast<QPaintEvent *>(event)->region();
        return false;
    }
};

// Whatever is waiting to be painted, painted now.
void paintPending()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
}

// Notes a palette made inside the watched widget, once it is polished.
class PaletteWatch final : public QObject {
public:
    int made = 0;
    QPointer<CommandPalette> last;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::ChildPolished) {
            if (auto *palette = qobject_cast<CommandPalette *>(static_cast<QChildEvent *>(event)->child())) {
                ++made;
                last = palette;
            }
        }
        return false;
    }
};

} // namespace

class CommandPaletteTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { Velk::Keychain::setStore(std::make_shared<Velk::MemorySecretStore>()); }
    // No model can answer unless a test makes one.
    void init()
    {
        m_onDevice->available = false;
        Assistant::setUp(nullptr, m_onDevice);
    }

    void freshPalette()
    {
        WindowRig rig;
        rig.makeWindow();
        CommandPalette *palette = openPalette(rig);
        QCOMPARE(shape(*palette), (QStringList{u"go:5"_qs, u"app:7"_qs}));
        QCOMPARE(palette->shownSections()[0].title, u"Go To"_qs);
        QCOMPARE(palette->shownSections()[1].title, u"DuzaZiver"_qs);
        QCOMPARE(palette->index(), 0);
        QCOMPARE(palette->flatList()[0].command.title, u"Go to All Inboxes"_qs);
        QCOMPARE(palette->hintLabels(), (QStringList{u"Move"_qs, u"Run"_qs, u"Close"_qs}));
        QVERIFY(palette->field()->hasFocus() || !rig.window->isActiveWindow());
        // Section titles in capitals with the letter spacing as drawn.
        QCOMPARE(palette->list()->item(0)->text(), u"Go To"_qs);
    }

    void selectionTitle_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<QString>("title");
        QTest::newRow("one") << 1 << u"This Conversation"_qs;
        QTest::newRow("two") << 2 << u"2 Conversations"_qs;
    }
    void selectionTitle()
    {
        QFETCH(int, selected);
        QFETCH(QString, title);
        WindowRig rig;
        rig.makeWindow();
        CommandPalette *palette = openPalette(rig);
        ThreadIdSet ids;
        for (int i = 0; i < selected; ++i)
            ids.insert(rig.model->threads()[i].id());
        // A model change recomputes the open palette.
        rig.model->setSelection(ids);
        QCOMPARE(shape(*palette), (QStringList{u"selection:7"_qs, u"go:5"_qs, u"app:7"_qs}));
        QCOMPARE(palette->shownSections()[0].title, title);
    }

    void queries_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("sections");
        QTest::addColumn<QStringList>("commands");
        QTest::newRow("blanks") << u"   "_qs << QStringList{u"go:5"_qs, u"app:7"_qs} << QStringList{};
        QTest::newRow("blank and tab") << u" \t"_qs << QStringList{u"go:5"_qs, u"app:7"_qs} << QStringList{};
        const QStringList goTo{u"Go to All Inboxes"_qs, u"Go to Needs Reply"_qs, u"Go to Waiting for Reply"_qs,
                               u"Go to Snoozed"_qs,     u"Go to Flagged"_qs,     u"Go to Sent"_qs,
                               u"Go to Drafts"_qs};
        QTest::newRow("go to") << u"go to"_qs << QStringList{u"commands:7"_qs, u"search:1"_qs} << goTo;
        QTest::newRow("to go") << u"to go"_qs << QStringList{u"commands:7"_qs, u"search:1"_qs} << goTo;
        QTest::newRow("upper case, blanks around") << u"  GO TO "_qs << QStringList{u"commands:7"_qs, u"search:1"_qs}
                                                   << goTo;
        // One character: commands only, and no mail search.
        QTest::newRow("one character") << u"w"_qs << QStringList{u"commands:7"_qs} << QStringList{};
        QTest::newRow("nothing matches") << u"qz"_qs << QStringList{u"search:1"_qs} << QStringList{};
    }
    void queries()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, sections);
        QFETCH(QStringList, commands);
        WindowRig rig;
        rig.makeWindow();
        CommandPalette *palette = openPalette(rig);
        type(palette, query);
        QCOMPARE(shape(*palette), sections);
        if (!commands.isEmpty())
            QCOMPARE(titles(palette->shownSections()[0]), commands);
    }

    // Two characters search mail with the text as typed; the search entries
    // quote it; the AI entry only while AI can answer.
    void mailAndSearchEntries()
    {
        WindowRig rig;
        rig.makeWindow();
        CommandPalette *palette = openPalette(rig);
        type(palette, u"planning "_qs);
        QCOMPARE(shape(*palette), (QStringList{u"mail:1"_qs, u"search:1"_qs}));
        QCOMPARE(palette->shownSections()[0].entries[0].mail.message.subject, u"Invitation: Q4 planning review"_qs);
        QCOMPARE(palette->shownSections()[1].entries[0].command.title, u"Search all mail for “planning ”"_qs);

        m_onDevice->available = true;
        Assistant::setUp(&rig.preferences, m_onDevice);
        type(palette, u"planning"_qs);
        QCOMPARE(titles(palette->shownSections().last()),
                 (QStringList{u"Search all mail for “planning”"_qs, u"Ask AI “planning”"_qs}));
        // AI switched off in the settings while the palette is open.
        rig.preferences.setValue(u"aiEnabled"_qs, false);
        QCOMPARE(titles(palette->shownSections().last()), (QStringList{u"Search all mail for “planning”"_qs}));
    }

    // Twelve accounts: All Inboxes, then six account inboxes, cut at seven.
    void inboxOverTwelveAccounts()
    {
        WindowRig rig(false);
        for (int i = 1; i <= 12; ++i)
            rig.engineRig.storeAccount(QStringLiteral("a%1").arg(i), QStringLiteral("imap"), i);
        rig.makeWindow();
        CommandPalette *palette = openPalette(rig);
        type(palette, u"inbox"_qs);
        QStringList expected{u"Go to All Inboxes"_qs};
        for (int i = 1; i <= 6; ++i)
            expected << u"Go to a%1 Inbox"_qs.arg(i);
        QCOMPARE(titles(palette->shownSections()[0]), expected);
    }

    void arrowKeys()
    {
        WindowRig rig;
        rig.makeWindow();
        CommandPalette *palette = openPalette(rig);
        QLineEdit *field = palette->field();
        QTest::keyClick(field, Qt::Key_Up);
        QCOMPARE(palette->index(), 0); // stops at the top
        for (int i = 0; i < 20; ++i)
            QTest::keyClick(field, Qt::Key_Down);
        QCOMPARE(palette->index(), 11); // stops at the end of 12
        QCOMPARE(palette->hintLabels()[1], u"Run"_qs);
        // An edit puts the highlight back on the first entry.
        QTest::keyClicks(field, u"g"_qs);
        QCOMPARE(palette->index(), 0);
        type(palette, u"qz"_qs);
        QTest::keyClick(field, Qt::Key_Down); // the one search entry
        QCOMPARE(palette->index(), 0);
        type(palette, u"q"_qs);
        QCOMPARE(palette->flatList().size(), 0);
        QTest::keyClick(field, Qt::Key_Down);
        QCOMPARE(palette->index(), 0);
        // Return on an empty list does nothing; Escape closes.
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(rig.model->showPalette());
        QPointer<CommandPalette> gone = palette;
        QTest::keyClick(field, Qt::Key_Escape);
        QVERIFY(!rig.model->showPalette());
        // Removed after its fade-out.
        QTRY_VERIFY_WITH_TIMEOUT(!gone, 30000);
        // Opened again while the last one fades out: that one is hidden at
        // once, and goes.
        rig.model->setShowPalette(true);
        QPointer<QWidget> fading = rig.window->paletteView();
        rig.model->setShowPalette(false);
        rig.model->setShowPalette(true);
        QVERIFY(fading && !fading->isVisible());
        QVERIFY(rig.window->paletteView()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!fading, 30000);
    }

    // The newest first, each once, five kept; stored ids that name no
    // command offered now are skipped under Recent.
    void recentCommands()
    {
        WindowRig rig;
        rig.makeWindow();
        int settingsOpened = 0;
        rig.window->setSettingsOpener([&] { ++settingsOpened; });
        rig.preferences.setValue(u"paletteRecent"_qs, u"snooze-tomorrow,undo,compose,sync,flag,reply"_qs);
        CommandPalette *palette = openPalette(rig);
        QCOMPARE(shape(*palette).first(), u"recent:3"_qs);
        QCOMPARE(titles(palette->shownSections().first()),
                 (QStringList{u"Undo Last Change"_qs, u"New Message"_qs, u"Check for New Mail"_qs}));
        rig.model->setShowPalette(false);

        rig.preferences.setValue(u"paletteRecent"_qs, u"undo,compose,sync,flag,reply"_qs);
        palette = openPalette(rig);
        type(palette, u"new message"_qs);
        QTest::keyClick(palette->field(), Qt::Key_Return);
        QVERIFY(!rig.model->showPalette());
        QCOMPARE(rig.opened.size(), 1);
        QCOMPARE(rig.preferences.value(u"paletteRecent"_qs).toString(), u"compose,undo,sync,flag,reply"_qs);

        palette = openPalette(rig);
        type(palette, u"open settings"_qs);
        QTest::keyClick(palette->field(), Qt::Key_Return);
        QCOMPARE(settingsOpened, 1);
        QCOMPARE(rig.preferences.value(u"paletteRecent"_qs).toString(), u"settings,compose,undo,sync,flag"_qs);

        // The search entries are never remembered.
        palette = openPalette(rig);
        type(palette, u"qz"_qs);
        QTest::keyClick(palette->field(), Qt::Key_Return);
        QCOMPARE(rig.model->searchText(), u"qz"_qs);
        QCOMPARE(rig.preferences.value(u"paletteRecent"_qs).toString(), u"settings,compose,undo,sync,flag"_qs);
    }

    // A mail hit opens its conversation, which stays open: the search step
    // runs at once instead of clearing the selection 40 ms later.
    void mailHitStaysOpen()
    {
        WindowRig rig;
        rig.makeWindow();
        CommandPalette *palette = openPalette(rig);
        type(palette, u"planning"_qs);
        QCOMPARE(palette->flatList()[0].kind, CommandPalette::Entry::Kind::mail);
        QCOMPARE(palette->hintLabels()[1], u"Open"_qs);
        const QString thread = palette->flatList()[0].mail.message.threadId;
        QTest::keyClick(palette->field(), Qt::Key_Return);
        QVERIFY(!rig.model->showPalette());
        QCOMPARE(rig.model->searchText(), u"planning"_qs);
        QCOMPARE(rig.window->searchField()->text(), u"planning"_qs);
        QCOMPARE(rig.model->selection(), ThreadIdSet{thread});
        QVERIFY(!rig.model->conversation().isEmpty());
        rig.clock().advance(0.1);
        rig.reloadAfterNotices();
        QCOMPARE(rig.model->selection(), ThreadIdSet{thread});
        QVERIFY(!rig.model->conversation().isEmpty());
        QCOMPARE(rig.model->conversation().first().threadId, thread);
    }

    // While the new text's search runs, the hits of the text before are
    // marked and never chosen: Return and a click on one do nothing; once
    // the new hits come, Return opens what the new text found.
    void staleHitsAreNeverChosen()
    {
        WindowRig rig;
        rig.makeWindow();
        CommandPalette *palette = openPalette(rig);
        type(palette, u"planning"_qs);
        QVERIFY(!palette->flatList()[0].stale);
        const ThreadIdSet before = rig.model->selection();

        palette->field()->setText(u"offsite"_qs); // no command matches either text
        QVERIFY(!palette->searchSettled());
        QCOMPARE(palette->flatList()[0].kind, CommandPalette::Entry::Kind::mail);
        QVERIFY(palette->flatList()[0].stale);
        QCOMPARE(palette->flatList()[0].mail.message.subject, u"Invitation: Q4 planning review"_qs);
        QTest::keyClick(palette->field(), Qt::Key_Return);
        QVERIFY(rig.model->showPalette());
        QCOMPARE(rig.model->selection(), before);
        QTest::mouseClick(palette->list()->viewport(), Qt::LeftButton, {},
                          palette->list()->visualItemRect(palette->list()->item(1)).center());
        QVERIFY(rig.model->showPalette());
        QCOMPARE(rig.model->selection(), before);

        QTRY_VERIFY_WITH_TIMEOUT(palette->searchSettled(), 30000);
        for (const CommandPalette::Entry &entry : palette->flatList())
            QVERIFY(!entry.stale);
        QCOMPARE(palette->flatList()[0].kind, CommandPalette::Entry::Kind::mail);
        const QString thread = palette->flatList()[0].mail.message.threadId;
        QVERIFY(palette->flatList()[0].mail.message.subject != u"Invitation: Q4 planning review"_qs);
        QTest::keyClick(palette->field(), Qt::Key_Return);
        QVERIFY(!rig.model->showPalette());
        QCOMPARE(rig.model->selection(), ThreadIdSet{thread});
    }

    // An arrow key paints the two rows it changes, and beneath the
    // translucent palette nothing outside them.
    void arrowPaintsTwoRows()
    {
        WindowRig rig;
        rig.makeWindow();
        CommandPalette *palette = openPalette(rig);
        QListWidget *list = palette->list();
        QWidget *beneath = rig.window->threadList()->list()->viewport();
        PaintRecorder recorder;
        list->viewport()->installEventFilter(&recorder);
        beneath->installEventFilter(&recorder);
        QTest::qWait(20);
        paintPending();
        recorder.painted.clear();
        QTest::keyClick(palette->field(), Qt::Key_Down);
        paintPending();
        // Row 0 is the section title; rows 1 and 2 the first two entries.
        const QRegion rows = (QRegion(list->visualItemRect(list->item(1))) + list->visualItemRect(list->item(2)))
                                 .intersected(list->viewport()->rect());
        QCOMPARE(recorder.painted.value(list->viewport()), rows);
        // Beneath: those rows, and the field's caret, shown again at a key.
        const auto beneathOf = [&](QWidget *widget, const QRegion &region) {
            return region.translated(widget->mapTo(rig.window.get(), QPoint()) - beneath->mapTo(rig.window.get(), QPoint()));
        };
        const QRegion allowed = beneathOf(list->viewport(), rows) + beneathOf(palette->field(), palette->field()->rect());
        QVERIFY(!recorder.painted.value(beneath).isEmpty());
        QVERIFY((recorder.painted.value(beneath) - allowed).isEmpty());
    }

    // Opening paints of the window beneath only what the palette covers:
    // the list or the sidebar giving up the focus to the field paints
    // nothing of itself again.
    void openingPaintsOnlyBeneathIt_data()
    {
        QTest::addColumn<QString>("focused");
        QTest::newRow("sidebar") << u"sidebar"_qs;
        QTest::newRow("list") << u"list"_qs;
    }

    void openingPaintsOnlyBeneathIt()
    {
        QFETCH(QString, focused);
        WindowRig rig;
        rig.makeWindow();
        QAbstractScrollArea *sidebar = rig.window->sidebar()->tree();
        QAbstractScrollArea *list = rig.window->threadList()->list();
        QAbstractScrollArea *holder = focused == u"sidebar"_qs ? sidebar : list;
        rig.window->activateWindow();
        holder->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(holder->hasFocus(), 30000);
        QTest::qWait(100); // the window's idle moment passes
        paintPending();
        PaintRecorder recorder;
        for (QAbstractScrollArea *view : {sidebar, list}) {
            view->viewport()->installEventFilter(&recorder);
            view->verticalScrollBar()->installEventFilter(&recorder);
        }
        CommandPalette *palette = openPalette(rig);
        paintPending();
        QVERIFY(palette->field()->hasFocus());
        QWidget *window = rig.window.get();
        const QRect covered = palette->mask().boundingRect().translated(palette->mapTo(window, QPoint()));
        QVERIFY(!covered.isEmpty());
        for (auto [watched, region] : recorder.painted.asKeyValueRange()) {
            auto *widget = static_cast<QWidget *>(watched);
            const QRegion beyond = region.translated(widget->mapTo(window, QPoint())) - covered;
            QVERIFY2(beyond.isEmpty(), qPrintable(widget->parentWidget()->metaObject()->className()));
        }
    }

    // Mail is searched off the main thread: the commands follow the key at
    // once, the hits come after. A highlight the arrows moved meanwhile
    // stays on its entry; one an edit put on the first entry stays first.
    void hitsComeAfterTheCommands()
    {
        WindowRig rig;
        rig.makeWindow();
        CommandPalette *palette = openPalette(rig);
        QTest::keyClicks(palette->field(), u"rep"_qs);
        QVERIFY(!palette->searchSettled());
        QCOMPARE(shape(*palette), (QStringList{u"commands:2"_qs, u"search:1"_qs}));
        QTest::keyClick(palette->field(), Qt::Key_Down);
        const QString moved = palette->flatList()[palette->index()].command.id;
        QTRY_VERIFY_WITH_TIMEOUT(palette->searchSettled(), 30000);
        QCOMPARE(shape(*palette), (QStringList{u"commands:2"_qs, u"mail:1"_qs, u"search:1"_qs}));
        QCOMPARE(palette->flatList()[palette->index()].command.id, moved);

        // The hits of the text before stay until those of the new text come.
        QTest::keyClicks(palette->field(), u"l"_qs);
        QCOMPARE(palette->index(), 0);
        QCOMPARE(palette->shownSections()[1].id, u"mail"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(palette->searchSettled(), 30000);
        QCOMPARE(palette->index(), 0);
    }

    // The first frame holds the panel only, so the window beneath is not
    // painted again for it; the backdrop then dims in over all of it.
    void backdropDimsInAfterThePanel()
    {
        WindowRig rig;
        rig.makeWindow();
        CommandPalette *palette = openPalette(rig);
        const QRegion first = palette->mask();
        QVERIFY(first.contains(palette->field()->mapTo(palette, palette->field()->rect().center())));
        QVERIFY(!first.contains(QPoint(4, 4)));
        QTRY_VERIFY_WITH_TIMEOUT(palette->mask().isEmpty(), 30000);
    }

    // Once the window is up and has had nothing to do for a moment, a
    // palette is drawn out of sight: not while events keep coming, and
    // nothing of it stays, the focus included.
    void preparedWhenIdle()
    {
        WindowRig rig;
        rig.makeWindow(false);
        PaletteWatch watch;
        rig.window->content()->installEventFilter(&watch);
        QTimer busy;
        busy.start(20);
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        QWidget *focus = QApplication::focusWidget();
        QTest::qWait(300);
        QCOMPARE(watch.made, 0);
        busy.stop();
        QTRY_COMPARE_WITH_TIMEOUT(watch.made, 1, 30000);
        QVERIFY(!watch.last);
        QVERIFY(!rig.window->paletteView());
        QCOMPARE(QApplication::focusWidget(), focus);
    }

    // A click on a row runs that row; a click on the backdrop closes.
    void mouse()
    {
        WindowRig rig;
        rig.makeWindow();
        CommandPalette *palette = openPalette(rig);
        QListWidget *list = palette->list();
        // Row 0 is the section title; row 2 the second entry.
        const QRect second = list->visualItemRect(list->item(2));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.center());
        QCOMPARE(rig.model->scope(), Velk::MailboxScope::needsReply());
        QVERIFY(!rig.model->showPalette());

        palette = openPalette(rig);
        QTest::mouseClick(palette, Qt::LeftButton, {}, QPoint(4, 4));
        QVERIFY(!rig.model->showPalette());
    }

private:
    std::shared_ptr<OnDevice> m_onDevice = std::make_shared<OnDevice>();
};

int main(int argc, char **argv)
{
    useEnglish();
    QApplication app(argc, argv);
    CommandPaletteTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_command_palette.moc"
