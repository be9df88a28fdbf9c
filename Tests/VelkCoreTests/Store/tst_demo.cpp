/*
 * Checks the demo mailbox that DemoData::install writes into a Store: accounts and folders,
 * scripted conversations, generated history, the calendar invitation and activity rows, plus the
 * one-install rule, repeatable history, the on-disk copy and the fresh store path. initTestCase
 * fixes the process time zone and installs once into the shared m_store. Most later slots only
 * read that store, so they rely on QtTest running initTestCase before them. Small helpers run SQL
 * through Store::db().read and turn the rows into MessageRecord lists or a single integer. Some
 * slots build their own Store to test installs into used, partial or file-backed stores.
 */
#include "Store/DemoData.h"
#include "Analysis/Detection.h"
#include "Store/Records.h"
#include "Store/Store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <sys/stat.h>

using namespace Velk;

namespace {

// Returns the messages matching a raw SQL condition, ordered by uid. The condition is spliced into
// the statement text, so callers pass literals, with quotes doubled as SQL needs. Passing "1"
// selects every row.
QList<MessageRecord> messages(Store &store, const char *where)
{
    return store.db().read([&](Sql::Connection &db) {
        QList<MessageRecord> list;
        auto rows = db.prepare(QStringLiteral("SELECT %1 FROM message WHERE %2 ORDER BY uid")
                                   .arg(QLatin1String(Records::messageColumns), QLatin1String(where)));
        // Each step yields one row, decoded with the same column list that was selected, so
        // Records::messageColumns and Records::readMessage must stay in step.
        while (rows.step())
            list.append(Records::readMessage(rows));
        return list;
    });
}

// Runs a query and returns column 0 of its first row as an integer. Intended for COUNT, SUM and
// MAX queries, which give exactly one row.
qint64 scalar(Store &store, const char *sql)
{
    return store.db().read([&](Sql::Connection &db) {
        auto row = db.prepare(sql);
        // Only one step is taken. Any further rows are ignored.
        row.step();
        return row.int64(0);
    });
}

// Looks up one message by uid through messages().
MessageRecord byUid(Store &store, qint64 uid)
{
    const QList<MessageRecord> found = messages(store, QStringLiteral("uid = %1").arg(uid).toLatin1().constData());
    // A missing uid yields a default MessageRecord rather than failing here. The field comparisons
    // that follow in the caller then report the mismatch.
    return found.isEmpty() ? MessageRecord() : found.first();
}

// 2026-03-12 15:00 in the test's zone (three hours east of UTC).
QDateTime launch()
{
    // Qt::LocalTime makes this depend on the TZ value set in initTestCase. Called before that, it
    // would give a different instant.
    return QDateTime(QDate(2026, 3, 12), QTime(15, 0), Qt::LocalTime);
}

// Builds an angle-bracketed Message-ID in the demo domain. For example, "demo-2-1" becomes
// "<demo-2-1@" + messageDomain() + ">".
QString demoMessageId(const char *local)
{
    return QLatin1Char('<') + QLatin1String(local) + QLatin1Char('@') + DemoData::messageDomain() + QLatin1Char('>');
}

} // namespace

// Slots share m_store. Only initTestCase and secondInstallWritesNothing touch it through install;
// the others read it or copy it to a file.
class DemoTest : public QObject {
    Q_OBJECT
    Store m_store;

private slots:
    // TZ must be set and tzset called before install, because install and launch() both work in
    // local time. Setting it afterwards would shift every stored date.
    void initTestCase()
    {
        // In POSIX TZ syntax the offset is west-positive, so "-3" means UTC plus three hours. The
        // zone has no daylight rule, which the five-day shift test relies on.
        qputenv("TZ", "XXX-3");
        // tzset makes the C library reread TZ. Without it the new value would not take effect in
        // this process.
        tzset();
        // install returns true on an empty store. secondInstallWritesNothing shows it returns
        // false once any account exists.
        QVERIFY(DemoData::install(m_store, launch()));
    }

