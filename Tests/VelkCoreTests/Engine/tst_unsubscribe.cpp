// Leaving a mailing list: reading the List-Unsubscribe header, the
// fallbacks to a page or a mail, and one-click against a local HTTPS
// server whose CA only this test trusts.

#include "Engine/Engine.h"
#include "FakeSession.h"
#include "HttpsServer.h"
#include "Records/Log.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Velk;
using namespace Velk::Testing;
using Velk::Test::HttpsServer;
using Kind = MailEngine::UnsubscribeResult::Kind;

// Registering Kind as a metatype is what lets fallbacks_data declare a column of type Kind and
// fallbacks read it back with QFETCH.
Q_DECLARE_METATYPE(Kind)

namespace {

// Builds a minimal message that carries only the two list headers the unsubscribe path reads. The
// id and account are fixed, so test rows differ only in header and post.
MessageRecord listMessage(const QString &header, const QString &post)
{
    MessageRecord message;
    message.id = 1;
    message.accountId = QStringLiteral("A");
    message.listUnsubscribe = header;
    message.listUnsubscribePost = post;
    return message;
}

// Counts only activity rows of kind 'unsubscribed' with amount 1, which is how the tests see
// whether a call recorded a success. COUNT(*) always yields exactly one row, so a single step
// before reading column 0 is enough.
qint64 unsubscribedEvents(Store &store)
{
    qint64 rows = 0;
    store.db().read([&](Sql::Connection &db) {
        auto statement = db.prepare("SELECT COUNT(*) FROM activity WHERE kind = 'unsubscribed' AND amount = 1");
        statement.step();
        rows = statement.int64(0);
    });
    return rows;
}

// The post value that asks for one-click. oneClick also expects the server to receive exactly this
// text as the POST body.
const QString oneClickPost = QStringLiteral("List-Unsubscribe=One-Click");

} // namespace

