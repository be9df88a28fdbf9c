// Bodies, invitations, inline images and attachments fetched on demand.

#include "Engine/Engine.h"
#include "FakeSession.h"
#include "Records/Log.h"
#include "Records/MailError.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Velk;
using namespace Velk::Testing;

namespace {

// Asks for attachment section "2" of the given message and returns the description of the
// MailError it throws, or an empty string when the request completes without one; the tests
// compare that sentence for messages that are missing, belong to an unlisted account or sit in the
// demo mailbox.
QString errorOf(MailEngine &engine, qint64 messageId)
{
    try {
        finished(engine.attachmentData(messageId, QStringLiteral("2")));
    } catch (const MailError &error) {
        return error.description();
    }
    return {};
}

} // namespace

// Each test builds its own EngineRig, whose fake sessions keep a per-account journal of the
// commands they received, so a test checks both the engine's result and which server requests it
// made.
class EngineFetchTest : public QObject {
    Q_OBJECT

private:
    // Holds the log file and any saved attachment; every test shares it, and it is valid only if
    // the directory could be created.
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The log goes into the temporary directory before any test makes an engine.
        VelkLog::setURL(m_dir.filePath(QStringLiteral("engine.log")));
    }

    // bodyState and the optional invite and attachment are written onto the header before it is
    // stored; the rows expect ensureBody for states 0 and 2, and ensureInvite only for state 1
    // with a calendar attachment and no stored invite.
    void loadBody_data()
    {
        QTest::addColumn<int>("bodyState");
        QTest::addColumn<bool>("hasInvite");
        QTest::addColumn<QString>("attachmentType");
        QTest::addColumn<QString>("attachmentName");
        QTest::addColumn<bool>("serverAnswers"); // false: the fetch fails or stores nothing
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("notices");

        // A body never fetched costs one ensureBody and one notice.
        QTest::newRow("never fetched") << 0 << false << QString() << QString() << true << "ensureBody" << 1;
        // Also told as it starts: the page shows it on its way.
        QTest::newRow("failed before, fetched again") << 2 << false << QString() << QString() << true
                                                      << "ensureBody" << 2;
        // ensureBody throws here, yet the row still expects one notice.
        QTest::newRow("body fetch fails, still told") << 0 << false << QString() << QString() << false
                                                      << "ensureBody" << 1;
        // An octet-stream type with an upper-case .ICS name still counts as a calendar attachment.
        QTest::newRow("calendar file by its name") << 1 << false << "application/octet-stream" << "INVITE.ICS"
                                                   << true << "ensureInvite" << 1;
        // The type matches although its case differs and it carries a parameter; ensureInvite
        // returns false here, and the row expects no notice.
        QTest::newRow("calendar by its type") << 1 << false << "Text/Calendar; method=REQUEST" << "event"
                                              << false << "ensureInvite" << 0;
        // A non-empty invite means the invitation is stored already, so the row expects no request
        // at all.
        QTest::newRow("invitation stored already") << 1 << true << "text/calendar" << "invite.ics" << true
                                                   << QString() << 0;
        // With body state 1 and no calendar attachment, nothing is asked of the server.
        QTest::newRow("no calendar attachment") << 1 << false << "application/pdf" << "report.pdf" << true
                                                << QString() << 0;
    }

    void loadBody()
    {
        QFETCH(int, bodyState);
        QFETCH(bool, hasInvite);
        QFETCH(QString, attachmentType);
        QFETCH(QString, attachmentName);
        QFETCH(bool, serverAnswers);
        QFETCH(QString, request);
        QFETCH(int, notices);

        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        MessageRecord header = testMessage(account, rig.folder(account.id, FolderRole::inbox), 1, QStringLiteral("t"));
        header.bodyState = bodyState;
        if (hasInvite)
            header.invite = QStringLiteral("{\"uid\":\"x\"}");
        // An attachment is stored only when a name is given, always as section "2".
        if (!attachmentName.isEmpty())
            header.attachments = MessageRecord::encodeAttachments(
                {AttachmentInfo{QStringLiteral("2"), attachmentName, attachmentType, 100, QStringLiteral("base64")}});
        // insertHeaders hands back the stored record, whose id the journal entry and loadBody
        // need.
        const MessageRecord message = rig.store->insertHeaders({header}, FolderRole::inbox).value(0);
        // When serverAnswers is true the body handler stores nothing and simply returns.
        rig.sessions.onEnsureBody = [&](FakeSession &, qint64) {
            if (!serverAnswers)
                throw MailError::server(QStringLiteral("gone"));
        };
        // The invite handler's return value is what the row's serverAnswers column sets.
        rig.sessions.onEnsureInvite = [&](FakeSession &, qint64) { return serverAnswers; };
        MailEngine &engine = rig.makeEngine();

        finished(engine.loadBody(*message.id));
        const QStringList calls = rig.sessions.journal(account.id);
        // Journal entries read "command id", e.g. "ensureBody 7" for message 7; an empty request
        // column expects an empty journal.
        QCOMPARE(calls, request.isEmpty() ? QStringList() : QStringList{request + QStringLiteral(" %1").arg(*message.id)});
        QCOMPARE(rig.notices().size(), notices);
    }

    // A body that could not be fetched is told with the account's sentence,
    // not left looking as if it were on its way, and is fetched again once
    // the server answers, without the user asking.
    void aFailedBodyIsToldAndFetchedAgainOnceTheServerAnswers()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const MessageRecord message =
            storeMessage(*rig.store, account, rig.folder(account.id, FolderRole::inbox), 1, QStringLiteral("t"));
        const qint64 id = *message.id;
        // The sentence is given back word for word by bodyFailure below.
        const QString down = QStringLiteral("127.0.0.1 refused the connection, though it answered before.");
        bool serverDown = true;
        // While serverDown is set, every inbox check fails with the same unreachable error as the
        // body fetch.
        rig.sessions.onSync = [&](FakeSession &, const FakeSyncCall &) {
            if (serverDown)
                throw MailError::server(down, MailError::Cause::unreachable);
            return SyncOutcome{};
        };
        // Once the server is up, setBody stores the body, and the bodyState check further down
        // expects 1 afterwards.
        rig.sessions.onEnsureBody = [&](FakeSession &session, qint64 messageId) {
            if (serverDown)
                throw MailError::server(down, MailError::Cause::unreachable);
            session.store->setBody(messageId, QStringLiteral("Hello"), QString(), QStringLiteral("Hello"), QString(),
                                   false, 1);
        };
        MailEngine &engine = rig.makeEngine();
        // No failure is reported before any fetch has been tried.
        QVERIFY(!engine.bodyFailure(id));
        finished(engine.loadBody(id));
        QCOMPARE(engine.bodyFailure(id), std::optional<QString>(down));

        // Asked again while a fetch runs: one fetch, and no failure told meanwhile.
        rig.sessions.hold(QStringLiteral("ensureBody"));
        engine.loadBody(id);
        engine.loadBody(id);
        QVERIFY(!engine.bodyFailure(id));
        // Two entries: the failed fetch above plus one for both asks, so a second ask while a
        // fetch runs starts no new fetch.
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("ensureBody")).size(), 2);
        rig.sessions.release(QStringLiteral("ensureBody"));
        // After release the held fetch fails again and the failure is reported once more; QTRY
        // polls for up to 30 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(engine.bodyFailure(id), std::optional<QString>(down), 30000);

        // An inbox check that fails changes nothing; one that works brings the body.
        engine.sync(account.id, true);
        // Still two: the failed sync did not start another body fetch.
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("ensureBody")).size(), 2);
        serverDown = false;
        // Cleared so the "changed" notice checked below can only come from this sync.
        rig.clearNotices();
        engine.sync(account.id, true);
        QTRY_COMPARE_WITH_TIMEOUT(rig.store->message(id)->bodyState, qint64(1), 30000);
        // A third fetch, started by the good sync with no loadBody call.
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("ensureBody")).size(), 3);
        QVERIFY(!engine.bodyFailure(id));
        QVERIFY(rig.notices().contains(QStringLiteral("changed")));
    }

    // A body the server answered for but would not give (it dropped the
    // connection on that message each time) is asked for again after a good
    // full sync, not at every inbox check.
    void aBodyTheServerWouldNotGiveIsAskedOnceASync()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const qint64 id =
            *storeMessage(*rig.store, account, rig.folder(account.id, FolderRole::inbox), 1, QStringLiteral("t")).id;
        const QString words =
            QStringLiteral("The mail server closed the connection. The server said: Internal error occurred.");
        // While gives is false the server drops the connection on this message only; syncs still
        // work.
        bool gives = false;
        rig.sessions.onEnsureBody = [&](FakeSession &session, qint64 messageId) {
            if (!gives)
                throw MailError::server(words, MailError::Cause::dropped);
            session.store->setBody(messageId, QStringLiteral("Hello"), QString(), QStringLiteral("Hello"), QString(),
                                   false, 1);
        };
        MailEngine &engine = rig.makeEngine();
        auto asked = [&] { return rig.sessions.journal(account.id, QStringLiteral("ensureBody")).size(); };
        finished(engine.loadBody(id));
        QCOMPARE(engine.bodyFailure(id), std::optional<QString>(words));
        // Two inbox checks (true) after the dropped fetch: the count below stays 1, so neither
        // retried the body.
        engine.sync(account.id, true);
        engine.sync(account.id, true);
        QCOMPARE(asked(), 1);
        // A body the server dropped does not become the account's error.
        QVERIFY(!engine.status().value(account.id).error);

        gives = true;
        // A full sync (false) that works asks for the body once more, bringing the count to 2.
        engine.sync(account.id, false);
        QTRY_COMPARE_WITH_TIMEOUT(rig.store->message(id)->bodyState, qint64(1), 30000);
        QCOMPARE(asked(), 2);
        QVERIFY(!engine.bodyFailure(id));
    }

    void imagesAndAttachments()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.folder(account.id, FolderRole::inbox);
        const MessageRecord message = storeMessage(*rig.store, account, inbox, 1, QStringLiteral("t"));
        const MessageRecord other = storeMessage(*rig.store, account, inbox, 2, QStringLiteral("t"));
        // Content id mapped to a data URL, returned as-is for the first message.
        const QHash<QString, QString> images{{QStringLiteral("logo@x"), QStringLiteral("data:image/png;base64,AA==")}};
        // The second message's images throw, and the engine is expected to give an empty map
        // rather than the error.
        rig.sessions.onInlineImages = [&](FakeSession &, qint64 id) {
            if (id == *other.id)
                throw MailError::server(QStringLiteral("gone"));
            return images;
        };
        // Section "9" throws, so its server sentence must reach the caller unchanged.
        rig.sessions.onAttachmentData = [](FakeSession &, qint64, const QString &section) {
            if (section == QLatin1String("9"))
                throw MailError::server(QStringLiteral("The server has no such part."));
            return QByteArray("%PDF");
        };
        MailEngine &engine = rig.makeEngine();

        QCOMPARE(finished(engine.inlineImages(*message.id)), images);
        QVERIFY(finished(engine.inlineImages(*other.id)).isEmpty());
        // An id with no stored message also yields no images and no error.
        QVERIFY(finished(engine.inlineImages(424242)).isEmpty());
        QCOMPARE(finished(engine.attachmentData(*message.id, QStringLiteral("2"))), QByteArray("%PDF"));
        try {
            finished(engine.attachmentData(*message.id, QStringLiteral("9")));
            QFAIL("no error");
        } catch (const MailError &error) {
            QCOMPARE(error.description(), QStringLiteral("The server has no such part."));
        }
        QCOMPARE(errorOf(engine, 424242), QStringLiteral("That message is no longer on this computer."));
        // Saved, the same bytes go to the file through the same session.
        const QString path = m_dir.filePath(QStringLiteral("saved/report.pdf"));
        finished(engine.saveAttachment(*message.id, QStringLiteral("2"), path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("%PDF"));
        try {
            // Saving for an unknown message fails with the same sentence as reading its data.
            finished(engine.saveAttachment(424242, QStringLiteral("2"), path));
            QFAIL("no error");
        } catch (const MailError &error) {
            QCOMPARE(error.description(), QStringLiteral("That message is no longer on this computer."));
        }

        // A stored message of an account the engine does not list.
        const Account unlisted = rig.storeAccount(QStringLiteral("B"));
        const MessageRecord stray =
            storeMessage(*rig.store, unlisted, rig.folder(unlisted.id, FolderRole::inbox), 1, QStringLiteral("s"));
        QCOMPARE(errorOf(engine, *stray.id), QStringLiteral("That message is no longer on this computer."));
        QVERIFY(finished(engine.inlineImages(*stray.id)).isEmpty());
        // No session was ever made for B: the lookups failed before reaching any server.
        QVERIFY(rig.sessions.journal(unlisted.id).isEmpty());
    }

    void offline()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const MessageRecord message =
            storeMessage(*rig.store, account, rig.folder(account.id, FolderRole::inbox), 1, QStringLiteral("t"));
        // makeEngine(true) builds an offline engine, the same flag Mailbox in the flags tests
        // passes as offline.
        MailEngine &engine = rig.makeEngine(true);
        // loadBody completes without throwing, though no server is used.
        finished(engine.loadBody(*message.id));
        QVERIFY(finished(engine.inlineImages(*message.id)).isEmpty());
        // An existing message's attachment gives the demo-mailbox sentence.
        QCOMPARE(errorOf(engine, *message.id), QStringLiteral("Attachments are not available in the demo mailbox."));
        // A missing message gives the missing-message sentence, not the demo one.
        QCOMPARE(errorOf(engine, 424242), QStringLiteral("That message is no longer on this computer."));
        // No session, no notice: offline fetching touches neither.
        QVERIFY(rig.sessions.made.isEmpty());
        QVERIFY(rig.notices().isEmpty());
    }
};

QTEST_GUILESS_MAIN(EngineFetchTest)
#include "tst_engine_fetch.moc"