    // Checks the three demo accounts and that each has all six folder roles.
    void accountsAndFolders()
    {
        const QList<Account> accounts = m_store.accounts();
        // The stored accounts must equal the list DemoData hands out, in the same order. Later
        // slots index DemoData::accounts() by position on that basis.
        QCOMPARE(accounts, DemoData::accounts());
        QStringList ids;
        for (const Account &a : accounts) {
            ids.append(a.id);
            QCOMPARE(a.username, a.email);
            QCOMPARE(a.imapPort, 993);
            QCOMPARE(a.smtpPort, 465);
        }
        QCOMPARE(ids, (QStringList{QStringLiteral("demo-personal"), QStringLiteral("demo-work"),
                                   QStringLiteral("demo-studio")}));
        QVERIFY(accounts[2].email.startsWith(QLatin1String("hello@")));
        // The third account reuses the first account's display name with a suffix.
        QCOMPARE(accounts[2].displayName, accounts[0].displayName + QStringLiteral(" Studio"));

        const QStringList names{QStringLiteral("Inbox"), QStringLiteral("Sent"), QStringLiteral("Drafts"),
                                QStringLiteral("Archive"), QStringLiteral("Trash"), QStringLiteral("Junk")};
        const QList<Folder> folders = m_store.folders();
        // 18 folders = 3 accounts × 6 roles. Each folder's path, name and role come from the same
        // word: name equals path, and role is the path in lower case.
        QCOMPARE(folders.size(), 18);
        for (const Folder &f : folders) {
            QVERIFY2(names.contains(f.path), qPrintable(f.path));
            QCOMPARE(f.name, f.path);
            QCOMPARE(f.role, f.path.toLower());
            // uidNext 0 and lastSync 0.0 mark folders that have never been synced.
            QCOMPARE(f.uidNext, 0);
            QCOMPARE(f.lastSync, 0.0);
        }
    }

    // Checks the uid ranges and per-role totals that the rest of the file relies on.
    void countsOfTheInstalledMailbox()
    {
        // Scripted messages occupy uids 101..122, which is 22 rows. The generated history starts
        // at 1123 and ends at 1433, which is 311 rows, so 22 + 311 = 333.
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message WHERE uid BETWEEN 101 AND 122"), 22);
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message WHERE uid > 122 AND uid < 1123"), 0);
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message WHERE uid BETWEEN 1123 AND 1433"), 311);
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message"), 333);
        // Scripted: 17 received lines, 4 of the owner's, and the invitation.
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message WHERE role = 'inbox'"), 18 + 201);
        // History splits into 201 bulk inbox, 26 sent and 84 archive, and 201 + 26 + 84 = 311. The
        // scripted 22 split into 18 inbox and 4 sent.
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message WHERE role = 'sent'"), 4 + 26);
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message WHERE role = 'archive'"), 84);
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message WHERE role NOT IN ('inbox', 'sent', 'archive')"), 0);
        // Scripted unread: proofs, sign-in code, review, quote, three bulk mails; the invitation.
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message WHERE isRead = 0 AND uid < 1000"), 8);
        // Non-bulk history is all read, and 63 of the 201 bulk mails are read. That gives 8 + 138
        // = 146 unread in total.
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message WHERE isRead = 0"), 8 + 201 - 63);
        // Every row is stored with bodyState 1 and a full-text index entry, so search covers all
        // 333.
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message WHERE bodyState = 1"), 333);
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message_fts"), 333);
    }