// One temporary directory lives for the whole run and holds the log that initTestCase points
// VelkLog at.
class UnsubscribeTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Sends the log into the temporary directory, so the run writes no log anywhere else and
        // the file goes away with m_dir.
        VelkLog::setURL(m_dir.filePath(QStringLiteral("unsubscribe.log")));
    }

    // Each row pairs a header with the URL strings unsubscribeTargets must return, in header
    // order. Blanks, CRLF folding and empty comma pieces are skipped, and an empty header or one
    // whose bracketed texts do not parse gives an empty list rather than an error.
    void targets_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("two in brackets") << QStringLiteral("<mailto:leave@list.example?subject=bye>, <https://list.example/u?id=1>")
                                         << QStringList{QStringLiteral("mailto:leave@list.example?subject=bye"),
                                                        QStringLiteral("https://list.example/u?id=1")};
        QTest::newRow("folded, empty pieces") << QStringLiteral(" ,\r\n\t<https://a.example/x>,,\t<http://b.example/>\r\n")
                                              << QStringList{QStringLiteral("https://a.example/x"),
                                                             QStringLiteral("http://b.example/")};
        QTest::newRow("empty") << QString() << QStringList{};
        QTest::newRow("unparsable") << QStringLiteral("<not a url>, <::>") << QStringList{};
    }
    void targets()
    {
        QFETCH(QString, header);
        QFETCH(QStringList, expected);
        QStringList got;
        // The URLs are compared through toString, so the table can hold plain strings.
        for (const QUrl &url : MailEngine::unsubscribeTargets(header))
            got.append(url.toString());
        QCOMPARE(got, expected);
    }

    // Without a one-click request: what the user has to do.
    void fallbacks_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("post");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        // With both a mailto and an http target plus a one-click post, the expected result is the
        // page and not the mail. One-click is not used for a plain http target.
        QTest::newRow("one-click but only http") << QStringLiteral("<mailto:a@l.example>, <http://l.example/u>") << oneClickPost
                                                 << Kind::openPage << QStringLiteral("http://l.example/u") << QString() << QString();
        QTest::newRow("https without one-click") << QStringLiteral("<https://l.example/u>") << QString() << Kind::openPage
                                                 << QStringLiteral("https://l.example/u") << QString() << QString();
        QTest::newRow("mailto with Subject") << QStringLiteral("<mailto:leave@l.example?Subject=Remove%20me>") << QString()
                                             << Kind::mail << QString() << QStringLiteral("leave@l.example")
                                             << QStringLiteral("Remove me");
        // A mailto without a query falls back to the subject "unsubscribe", even when a one-click
        // post is present.
        QTest::newRow("mailto without query") << QStringLiteral("<mailto:leave@l.example>") << oneClickPost << Kind::mail
                                              << QString() << QStringLiteral("leave@l.example") << QStringLiteral("unsubscribe");
        // A subject key with no '=' gets the default subject, while "subject=" (next row) gives an
        // empty subject. The two cases are told apart.
        QTest::newRow("subject without value") << QStringLiteral("<mailto:x@l.example?subject>") << QString() << Kind::mail
                                               << QString() << QStringLiteral("x@l.example") << QStringLiteral("unsubscribe");
        QTest::newRow("subject with empty value") << QStringLiteral("<mailto:x@l.example?subject=>") << QString() << Kind::mail
                                                  << QString() << QStringLiteral("x@l.example") << QString();
        // Only mailto and http(s) targets count: an ftp target alone leaves nothing to do.
        QTest::newRow("other schemes only") << QStringLiteral("<ftp://l.example/u>") << oneClickPost << Kind::unavailable
                                            << QString() << QString() << QString();
        QTest::newRow("nothing") << QString() << oneClickPost << Kind::unavailable << QString() << QString() << QString();
    }
    void fallbacks()
    {
        QFETCH(QString, header);
        QFETCH(QString, post);
        QFETCH(Kind, kind);
        QFETCH(QString, url);
        QFETCH(QString, to);
        QFETCH(QString, subject);
        // Each row builds its own rig, so the event count checked at the end starts from zero for
        // that row.
        EngineRig rig;
        rig.makeEngine();
        const auto result = finished(rig.engine->unsubscribe(listMessage(header, post)));
        QCOMPARE(result.kind, kind);
        QCOMPARE(result.url.toString(), url);
        QCOMPARE(result.to, to);
        QCOMPARE(result.subject, subject);
        // None of the fallbacks records an unsubscribed event. Only an accepted one-click POST
        // does, as oneClick shows.
        QCOMPARE(unsubscribedEvents(*rig.store), 0);
    }

    // 2xx and a 302 count as accepted; 404 and 500 do not. The 302 is accepted as it stands,
    // without following its Location.
    void oneClick_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("200") << 200 << true;
        QTest::newRow("204") << 204 << true;
        QTest::newRow("302 not followed") << 302 << true;
        QTest::newRow("404") << 404 << false;
        QTest::newRow("500") << 500 << false;
    }
    void oneClick()
    {
        QFETCH(int, status);
        QFETCH(bool, accepted);
        HttpsServer server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        server.status = status;
        // A redirect elsewhere, and a cookie the client must not keep.
        server.answerHeaders = {{"Location", server.url(QStringLiteral("/elsewhere")).toUtf8()},
                                {"Set-Cookie", "tracked=1; Path=/"}};
        EngineRig rig;
        rig.makeEngine();
        EngineNetwork network;
        // The engine is handed the test CA, so certificate verification succeeds against the local
        // server without being turned off.
        network.extraCaCertificates = server.caCertificates();
        rig.engine->setNetwork(network);

        const QString target = server.url(QStringLiteral("/leave?id=7"));
        const MessageRecord message =
            listMessage(QStringLiteral("<mailto:leave@l.example>, <%1>").arg(target), QStringLiteral("List-Unsubscribe=One-Click"));
        // Two calls on the same engine. The second proves that each call posts again, and that the
        // cookie set by the first answer is not sent back.
        for (int round = 0; round < 2; ++round) {
            const auto result = finished(rig.engine->unsubscribe(message));
            QCOMPARE(result.kind, accepted ? Kind::done : Kind::openPage);
            // On a refused POST the result offers the https page itself, the same URL the POST
            // went to.
            if (!accepted)
                QCOMPARE(result.url.toString(), target);
        }
        // Two requests for two calls. A followed redirect would have added a request to
        // /elsewhere.
        QCOMPARE(server.requests.size(), 2); // one per call: no redirect followed
        for (const HttpsServer::Request &request : std::as_const(server.requests)) {
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.path, QByteArray("/leave?id=7"));
            QCOMPARE(request.body, QByteArray("List-Unsubscribe=One-Click"));
            QCOMPARE(request.headers.value("content-type"), QByteArray("application/x-www-form-urlencoded"));
            QVERIFY(!request.headers.contains("cookie"));
        }
        // One event per accepted call, so 2 after two rounds. A refused POST records none.
        QCOMPARE(unsubscribedEvents(*rig.store), accepted ? 2 : 0);
    }

    // Verification stays on: a server whose CA the engine was not given is
    // never reached with the request, and a silent one runs into the limit.
    void unreachableOneClickFallsBack_data()
    {
        // The untrusted row gives the engine no CA. The silent row trusts the server but sets
        // status 0, and the test expects the single request to reach the server with no answer
        // before the limit.
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<int>("status");
        QTest::newRow("untrusted certificate") << false << 200;
        QTest::newRow("no answer within the limit") << true << 0;
    }
    void unreachableOneClickFallsBack()
    {
        QFETCH(bool, trusted);
        QFETCH(int, status);
        HttpsServer server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        server.status = status;
        EngineRig rig;
        rig.makeEngine();
        EngineNetwork network;
        if (trusted)
            network.extraCaCertificates = server.caCertificates();
        // Room for the handshake and the request on a loaded machine under
        // the sanitizers: the request must arrive before the limit ends it.
        network.unsubscribeTimeoutMs = 4000;
        rig.engine->setNetwork(network);

        const QString target = server.url(QStringLiteral("/leave"));
        const auto result = finished(rig.engine->unsubscribe(listMessage(QStringLiteral("<%1>").arg(target), oneClickPost)));
        QCOMPARE(result.kind, Kind::openPage);
        QCOMPARE(result.url.toString(), target);
        // An untrusted certificate ends the connection before any request is recorded. The trusted
        // but silent server records exactly one.
        QCOMPARE(server.requests.size(), trusted ? 1 : 0);
        QCOMPARE(unsubscribedEvents(*rig.store), 0);
    }

    // Runs with an engine made by makeEngine(true). The test expects a one-click target to be
    // counted as done and recorded although nothing answers on loopback port 9.
    void offline()
    {
        EngineRig rig;
        rig.makeEngine(true);
        // Port 9 on loopback: nothing would answer if a request went out.
        const auto done = finished(rig.engine->unsubscribe(
            listMessage(QStringLiteral("<https://127.0.0.1:9/leave>"), QStringLiteral("list-unsubscribe=ONE-CLICK"))));
        QCOMPARE(done.kind, Kind::done);
        QCOMPARE(unsubscribedEvents(*rig.store), 1);
        // A page target without one-click still gives openPage, and the event count stays at the 1
        // from the first call.
        const auto page = finished(rig.engine->unsubscribe(listMessage(QStringLiteral("<https://l.example/u>"), QString())));
        QCOMPARE(page.kind, Kind::openPage);
        QCOMPARE(unsubscribedEvents(*rig.store), 1);
    }
};

// No GUI is needed: the test's network work runs through the engine and the local HTTPS server.
QTEST_GUILESS_MAIN(UnsubscribeTest)
#include "tst_unsubscribe.moc"
