/*
 * Checks which rows each list, count and lookup query of Store returns. A table of query cases is
 * run against six row variants: each variant is stored alone in a fresh fixture, and the variants
 * a query sees are compared with that case's expected list. The other slots check per-account
 * filtering, thread heads and paging, snooze timing after the store clock moves, category heads,
 * the needs-reply and waiting windows, per-thread message and unread counts, reads running beside
 * batched writes on a file store, and a list of 401 two-row threads. Each slot builds its own
 * Fixture, so the only state the slots share is the static case table.
 */
#include "Store/Records.h"
#include "Store/Store.h"
#include "StoreFixture.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace Velk;

using Fixture = Test::StoreFixture;
using Test::day;
using Test::fixedNow;

namespace {

// The kinds of row whose visibility the table checks; "plain" is the row
// that the query is built to find.
const QStringList variants = {QStringLiteral("plain"), QStringLiteral("hidden"), QStringLiteral("trash"),
                              QStringLiteral("junk"), QStringLiteral("drafts"), QStringLiteral("snoozed")};

// One row of the visibility table; its position in visibilityCases() is the value the data
// function hands to the test.
struct VisibilityCase {
    // Used as the QTest data row name.
    const char *name;
    // The plain row the query finds.
    std::function<void(MessageRecord &)> base;
    // True when the query shows the stored row.
    std::function<bool(Fixture &, const MessageRecord &)> sees;
    // Variant names the query must see, in the order they appear in variants, because the test
    // compares ordered lists; an empty list means the query sees no variant.
    QStringList visible;
};

// Matches by id against each summary's head message only, so a row counts as listed only when it
// heads its thread; with one row per fixture that row is always the head.
bool listed(const QList<ThreadSummary> &rows, const MessageRecord &m)
{
    return std::any_of(rows.begin(), rows.end(), [&](const ThreadSummary &r) { return r.message.id == m.id; });
}

// Matches on id alone, so other fields of the returned copy may differ from m.
bool contains(const QList<MessageRecord> &rows, const MessageRecord &m)
{
    return std::any_of(rows.begin(), rows.end(), [&](const MessageRecord &r) { return r.id == m.id; });
}

// Lists the first 50 threads of the scope with no category filter and offset 0. The scope is
// captured by value, so the static table keeps its own copy.
std::function<bool(Fixture &, const MessageRecord &)> threadList(MailboxScope scope)
{
    return [scope](Fixture &f, const MessageRecord &m) { return listed(f.store.threads(scope, std::nullopt, 50, 0), m); };
}

// Ignores the row itself; this is a valid check only because each fixture stores exactly one row,
// so a nonzero count can come from nothing else.
std::function<bool(Fixture &, const MessageRecord &)> counted(MailboxScope scope)
{
    return [scope](Fixture &f, const MessageRecord &) { return f.store.count(scope) > 0; };
}

// Three days old puts the question well inside the needs-reply window, which needsReplyEdges shows
// still lists at 20 days and drops at 21.
void question(MessageRecord &m)
{
    m.asksQuestion = true;
    m.date = fixedNow - 3 * day;
}

// Three days old falls inside the waiting window, which waitingEdges shows lists from 2 to 30 days
// inclusive.
void sentQuestion(MessageRecord &m)
{
    m.folderId = 0; // replaced by the sent folder below
    m.role = QStringLiteral("sent");
    m.asksQuestion = true;
    m.date = fixedNow - 3 * day;
}

// Built once on first call. The data function and the test each index into it, so both must see
// the same order, which the const static guarantees.
const QList<VisibilityCase> &visibilityCases()
{
    static const QList<VisibilityCase> cases = {
        {"inbox of all accounts", {}, threadList(MailboxScope::ofRole(FolderRole::inbox)), {"plain"}},
        {"inbox of one account", {}, threadList(MailboxScope::ofRole(FolderRole::inbox, QStringLiteral("a"))), {"plain"}},
        {"inbox count", {}, counted(MailboxScope::ofRole(FolderRole::inbox)), {"plain"}},
        {"role sent", [](MessageRecord &m) { m.role = QStringLiteral("sent"); },
         threadList(MailboxScope::ofRole(FolderRole::sent)), {"plain", "snoozed"}},
        {"role drafts", [](MessageRecord &m) { m.role = QStringLiteral("drafts"); },
         threadList(MailboxScope::ofRole(FolderRole::drafts)), {"plain", "drafts", "snoozed"}},
        {"role archive", [](MessageRecord &m) { m.role = QStringLiteral("archive"); },
         threadList(MailboxScope::ofRole(FolderRole::archive)), {"plain", "snoozed"}},
        {"role all", [](MessageRecord &m) { m.role = QStringLiteral("all"); },
         threadList(MailboxScope::ofRole(FolderRole::all)), {"plain", "snoozed"}},
        {"role other", [](MessageRecord &m) { m.role = QStringLiteral("other"); },
         threadList(MailboxScope::ofRole(FolderRole::other)), {"plain", "snoozed"}},
        {"role trash", [](MessageRecord &m) { m.role = QStringLiteral("trash"); },
         threadList(MailboxScope::ofRole(FolderRole::trash)), {"plain", "trash", "snoozed"}},
        {"role junk", [](MessageRecord &m) { m.role = QStringLiteral("junk"); },
         threadList(MailboxScope::ofRole(FolderRole::junk)), {"plain", "junk", "snoozed"}},
        {"role archive count", [](MessageRecord &m) { m.role = QStringLiteral("archive"); },
         counted(MailboxScope::ofRole(FolderRole::archive)), {"plain", "snoozed"}},
        {"folder", [](MessageRecord &m) { m.role = QStringLiteral("other"); },
         [](Fixture &f, const MessageRecord &m) {
             // The base sets the role to other, and the test later files the row in the fixture's
             // folder for that role, so the plain row sits in the folder this scope names.
             return listed(f.store.threads(MailboxScope::ofFolder(f.folders.value(FolderRole::other))), m);
         },
         {"plain", "snoozed"}},
        {"folder count", [](MessageRecord &m) { m.role = QStringLiteral("other"); },
         [](Fixture &f, const MessageRecord &) {
             // Same folder as the listing case above, but checks the conversation count instead of
             // the listed heads.
             return f.store.count(MailboxScope::ofFolder(f.folders.value(FolderRole::other))) > 0;
         },
         {"plain", "snoozed"}},
        {"search", {},
         [](Fixture &f, const MessageRecord &m) { return listed(f.store.search(QStringLiteral("zebra"), 10), m); },
         {"plain", "drafts", "snoozed"}},
        {"search scope", {}, threadList(MailboxScope::search(QStringLiteral("zebra"))), {"plain", "drafts", "snoozed"}},
        {"search count", {}, counted(MailboxScope::search(QStringLiteral("zebra"))), {}},
        {"needsReply", question, threadList(MailboxScope::needsReply()), {"plain", "snoozed"}},
        {"needsReply count", question, counted(MailboxScope::needsReply()), {"plain", "snoozed"}},
        {"waiting", sentQuestion, threadList(MailboxScope::waiting()), {"plain", "snoozed"}},
        {"waiting count", sentQuestion, counted(MailboxScope::waiting()), {"plain", "snoozed"}},
        // The snoozed mailbox's plain row is itself snoozed into the future.
        {"snoozed", [](MessageRecord &m) { m.snoozedUntil = fixedNow + day; }, threadList(MailboxScope::snoozed()),
         {"plain", "trash", "junk", "drafts", "snoozed"}},
        {"snoozed count", [](MessageRecord &m) { m.snoozedUntil = fixedNow + day; }, counted(MailboxScope::snoozed()),
         {"plain", "trash", "junk", "drafts", "snoozed"}},
        {"flagged", [](MessageRecord &m) { m.isFlagged = true; }, threadList(MailboxScope::flagged()),
         {"plain", "drafts", "snoozed"}},
        {"flagged count", [](MessageRecord &m) { m.isFlagged = true; }, counted(MailboxScope::flagged()),
         {"plain", "drafts", "snoozed"}},
        {"unreadCounts", {},
         [](Fixture &f, const MessageRecord &) { return f.store.unreadCounts().inboxTotal > 0; }, {"plain"}},
        {"unreadByCategory", {},
         [](Fixture &f, const MessageRecord &) { return !f.store.unreadByCategory().isEmpty(); }, {"plain"}},
        {"unreadByCategory of one account", {},
         [](Fixture &f, const MessageRecord &) { return !f.store.unreadByCategory(QStringLiteral("a")).isEmpty(); },
         {"plain"}},
        {"totalMessages", {}, [](Fixture &f, const MessageRecord &) { return f.store.totalMessages() > 0; },
         {"plain", "hidden", "trash", "junk", "drafts", "snoozed"}},
        {"messages of a thread", {},
         [](Fixture &f, const MessageRecord &m) { return contains(f.store.messages(m.threadId), m); },
         {"plain", "drafts", "snoozed"}},
        {"copies in the row's role", {},
         [](Fixture &f, const MessageRecord &m) {
             // Uses the row's final role, so the trash variant is looked up among trash copies,
             // the junk variant among junk copies, and so on; only the hidden variant drops out.
             return contains(f.store.copies(m.threadId, *FolderRoles::fromRawValue(m.role)), m);
         },
         {"plain", "trash", "junk", "drafts", "snoozed"}},
        {"receivedCopies", {},
         [](Fixture &f, const MessageRecord &m) {
             // Looks the row up by account and Message-ID, and every variant is returned, the
             // hidden one included.
             return contains(f.store.receivedCopies(m.accountId, m.messageId), m);
         },
         {"plain", "hidden", "trash", "junk", "drafts", "snoozed"}},
        {"receivedCopies of a sent row", [](MessageRecord &m) { m.role = QStringLiteral("sent"); },
         [](Fixture &f, const MessageRecord &m) {
             // The trash, junk and drafts variants overwrite the sent role with their own, so only
             // they are returned; plain, hidden and snoozed stay sent and are not.
             return contains(f.store.receivedCopies(m.accountId, m.messageId), m);
         },
         {"trash", "junk", "drafts"}},
        // Due now; the "snoozed" variant is snoozed into the future instead.
        {"dueSnoozed", [](MessageRecord &m) { m.snoozedUntil = fixedNow - 60; },
         [](Fixture &f, const MessageRecord &m) { return contains(f.store.dueSnoozed(fixedNow), m); },
         {"plain", "hidden", "trash", "junk", "drafts"}},
        {"relevant", {},
         [](Fixture &f, const MessageRecord &m) { return contains(f.store.relevant(QStringLiteral("zebra"), 5), m); },
         {"plain", "snoozed"}},
    };
    // Returned by reference; callers keep the reference only for the length of one test.
    return cases;
}

} // namespace