    // Walks the generated history once and checks per-kind rules and totals.
    void historyAsGenerated()
    {
        const QList<MessageRecord> history = messages(m_store, "uid >= 1123");
        QCOMPARE(history.first().uid, 1123);
        QCOMPARE(history.last().uid, 1433);
        QHash<QString, int> perAccount;
        int list = 0, listRead = 0, archived = 0, sent = 0;
        for (const MessageRecord &m : history) {
            ++perAccount[m.accountId];
            // History Message-IDs are derived from the uid. The thread id is "accountId:" plus the
            // Message-ID without its brackets, so each history message is its own thread.
            QCOMPARE(m.messageId, QStringLiteral("<hist-%1@").arg(m.uid) + DemoData::messageDomain() + u'>');
            QCOMPARE(m.threadId, m.accountId + u':' + m.messageId.mid(1, m.messageId.size() - 2));
            if (m.isBulk) {
                ++list;
                // isRead is a bool, so adding it counts the read bulk mails.
                listRead += m.isRead;
                QCOMPARE(m.role, QStringLiteral("inbox"));
                QCOMPARE(m.listUnsubscribe,
                         QStringLiteral("<https://") + m.fromAddress.section(u'@', 1) + QStringLiteral("/unsubscribe>"));
                QCOMPARE(m.listUnsubscribePost, QStringLiteral("List-Unsubscribe=One-Click"));
                // Bulk mail sizes fall in 30000..140000 bytes, and personal mail in 4000..60000.
                QVERIFY(m.size >= 30000 && m.size <= 140000);
            } else {
                QVERIFY(m.isRead);
                QVERIFY(m.size >= 4000 && m.size <= 60000);
                QCOMPARE(m.category, QStringLiteral("primary"));
                if (m.role == QLatin1String("sent")) {
                    ++sent;
                    // Each sent history message replies to the message with the uid just before
                    // it.
                    QCOMPARE(m.inReplyTo, QStringLiteral("<hist-%1@").arg(m.uid - 1) + DemoData::messageDomain() + u'>');
                    QCOMPARE(m.bodyText, QStringLiteral("Thanks, that works. I will send the rest tomorrow."));
                } else {
                    ++archived;
                    QCOMPARE(m.role, QStringLiteral("archive"));
                    QVERIFY(m.inReplyTo.isEmpty());
                }
            }
        }
        // These totals must agree with countsOfTheInstalledMailbox: 201 bulk, 63 of them read, 84
        // archived and 26 sent.
        QCOMPARE(list, 201);
        QCOMPARE(listRead, 63);
        QCOMPARE(archived, 84);
        QCOMPARE(sent, 26);
        // Per-account history: 96 + 118 + 97 = 311.
        QCOMPARE(perAccount.value(QStringLiteral("demo-personal")), 96);
        QCOMPARE(perAccount.value(QStringLiteral("demo-work")), 118);
        QCOMPARE(perAccount.value(QStringLiteral("demo-studio")), 97);
    }

    // Fixed expectations for the first five history rows. Together with sameHistoryOnEveryInstall
    // they pin the generator's output.
    void firstHistoryRecords_data()
    {
        QTest::addColumn<qint64>("uid");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("fromName");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("read");
        QTest::addColumn<qint64>("size");
        const QString personal = QStringLiteral("demo-personal");
        const QString work = QStringLiteral("demo-work");
        const QString inbox = QStringLiteral("inbox");
        // hour and seconds give the time within the day three days before launch. For 1123: 8 ×
        // 3600 + 3125 = 31925 seconds after midnight.
        QTest::newRow("1123") << qint64(1123) << personal << inbox << QStringLiteral("Harbor & Pine")
                              << QStringLiteral("New arrivals and offers") << 8 << 3125 << false << qint64(67392);
        QTest::newRow("1124") << qint64(1124) << work << inbox << QStringLiteral("Tech Ledger")
                              << QStringLiteral("This week in tools") << 11 << 1848 << false << qint64(52378);
        QTest::newRow("1125") << qint64(1125) << personal << inbox << QStringLiteral("Paper Trail Weekly")
                              << QStringLiteral("Seven links worth your time") << 9 << 2480 << true << qint64(95980);
        QTest::newRow("1126") << qint64(1126) << work << inbox << QStringLiteral("Lumen Goods")
                              << QStringLiteral("A note about your order") << 10 << 2671 << false << qint64(106360);
        // The organiser is the third person of the history's table.
        QTest::newRow("1127") << qint64(1127) << QStringLiteral("demo-studio") << QStringLiteral("archive")
                              << QString() << QStringLiteral("Notes from today's call") << 15 << 2295 << true
                              << qint64(18899);
    }

