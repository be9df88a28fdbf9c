// Answers to calendar invitations: the queued answer and its reply file,
// taking it back, its delivery as a calendar part to a real SMTP server,
// and which files count as reply files at all.

#include "Records/Background.h"
#include "Engine/Engine.h"
#include "FakeSession.h"
#include "Records/Log.h"
#include "Records/MailError.h"
#include "SmtpServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>

#include <sys/stat.h>

using namespace Velk;
using namespace Velk::Testing;
using Velk::Test::SmtpServer;

namespace {

// Builds the REQUEST invitation every test answers. The organiser's name and address here are what
// the reply's To list is compared against, and a caller may pass another summary, an empty one
// included, to reach the subject and body fallbacks.
Invite sampleInvite(const QString &summary = QStringLiteral("Design review"))
{
    Invite invite;
    invite.uid = QStringLiteral("evt-1@example.org");
    invite.method = QStringLiteral("REQUEST");
    invite.summary = summary;
    invite.start = 1'800'086'400;
    invite.end = 1'800'090'000;
    invite.organizerName = QStringLiteral("Olga Organiser");
    invite.organizerEmail = QStringLiteral("olga@example.org");
    invite.rawStart = QStringLiteral("20270115T090000Z");
    invite.rawOrganizer = QStringLiteral("mailto:olga@example.org");
    return invite;
}

// Test fixture: one account with one inbox message that carries an invitation, an engine made over
// that store, and a private reply folder. When asked for a server, the account also points at a
// local SMTP server over STARTTLS.
struct Invited {
    // Lives as long as the fixture, so each test's reply files go when the fixture goes.
    QTemporaryDir replies;
    EngineRig rig;
    Account account;
    MessageRecord message;
    std::unique_ptr<SmtpServer> server;

    explicit Invited(const QString &displayName = QStringLiteral("Tester"), const Invite &invite = sampleInvite(),
                     bool withServer = false)
    {
        account = rig.storeAccount(QStringLiteral("A"));
        account.displayName = displayName;
        // The SMTP host, port, user name and password are filled in before the save below, so the
        // stored account already points at the local server.
        if (withServer) {
            server = std::make_unique<SmtpServer>(SmtpServer::Security::startTls);
            // Ends the whole run when the local server cannot start, since every later step would
            // fail against it.
            if (!server->start())
                qFatal("SMTP server: %s", qPrintable(server->error()));
            account.smtpHost = server->host();
            account.smtpPort = server->port();
            account.username = SmtpServer::userName();
            rig.passwords.insert(account.id, SmtpServer::password());
        }
        rig.store->save(account);
        message = storeMessage(*rig.store, account, rig.folder(account.id, FolderRole::inbox), 5, QStringLiteral("t5"));
        // The message is read back after setInvite, so the copy later handed to respond carries
        // the invitation and not just the headers stored first.
        rig.store->setInvite(*message.id, invite);
        message = *rig.store->message(*message.id);
        // The engine is made only once the store holds the account, the message and its
        // invitation.
        rig.makeEngine();
        rig.engine->setInviteRepliesFolder(replies.filePath(QStringLiteral("InviteReplies")));
        if (server) {
            EngineNetwork network;
            // Trusts the test server's own CA and asks for STARTTLS on loopback; without both, the
            // TLS handshake with the local server would not succeed.
            network.extraCaCertificates = server->caCertificates();
            network.loopbackSecurity = Net::TransportSecurity::startTls;
            rig.engine->setNetwork(network);
        }
    }
    MailEngine &engine() { return *rig.engine; }
    // Reads the message afresh from the store, so it shows the answer recorded now rather than the
    // fixture's stale copy; it expects the message still to have an invitation.
    std::optional<QString> recorded() const { return rig.store->message(*message.id)->invitation()->response; }
    bool deliverAll()
    {
        return QTest::qWaitFor(
            [&] {
                // Each poll moves the manual clock 10 seconds, so any send timer due by then
                // fires; the wait ends once nothing is pending or sending, or returns false after
                // 30 seconds.
                rig.clock->advance(10);
                return rig.store->outbox(QStringLiteral("pending")).isEmpty() &&
                       rig.store->outbox(QStringLiteral("sending")).isEmpty();
            },
            30000);
    }
};

} // namespace

class InviteReplyTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        VelkLog::setURL(m_dir.filePath(QStringLiteral("invite.log")));
    }

    // Deliveries run on the global pool; its threads end here, before the
    // TLS library's own clean-up at exit.
    void cleanupTestCase() { Velk::backgroundPool()->waitForDone(); }

    void answerIsQueuedAndRecorded_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::newRow("accepted") << QStringLiteral("ACCEPTED") << QStringLiteral("Tess") << QStringLiteral("Design review")
                                  << QStringLiteral("Accepted: Design review")
                                  << QStringLiteral("Tess has accepted the invitation to Design review.");
        QTest::newRow("declined, no display name") << QStringLiteral("DECLINED") << QString() << QStringLiteral("Lunch")
                                                   << QStringLiteral("Declined: Lunch")
                                                   << QStringLiteral("A@example.org has declined the invitation to Lunch.");
        QTest::newRow("tentative, no summary") << QStringLiteral("TENTATIVE") << QStringLiteral("Tess") << QString()
                                               << QStringLiteral("Tentative: your invitation")
                                               << QStringLiteral("Tess has replied maybe to the invitation to your invitation.");
        QTest::newRow("other word counts as maybe") << QStringLiteral("DELEGATED") << QStringLiteral("Tess") << QStringLiteral("X")
                                                    << QStringLiteral("Tentative: X")
                                                    << QStringLiteral("Tess has replied maybe to the invitation to X.");
    }
    void answerIsQueuedAndRecorded()
    {
        QFETCH(QString, status);
        QFETCH(QString, displayName);
        QFETCH(QString, summary);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        Invited invited(displayName, sampleInvite(summary));
        // With a delay of 8 seconds the answer's sendAt is the clock's now plus 8, as checked
        // below.
        invited.engine().setSendDelay(8);
        const OutboxItem item = invited.engine().respond(invited.message, status);

        QVERIFY(item.id);
        QCOMPARE(item.subject, subject);
        QCOMPARE(item.body, body);
        // The answer goes only to the organiser, as a reply to the invitation's message, with that
        // message's id as its only reference.
        QCOMPARE(MessageRecord::decodeAddresses(item.toList), (QList<MailAddress>{{QStringLiteral("Olga Organiser"), QStringLiteral("olga@example.org")}}));
        QCOMPARE(item.inReplyTo, invited.message.messageId);
        QCOMPARE(item.refs, invited.message.messageId);
        QCOMPARE(item.sendAt, invited.rig.clock->now() + 8);
        // The answer is recorded on the message at once, before any delivery.
        QCOMPARE(invited.recorded(), std::optional<QString>(status));

        const QStringList paths = item.attachmentPathList();
        QCOMPARE(paths.size(), 1);
        const QFileInfo file(paths[0]);
        QCOMPARE(file.fileName(), QStringLiteral("invite.ics"));
        // The reply file sits in a folder of its own, named with 36 characters and no lowercase
        // letters; the second check compares the name with its upper-case form.
        QCOMPARE(file.absoluteDir().dirName().size(), 36);
        QCOMPARE(file.absoluteDir().dirName(), file.absoluteDir().dirName().toUpper());
        QFile ics(paths[0]);
        QVERIFY(ics.open(QIODevice::ReadOnly));
        const QByteArray text = ics.readAll();
        // The attached calendar text is a REPLY and carries the chosen status word.
        QVERIFY(text.contains("METHOD:REPLY"));
        QVERIFY(text.contains(status.toUtf8()));
    }

    void refusals_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("error");
        // The fault number picks what is broken: 0 removes the message's invitation, 1 names an
        // account id that does not exist, 2 clears the organiser's address.
        QTest::newRow("no invitation") << 0 << QStringLiteral("This message has no invitation.");
        QTest::newRow("account removed") << 1 << QStringLiteral("The account this invitation came to was removed.");
        QTest::newRow("no organiser") << 2 << QStringLiteral("This invitation does not name an organiser to answer.");
    }
    void refusals()
    {
        QFETCH(int, fault);
        QFETCH(QString, error);
        Invite invite = sampleInvite();
        if (fault == 2)
            invite.organizerEmail.clear();
        Invited invited(QStringLiteral("Tess"), invite);
        MessageRecord message = invited.message;
        if (fault == 0)
            message.invite.clear();
        if (fault == 1)
            message.accountId = QStringLiteral("gone");
        // respond must throw a MailError whose text matches the row; returning normally fails the
        // test.
        try {
            invited.engine().respond(message, QStringLiteral("ACCEPTED"));
            QFAIL("answered");
        } catch (const MailError &failure) {
            QCOMPARE(failure.description(), error);
        }
        // A refusal leaves nothing behind: no queued item and no reply file, the folder either
        // never made or empty.
        QVERIFY(invited.engine().scheduled().isEmpty());
        QVERIFY(!QFileInfo::exists(invited.engine().inviteRepliesFolder()) ||
                QDir(invited.engine().inviteRepliesFolder()).isEmpty());
    }

    void takingBack()
    {
        Invited invited;
        const OutboxItem item = invited.engine().respond(invited.message, QStringLiteral("ACCEPTED"));
        // The answer's own folder is the parent of its single attachment.
        const QString folder = QFileInfo(item.attachmentPathList().value(0)).absolutePath();
        QVERIFY(QFileInfo(folder).isDir());
        // Taking back removes the reply folder, the recorded answer and the queued item; a second
        // take-back returns false because nothing is left to take.
        QVERIFY(invited.engine().cancelInviteReply(*item.id, *invited.message.id));
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(invited.recorded(), std::nullopt);
        QVERIFY(invited.engine().scheduled().isEmpty());
        QVERIFY(!invited.engine().cancelInviteReply(*item.id, *invited.message.id));
    }

    void deliveredWithTheCalendarPart_data()
    {
        QTest::addColumn<bool>("relativeFolder");
        QTest::newRow("reply folder given as an absolute path") << false;
        QTest::newRow("reply folder given relative to the working folder") << true;
    }

    // Sent as a calendar part; afterwards the answer's own folder is gone.
    // A user's file that merely lies in some folder named like ours goes out
    // as itself and stays.
    void deliveredWithTheCalendarPart()
    {
        QFETCH(bool, relativeFolder);
        Invited invited(QStringLiteral("Tess"), sampleInvite(), true);
        const QString workingFolder = QDir::currentPath();
        // The working folder moves to the temp dir before a relative reply folder is set, and is
        // restored right after respond, so the absolute-path check below shows the name was
        // resolved when respond ran.
        if (relativeFolder) {
            QVERIFY(QDir::setCurrent(invited.replies.path()));
            invited.engine().setInviteRepliesFolder(QStringLiteral("InviteReplies"));
        }
        const OutboxItem answer = invited.engine().respond(invited.message, QStringLiteral("ACCEPTED"));
        QVERIFY(QDir::setCurrent(workingFolder));
        const QString answerFolder = QFileInfo(answer.attachmentPathList().value(0)).absolutePath();
        QVERIFY(QDir::isAbsolutePath(answer.attachmentPathList().value(0)));
        QVERIFY(QFileInfo(answerFolder).isDir());

        QTemporaryDir user;
        // A user folder with the same name as the engine's reply folder, inside a different temp
        // dir, to show that only the answer's own folder is removed after sending.
        const QString lookalikeFolder = user.filePath(QStringLiteral("InviteReplies/trip"));
        QVERIFY(QDir().mkpath(lookalikeFolder));
        const QString userFile = lookalikeFolder + QStringLiteral("/plan.txt");
        QFile file(userFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("my plan\n");
        file.close();
        Draft draft;
        draft.accountId = invited.account.id;
        draft.to = {MailAddress{QString(), QStringLiteral("ann@example.org")}};
        draft.subject = QStringLiteral("Plan");
        draft.body = QStringLiteral("Attached.");
        draft.attachmentPaths = {userFile};
        invited.engine().send(draft);

        // Both items are queued; deliverAll moves the clock until neither is pending or sending.
        QVERIFY(invited.deliverAll());
        const auto received = invited.server->received();
        // The answer was queued first, so it is received first, and the user's message second.
        QCOMPARE(received.size(), 2);
        const QByteArray reply = received[0].data;
        QVERIFY(reply.contains("Content-Type: text/calendar; method=REPLY; charset=utf-8"));
        QVERIFY(reply.contains("invite.ics"));
        QVERIFY(reply.contains("\r\nIn-Reply-To: " + invited.message.messageId.toUtf8() + "\r\n"));
        // Once the answer is sent, its folder is deleted.
        QVERIFY(!QFileInfo::exists(answerFolder));

        const QByteArray plan = received[1].data;
        QVERIFY(plan.contains("plan.txt"));
        QVERIFY(!plan.contains("text/calendar"));
        QVERIFY(QFileInfo::exists(userFile));
        // The recorded answer stays on the message after delivery.
        QCOMPARE(invited.recorded(), std::optional<QString>(QStringLiteral("ACCEPTED")));
    }

    // Offline replies go to a folder of this user's own, closed to others,
    // never beside the real database or at a fixed name in the shared /tmp.
    void offlineFolderIsPrivate()
    {
        QTemporaryDir runtime;
        // XDG_RUNTIME_DIR is pointed at a fresh temp dir before the engine is made and restored
        // right after respond, so the reply folder is chosen under it.
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        EngineRig rig;
        Account account = rig.storeAccount(QStringLiteral("A"));
        MessageRecord message = storeMessage(*rig.store, account, rig.folder(account.id, FolderRole::inbox), 5, QStringLiteral("t5"));
        rig.store->setInvite(*message.id, sampleInvite());
        message = *rig.store->message(*message.id);
        // An offline engine, with no reply folder set by the test.
        rig.makeEngine(true);
        const OutboxItem item = rig.engine->respond(message, QStringLiteral("ACCEPTED"));
        qputenv("XDG_RUNTIME_DIR", saved);

        const QString path = item.attachmentPathList().value(0);
        QVERIFY2(path.startsWith(runtime.path() + QStringLiteral("/DuzaZiver/InviteReplies/")), qPrintable(path));
        struct stat info {};
        // Only the permission bits are compared: the folder must be readable, writable and
        // enterable by its owner alone.
        QCOMPARE(::stat(QFile::encodeName(runtime.path() + QStringLiteral("/DuzaZiver")).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0700));

        // The offline delivery removes it after its pause like any sent answer.
        rig.clock->advance(10);
        // The check repeats for up to 30 seconds while the pause after the clock's advance runs
        // out.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(path), 30000);
    }
};

QTEST_GUILESS_MAIN(InviteReplyTest)
#include "tst_invite_reply.moc"