// Every slot creates its own Fixture or Store, so the slots may run in any order.
class StoreListsTest : public QObject {
    Q_OBJECT
private slots:
    // Which of hidden, trash, junk, drafts and future-snoozed rows each query
    // shows: every variant is stored alone in a fresh store, so a query that
    // sees it cannot be confused by another row.
    void rowsEachQuerySees_data()
    {
        // The row carries only a table position, and the test looks the case up again by that
        // position.
        QTest::addColumn<int>("index");
        // One data row per case, in table order, named by the case.
        for (int i = 0; i < visibilityCases().size(); ++i)
            QTest::newRow(visibilityCases()[i].name) << i;
    }

    void rowsEachQuerySees()
    {
        QFETCH(int, index);
        // A reference into the static table, which stays valid for the whole run.
        const VisibilityCase &c = visibilityCases()[index];
        // Filled in the order of variants, which is the order each case's visible list must
        // follow.
        QStringList seen;
        for (const QString &variant : variants) {
            // A fresh fixture per variant, so the query can only be answering about this one row.
            Fixture f;
            // The thread id differs per variant, and the date is one hour before fixedNow.
            MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t-") + variant, fixedNow - 3600);
            // The subject supplies the word zebra that the search and relevant cases look for.
            m.subject = QStringLiteral("zebra crossing");
            // The role is reset to inbox before the case's base runs, so a case without a base
            // tests an inbox row.
            m.role = QStringLiteral("inbox");
            // The base runs before the variant, so the variant wins: for example, a base of sent
            // followed by the trash variant leaves the row in trash.
            if (c.base)
                c.base(m);
            // hidden sets the flag and snoozed pushes the wake time an hour past fixedNow; both
            // keep the base role. The other variant names replace the role, so they must each be a
            // raw FolderRole value.
            if (variant == QLatin1String("hidden"))
                m.hidden = true;
            else if (variant == QLatin1String("snoozed"))
                m.snoozedUntil = fixedNow + 3600;
            else if (variant != QLatin1String("plain"))
                m.role = variant;
            // The row is filed in the fixture folder matching its final role, so role text and
            // folder id agree.
            const FolderRole role = *FolderRoles::fromRawValue(m.role);
            m.folderId = f.folders.value(role);
            // The stored copy carries the id the store assigned, which the predicates match on.
            const auto stored = f.store.insertHeaders({m}, role);
            QCOMPARE(stored.size(), 1);
            if (c.sees(f, stored[0]))
                seen.append(variant);
        }
        // An ordered list comparison, so the failure message shows exactly which variants were
        // seen wrongly.
        QCOMPARE(seen, c.visible);
    }