    // Checks one row of firstHistoryRecords_data. An empty fromName selects the non-bulk branch.
    void firstHistoryRecords()
    {
        QFETCH(qint64, uid);
        QFETCH(QString, account);
        QFETCH(QString, role);
        QFETCH(QString, fromName);
        QFETCH(QString, subject);
        QFETCH(int, hour);
        QFETCH(int, seconds);
        QFETCH(bool, read);
        QFETCH(qint64, size);
        const MessageRecord m = byUid(m_store, uid);
        QCOMPARE(m.accountId, account);
        QCOMPARE(m.role, role);
        QCOMPARE(m.subject, subject);
        QCOMPARE(m.isRead, read);
        QCOMPARE(m.size, size);
        // Day start is taken in local time, so the offset stays correct in the fixed zone.
        const QDateTime dayStart = launch().addDays(-3).date().startOfDay(Qt::LocalTime);
        QCOMPARE(m.date, secondsFromDate(dayStart) + hour * 3600 + seconds);
        // Bulk rows have a templated body built from the subject and sender name.
        if (!fromName.isEmpty()) {
            QCOMPARE(m.fromName, fromName);
            QCOMPARE(m.bodyText, subject + QStringLiteral(". Highlights, offers and links from ") + fromName + u'.');
            QVERIFY(m.category != QLatin1String("primary"));
        } else {
            // Written by the organiser of the scripted invitation.
            const QList<MessageRecord> invite = messages(m_store, "subject = 'Invitation: Q4 planning review'");
            QCOMPARE(m.fromAddress, invite.first().fromAddress);
            QCOMPARE(m.bodyText, QStringLiteral("Following up on notes from today's call. Details below."));
            QCOMPARE(m.to(), (QList<MailAddress>{{DemoData::accounts()[2].displayName, DemoData::accounts()[2].email}}));
        }
    }

