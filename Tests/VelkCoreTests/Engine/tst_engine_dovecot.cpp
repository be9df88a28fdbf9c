// The engine end to end: real sessions against a throw-away Dovecot, a real
// database file and the keyring interface (in memory). Only the engine's
// own timers run on a manual clock, so the undo window passes at once.

#include "DovecotServer.h"
#include "DroppingProxy.h"
#include "Engine/Engine.h"
#include "FakeSession.h"
#include "Records/Log.h"
#include "Records/MailError.h"
#include "Sessions/MailSession.h"
#include "Net/ImapClient.h"
#include "Analysis/Providers.h"
#include "SessionFixtures.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Velk;
using namespace Velk::Testing;

namespace {

// A second mail program working on the same mailbox.
class OtherClient {
public:
    OtherClient(const Test::DovecotServer &dovecot, const QString &user)
    {
        Net::ImapOptions options;
        options.host = QStringLiteral("127.0.0.1");
        options.port = dovecot.plainPort();
        options.security = Net::TransportSecurity::plain;
        m_client = std::make_unique<Net::ImapClient>(options);
        m_client->connect();
        m_client->login(user, QStringLiteral("secret"));
    }
    ~OtherClient() { m_client->logout(); }

    quint32 count(const QString &path) { return m_client->select(path).exists; }
    QStringList flags(const QString &path, const QString &messageId)
    {
        m_client->select(path);
        const auto uids = m_client->uidSearch("HEADER Message-ID " + messageId.toUtf8());
        if (uids.isEmpty())
            return {};
        Net::ImapFetchItems items;
        items.flags = true;
        const auto messages = m_client->uidFetch(QByteArray::number(uids.first()), items);
        return messages.isEmpty() ? QStringList() : messages.first().flags.value_or(QStringList());
    }
    bool has(const QString &path, const QString &messageId)
    {
        m_client->select(path);
        return !m_client->uidSearch("HEADER Message-ID " + messageId.toUtf8()).isEmpty();
    }
    void append(const QString &path, const QByteArray &message) { m_client->append(path, {}, message); }
    quint32 uidValidity(const QString &path) { return m_client->select(path).uidValidity; }
    void create(const QString &path) { m_client->create(path); }
    // What a restore or a move to another server does to a folder: the old
    // one goes, a new one takes its name and numbers its messages from 1.
    void makeAgain(const QString &path)
    {
        m_client->renameMailbox(path, path + QStringLiteral(" (old)"));
        m_client->create(path);
    }

private:
    std::unique_ptr<Net::ImapClient> m_client;
};

ProviderPreset otherProvider()
{
    ProviderPreset preset;
    preset.id = QStringLiteral("custom");
    preset.name = QStringLiteral("Other");
    preset.supported = true;
    return preset;
}

} // namespace

class EngineDovecotTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<Test::DovecotServer> m_dovecot;

    // An engine over a database file, with real sessions whose calls are
    // journalled.
    void makeEngine(EngineRig &rig, const QString &name)
    {
        rig.store = std::make_shared<Store>(m_dir.filePath(name + QStringLiteral(".sqlite")));
        MailSession::Options options;
        options.watchSecondMs = 50;
        rig.engine = std::make_unique<MailEngine>(rig.store, false,
                                                  rig.sessions.recording(MailSession::factory(options)),
                                                  KeychainAccess::system(), rig.clock);
    }

    Account add(MailEngine &engine, const QString &user, const QString &password = QStringLiteral("secret"))
    {
        return finished(engine.addAccount(user + QStringLiteral("@example.org"), QString(), user, password,
                                          otherProvider(), QStringLiteral("127.0.0.1"), m_dovecot->plainPort(),
                                          QStringLiteral("127.0.0.1"), 2525, user));
    }

    static bool fullSyncDone(const MailEngine &engine, const QString &accountId)
    {
        const AccountStatus status = engine.status().value(accountId);
        return !status.syncing && status.lastSync.has_value();
    }

    bool watching(const EngineRig &rig) const
    {
        return rig.logLines().contains(QStringLiteral("push custom: watching the inbox"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        VelkLog::setURL(m_dir.filePath(QStringLiteral("engine.log")));
        Keychain::setStore(std::make_shared<MemorySecretStore>());
        QList<Test::DovecotServer::User> users;
        for (const char *user : {"alice", "bob", "carol", "dave", "erin", "frank", "grace"})
            users.append({QString::fromLatin1(user), QStringLiteral("secret")});
        m_dovecot = std::make_unique<Test::DovecotServer>(users);
        QString error;
        QVERIFY2(m_dovecot->start(&error), qPrintable(error));
    }

    void addedAccountSyncsAndAnnouncesNewMail()
    {
        {
            OtherClient other(*m_dovecot, QStringLiteral("alice"));
            other.append(QStringLiteral("INBOX"), Test::textMessage(QStringLiteral("Old news"), QStringLiteral("x"),
                                                                    QStringLiteral("old@example.org")));
        }
        EngineRig rig;
        makeEngine(rig, QStringLiteral("alice"));
        MailEngine &engine = *rig.engine;
        engine.start();
        const Account account = add(engine, QStringLiteral("alice"));
        QCOMPARE(Keychain::password(account.id), std::optional<QString>(QStringLiteral("secret")));
        QCOMPARE(rig.store->accounts(), QList<Account>{account});
        QTRY_VERIFY_WITH_TIMEOUT(fullSyncDone(engine, account.id), 30000);
        QVERIFY(!engine.status().value(account.id).error);

        // The first full sync: the folder list, then the special folders in
        // their order (inbox checks use other windows).
        QStringList fullSync;
        for (const QString &call : rig.sessions.journal(account.id))
            if (call == QLatin1String("refreshFolders") ||
                (call.startsWith(QLatin1String("sync ")) && call.endsWith(QLatin1String("reconcile")) &&
                 !call.contains(QLatin1String(" 400 "))))
                fullSync.append(call);
        QCOMPARE(fullSync,
                 (QStringList{QStringLiteral("refreshFolders"), QStringLiteral("sync INBOX 600 reconcile"),
                              QStringLiteral("sync Sent 300 reconcile"), QStringLiteral("sync Drafts 300 reconcile"),
                              QStringLiteral("sync Archive 300 reconcile"), QStringLiteral("sync Trash 100 reconcile"),
                              QStringLiteral("sync Junk 100 reconcile")}));
        // The mail that was there is history, not news.
        QCOMPARE(rig.store->threads(MailboxScope::ofRole(FolderRole::inbox)).size(), 1);
        QVERIFY(rig.newMail.isEmpty());

        // Mail put in by another program arrives through the inbox watch.
        QTRY_VERIFY_WITH_TIMEOUT(watching(rig), 30000);
        {
            OtherClient other(*m_dovecot, QStringLiteral("alice"));
            other.append(QStringLiteral("INBOX"), Test::textMessage(QStringLiteral("Fresh"), QStringLiteral("Hello"),
                                                                    QStringLiteral("fresh@example.org")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!rig.newMail.isEmpty(), 30000);
        QCOMPARE(rig.newMail.first().messages.size(), 1);
        QCOMPARE(rig.newMail.first().messages.first().subject, QStringLiteral("Fresh"));
        QVERIFY(rig.logLines().contains(QStringLiteral("push custom: the server reported an inbox change")));

        // Removal: sessions, rows and password go.
        rig.sessions.clearJournal();
        finished(engine.removeAccount(account.id));
        QCOMPARE(rig.sessions.journal(account.id),
                 (QStringList{QStringLiteral("disconnect"), QStringLiteral("disconnect")}));
        QVERIFY(!Keychain::password(account.id));
        QVERIFY(rig.store->accounts().isEmpty());
        QVERIFY(rig.store->folders(account.id).isEmpty());
        QCOMPARE(rig.store->totalMessages(), 0);
        QVERIFY(engine.accounts().isEmpty());
    }

    void archiveUndoCommitAndFlags()
    {
        const QString messageId = QStringLiteral("<plan@example.org>");
        {
            OtherClient other(*m_dovecot, QStringLiteral("bob"));
            other.append(QStringLiteral("INBOX"),
                         Test::textMessage(QStringLiteral("Plan"), QStringLiteral("Shall we?"), QStringLiteral("plan@example.org")));
            other.append(QStringLiteral("INBOX"),
                         Test::textMessage(QStringLiteral("Keep"), QStringLiteral("Stay."), QStringLiteral("keep@example.org")));
        }
        EngineRig rig;
        makeEngine(rig, QStringLiteral("bob"));
        MailEngine &engine = *rig.engine;
        const Account account = add(engine, QStringLiteral("bob"));
        QTRY_VERIFY_WITH_TIMEOUT(fullSyncDone(engine, account.id), 30000);

        MessageRecord plan, keep;
        for (const ThreadSummary &row : rig.store->threads(MailboxScope::ofRole(FolderRole::inbox)))
            (row.message.subject == QLatin1String("Plan") ? plan : keep) = row.message;
        QVERIFY(plan.id && keep.id);

        // Read and flagged reach the server in the background.
        engine.setRead(true, {keep});
        engine.setFlagged(true, {keep});
        OtherClient other(*m_dovecot, QStringLiteral("bob"));
        QTRY_VERIFY_WITH_TIMEOUT(other.flags(QStringLiteral("INBOX"), QStringLiteral("<keep@example.org>"))
                                     .contains(QStringLiteral("\\Seen")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(other.flags(QStringLiteral("INBOX"), QStringLiteral("<keep@example.org>"))
                                     .contains(QStringLiteral("\\Flagged")), 30000);

        // Archived and taken back: the server never hears of it.
        QVERIFY(engine.archive({plan.threadId}));
        QCOMPARE(engine.undoLast(), std::optional<QString>(QStringLiteral("Conversation archived")));
        rig.clock->advance(engine.undoWindow());
        QCOMPARE(other.count(QStringLiteral("INBOX")), 2u);
        QCOMPARE(other.count(QStringLiteral("Archive")), 0u);

        // Archived again and left alone: moved once the window has passed.
        QVERIFY(engine.archive({plan.threadId}));
        rig.clock->advance(engine.undoWindow());
        QTRY_VERIFY_WITH_TIMEOUT(rig.sessions.journal(account.id).contains(QStringLiteral("sync Archive 400 reconcile")), 30000);
        QCOMPARE(other.count(QStringLiteral("INBOX")), 1u);
        QCOMPARE(other.count(QStringLiteral("Archive")), 1u);
        QVERIFY(!other.has(QStringLiteral("INBOX"), messageId));
        QVERIFY(other.has(QStringLiteral("Archive"), messageId));
        QVERIFY(!rig.store->message(*plan.id));
        QVERIFY(!engine.status().value(account.id).error);
    }

    // The folder is made again on the server with new messages at the old
    // UIDs while the user still looks at the old list. A flag, a move and a
    // delete from that list reach the same message where it is found again
    // by Message-ID, are dropped where it is not, and never touch the new
    // messages; the status says what was dropped.
    void changesFromTheOldListOfAFolderMadeAgain()
    {
        const QString archive = QStringLiteral("Archive");
        auto message = [](const char *subject, const char *id) {
            return Test::textMessage(QString::fromLatin1(subject), QStringLiteral("text"), QString::fromLatin1(id));
        };
        quint32 before = 0;
        {
            OtherClient other(*m_dovecot, QStringLiteral("grace"));
            other.create(archive);
            other.create(QStringLiteral("Projects"));
            other.append(archive, message("Flag me", "flag@example.org"));
            other.append(archive, message("Move me", "move@example.org"));
            other.append(archive, message("Delete me", "delete@example.org"));
            before = other.uidValidity(archive);
        }
        EngineRig rig;
        makeEngine(rig, QStringLiteral("grace"));
        MailEngine &engine = *rig.engine;
        const Account account = add(engine, QStringLiteral("grace"));
        QTRY_VERIFY_WITH_TIMEOUT(fullSyncDone(engine, account.id), 30000);
        QHash<QString, MessageRecord> old;
        std::optional<Folder> projects;
        for (const Folder &folder : rig.store->folders(account.id)) {
            if (folder.path == QLatin1String("Projects"))
                projects = folder;
            if (folder.path == archive)
                for (const ThreadSummary &row : rig.store->threads(MailboxScope::ofRole(FolderRole::archive)))
                    old.insert(row.message.subject, row.message);
        }
        QVERIFY(projects);
        QCOMPARE(old.size(), 3);
        QCOMPARE(old.value("Flag me").uid, qint64(1));
        QCOMPARE(old.value("Move me").uid, qint64(2));
        QCOMPARE(old.value("Delete me").uid, qint64(3));

        // New messages take UIDs 1 to 3; the one to move and the one to flag
        // come back at other UIDs, the one to delete does not.
        OtherClient other(*m_dovecot, QStringLiteral("grace"));
        other.makeAgain(archive);
        for (const char *id : {"new1@example.org", "new2@example.org", "new3@example.org"})
            other.append(archive, message("New", id));
        other.append(archive, message("Move me", "move@example.org"));
        other.append(archive, message("Flag me", "flag@example.org"));
        QVERIFY(other.uidValidity(archive) != before);

        // Staged before anything noticed; the flag after the commits, from
        // rows the catch-up sync has replaced meanwhile.
        QVERIFY(engine.trash({old.value("Delete me").threadId}, FolderRole::archive));
        QVERIFY(engine.move({old.value("Move me")}, *projects->id, QStringLiteral("Moved")));
        rig.clock->advance(engine.undoWindow());
        QTRY_VERIFY_WITH_TIMEOUT(other.has(QStringLiteral("Projects"), QStringLiteral("<move@example.org>")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(engine.status().value(account.id).error.has_value(), 30000);
        engine.setFlagged(true, {old.value("Flag me")});
        QTRY_VERIFY_WITH_TIMEOUT(other.flags(archive, QStringLiteral("<flag@example.org>")).contains(QStringLiteral("\\Flagged")),
                                 30000);

        QCOMPARE(engine.status().value(account.id).error,
                 std::optional<QString>(QStringLiteral("The folder \u201cArchive\u201d changed on the server, so 1 change "
                                                       "was not made: its message is no longer there.")));
        QVERIFY(!other.has(archive, QStringLiteral("<move@example.org>")));
        for (const char *id : {"<new1@example.org>", "<new2@example.org>", "<new3@example.org>"}) {
            QVERIFY2(other.has(archive, QString::fromLatin1(id)), id);
            const QStringList flags = other.flags(archive, QString::fromLatin1(id));
            QVERIFY2(!flags.contains(QStringLiteral("\\Flagged")) && !flags.contains(QStringLiteral("\\Deleted")),
                     qPrintable(flags.join(' ')));
        }
        QCOMPARE(other.count(archive), 4u);
        QCOMPARE(other.count(QStringLiteral("Trash")), 0u);
        QCOMPARE(other.count(QStringLiteral("Projects")), 1u);
        // The copy found again shows the flag here too.
        const QList<MessageRecord> flagged =
            rig.store->copiesInFolder(account.id, *rig.store->folder(account.id, FolderRole::archive)->id,
                                      QStringLiteral("<flag@example.org>"));
        QCOMPARE(flagged.size(), 1);
        // The server has the flag a moment before the engine hears its answer.
        QTRY_VERIFY_WITH_TIMEOUT(rig.store->message(*flagged.first().id)->isFlagged, 30000);
    }

    // A server that ends every connection after N commands: each full sync
    // (with the inbox watch running beside it) keeps what its steps stored,
    // a failed prefetch stops neither the other folders nor the backfill,
    // and an inbox larger than the first sync's window and than one cycle's
    // bodies ends complete, bodies included, within four cycles.
    void aFlakyServerStillCompletesTheInbox_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("budget");
        QTest::newRow("every 3rd command") << "dave" << 3;
        QTest::newRow("every 5th command") << "erin" << 5;
        QTest::newRow("every 7th command") << "frank" << 7;
    }

    void aFlakyServerStillCompletesTheInbox()
    {
        QFETCH(QString, user);
        QFETCH(int, budget);
        // The inbox's window is 600; a cycle fetches at most 300 inbox
        // bodies and 8 backfill rounds of 60: a server that never fails
        // needs two cycles.
        constexpr int total = 1000;
        QList<QByteArray> messages;
        for (int n = 1; n <= total; ++n)
            messages.append(Test::textMessage(QStringLiteral("Flaky %1").arg(n), QStringLiteral("Body %1.").arg(n),
                                              QStringLiteral("flaky-%1@example.org").arg(n)));
        QString error;
        QVERIFY2(m_dovecot->deliver(user, messages, &error), qPrintable(error));
        Test::DroppingProxy proxy(m_dovecot->plainPort(), [budget](int) { return budget; });

        EngineRig rig;
        makeEngine(rig, user);
        Account account = Test::localAccount(proxy.port(), QStringLiteral("custom"), user);
        account.id = user + QStringLiteral("-account");
        rig.store->save(account);
        Keychain::setPassword(QStringLiteral("secret"), account.id);
        makeEngine(rig, user);
        MailEngine &engine = *rig.engine;
        engine.start(); // the first cycle

        auto inboxState = [&] {
            const Folder inbox = *rig.store->folder(account.id, FolderRole::inbox);
            return rig.store->db().read([&](Sql::Connection &db) {
                // COUNT, not SUM: an inbox still empty after a cut cycle gives 0, not NULL.
                auto select = db.prepare("SELECT COUNT(*), COUNT(DISTINCT messageId), "
                                         "COUNT(CASE WHEN bodyState = 1 THEN 1 END) FROM message WHERE folderId = ?");
                select.bind(1, *inbox.id);
                select.step();
                return std::tuple{select.int64(0), select.int64(1), select.int64(2)};
            });
        };
        auto complete = [&] {
            const auto [count, distinct, bodies] = inboxState();
            return count == total && distinct == total && bodies == total;
        };
        // A cycle has run its course when its full sync has ended and no
        // session call is under way: the backfill starts as the sync ends,
        // and each of its rounds starts the next call as one ends.
        auto cycleOver = [&] { return !engine.status().value(account.id).syncing && rig.sessions.running() == 0; };
        for (int cycle = 1;; ++cycle) {
            QTRY_VERIFY2_WITH_TIMEOUT(cycleOver(),
                                      qPrintable(QStringLiteral("the end of sync cycle %1 and its backfill").arg(cycle)),
                                      240000);
            const auto [count, distinct, bodies] = inboxState();
            QCOMPARE(distinct, count);
            qInfo("after cycle %d: %lld messages, %lld bodies, %d connections", cycle, count, bodies,
                  proxy.connections());
            if (complete())
                break;
            QVERIFY2(cycle < 4, "the inbox was not complete after four cycles");
            engine.sync(account.id, false);
        }
        QVERIFY(proxy.connections() > 10);
        rig.engine.reset();
    }

    void wrongPassword()
    {
        // A saved password that went stale shows in the account's status in
        // the words of the sign-in failure. (Dovecot's penalty for failed
        // sign-ins from one address makes this the slow one.)
        EngineRig rig;
        makeEngine(rig, QStringLiteral("carol"));
        Account account = Test::localAccount(m_dovecot->plainPort(), QStringLiteral("custom"), QStringLiteral("carol"));
        account.id = QStringLiteral("carol-account");
        rig.store->save(account);
        Keychain::setPassword(QStringLiteral("wrong"), account.id);
        makeEngine(rig, QStringLiteral("carol"));
        rig.engine->start();
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->status().value(account.id).error.has_value(), 30000);
        const QString error = *rig.engine->status().value(account.id).error;
        QVERIFY2(error.startsWith(QStringLiteral("The mail server did not accept this user name and password.")),
                 qPrintable(error));
        // The watch may meet the refusal first and say it while the sync
        // still ends.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.engine->status().value(account.id).syncing, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.logLines().filter(QStringLiteral("sync custom failed: ")).size(), 1, 30000);
        QCOMPARE(*rig.engine->status().value(account.id).error, error);
    }
};

QTEST_GUILESS_MAIN(EngineDovecotTest)
#include "tst_engine_dovecot.moc"