    void inboxOfOneAccountLeavesOtherAccountsOut()
    {
        Fixture f;
        // This row belongs to account a, the account the one-account scope asks for below.
        f.add(f.make(FolderRole::inbox, QStringLiteral("mine"), fixedNow - 10));
        // A row for account b, placed in the fixture's inbox for that other account with uid 1.
        MessageRecord other(QStringLiteral("b"), f.otherAccountInbox, 1);
        other.threadId = QStringLiteral("theirs");
        other.date = fixedNow - 5;
        f.store.insertHeaders({other}, FolderRole::inbox);

        // The all-accounts inbox sees both threads, one from each account.
        QCOMPARE(f.store.threads(MailboxScope::ofRole(FolderRole::inbox)).size(), 2);
        const auto mine = f.store.threads(MailboxScope::ofRole(FolderRole::inbox, QStringLiteral("a")));
        QCOMPARE(mine.size(), 1);
        QCOMPARE(mine[0].id(), QStringLiteral("mine"));
        QCOMPARE(f.store.count(MailboxScope::ofRole(FolderRole::inbox, QStringLiteral("b"))), 1);
        const UnreadCounts unread = f.store.unreadCounts();
        // Both rows start unread, so each account contributes 1 and the inbox total is 2.
        QCOMPARE(unread.inboxTotal, 2);
        QCOMPARE(unread.byAccount.value(QStringLiteral("a")), 1);
        QCOMPARE(unread.byAccount.value(QStringLiteral("b")), 1);
    }