    // Checks the scripted threads and special messages by subject, relying on messages() ordering
    // by uid.
    void scriptedConversations()
    {
        // The doubled quote escapes the apostrophe inside the SQL literal. The leading % also
        // matches the "Re: " replies.
        const QList<MessageRecord> review = messages(m_store, "subject LIKE '%Thursday''s review?'");
        QCOMPARE(review.size(), 3);
        QCOMPARE(review[0].subject, QStringLiteral("Can we move Thursday's review?"));
        QCOMPARE(review[0].threadId, QStringLiteral("demo-work:demo-2-0@") + DemoData::messageDomain());
        for (int k = 0; k < 3; ++k) {
            QCOMPARE(review[k].threadId, review[0].threadId);
            QCOMPARE(review[k].messageId, demoMessageId(qPrintable(QStringLiteral("demo-2-%1").arg(k))));
            // The first two messages of the thread are read and the third is unread.
            QCOMPARE(review[k].isRead, k < 2);
            QCOMPARE(review[k].size, 6000);
        }
        QVERIFY(review[1].subject.startsWith(QLatin1String("Re: ")));
        QCOMPARE(review[2].inReplyTo, review[1].messageId);
        QCOMPARE(review[2].refs, review[0].messageId);
        QCOMPARE(review[1].uid, review[0].uid + 1);
        // The review thread begins at uid 104.
        QCOMPARE(review[0].uid, 104); // after the two proofs and the code mail
        // 1.1 hours is 3960 seconds before launch.
        QCOMPARE(review[2].date, secondsFromDate(launch()) - 1.1 * 3600);

        // Exactly one message in the whole mailbox is flagged.
        const QList<MessageRecord> flagged = messages(m_store, "isFlagged = 1");
        QCOMPARE(flagged.size(), 1);
        QCOMPARE(flagged[0].subject, QStringLiteral("Quote for the spring brochure"));
        QCOMPARE(flagged[0].size, 22000);

        // Every message in the Saturday ride thread is read.
        QCOMPARE(scalar(m_store, "SELECT COUNT(*) FROM message WHERE subject LIKE '%Saturday ride' AND isRead = 0"), 0);

        // The owner writes alone: the message goes to the fallback recipient.
        const QList<MessageRecord> contract = messages(m_store, "subject = 'Contract for the Fieldnote project'");
        QCOMPARE(contract.size(), 1);
        QCOMPARE(contract[0].role, QStringLiteral("sent"));
        // The fallback recipient has an address but no display name.
        QCOMPARE(contract[0].to().size(), 1);
        QVERIFY(contract[0].to()[0].name.isEmpty());
        QVERIFY(!contract[0].to()[0].address.isEmpty());
        QCOMPARE(contract[0].fromAddress, DemoData::accounts()[1].email);

        // The proofs: the attachment lies on the second message only.
        const QList<MessageRecord> proofs = messages(m_store, "subject LIKE '%Q4 print run: proofs attached'");
        QCOMPARE(proofs.size(), 2);
        QCOMPARE(proofs[0].role, QStringLiteral("sent"));
        // The sent proof is addressed to the person who answered it.
        QCOMPARE(proofs[0].to().first(), proofs[1].from());
        QVERIFY(!proofs[0].hasAttachments);
        // A message without attachments still stores an empty JSON array, not an empty string.
        QCOMPARE(proofs[0].attachments, QStringLiteral("[]"));
        QVERIFY(proofs[1].hasAttachments);
        // AttachmentInfo fields in order: part id, file name, MIME type, size in bytes, transfer
        // encoding.
        QCOMPARE(proofs[1].attachmentList(),
                 (QList<AttachmentInfo>{{QStringLiteral("2"), QStringLiteral("Q4-proofs-v3.pdf"),
                                         QStringLiteral("application/pdf"), 4812000, QStringLiteral("base64")}}));
        for (const MessageRecord &m : proofs)
            QCOMPARE(m.size, 2450000);

        // Bulk mail: one-click where the sender allows it, a category other than primary.
        const QList<MessageRecord> boards = messages(m_store, "subject LIKE 'Daily digest: 14 updates%'");
        QCOMPARE(boards.size(), 1);
        QVERIFY(boards[0].isBulk);
        // The header lists an https link and a mailto link, comma-separated.
        QVERIFY(boards[0].listUnsubscribe.contains(QLatin1String("/unsub?u=771>, <mailto:unsub@")));
        QCOMPARE(boards[0].listUnsubscribePost, QStringLiteral("List-Unsubscribe=One-Click"));
        QVERIFY(boards[0].category != QLatin1String("primary"));
        const QList<MessageRecord> weekly = messages(m_store, "subject LIKE 'The Weekly Field: five%'");
        QCOMPARE(weekly.size(), 1);
        // The HTML body is checked for its line count and a few fragments, not in full.
        QCOMPARE(weekly[0].bodyHTML.count(u'\n'), 8);
        QVERIFY(weekly[0].bodyHTML.contains(QLatin1String("background:#2f6f5e;padding:26px 32px")));
        QVERIFY(weekly[0].bodyHTML.contains(QLatin1String("/track/open/8f2c11.gif\" width=\"1\" height=\"1\"")));
    }

    // The sign-in code is detected at install and stored as otpCode.
    void signInCodeStored()
    {
        const QList<MessageRecord> code = messages(m_store, "subject = 'Your Northwind sign-in code'");
        QCOMPARE(code.size(), 1);
        QVERIFY(code[0].bodyText.contains(QLatin1String("736 250")));
        // The stored code must equal what Detection::signInCode returns for the same subject and
        // body, so both paths stay in step.
        QCOMPARE(code[0].otpCode, Detection::signInCode(code[0].subject, code[0].bodyText));
        QVERIFY(!code[0].otpCode.isEmpty());
        QVERIFY(!code[0].isRead);
    }

