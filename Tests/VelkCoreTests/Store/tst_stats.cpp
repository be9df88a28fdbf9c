/*
 * Checks the store's statistics queries against rows written straight into its database: inbox
 * statistics over a window of days, bulk senders, a sender's inbox threads and address completion.
 * Fixture builds folders, accounts, messages and activity events with Records::insert inside
 * store.db().write. It keeps one folder id per account and role, and it numbers uids from one
 * counter. Each test slot makes its own Fixture and compares the store's answers with counts
 * traced from the rows it added. initTestCase sets the process time zone before any other slot
 * runs, so every hour and weekday expectation depends on it.
 */
#include "Store/Records.h"
#include "Store/Stats.h"

#include <QTest>

#include <ctime>

using namespace Velk;

namespace {

// 2026-03-02 is a Monday; the tests run with the local zone three hours
// east of UTC so that hours and weekdays must be read as local time.
const double monday = 1772409600; // 2026-03-02 00:00 UTC
// Seconds in an hour and in a day. Dates stay plain seconds in these tests and become store dates
// through dateFromSeconds only where a row or a query needs one.
const double hour = 3600;
const double day = 86400;

// A small store built row by row, without the store's write operations, so
// each test sees exactly the rows it lists.
class Fixture {
public:
    // Queried directly by the tests, while the helpers below only write to it, each write inside
    // its own store.db().write call.
    Store store;

    // Returns the id of the folder for this account and role, inserting the folder row the first
    // time the pair is asked for.
    qint64 folder(const QString &accountId, FolderRole role)
    {
        // Joins the account with the role's raw value, so each account gets one folder per role. A
        // second message for "a" in the inbox reuses the first one's folder id.
        const QString key = accountId + QLatin1Char('/') + FolderRoles::rawValue(role);
        if (m_folders.contains(key))
            return m_folders.value(key);
        // Starts without an id so the insert assigns one. The role's raw value serves as both of
        // the first two text fields.
        Folder f(std::nullopt, accountId, FolderRoles::rawValue(role), FolderRoles::rawValue(role), role, 0, 0, 0, 0, 0);
        store.db().write([&](Sql::Connection &db) { Records::insert(db, f); });
        // The id is read back from f after the write, where the insert is expected to have set it.
        m_folders.insert(key, *f.id);
        return *f.id;
    }

    // Writes one account row. Name and display name copy the id, and the username copies the
    // email, which add passes empty.
    void account(const QString &id, const QString &email)
    {
        Account a;
        a.id = id;
        a.email = email;
        a.name = id;
        a.displayName = id;
        a.colorHex = QStringLiteral("#000000");
        a.provider = QStringLiteral("imap");
        a.username = email;
        store.db().write([&](Sql::Connection &db) { Records::insert(db, a); });
    }

    // Messages go to account "a" unless told otherwise; the account row is
    // made on first use without an address of its own.
    struct Mail {
        FolderRole role = FolderRole::inbox;
        QString fromAddress = QStringLiteral("someone@example.test");
        QString fromName;
        double date = monday;
        QString messageId;
        QString inReplyTo;
        QString threadId;
        bool isBulk = false;
        bool isRead = true;
        bool hidden = false;
        double snoozedUntil = 0;
        qint64 size = 1000;
        QString listUnsubscribe;
        QString listUnsubscribePost;
        QString accountId = QStringLiteral("a");
    };

    // Inserts one message row built from mail and returns its row id. The account and folder rows
    // it needs are made first.
    qint64 add(const Mail &mail)
    {
        // m_accounts ensures each account row is written once per fixture.
        if (!m_accounts.contains(mail.accountId)) {
            m_accounts.insert(mail.accountId);
            // ownAddress already puts "a" into m_accounts, so "a" reaches this point only when no
            // own address was set. It is then made with an empty email.
            if (mail.accountId != QLatin1String("a") || !m_ownAccountMade)
                account(mail.accountId, QString());
        }
        // The uid comes from one counter shared by every account and folder, so the first message
        // gets 1 and no two messages in a fixture share a uid.
        MessageRecord m(mail.accountId, folder(mail.accountId, mail.role), ++m_uid);
        m.role = FolderRoles::rawValue(mail.role);
        m.fromAddress = mail.fromAddress;
        m.fromName = mail.fromName;
        m.date = mail.date;
        m.messageId = mail.messageId;
        m.inReplyTo = mail.inReplyTo;
        // An empty thread id becomes "t" plus the uid, so such a message is a thread of one. For
        // example, the third message added lands in thread "t3".
        m.threadId = mail.threadId.isEmpty() ? QStringLiteral("t%1").arg(m_uid) : mail.threadId;
        m.isBulk = mail.isBulk;
        m.isRead = mail.isRead;
        m.hidden = mail.hidden;
        m.snoozedUntil = mail.snoozedUntil;
        m.size = mail.size;
        m.listUnsubscribe = mail.listUnsubscribe;
        m.listUnsubscribePost = mail.listUnsubscribePost;
        store.db().write([&](Sql::Connection &db) { Records::insert(db, m); });
        // Returned so tests such as bulkSenderSample can compare the store's chosen row with the
        // rows they made.
        return *m.id;
    }