    void headIsTheNewestAdmittedRowAndTiesGoToTheHigherId()
    {
        Fixture f;
        // Thread x: two inbox rows of equal date and a newer archive copy.
        const qint64 x1 = f.add(f.make(FolderRole::inbox, QStringLiteral("x"), fixedNow - 100));
        // Same date as x1; being added later it gets the higher id and wins the tie to head thread
        // x.
        const qint64 x2 = f.add(f.make(FolderRole::inbox, QStringLiteral("x"), fixedNow - 100));
        // Newer than x1 and x2, but it is an archive row and not admitted to the inbox scope, so
        // it cannot head x there.
        f.add(f.make(FolderRole::archive, QStringLiteral("x"), fixedNow - 1));
        // Thread y: its head shares the date of x's head.
        const qint64 y = f.add(f.make(FolderRole::inbox, QStringLiteral("y"), fixedNow - 100));
        // Thread z: older.
        const qint64 z = f.add(f.make(FolderRole::inbox, QStringLiteral("z"), fixedNow - 500));
        // x1 is kept only to name the losing side of the tie.
        Q_UNUSED(x1);

        const auto rows = f.store.threads(MailboxScope::ofRole(FolderRole::inbox));
        QList<qint64> heads;
        for (const ThreadSummary &row : rows)
            heads.append(*row.message.id);
        // y and x2 share the date fixedNow - 100, and y was added later, so its higher id puts it
        // first; z is 400 seconds older and comes last.
        QCOMPARE(heads, (QList<qint64>{y, x2, z}));
        // The head of thread x comes back with empty body text.
        QVERIFY(rows[1].message.bodyText.isEmpty());

        // Paging over the same order.
        const auto second = f.store.threads(MailboxScope::ofRole(FolderRole::inbox), std::nullopt, 1, 1);
        QCOMPARE(second.size(), 1);
        QCOMPARE(*second[0].message.id, x2);
        // Offset 3 skips all three threads, so the page is empty.
        QVERIFY(f.store.threads(MailboxScope::ofRole(FolderRole::inbox), std::nullopt, 10, 3).isEmpty());
    }