    // uid 122 is the last scripted message, holding the calendar invitation.
    void invitation()
    {
        const MessageRecord invite = byUid(m_store, 122);
        QCOMPARE(invite.subject, QStringLiteral("Invitation: Q4 planning review"));
        QCOMPARE(invite.accountId, QStringLiteral("demo-work"));
        QCOMPARE(invite.role, QStringLiteral("inbox"));
        QVERIFY(!invite.isRead);
        // 9000 seconds is 2.5 hours before launch.
        QCOMPARE(invite.date, secondsFromDate(launch()) - 9000);
        QCOMPARE(invite.threadId, QStringLiteral("demo-work:demo-invite@") + DemoData::messageDomain());
        const std::optional<Invite> event = invite.invitation();
        QVERIFY(event.has_value());
        QCOMPARE(event->summary, QStringLiteral("Q4 planning review"));
        QCOMPARE(event->location, QStringLiteral("Room 4, second floor"));
        QCOMPARE(event->organizerEmail, invite.fromAddress);
        // 10:00 local (07:00 UTC) three days after the launch, 45 minutes long.
        QCOMPARE(event->startDate(), QDateTime(QDate(2026, 3, 15), QTime(10, 0), Qt::LocalTime));
        // end and start are in seconds, and 2700 is 45 minutes.
        QCOMPARE(event->end - event->start, 2700.0);
        // The ICS text uses CRLF line breaks and UTC times. 10:00 local in a UTC+3 zone is 07:00Z.
        QVERIFY(event->ics.contains(QLatin1String("\r\nDTSTART:20260315T070000Z\r\nDTEND:20260315T074500Z\r\n")));
        // The ICS text must not end with a line break.
        QVERIFY(!event->ics.endsWith(QLatin1String("\n")));
        // No reply has been recorded for the invitation yet.
        QVERIFY(!event->response.has_value());
    }

    // Checks the activity rows that install writes, in insertion order.
    void activityEvents()
    {
        const QList<std::tuple<QString, qint64, qint64, double>> rows = m_store.db().read([](Sql::Connection &db) {
            QList<std::tuple<QString, qint64, qint64, double>> list;
            auto r = db.prepare("SELECT kind, amount, bytes, date FROM activity ORDER BY rowid");
            while (r.step())
                list.append({r.text(0), r.int64(1), r.int64(2), r.real(3)});
            return list;
        });
        // 259200 = 3 × 86400, three days before launch. Both rows carry that date.
        const double threeDaysAgo = secondsFromDate(launch()) - 259200;
        QCOMPARE(rows, (QList<std::tuple<QString, qint64, qint64, double>>{
                           {QStringLiteral("archived"), 212, 1480000000, threeDaysAgo},
                           {QStringLiteral("unsubscribed"), 9, 0, threeDaysAgo}}));
    }

    // A second install must fail and leave the four tables unchanged.
    void secondInstallWritesNothing()
    {
        auto counts = [this] {
            return QList<qint64>{scalar(m_store, "SELECT COUNT(*) FROM account"),
                                 scalar(m_store, "SELECT COUNT(*) FROM folder"),
                                 scalar(m_store, "SELECT COUNT(*) FROM message"),
                                 scalar(m_store, "SELECT COUNT(*) FROM activity")};
        };
        const QList<qint64> before = counts();
        // The store already has accounts, so install returns false even with a later launch time.
        QVERIFY(!DemoData::install(m_store, launch().addDays(1)));
        QCOMPARE(counts(), before);

        // Any account at all, not only a demo one, makes the store used.
        Store other;
        // Copies a demo account under a different id, so the store holds a non-demo account.
        Account someone = DemoData::accounts()[0];
        someone.id = QStringLiteral("real");
        other.save(someone);
        // Neither activity nor folder rows are written when the store already has an account.
        QVERIFY(!DemoData::install(other, launch()));
        QCOMPARE(scalar(other, "SELECT COUNT(*) FROM activity"), 0);
        QCOMPARE(scalar(other, "SELECT COUNT(*) FROM folder"), 0);
    }