    // Account "a" with an address of its own (before any mail is added).
    void ownAddress(const QString &email)
    {
        // Must come before the first add for "a". Otherwise add would already have made "a"
        // without an address, and this would insert a second row for the same id.
        account(QStringLiteral("a"), email);
        m_accounts.insert(QStringLiteral("a"));
        m_ownAccountMade = true;
    }

    void activity(const QString &kind, qint64 amount, qint64 bytes, double date)
    {
        // The amount and bytes are summed per kind by the statistics. The date goes through the
        // same conversion as the queries' "now".
        ActivityEvent event(kind, amount, bytes, dateFromSeconds(date));
        store.db().write([&](Sql::Connection &db) { Records::insert(db, event); });
    }

private:
    // Folder ids keyed by account, a slash and the role's raw value.
    QHash<QString, qint64> m_folders;
    // Accounts whose row has already been written.
    QSet<QString> m_accounts;
    bool m_ownAccountMade = false;
    // Last uid handed out. It is zero before the first add.
    qint64 m_uid = 0;
};

using Mail = Fixture::Mail;

Mail received(double date, const QString &messageId = QString(), FolderRole role = FolderRole::inbox)
{
    Mail m;
    m.date = date;
    m.messageId = messageId;
    m.role = role;
    return m;
}

// Keeps the store's order, so comparing the result also checks how contacts are ranked.
QStringList addresses(const QList<MailAddress> &list)
{
    QStringList result;
    for (const MailAddress &a : list)
        result.append(a.address);
    return result;
}

} // namespace

class StatsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The negative offset is the POSIX way of writing a zone east of UTC.
        qputenv("TZ", "XXX-3");
        // Makes the C library reread TZ. Without this call, local-time conversions could keep the
        // zone read at startup.
        tzset();
    }

    // ---- inbox statistics

    void emptyStoreGivesEmptyStatistics()
    {
        Fixture f;
        // For every window size, an empty store gives exactly a fresh InboxStats of that size. The
        // default value is therefore the empty result.
        for (int days : {7, 30, 365})
            QCOMPARE(f.store.stats(days, dateFromSeconds(monday)), InboxStats(days));
        // With nothing received, the share is 0.0 rather than a division by zero.
        QCOMPARE(InboxStats(7).automatedShare(), 0.0);
    }

    void receivedCountsEachMessageOnceWhateverItsCopies()
    {
        Fixture f;
        // Stored in mixed case so the own-mail check must ignore letter case.
        f.ownAddress(QStringLiteral("Me@Example.test"));
        const double t = monday + 10 * hour;
        // One newsletter with an inbox and an all-mail copy.
        Mail news = received(t, QStringLiteral("<n1@x>"));
        news.isBulk = true;
        news.fromAddress = QStringLiteral("News@List.test");
        news.threadId = QStringLiteral("news");
        f.add(news);
        news.role = FolderRole::all;
        f.add(news);
        // Two personal messages without a Message-ID in one thread: counted by row.
        Mail personal = received(t + 60);
        personal.fromAddress = QStringLiteral("friend@example.test");
        personal.threadId = QStringLiteral("chat");
        f.add(personal);
        personal.fromAddress = QStringLiteral("FRIEND@example.test");
        f.add(personal);
        // Archived, hidden and snoozed mail still counts; an empty sender is one sender.
        Mail archived = received(t + 120, QStringLiteral("<a@x>"), FolderRole::archive);
        archived.hidden = true;
        archived.fromAddress.clear();
        f.add(archived);
        Mail snoozed = received(t + 180, QStringLiteral("<s@x>"), FolderRole::other);
        snoozed.snoozedUntil = monday + 30 * day;
        f.add(snoozed);
        // Never received: the user's own mail in any letter case, sent, drafts, trash, junk.
        Mail own = received(t, QStringLiteral("<own@x>"));
        own.fromAddress = QStringLiteral("me@EXAMPLE.test");
        f.add(own);
        for (FolderRole role : {FolderRole::sent, FolderRole::drafts, FolderRole::trash, FolderRole::junk})
            f.add(received(t, QStringLiteral("<r%1@x>").arg(int(role)), role));

        // A seven-day window ending one day after all the mail, so every row's date is inside.
        const InboxStats s = f.store.stats(7, dateFromSeconds(monday + day));
        // 5 = the newsletter once (its two copies share a Message-ID), the two personal rows
        // separately, the archived one and the snoozed one. The own message and the sent, drafts,
        // trash and junk rows are left out.
        QCOMPARE(s.received, 5);
        // Only the newsletter is bulk, so fromPeople is 5 - 1 = 4 and the share is 1 / 5 = 0.2.
        QCOMPARE(s.automated, 1);
        QCOMPARE(s.fromPeople, 4);
        QCOMPARE(s.automatedShare(), 0.2);
        // news@list.test, friend@example.test, "", someone@example.test
        QCOMPARE(s.uniqueSenders, 4);
        // news, chat, and one thread each for the archived and the snoozed message
        QCOMPARE(s.conversations, 4);
        QCOMPARE(s.sent, 1);
        // All at 10:00 UTC, which is 13:00 in the local zone.
        QList<qint64> hours(24, 0);
        // Each of the five received messages falls in local hour 13, and every other hour stays
        // zero.
        hours[13] = 5;
        QCOMPARE(s.hourHistogram, hours);
        QCOMPARE(s.busiestHour, 13);
    }

    void withoutAccountsEverySenderCounts()
    {
        Fixture f;
        Mail m = received(monday, QStringLiteral("<1@x>"));
        m.fromAddress = QStringLiteral("me@example.test");
        f.add(m);
        QCOMPARE(f.store.stats(1, dateFromSeconds(monday)).received, 1);
    }

    void ownAddressWithAQuoteIsLeftOut()
    {
        Fixture f;
        // An apostrophe in the own address must not break the comparison, which still ignores
        // case. Only <2@x> is received.
        f.ownAddress(QStringLiteral("o'neil@example.test"));
        Mail own = received(monday, QStringLiteral("<1@x>"));
        own.fromAddress = QStringLiteral("O'Neil@example.test");
        f.add(own);
        f.add(received(monday, QStringLiteral("<2@x>")));
        QCOMPARE(f.store.stats(1, dateFromSeconds(monday)).received, 1);
    }

    void windowIncludesBothEnds_data()
    {
        QTest::addColumn<double>("offset");
        QTest::addColumn<bool>("inside");
        QTest::addColumn<qint64>("received"); // the message and the one it answers, ten minutes older
        // At offset 0 the message and the one ten minutes older are both inside. Seven days back,
        // only the message is inside. One second earlier, neither is. One second after now, only
        // the older message is inside, since it falls at now - 599.
        QTest::newRow("exactly now") << 0.0 << true << qint64(2);
        QTest::newRow("exactly days before") << -7 * day << true << qint64(1);
        QTest::newRow("just before the window") << -7 * day - 1 << false << qint64(0);
        // The sent reply and the activity event share the message's date, so they fall inside or
        // outside with it.
        QTest::newRow("just after now") << 1.0 << false << qint64(1);
    }

    void windowIncludesBothEnds()
    {
        QFETCH(double, offset);
        QFETCH(bool, inside);
        QFETCH(qint64, received);
        Fixture f;
        const double now = monday + 12 * hour;
        const double date = now + offset;
        f.add(::received(date, QStringLiteral("<in@x>")));
        Mail sent = ::received(date, QStringLiteral("<out@x>"), FolderRole::sent);
        sent.inReplyTo = QStringLiteral("<older@x>");
        f.add(sent);
        // The answered message sits in the archive, so it counts as received. A reply is measured
        // only when both it and the reply are in the window.
        f.add(::received(date - 600, QStringLiteral("<older@x>"), FolderRole::archive));
        // Archived activity on the same date checks that activity events obey the same window
        // ends.
        f.activity(QStringLiteral("archived"), 4, 100, date);

        const InboxStats s = f.store.stats(7, dateFromSeconds(now));
        QCOMPARE(s.received, received);
        QCOMPARE(s.sent, inside ? 1 : 0);
        QCOMPARE(s.repliesMeasured, inside ? 1 : 0);
        QCOMPARE(s.archived, inside ? 4 : 0);
    }

    void busiestHourTieGoesToTheEarlierHour()
    {
        Fixture f;
        // Local hours 9 and 15 (UTC 6 and 12), two messages each, and 11 once.
        for (double h : {12.0, 12.5, 6.0, 6.5, 8.0})
            f.add(received(monday + h * hour, QStringLiteral("<%1@x>").arg(h)));
        // Local hours 9 and 15 both have two messages. The tie must resolve to 9, not 15.
        const InboxStats s = f.store.stats(1, dateFromSeconds(monday + day));
        QCOMPARE(s.busiestHour, 9);
        QCOMPARE(s.hourHistogram[15], 2);
        QCOMPARE(s.hourHistogram[11], 1);
    }

    void busiestWeekdayCountsEveryCopy()
    {
        Fixture f;
        // Tuesday (local): two distinct messages. Wednesday: one message in three folders.
        f.add(received(monday + day + 10 * hour, QStringLiteral("<t1@x>")));
        f.add(received(monday + day + 11 * hour, QStringLiteral("<t2@x>")));
        for (FolderRole role : {FolderRole::inbox, FolderRole::all, FolderRole::archive})
            f.add(received(monday + 2 * day + 10 * hour, QStringLiteral("<w@x>"), role));
        InboxStats s = f.store.stats(7, dateFromSeconds(monday + 6 * day));
        // The three Wednesday copies count once here, so received is 2 + 1.
        QCOMPARE(s.received, 3);
        // The weekday count takes every copy, so Wednesday's three rows beat Tuesday's two
        // messages.
        QCOMPARE(s.busiestWeekday, 4); // Wednesday; 1 is Sunday

        // 22:00 UTC on Monday is already Tuesday in the local zone.
        Fixture late;
        late.add(received(monday + 22 * hour, QStringLiteral("<l@x>")));
        s = late.store.stats(7, dateFromSeconds(monday + 6 * day));
        // Tuesday in the same numbering where 1 is Sunday.
        QCOMPARE(s.busiestWeekday, 3);
        // 22:00 UTC plus three hours is 01:00 local on the next day.
        QCOMPARE(s.busiestHour, 1);
    }

    void medianReplyDelay_data()
    {
        QTest::addColumn<QList<double>>("delayMinutes"); // negative: reply dated before the message
        QTest::addColumn<qint64>("measured");
        QTest::addColumn<std::optional<double>>("median");
        QTest::newRow("none") << QList<double>{} << qint64(0) << std::optional<double>();
        QTest::newRow("one") << QList<double>{7} << qint64(1) << std::optional<double>(7);
        // With an even count, the median is the mean of the two middle delays: (10 + 20) / 2 = 15.
        QTest::newRow("two: the mean") << QList<double>{20, 10} << qint64(2) << std::optional<double>(15);
        QTest::newRow("three: the middle") << QList<double>{90, 1, 12} << qint64(3) << std::optional<double>(12);
        // A reply dated before its message is dropped. Only the 10-minute delay is left to
        // measure.
        QTest::newRow("earlier reply not measured") << QList<double>{10, -5} << qint64(1) << std::optional<double>(10);
    }

    void medianReplyDelay()
    {
        QFETCH(QList<double>, delayMinutes);
        QFETCH(qint64, measured);
        QFETCH(std::optional<double>, median);
        Fixture f;
        const double base = monday + 10 * hour;
        for (int i = 0; i < delayMinutes.size(); ++i) {
            const QString original = QStringLiteral("<o%1@x>").arg(i);
            // The answered message has two copies: either gives the same delay.
            f.add(received(base, original));
            f.add(received(base, original, FolderRole::all));
            // The reply's date is the base plus the delay in seconds. For example, 90 minutes
            // gives base + 5400.
            Mail reply = received(base + delayMinutes[i] * 60, QStringLiteral("<r%1@x>").arg(i), FolderRole::sent);
            reply.inReplyTo = original;
            f.add(reply);
        }
        // A reply to the user's own sent message is not a reply delay.
        f.add(received(base, QStringLiteral("<mine@x>"), FolderRole::sent));
        Mail followUp = received(base + 3600, QStringLiteral("<again@x>"), FolderRole::sent);
        followUp.inReplyTo = QStringLiteral("<mine@x>");
        f.add(followUp);

        // The one-day window ending a day after the base date's day covers every original, every
        // reply and the 90-minute case.
        const InboxStats s = f.store.stats(1, dateFromSeconds(monday + day));
        QCOMPARE(s.repliesMeasured, measured);
        QCOMPARE(s.medianReplyMinutes, median);
    }

    void longestThreadCountsSentMailButNotTrash()
    {
        Fixture f;
        auto inThread = [](const QString &thread, const QString &id, FolderRole role) {
            Mail m = received(monday, id, role);
            m.threadId = thread;
            return m;
        };
        // Thread "a": an inbox message with an all-mail copy and a sent reply: 2.
        f.add(inThread(QStringLiteral("a"), QStringLiteral("<a1@x>"), FolderRole::inbox));
        f.add(inThread(QStringLiteral("a"), QStringLiteral("<a1@x>"), FolderRole::all));
        f.add(inThread(QStringLiteral("a"), QStringLiteral("<a2@x>"), FolderRole::sent));
        // Thread "b": one message plus three in trash, junk and drafts: 1.
        f.add(inThread(QStringLiteral("b"), QStringLiteral("<b1@x>"), FolderRole::inbox));
        f.add(inThread(QStringLiteral("b"), QStringLiteral("<b2@x>"), FolderRole::trash));
        f.add(inThread(QStringLiteral("b"), QStringLiteral("<b3@x>"), FolderRole::junk));
        f.add(inThread(QStringLiteral("b"), QStringLiteral("<b4@x>"), FolderRole::drafts));
        // Thread "a" counts <a1@x> once despite its two copies, plus the sent reply: 2. Thread "b"
        // keeps only <b1@x>: 1. The longest thread is therefore 2.
        QCOMPARE(f.store.stats(1, dateFromSeconds(monday)).longestThread, 2);
    }

    void activityByKind()
    {
        Fixture f;
        const double t = monday - day;
        f.activity(QStringLiteral("archived"), 3, 1000, t);
        f.activity(QStringLiteral("archived"), 2, 500, t + 1);
        f.activity(QStringLiteral("trashed"), 4, 40, t);
        f.activity(QStringLiteral("unsubscribed"), 1, 0, t);
        // Kinds match exactly. Other kinds and a capitalised "Archived" add nothing despite their
        // large amounts.
        for (const char *kind : {"moved", "snoozed", "sent", "Archived"})
            f.activity(QString::fromLatin1(kind), 50, 50000, t);

        InboxStats expected(7);
        // The two archived events add up to 3 + 2.
        expected.archived = 5;
        expected.trashed = 4;
        expected.unsubscribed = 1;
        // Bytes are summed over the counted kinds: 1000 + 500 + 40 + 0 = 1540.
        expected.bytesFreed = 1540;
        QCOMPARE(f.store.stats(7, dateFromSeconds(monday)), expected);
    }

    void unreadNowIgnoresTheWindowAndHiddenRows()
    {
        Fixture f;
        auto unread = [](FolderRole role, double date) {
            Mail m = received(date, QString(), role);
            m.isRead = false;
            return m;
        };
        // Unread but 400 days old. The unread count must still include it, though it is outside
        // the window.
        f.add(unread(FolderRole::inbox, monday - 400 * day));
        Mail snoozed = unread(FolderRole::inbox, monday);
        snoozed.snoozedUntil = monday + day;
        f.add(snoozed);
        Mail hidden = unread(FolderRole::inbox, monday);
        hidden.hidden = true;
        f.add(hidden);
        f.add(unread(FolderRole::archive, monday));
        f.add(received(monday)); // read
        const InboxStats s = f.store.stats(7, dateFromSeconds(monday));
        // Of the four unread rows in the inbox and archive, the hidden one is left out and the
        // 400-day-old one is kept. The count comes to 2.
        QCOMPARE(s.unreadNow, 2);
        // The four rows dated in the window are the snoozed, hidden, archived and read ones. None
        // has a Message-ID, so each row counts. The old row falls outside.
        QCOMPARE(s.received, 4); // the hidden row still counts in the window
    }

    // ---- bulk senders

    void bulkSendersListedAndOrdered()
    {
        Fixture f;
        auto bulk = [](const QString &from, bool read, double date = monday, qint64 size = 1000) {
            Mail m = received(date);
            m.fromAddress = from;
            m.fromName = from.section(QLatin1Char('@'), 0, 0);
            m.isBulk = true;
            m.isRead = read;
            m.size = size;
            return m;
        };
        // once@: a single message, never listed.
        f.add(bulk(QStringLiteral("once@x.test"), false));
        // half@: 1 of 2 unread. wide@: 2 of 4 unread (same share, more mail).
        f.add(bulk(QStringLiteral("half@x.test"), false));
        f.add(bulk(QStringLiteral("half@x.test"), true));
        for (bool read : {false, false, true, true})
            f.add(bulk(QStringLiteral("wide@x.test"), read));
        // all@: every message unread, in two letter cases, sizes and dates summed.
        Mail a1 = bulk(QStringLiteral("All@X.test"), false, monday, 300);
        a1.fromName = QStringLiteral("Alpha");
        f.add(a1);
        Mail a2 = bulk(QStringLiteral("all@x.test"), false, monday + 50, 700);
        a2.fromName = QStringLiteral("Zeta");
        f.add(a2);
        // read@: all read, comes last.
        for (int i = 0; i < 3; ++i)
            f.add(bulk(QStringLiteral("read@x.test"), true));
        // gone@: one of its two visible messages hidden by a staged archive.
        f.add(bulk(QStringLiteral("gone@x.test"), false));
        Mail hidden = bulk(QStringLiteral("gone@x.test"), false);
        hidden.hidden = true;
        f.add(hidden);
        // Neither listed: mail outside the inbox, mail that is not bulk, an empty address.
        for (int i = 0; i < 2; ++i) {
            Mail archived = bulk(QStringLiteral("archived@x.test"), false);
            archived.role = FolderRole::archive;
            f.add(archived);
            Mail personal = bulk(QStringLiteral("person@x.test"), false);
            personal.isBulk = false;
            f.add(personal);
            f.add(bulk(QString(), false));
        }

        // Listed: all (every message unread), wide and half (half unread, wide with more mail),
        // then read (none unread). once has one message. gone has one visible message after its
        // hidden copy. archived is outside the inbox, person is not bulk, and the last has no
        // address.
        const QList<BulkSender> senders = f.store.bulkSenders(200);
        QStringList order;
        for (const BulkSender &s : senders)
            order.append(s.address);
        QCOMPARE(order, (QStringList{QStringLiteral("all@x.test"), QStringLiteral("wide@x.test"),
                                     QStringLiteral("half@x.test"), QStringLiteral("read@x.test")}));
        const BulkSender &all = senders[0];
        // The name comes from the newer message, dated monday + 50, not from the older one's
        // "Alpha".
        QCOMPARE(all.name, QStringLiteral("Zeta"));
        QCOMPARE(all.count, 2);
        QCOMPARE(all.unread, 2);
        // Sizes of the two letter-case variants are summed: 300 + 700.
        QCOMPARE(all.bytes, 1000);
        QCOMPARE(all.lastDate, monday + 50);
        // The open rate follows the share read: 0 of 2 read gives 0.0, wide's 2 of 4 gives 0.5,
        // and read's 3 of 3 gives 1.0.
        QCOMPARE(all.openRate(), 0.0);
        QCOMPARE(senders[1].openRate(), 0.5);
        QCOMPARE(senders[3].openRate(), 1.0);
        // The id is the sender's lowercased address.
        QCOMPARE(senders[3].id(), QStringLiteral("read@x.test"));

        // The argument caps the list length, here cutting four senders to two.
        QCOMPARE(f.store.bulkSenders(2).size(), 2);
    }

    void bulkSenderSample_data()
    {
        QTest::addColumn<QStringList>("unsubscribe"); // per message, oldest first
        QTest::addColumn<QStringList>("post");
        QTest::addColumn<int>("sample");              // index of the expected sample
        QTest::addColumn<bool>("oneClick");
        QTest::newRow("no header: the newest")
            << QStringList{QString(), QString(), QString()} << QStringList{QString(), QString(), QString()} << 2
            << false;
        QTest::newRow("a header beats a newer message")
            << QStringList{QStringLiteral("<https://u.test/1>"), QString(), QString()}
            << QStringList{QStringLiteral("List-Unsubscribe=One-Click"), QString(), QString()} << 0 << true;
        QTest::newRow("newest of those with a header")
            << QStringList{QStringLiteral("<https://u.test/1>"), QStringLiteral("<https://u.test/2>"), QString()}
            << QStringList{QString(), QStringLiteral("LIST-UNSUBSCRIBE=ONE-CLICK"), QString()} << 1 << true;
        QTest::newRow("post without one-click")
            << QStringList{QString(), QString(), QStringLiteral("<mailto:u@u.test>")}
            << QStringList{QString(), QString(), QStringLiteral("List-Unsubscribe=Later")} << 2 << false;
    }

    void bulkSenderSample()
    {
        QFETCH(QStringList, unsubscribe);
        QFETCH(QStringList, post);
        QFETCH(int, sample);
        QFETCH(bool, oneClick);
        Fixture f;
        QList<qint64> ids;
        for (int i = 0; i < unsubscribe.size(); ++i) {
            // Messages are an hour apart, so the highest index is the newest.
            Mail m = received(monday + i * hour);
            m.fromAddress = QStringLiteral("list@x.test");
            m.isBulk = true;
            m.listUnsubscribe = unsubscribe[i];
            m.listUnsubscribePost = post[i];
            ids.append(f.add(m));
        }
        const QList<BulkSender> senders = f.store.bulkSenders(200);
        QCOMPARE(senders.size(), 1);
        // The sample must be the row id returned by add for the expected index.
        QCOMPARE(senders[0].sampleId, ids[sample]);
        QCOMPARE(senders[0].oneClick, oneClick);
    }

    void inboxThreadsOfASender()
    {
        Fixture f;
        auto from = [](const QString &address, const QString &thread) {
            Mail m = received(monday);
            m.fromAddress = address;
            m.threadId = thread;
            return m;
        };
        f.add(from(QStringLiteral("Shop@X.test"), QStringLiteral("t1")));
        f.add(from(QStringLiteral("shop@x.test"), QStringLiteral("t1")));
        Mail bulk = from(QStringLiteral("shop@x.test"), QStringLiteral("t2"));
        bulk.isBulk = true;
        f.add(bulk);
        Mail hidden = from(QStringLiteral("shop@x.test"), QStringLiteral("t3"));
        hidden.hidden = true;
        f.add(hidden);
        Mail archived = from(QStringLiteral("shop@x.test"), QStringLiteral("t4"));
        archived.role = FolderRole::archive;
        f.add(archived);
        f.add(from(QStringLiteral("other@x.test"), QStringLiteral("t5")));
        // No word for the full-text index to look up.
        f.add(from(QStringLiteral("!!!"), QStringLiteral("t6")));

        // Address case is ignored both in the stored rows and in the question. Threads t1 and t2
        // are found, because bulk mail counts. t3 is hidden and t4 is archived.
        for (const QString &asked : {QStringLiteral("shop@x.test"), QStringLiteral("SHOP@X.TEST")}) {
            QStringList threads = f.store.inboxThreads(asked);
            threads.sort();
            QCOMPARE(threads, (QStringList{QStringLiteral("t1"), QStringLiteral("t2")}));
        }
        QVERIFY(f.store.inboxThreads(QStringLiteral("nobody@x.test")).isEmpty());
        // An address with no indexable word must still find its thread.
        QCOMPARE(f.store.inboxThreads(QStringLiteral("!!!")), QStringList{QStringLiteral("t6")});
        // Quote marks in the question give an empty answer.
        QCOMPARE(f.store.inboxThreads(QStringLiteral("Say \"hi\" x.test")), QStringList());
    }

    void cleanupFindsTheThreadsOfEveryListedSender()
    {
        // The database folds ASCII letters only; the address a sender is
        // listed under must lead back to its threads all the same.
        Fixture f;
        // The first address starts with a non-ASCII capital letter, which the database does not
        // fold.
        for (const QString &address : {QStringLiteral("\u00D6ko@Shop.test"), QStringLiteral("news@x.test")}) {
            for (int i = 0; i < 2; ++i) {
                Mail m = received(monday);
                m.fromAddress = address;
                m.isBulk = true;
                m.threadId = address + QString::number(i);
                f.add(m);
            }
        }
        const QList<BulkSender> senders = f.store.bulkSenders(200);
        QCOMPARE(senders.size(), 2);
        for (const BulkSender &sender : senders)
            QCOMPARE(f.store.inboxThreads(sender.address).size(), 2);
    }

    void cleanupReceiptHoldsItsTotals()
    {
        // Arguments are, in order, unsubscribed, archived and bytes freed. A difference in any one
        // field makes two receipts unequal, as the last line shows.
        const CleanupReceipt receipt(2, 30, 4096);
        QCOMPARE(receipt.unsubscribed, 2);
        QCOMPARE(receipt.archived, 30);
        QCOMPARE(receipt.bytesFreed, 4096);
        QVERIFY(receipt != CleanupReceipt(2, 30, 4097));
    }

    // ---- address completion

    void contacts_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("expected");
        const QString anna = QStringLiteral("Anna@Berg.test");
        const QString anders = QStringLiteral("anders@field.test");
        QTest::newRow("address start") << QStringLiteral("ann") << QStringList{anna};
        // Anna matches by address and name start and has three rows against anders' one, so she
        // comes first.
        QTest::newRow("name start, most mail first") << QStringLiteral("an") << QStringList{anna, anders};
        QTest::newRow("second word of the name") << QStringLiteral("ber") << QStringList{anna};
        // Matches start only at the beginning of the address or of a word in the name.
        QTest::newRow("middle of a word") << QStringLiteral("nna") << QStringList{};
        QTest::newRow("upper case typed") << QStringLiteral("ANNA B") << QStringList{anna};
        // Percent and underscore are dropped before matching, leaving "ann".
        QTest::newRow("percent and underscore ignored") << QStringLiteral("a%n_n") << QStringList{anna};
        QTest::newRow("only wildcards") << QStringLiteral("%_%") << QStringList{};
        QTest::newRow("empty") << QString() << QStringList{};
        // A sender whose mail is all bulk is never offered.
        QTest::newRow("bulk only never offered") << QStringLiteral("news") << QStringList{};
        QTest::newRow("mixed sender counted by personal mail")
            << QStringLiteral("mix") << QStringList{QStringLiteral("mix@shop.test")};
        // The sender of a row in the sent folder is offered too.
        QTest::newRow("sent mail offers the user too") << QStringLiteral("me@") << QStringList{QStringLiteral("me@home.test")};
        // Two blanks are not collapsed into the single blank of "Anna Berg", so nothing matches.
        QTest::newRow("a blank stays as typed") << QStringLiteral("anna  berg") << QStringList{};
    }

    void contacts()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, expected);
        Fixture f;
        auto from = [](const QString &name, const QString &address, bool bulk = false) {
            Mail m = received(monday);
            m.fromName = name;
            m.fromAddress = address;
            m.isBulk = bulk;
            return m;
        };
        // Anna: three messages in two letter cases, one hidden, one in the archive.
        f.add(from(QStringLiteral("Anna Berg"), QStringLiteral("Anna@Berg.test")));
        Mail hidden = from(QStringLiteral("Anna Berg"), QStringLiteral("anna@berg.test"));
        hidden.hidden = true;
        f.add(hidden);
        Mail archived = from(QString(), QStringLiteral("ANNA@BERG.TEST"));
        archived.role = FolderRole::archive;
        f.add(archived);
        f.add(from(QStringLiteral("Sam Anders"), QStringLiteral("anders@field.test")));
        f.add(from(QStringLiteral("Newsletter"), QStringLiteral("news@list.test"), true));
        f.add(from(QStringLiteral("Newsletter"), QStringLiteral("news@list.test"), true));
        f.add(from(QStringLiteral("Mix"), QStringLiteral("mix@shop.test")));
        for (int i = 0; i < 3; ++i)
            f.add(from(QStringLiteral("Mix Deals"), QStringLiteral("mix@shop.test"), true));
        Mail sent = from(QStringLiteral("Me"), QStringLiteral("me@home.test"));
        sent.role = FolderRole::sent;
        f.add(sent);
        f.add(from(QStringLiteral("No Address"), QString()));

        // At most six contacts are returned.
        const QList<MailAddress> found = f.store.contacts(typed, 6);
        QCOMPARE(addresses(found), expected);
        if (typed == QLatin1String("ann")) {
            // The name comes from a row that has one, not from the archived copy with an empty
            // name.
            QCOMPARE(found[0].name, QStringLiteral("Anna Berg"));
        }
        if (typed == QLatin1String("mix")) {
            QCOMPARE(found[0].name, QStringLiteral("Mix"));
        }
    }

    void contactsKeepsTheMostFrequent()
    {
        Fixture f;
        // Eight senders "pat1" .. "pat8" with 1 to 8 messages.
        for (int n = 1; n <= 8; ++n) {
            for (int i = 0; i < n; ++i) {
                Mail m = received(monday);
                m.fromAddress = QStringLiteral("pat%1@x.test").arg(n);
                f.add(m);
            }
        }
        // The limit of six keeps the senders with the most mail, from eight messages down to
        // three. pat2 and pat1 are dropped.
        QCOMPARE(addresses(f.store.contacts(QStringLiteral("pa"), 6)),
                 (QStringList{QStringLiteral("pat8@x.test"), QStringLiteral("pat7@x.test"), QStringLiteral("pat6@x.test"),
                              QStringLiteral("pat5@x.test"), QStringLiteral("pat4@x.test"),
                              QStringLiteral("pat3@x.test")}));
    }
};

// Runs the slots without a GUI application. The moc include below is needed because the Q_OBJECT
// class lives in this file.
QTEST_GUILESS_MAIN(StatsTest)
#include "tst_stats.moc"