    void snoozeTimeOnlyMattersToTheInbox()
    {
        Fixture f;
        MessageRecord future = f.make(FolderRole::inbox, QStringLiteral("future"), fixedNow - 100);
        // One second past fixedNow, so this row is still asleep while the store clock reads
        // fixedNow.
        future.snoozedUntil = fixedNow + 1;
        MessageRecord past = f.make(FolderRole::inbox, QStringLiteral("past"), fixedNow - 100);
        past.snoozedUntil = fixedNow - 1; // woke, not yet cleared
        f.add(future);
        f.add(past);
        // The inbox role list leaves out the still-snoozed row and keeps the past one.
        const auto inbox = f.store.threads(MailboxScope::ofRole(FolderRole::inbox));
        QCOMPARE(inbox.size(), 1);
        QCOMPARE(inbox[0].id(), QStringLiteral("past"));
        QCOMPARE(f.store.unreadCounts().inboxTotal, 1);
        // Scoping by the inbox folder itself ignores the snooze and lists both rows.
        QCOMPARE(f.store.threads(MailboxScope::ofFolder(f.folders.value(FolderRole::inbox))).size(), 2);

        // Once the time has passed the row counts again.
        f.store.setClock([] { return fixedNow + 2; });
        QCOMPARE(f.store.unreadCounts().inboxTotal, 2);
        QCOMPARE(f.store.threads(MailboxScope::ofRole(FolderRole::inbox)).size(), 2);
        QCOMPARE(f.store.count(MailboxScope::snoozed()), 0);
    }