    // Installing again with a later launch must give the same history, shifted by the same amount
    // of time.
    void sameHistoryOnEveryInstall()
    {
        Store again;
        // Launch plus five days. The comparison below expects each date to move by exactly 5 ×
        // 86400 seconds.
        QVERIFY(DemoData::install(again, launch().addDays(5)));
        const QList<MessageRecord> first = messages(m_store, "uid >= 1123");
        const QList<MessageRecord> second = messages(again, "uid >= 1123");
        QCOMPARE(second.size(), first.size());
        for (qsizetype i = 0; i < first.size(); ++i) {
            QCOMPARE(second[i].uid, first[i].uid);
            QCOMPARE(second[i].subject, first[i].subject);
            QCOMPARE(second[i].size, first[i].size);
            QCOMPARE(second[i].isRead, first[i].isRead);
            // This holds only because the fixed TZ has no daylight change.
            QCOMPARE(second[i].date, first[i].date + 5 * 86400); // no clock change in the zone
        }
    }

    // Installs only the history into a store whose folder map lacks the personal inbox.
    void historyWithAMissingFolderKeepsTheUidNumbers()
    {
        // Without the personal inbox the first message (a personal list mail)
        // is dropped after its account and kind draws; its uid stays used.
        Store partial;
        for (const Account &a : DemoData::accounts())
            partial.save(a);
        // Folders are created directly with upsertFolder rather than by install.
        DemoData::FolderMap folders;
        for (const Account &a : DemoData::accounts()) {
            for (FolderRole role : {FolderRole::inbox, FolderRole::sent, FolderRole::archive}) {
                if (a.id == QLatin1String("demo-personal") && role == FolderRole::inbox)
                    continue;
                const QString path = FolderRoles::rawValue(role);
                folders[a.id].insert(role, partial.upsertFolder(a.id, path, path, role));
            }
        }
        // The studio map also holds a default-constructed Folder under the junk role. The checks
        // below must hold with it present.
        Folder noId;
        folders[QStringLiteral("demo-studio")].insert(FolderRole::junk, noId);
        // The last argument is the final scripted uid. This store has no scripted rows, so the
        // history's first uid still must be 1123.
        DemoData::installHistory(partial, folders, launch(), 122);
        const QList<MessageRecord> rows = messages(partial, "1");
        QVERIFY(!rows.isEmpty());
        // 1123 was drawn for the personal inbox and skipped, so the first stored row is 1124.
        QCOMPARE(rows.first().uid, 1124);
        QCOMPARE(scalar(partial, "SELECT COUNT(*) FROM message WHERE accountId = 'demo-personal' AND role = 'inbox'"), 0);
        // Dropped rows do not shift later uids past the full history's last uid.
        QVERIFY(scalar(partial, "SELECT MAX(uid) FROM message") <= 1433);
    }

