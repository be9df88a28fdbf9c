// The tray's inbox over the demo mailbox: which conversations it lists,
// its header and empty state, a sign-in code row, the footer commands, and
// the same rows in the tray menu for hosts that show only menus.

#include "../Model/ModelRig.h"

#include "Notifications/MenuBarInbox.h"

#include "Store/Database.h"
#include "Store/Store.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {

// A model over the demo mailbox with every message read, logging the shell commands and compose
// requests the inbox makes.
struct InboxRig : ModelRig {
    // Names of shell commands in the order they were called.
    QStringList calls;
    QList<ComposeSeed> opened;
    QList<ThreadSummary> newest; // of all inboxes, before the test's changes

    InboxRig()
    {
        makeModel();
        model->setOpenCompose([this](const ComposeSeed &seed) { opened.append(seed); });
        // Up to 60 of the newest inbox conversations across accounts.
        newest = store().threads(MailboxScope::ofRole(FolderRole::inbox), std::nullopt, 60, 0);
        // Everything read, so each test starts at zero unread and marks only what it needs.
        store().db().write([](Sql::Connection &db) { db.run("UPDATE message SET isRead = 1"); });
    }
    MenuBarCommands commands()
    {
        // The first command logs "main" and the second "close".
        return {[this] { calls << u"main"_qs; }, [this] { calls << u"close"_qs; }};
    }
    // Makes one message unread, optionally moves it into another thread and stores a sign-in code;
    // an empty threadId keeps its own thread.
    void markUnread(const MessageRecord &message, const QString &threadId = {}, const QString &code = {})
    {
        store().db().write([&](Sql::Connection &db) {
            db.run("UPDATE message SET isRead = 0, threadId = ?, otpCode = ? WHERE id = ?",
                   threadId.isEmpty() ? message.threadId : threadId, code, *message.id);
        });
    }
    // Called after each direct database write, since those writes go around the model.
    void reloadCounts()
    {
        model->reload();
        reloadAfterNotices();
    }
};

// The sender as a row shows it: the name, or the address when there is none.
QString shown(const MessageRecord &m)
{
    return m.fromName.isEmpty() ? m.fromAddress : m.fromName;
}

} // namespace

class MenuBarInboxTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // US English, so the header groups thousands with a comma.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // Seven unread conversations: the six newest are listed, in order.
    void sixOfSeven()
    {
        InboxRig rig;
        QVERIFY(rig.newest.size() >= 7);
        for (int i = 0; i < 7; ++i)
            rig.markUnread(rig.newest[i].message);
        rig.reloadCounts();
        const QList<ThreadSummary> rows = MenuBarInboxRows::unread(*rig.model);
        // Seven unread conversations but only six rows, newest first.
        QCOMPARE(rows.size(), 6);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(rows[i].id(), rig.newest[i].id());

        MenuBarInbox inbox(*rig.model, rig.commands());
        inbox.show();
        QCOMPARE(inbox.rows().size(), 6);
        // The header counts every unread message, not only the rows listed.
        QCOMPARE(inbox.findChild<QLabel *>(u"unreadCount"_qs)->text(), u"7 unread"_qs);
    }

    // The header counts messages, the rows conversations; with none, the
    // empty state; a reload while open is followed.
    void headerAndEmptyState()
    {
        InboxRig rig;
        rig.reloadCounts();
        MenuBarInbox inbox(*rig.model, rig.commands());
        inbox.show();
        QCOMPARE(inbox.findChild<QLabel *>(u"unreadCount"_qs)->text(), u"No unread mail"_qs);
        QVERIFY(inbox.findChild<QLabel *>(u"caughtUp"_qs));
        QCOMPARE(inbox.findChild<QLabel *>(u"caughtUp"_qs)->text(), u"You are all caught up."_qs);
        QCOMPARE(inbox.rows().size(), 0);

        // Two unread messages of one conversation.
        const MessageRecord first = rig.newest[0].message;
        // A second message of the same account, moved below into the first one's thread.
        const auto second = std::find_if(rig.newest.begin() + 1, rig.newest.end(), [&](const ThreadSummary &t) {
            return t.message.accountId == first.accountId;
        });
        QVERIFY(second != rig.newest.end());
        rig.markUnread(first);
        rig.markUnread(second->message, first.threadId);
        rig.reloadCounts();
        // The inbox was already open: it follows the reload and shows the two messages as one
        // conversation.
        QCOMPARE(inbox.findChild<QLabel *>(u"unreadCount"_qs)->text(), u"2 unread"_qs);
        QCOMPARE(inbox.rows().size(), 1);
        QVERIFY(!inbox.findChild<QLabel *>(u"caughtUp"_qs));
        // The header groups digits by the default locale set in initTestCase.
        QCOMPARE(MenuBarInboxRows::header(12345), u"12,345 unread"_qs);
    }

    // A row with a sign-in code copies it, then opens the conversation.
    void codeRowCopiesThenOpens()
    {
        InboxRig rig;
        const MessageRecord message = rig.newest[2].message;
        // Stored with its blank.
        rig.markUnread(message, {}, u"731 904"_qs);
        rig.reloadCounts();
        MenuBarInbox inbox(*rig.model, rig.commands());
        inbox.show();
        QCOMPARE(inbox.rows().size(), 1);
        QCOMPARE(inbox.rows()[0]->findChild<QLabel *>(u"code"_qs)->text(), u"Code 731 904"_qs);
        QTest::mouseClick(inbox.rows()[0], Qt::LeftButton, {}, QPoint(5, 5));
        // The code reaches the clipboard without its blank.
        QCOMPARE(QGuiApplication::clipboard()->text(), u"731904"_qs);
        // The popup is closed before the main window is brought up.
        QCOMPARE(rig.calls, (QStringList{u"close"_qs, u"main"_qs}));
        QCOMPARE(rig.model->selection(), ThreadIdSet{message.threadId});
        QVERIFY(rig.model->scope() == MailboxScope::ofRole(FolderRole::inbox));
    }

    void footerCommands()
    {
        InboxRig rig;
        MenuBarInbox inbox(*rig.model, rig.commands());
        inbox.show();
        QTest::mouseClick(inbox.findChild<QPushButton *>(u"openMain"_qs), Qt::LeftButton);
        QCOMPARE(rig.calls, (QStringList{u"close"_qs, u"main"_qs}));
        // openMain does not open a compose window.
        QVERIFY(rig.opened.isEmpty());
        QTest::mouseClick(inbox.findChild<QPushButton *>(u"newMessage"_qs), Qt::LeftButton);
        QCOMPARE(rig.opened.size(), 1);
        // New Message opens an empty seed for the default account.
        QCOMPARE(rig.opened[0].accountId, rig.model->defaultAccountId());
        QVERIFY(rig.opened[0].to.isEmpty() && rig.opened[0].subject.isEmpty());
        auto *check = inbox.findChild<QToolButton *>(u"checkMail"_qs);
        QCOMPARE(check->toolTip(), u"Check for new mail"_qs);
        QTest::mouseClick(check, Qt::LeftButton);
        // Two calls came from openMain; the New Message and Check Mail clicks bring the log to
        // five.
        QCOMPARE(rig.calls.size(), 5);
    }

    // Menu-only hosts: header and rows above the shell's commands, "&"
    // doubled so it shows; refilled each time the menu opens.
    void trayMenu()
    {
        InboxRig rig;
        const MessageRecord message = rig.newest[0].message;
        rig.store().db().write([&](Sql::Connection &db) {
            // An ampersand in the subject, which a menu would otherwise read as a shortcut marker.
            db.run("UPDATE message SET subject = 'Q&A notes' WHERE id = ?", *message.id);
        });
        rig.markUnread(message);
        rig.reloadCounts();
        QMenu menu;
        menu.addAction(u"Open"_qs);
        menu.addAction(u"Quit"_qs);
        MenuBarMenu inbox(menu, *rig.model, rig.commands());
        inbox.fill();
        QStringList texts;
        for (QAction *action : menu.actions())
            texts << (action->isSeparator() ? u"-"_qs : action->text());
        // Header, one row and a separator go above the existing actions, and the row's "&" is
        // doubled.
        QCOMPARE(texts, (QStringList{u"DuzaZiver \u2014 1 unread"_qs, shown(message) + u": Q&&A notes"_qs, u"-"_qs,
                                     u"Open"_qs, u"Quit"_qs}));
        // A menu row selects its conversation and calls only "main"; there is no popup to close.
        menu.actions()[1]->trigger();
        QCOMPARE(rig.model->selection(), ThreadIdSet{message.threadId});
        QCOMPARE(rig.calls, QStringList{u"main"_qs});

        rig.store().db().write([](Sql::Connection &db) { db.run("UPDATE message SET isRead = 1"); });
        rig.reloadCounts();
        inbox.fill();
        // Refilling replaces the inbox's own actions rather than adding more: still five, the row
        // now holding the caught-up text.
        QCOMPARE(menu.actions().size(), 5);
        QCOMPARE(menu.actions()[1]->text(), u"You are all caught up."_qs);
    }
};

QTEST_MAIN(MenuBarInboxTest)
#include "tst_menubar_inbox.moc"