    void categoryPicksTheNewestRowOfThatCategory()
    {
        Fixture f;
        MessageRecord older = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow - 200);
        // Both rows share thread t but carry different categories, so each category filter has its
        // own head.
        older.category = QStringLiteral("updates");
        MessageRecord newer = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow - 100);
        newer.category = QStringLiteral("promotions");
        const qint64 olderId = f.add(older), newerId = f.add(newer);

        const auto updates = f.store.threads(MailboxScope::ofRole(FolderRole::inbox), QStringLiteral("updates"));
        QCOMPARE(updates.size(), 1);
        // The older row is the only updates row, so it heads the updates list even though a newer
        // row exists in the thread.
        QCOMPARE(*updates[0].message.id, olderId);
        QCOMPARE(updates[0].count, 2); // counts ignore the category
        const auto promotions = f.store.threads(MailboxScope::ofRole(FolderRole::inbox), QStringLiteral("promotions"));
        QCOMPARE(*promotions[0].message.id, newerId);
        // No row carries the social category, so that filter lists nothing.
        QVERIFY(f.store.threads(MailboxScope::ofRole(FolderRole::inbox), QStringLiteral("social")).isEmpty());

        const auto byCategory = f.store.unreadByCategory();
        // Each category is counted from its own unread row: one for updates and one for
        // promotions.
        QCOMPARE(byCategory.value(QStringLiteral("updates")), 1);
        QCOMPARE(byCategory.value(QStringLiteral("promotions")), 1);
        QVERIFY(!byCategory.contains(QStringLiteral("primary")));
        // Every row belongs to account a, so account b has no categories at all.
        QVERIFY(f.store.unreadByCategory(QStringLiteral("b")).isEmpty());
    }

    // Each row: the question's age, then the thread's other row (role,
    // seconds after the question, hidden) or none; listed or not.
    void needsReplyEdges_data()
    {
        // Ages and offsets are in seconds, counted back from fixedNow.
        QTest::addColumn<double>("age");
        QTest::addColumn<QString>("otherRole");
        QTest::addColumn<double>("otherAfter");
        QTest::addColumn<bool>("otherHidden");
        QTest::addColumn<bool>("listed");
        QTest::newRow("20 days old") << 20 * day << "" << 0.0 << false << true;
        // Exactly 21 days is already outside the window, while 20 days is inside.
        QTest::newRow("exactly 21 days old") << 21 * day << "" << 0.0 << false << false;
        QTest::newRow("later sent reply") << day << "sent" << 60.0 << false << false;
        // A sent reply clears the question even when that reply is hidden.
        QTest::newRow("later hidden sent reply") << day << "sent" << 60.0 << true << false;
        // A sent message dated before the question does not answer it.
        QTest::newRow("earlier sent message") << day << "sent" << -60.0 << false << true;
        QTest::newRow("later received message") << day << "inbox" << 60.0 << false << true;
    }

    void needsReplyEdges()
    {
        QFETCH(double, age);
        QFETCH(QString, otherRole);
        QFETCH(double, otherAfter);
        QFETCH(bool, otherHidden);
        QFETCH(bool, listed);
        Fixture f;
        // The question row's date is set age seconds before fixedNow.
        MessageRecord q = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow - age);
        q.asksQuestion = true;
        f.add(q);
        if (!otherRole.isEmpty()) {
            // The other row joins thread t, dated relative to the question, so a negative offset
            // places it earlier.
            MessageRecord other = f.make(*FolderRoles::fromRawValue(otherRole), QStringLiteral("t"), q.date + otherAfter);
            other.hidden = otherHidden;
            f.add(other);
        }
        // The list and the count must agree for every edge case.
        QCOMPARE(f.store.threads(MailboxScope::needsReply()).size(), listed ? 1 : 0);
        QCOMPARE(f.store.count(MailboxScope::needsReply()), listed ? 1 : 0);
    }

    void needsReplySkipsBulkAnsweredAndPlainMail_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("bulk") << "isBulk";
        QTest::newRow("answered") << "isAnswered";
        QTest::newRow("no question") << "asksQuestion";
    }

    void needsReplySkipsBulkAnsweredAndPlainMail()
    {
        QFETCH(QString, field);
        Fixture f;
        MessageRecord q = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow - day);
        // Each data row changes one field: in the answered row, for example, asksQuestion stays
        // true and isAnswered is set, and the thread still must not be listed.
        q.asksQuestion = field != QLatin1String("asksQuestion");
        q.isBulk = field == QLatin1String("isBulk");
        q.isAnswered = field == QLatin1String("isAnswered");
        f.add(q);
        QVERIFY(f.store.threads(MailboxScope::needsReply()).isEmpty());
    }

    void waitingEdges_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<QString>("otherRole");
        QTest::addColumn<bool>("otherHidden");
        QTest::addColumn<bool>("listed");
        // Both ends of the window, 2 and 30 days, are inclusive, while 1 day and 31 days fall
        // outside.
        QTest::newRow("exactly 2 days old") << 2 * day << "" << false << true;
        QTest::newRow("exactly 30 days old") << 30 * day << "" << false << true;
        QTest::newRow("one day old") << 1 * day << "" << false << false;
        QTest::newRow("31 days old") << 31 * day << "" << false << false;
        QTest::newRow("later answer") << 5 * day << "inbox" << false << false;
        QTest::newRow("later hidden answer") << 5 * day << "inbox" << true << false;
        // A later reply clears the wait whether it is visible, hidden or already in the trash.
        QTest::newRow("later trashed answer") << 5 * day << "trash" << false << false;
        // The user's own later mail, whether sent or a draft, does not count as an answer.
        QTest::newRow("later own sent mail") << 5 * day << "sent" << false << true;
        QTest::newRow("later draft") << 5 * day << "drafts" << false << true;
    }

    void waitingEdges()
    {
        QFETCH(double, age);
        QFETCH(QString, otherRole);
        QFETCH(bool, otherHidden);
        QFETCH(bool, listed);
        Fixture f;
        // The waiting question is a sent row, so the only answer that counts comes back from
        // someone else.
        MessageRecord q = f.make(FolderRole::sent, QStringLiteral("t"), fixedNow - age);
        q.asksQuestion = true;
        f.add(q);
        if (!otherRole.isEmpty()) {
            // Every other row lands 60 seconds after the question.
            MessageRecord other = f.make(*FolderRoles::fromRawValue(otherRole), QStringLiteral("t"), q.date + 60);
            other.hidden = otherHidden;
            f.add(other);
        }
        QCOMPARE(f.store.threads(MailboxScope::waiting()).size(), listed ? 1 : 0);
        QCOMPARE(f.store.count(MailboxScope::waiting()), listed ? 1 : 0);
    }

    void summaryCountsMessagesAndUnreadInboxRows()
    {
        Fixture f;
        // One message in inbox and all-mail (same Message-ID), two rows
        // without Message-ID, a draft, a trashed and a hidden row.
        MessageRecord inbox = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow - 50);
        inbox.messageId = QStringLiteral("<same@x>");
        MessageRecord all = f.make(FolderRole::all, QStringLiteral("t"), fixedNow - 50);
        all.messageId = QStringLiteral("<same@x>");
        MessageRecord bare1 = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow - 40);
        bare1.messageId.clear();
        MessageRecord bare2 = f.make(FolderRole::archive, QStringLiteral("t"), fixedNow - 30);
        bare2.messageId.clear();
        MessageRecord draft = f.make(FolderRole::drafts, QStringLiteral("t"), fixedNow - 20);
        MessageRecord trashed = f.make(FolderRole::trash, QStringLiteral("t"), fixedNow - 20);
        MessageRecord binned = f.make(FolderRole::trash, QStringLiteral("binned"), fixedNow - 10);
        MessageRecord hidden = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow - 20);
        hidden.hidden = true;
        for (const MessageRecord &m : {inbox, all, bare1, bare2, draft, trashed, hidden, binned})
            f.add(m);

        const auto rows = f.store.threads(MailboxScope::ofRole(FolderRole::inbox));
        QCOMPARE(rows.size(), 1);
        // The count is 3: the inbox and all-mail pair share a Message-ID and count once, and each
        // bare row counts on its own; the draft, trashed and hidden rows add nothing.
        QCOMPARE(rows[0].count, 3);
        // inbox and bare1 are unread; the hidden inbox row is left out.
        QCOMPARE(rows[0].unread, 2); // the two visible unread inbox rows

        // A read archive head with unread inbox rows; an unread head of a
        // thread that has none.
        const auto archive = f.store.threads(MailboxScope::ofRole(FolderRole::archive));
        // Archive has one row of thread t, bare2, and its unread figure is the thread's two unread
        // inbox rows.
        QCOMPARE(archive[0].unread, 2);
        // Dated fixedNow, so it is newer than bare2 and heads the archive list.
        MessageRecord lone = f.make(FolderRole::archive, QStringLiteral("lone"), fixedNow);
        f.add(lone);
        QCOMPARE(f.store.threads(MailboxScope::ofRole(FolderRole::archive))[0].unread, 1);

        // A thread whose rows are all in the trash.
        const auto trash = f.store.threads(MailboxScope::ofRole(FolderRole::trash));
        // Two trash threads: binned at fixedNow - 10 comes before t's trashed row at fixedNow -
        // 20.
        QCOMPARE(trash.size(), 2);
        QCOMPARE(trash[0].id(), QStringLiteral("binned"));
        QCOMPARE(trash[0].count, 1);
        QCOMPARE(trash[0].unread, 1);
        // Marks the head read by id, after which its thread shows no unread rows.
        f.store.update({*trash[0].message.id}, QStringLiteral("isRead"), true);
        QCOMPARE(f.store.threads(MailboxScope::ofRole(FolderRole::trash))[0].unread, 0);
    }

    void countsAreConversationsAndUnreadCountsAreRows()
    {
        Fixture f;
        for (int i = 0; i < 3; ++i)
            f.add(f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow - i));
        MessageRecord copy = f.make(FolderRole::inbox, QStringLiteral("u"), fixedNow);
        f.add(copy);
        // Three rows share thread t and one row is thread u, so there are 2 conversations.
        QCOMPARE(f.store.count(MailboxScope::ofRole(FolderRole::inbox)), 2);
        // The inbox total counts rows, so all four unread rows are counted.
        QCOMPARE(f.store.unreadCounts().inboxTotal, 4);

        Fixture empty;
        // An empty store gives zero totals and empty maps, not missing entries.
        QCOMPARE(empty.store.unreadCounts().inboxTotal, 0);
        QVERIFY(empty.store.unreadCounts().byAccount.isEmpty());
        QVERIFY(empty.store.unreadByCategory().isEmpty());
        QCOMPARE(empty.store.count(MailboxScope::ofRole(FolderRole::inbox)), 0);
    }

    // Lists and counts on reader connections while headers are written:
    // every call sees a whole batch or none of it.
    void readsBesideWritesOnAFileStore()
    {
        // The directory and its database file are removed when dir goes out of scope.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A file-backed store, unlike the in-memory fixture, so the readers run on separate
        // connections beside the writer.
        Store store(dir.filePath(QStringLiteral("mail.sqlite")));
        store.save(Fixture::account(QStringLiteral("a"), 0));
        const qint64 inbox = *store.upsertFolder(QStringLiteral("a"), QStringLiteral("INBOX"), QStringLiteral("Inbox"),
                                                 FolderRole::inbox).id;
        // Each message is its own thread, so any whole set of batches holds a multiple of 10
        // threads.
        constexpr int batches = 40, perBatch = 10;
        std::atomic<bool> done{false};
        // torn counts each time a reader saw a thread count that is not a multiple of 10, meaning
        // part of a batch was visible.
        std::atomic<int> failures{0}, torn{0};
        std::vector<std::thread> readers;
        // Four readers loop over a count, a list and a search until the writer finishes.
        for (int r = 0; r < 4; ++r) {
            readers.emplace_back([&] {
                while (!done) {
                    try {
                        const qint64 threads = store.count(MailboxScope::ofRole(FolderRole::inbox));
                        if (threads % perBatch != 0)
                            ++torn;
                        store.threads(MailboxScope::ofRole(FolderRole::inbox), std::nullopt, 20, 0);
                        store.search(QStringLiteral("zebra"), 10);
                    } catch (...) {
                        ++failures;
                    }
                }
            });
        }
        qint64 uid = 0;
        for (int b = 0; b < batches; ++b) {
            QList<MessageRecord> batch;
            for (int i = 0; i < perBatch; ++i) {
                MessageRecord m(QStringLiteral("a"), inbox, ++uid);
                m.threadId = QStringLiteral("t%1").arg(uid);
                m.subject = QStringLiteral("zebra %1").arg(uid);
                // Dates rise strictly with uid, so no two threads tie.
                m.date = fixedNow + double(uid);
                batch.append(m);
            }
            store.insertHeaders(batch, FolderRole::inbox);
        }
        // Set only after the last batch is written, and the readers are joined before any check
        // runs.
        done = true;
        for (std::thread &t : readers)
            t.join();
        QCOMPARE(failures.load(), 0);
        QCOMPARE(torn.load(), 0);
        // After 40 batches of 10 there are 400 single-row threads.
        QCOMPARE(store.count(MailboxScope::ofRole(FolderRole::inbox)), batches * perBatch);
    }

    void manyThreadsNeedSeveralCountQueries()
    {
        Fixture f;
        QList<MessageRecord> batch;
        for (int i = 0; i < 401; ++i) {
            MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t%1").arg(i), fixedNow - i);
            batch.append(m);
            // An older, already-read second row in the same thread, so each thread should report 2
            // messages and 1 unread.
            MessageRecord second = f.make(FolderRole::inbox, QStringLiteral("t%1").arg(i), fixedNow - i - 1000);
            second.isRead = true;
            batch.append(second);
        }
        f.store.insertHeaders(batch, FolderRole::inbox);
        // The limit of 500 exceeds 401, so every thread comes back in one page.
        const auto rows = f.store.threads(MailboxScope::ofRole(FolderRole::inbox), std::nullopt, 500, 0);
        QCOMPARE(rows.size(), 401);
        for (const ThreadSummary &row : rows) {
            QCOMPARE(row.count, 2);
            QCOMPARE(row.unread, 1);
        }
    }
};

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(StoreListsTest)
#include "tst_store_lists.moc"