    // The demo is filled in memory and copied to its file at start: the
    // file holds the same mailbox, index included, already in WAL mode and
    // with nothing left beside it.
    void copyInAFileIsTheSameMailbox()
    {
        // The temporary directory is removed when the slot returns.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("mail.sqlite"));
        // Writes the in-memory shared store to a database file.
        m_store.writeCopy(path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The SQLite header is 100 bytes. Offsets 18 and 19 hold the write and read format
        // versions, where 1 means rollback journal.
        const QByteArray header = file.read(20);
        QCOMPARE(int(header[18]), 2); // WAL writes and reads
        QCOMPARE(int(header[19]), 2);
        file.close();
        // Only the database file may remain, with no -wal or -shm files beside it.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("mail.sqlite")});

        // Reopens the file as an independent Store and compares it with the source.
        Store copy(path);
        QCOMPARE(copy.accounts(), m_store.accounts());
        QCOMPARE(copy.folders(), m_store.folders());
        QCOMPARE(messages(copy, "1"), messages(m_store, "1"));
        // Also compares the migrations table and the full-text index, which message rows alone
        // would not cover.
        for (const char *sql : {"SELECT COUNT(*) FROM activity", "SELECT COUNT(*) FROM velk_migrations",
                                "SELECT SUM(rowid) FROM message_fts WHERE message_fts MATCH 'proofs'",
                                "SELECT COUNT(*) FROM message_fts WHERE message_fts MATCH 'weekly'"})
            QCOMPARE(scalar(copy, sql), scalar(m_store, sql));
        // Makes sure the proofs search actually matches rows, so the SUM comparison above is not
        // met merely because both indexes match nothing.
        QVERIFY(scalar(copy, "SELECT COUNT(*) FROM message_fts WHERE message_fts MATCH 'proofs'") > 0);

        // No folder to write into: the caller is told, and runs in memory.
        QVERIFY_THROWS_EXCEPTION(Sql::Error, m_store.writeCopy(dir.filePath(QStringLiteral("none/mail.sqlite"))));
    }

    // freshStorePath must replace a demo folder that is a symbolic link, or that contains one,
    // without touching the link's target.
    void freshStorePathNeverFollowsLinks()
    {
        QTemporaryDir runtime;
        QTemporaryDir victim;
        QVERIFY(runtime.isValid() && victim.isValid());
        QFile keep(victim.filePath(QStringLiteral("keep.txt")));
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.close();
        // Saved so the environment can be restored at the end of the slot.
        const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const QString folder = runtime.filePath(QStringLiteral("DuzaZiver-demo"));

        // The demo folder itself is a link to someone's folder.
        QVERIFY(QFile::link(victim.path(), folder));
        // The path sits in the fixed demo folder under XDG_RUNTIME_DIR.
        QString path = DemoData::freshStorePath();
        QCOMPARE(path, folder + QStringLiteral("/mail.sqlite"));
        QVERIFY(QFile::exists(victim.filePath(QStringLiteral("keep.txt"))));
        // The link was replaced by a real directory, and the victim's file survived.
        QVERIFY(!QFileInfo(folder).isSymLink());
        struct stat info {};
        QCOMPARE(lstat(QFile::encodeName(folder).constData(), &info), 0);
        // The mask 0777 keeps only the permission bits. 0700 means owner read, write and execute,
        // and nothing for group or others.
        QCOMPARE(int(info.st_mode & 0777), 0700);

        // A link inside the old demo folder, and an old database, are removed too.
        QVERIFY(QFile::link(victim.path(), folder + QStringLiteral("/inside")));
        {
            // The scope closes this Store before freshStorePath clears its folder.
            Store old(path);
            old.save(DemoData::accounts()[0]);
        }
        path = DemoData::freshStorePath();
        QVERIFY(QFile::exists(victim.filePath(QStringLiteral("keep.txt"))));
        // The folder is emptied of everything, hidden entries included.
        QVERIFY(QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
        // A store opened on the new path starts with no accounts.
        QVERIFY(Store(path).accounts().isEmpty());

        // Without a runtime folder: a per-user folder in the temporary directory.
        QTemporaryDir temp;
        const QByteArray savedTmp = qgetenv("TMPDIR");
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        path = DemoData::freshStorePath();
        // Without XDG_RUNTIME_DIR, the folder name is suffixed with the numeric user id from
        // getuid.
        QCOMPARE(path, temp.filePath(QStringLiteral("DuzaZiver-demo-%1/mail.sqlite").arg(getuid())));
        // Restores both variables for later slots.
        qputenv("TMPDIR", savedTmp);
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
    }
};

QTEST_GUILESS_MAIN(DemoTest)
#include "tst_demo.moc"
