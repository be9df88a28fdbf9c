/*
 * Exercises SessionGate, which runs submitted callables in submission order on a thread other than
 * the main one and hands back futures, and the static MailSession helpers that choose a
 * connection's security and turn failures into sentences for the user. The gate tests check
 * ordering, that an exception reaches only its own job's future, that destroying the gate still
 * lets a queued job run, and that a QCoro coroutine can co_await a job and resume on the main
 * thread. The data-driven tests pin exact output text, so any change to wording or to matching
 * order fails here.
 */
#include "Net/NetError.h"
#include "Records/MailError.h"
#include "Sessions/MailSession.h"
#include "Sessions/SessionGate.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QTest>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace Velk;

class SessionGateTest : public QObject {
    Q_OBJECT
private slots:
    void runsInOrderAndAFailureDoesNotBlockTheNext()
    {
        SessionGate gate;
        QStringList order;
        // The jobs append to order from the gate's thread while the main thread reads it
        // afterwards, so every append goes through this mutex.
        std::mutex lock;
        auto note = [&](const QString &what) {
            std::lock_guard guard(lock);
            order.append(what);
        };
        // The explicit int return type lets a body that only throws still produce a future of int
        // like the second job's; the 30 ms sleep means that if the second job ran early or in
        // parallel, it would land first in order.
        auto first = gate.submit([&]() -> int {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            note(QStringLiteral("first"));
            throw std::runtime_error("connection refused");
        });
        bool offMainThread = false;
        auto second = gate.submit([&] {
            note(QStringLiteral("second"));
            offMainThread = QThread::currentThread() != qApp->thread();
            return 7;
        });
        // Waiting on the second job alone is enough because it was submitted later; the first must
        // already be done for the order check below to hold.
        second.waitForFinished();
        QCOMPARE(second.result(), 7);
        QVERIFY(offMainThread);
        // The first job's exception is kept in its own future and rethrown by result(), while the
        // second job above still ran and returned 7.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, first.result());
        QCOMPARE(order, (QStringList{"first", "second"}));
    }

    void aCallerThatGivesUpDoesNotCancel()
    {
        std::atomic<bool> ran{false};
        {
            SessionGate gate;
            // The 20 ms sleep keeps the next job queued when the gate goes out of scope, so ran
            // being true shows that destruction lets pending work finish rather than dropping it.
            gate.submit([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
            (void)gate.submit([&] { ran = true; }); // nobody waits for this one
        }
        QVERIFY(ran.load());
    }

    void awaitedFromACoroutine()
    {
        SessionGate gate;
        bool done = false;
        int value = 0;
        bool resumedOnCaller = false;
        std::optional<MailError::Kind> caught;
        // Each co_await suspends the coroutine until the gate's job ends; a job that throws makes
        // the co_await rethrow, which is how the MailError below reaches the catch.
        auto task = [&]() -> QCoro::Task<void> {
            auto answer = gate.submit([] { return 40 + 2; });
            value = co_await answer;
            resumedOnCaller = QThread::currentThread() == qApp->thread();
            try {
                auto failing = gate.submit([]() -> int { throw MailError::noPassword(); });
                co_await failing;
            } catch (const MailError &error) {
                caught = error.kind();
            }
            done = true;
        };
        // Keeping the task object alive for the whole test keeps the coroutine from being
        // destroyed while it is suspended.
        auto running = task();
        // The QTRY macro processes events while it polls, which gives the coroutine the chance to
        // resume on the main thread; 30 s is only an upper bound.
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
        QCOMPARE(value, 42);
        QVERIFY(resumedOnCaller);
        QCOMPARE(caught, std::optional(MailError::Kind::noPassword));
    }

    void security_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<qint64>("port");
        QTest::addColumn<int>("security");
        // The enum values go through int so they can sit in a test-data column without registering
        // the enum type.
        const int implicitTLS = int(MailSession::Security::implicitTLS);
        const int plain = int(MailSession::Security::plain);
        const int startTLS = int(MailSession::Security::startTLS);
        // Ports 993 and 465 give implicitTLS even for localhost, so the port is checked before the
        // host.
        QTest::newRow("993 localhost") << "localhost" << qint64(993) << implicitTLS;
        QTest::newRow("465 anywhere") << "smtp.example.org" << qint64(465) << implicitTLS;
        QTest::newRow("LocalHost 143") << "LocalHost" << qint64(143) << plain;
        QTest::newRow("::1") << "::1" << qint64(1143) << plain;
        QTest::newRow("127.0.0.1") << "127.0.0.1" << qint64(587) << plain;
        QTest::newRow("remote 143") << "imap.example.org" << qint64(143) << startTLS;
        QTest::newRow("127.0.0.2 is not loopback by name") << "127.0.0.2" << qint64(143) << startTLS;
    }
    void security()
    {
        QFETCH(QString, host);
        QFETCH(qint64, port);
        QFETCH(int, security);
        QCOMPARE(int(MailSession::security(host, port)), security);
    }

    void describe_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("imap off") << "NO [ALERT] Please enable IMAP"
                                  << "Your password was fine, but IMAP is switched off for this account, so no mail app "
                                     "can connect yet. Turn on IMAP access in your mail service's settings (an "
                                     "administrator may have to do it for a work account), then press Connect again. "
                                     "The server said: NO [ALERT] Please enable IMAP";
        QTest::newRow("sign-in refused") << "NO [AUTHENTICATIONFAILED] Authentication failed."
                                         << "The mail server did not accept this user name and password. If the service "
                                            "uses app passwords, use one of those, not your normal password. The server "
                                            "said: NO [AUTHENTICATIONFAILED] Authentication failed.";
        QTest::newRow("unknown host") << "unknownHost for host imap.nowhere.example, port 993"
                                      << "There is no mail server called imap.nowhere.example. Check the server names "
                                         "under Server settings.";
        // The prefix is matched regardless of case, and an empty host name is put into the
        // sentence as it is, leaving "called ." rather than another wording.
        QTest::newRow("unknown host, empty name") << "UnknownHost for host "
                                                  << "There is no mail server called . Check the server names under "
                                                     "Server settings.";
        // With no host in the text, the sentence says "that server" in place of a name.
        QTest::newRow("refused without host") << "Connection refused"
                                              << "that server refused the connection on that port. Check the port "
                                                 "number, or whether the service has IMAP turned on.";
        QTest::newRow("refused with host") << "connection refused for host 127.0.0.1 port 9"
                                           << "127.0.0.1 refused the connection on that port. Check the port number, "
                                              "or whether the service has IMAP turned on.";
        // Although the text mentions a certificate, a time-out is recognised first and gives the
        // time-out sentence, not the TLS one.
        QTest::newRow("time-out before certificate") << "certificate check timed out"
                                                     << "The mail server did not answer in time. Check your internet "
                                                        "connection and the server name.";
        // The TLS sentence ends with the original text in parentheses, unlike the time-out and
        // host sentences.
        QTest::newRow("tls") << "TLS handshake failed"
                             << "A secure connection to the mail server could not be set up. Check the port: 993 for "
                                "incoming and 465 or 587 for outgoing are the usual ones. (TLS handshake failed)";
        // Text that matches no rule comes back unchanged.
        QTest::newRow("anything else") << "Mailbox is full" << "Mailbox is full";
    }
    void describe()
    {
        QFETCH(QString, error);
        QFETCH(QString, sentence);
        QCOMPARE(MailSession::describe(std::runtime_error(error.toStdString())), sentence);
    }

    // What a session's caller reads: a protocol failure no row names is told
    // as what went wrong and what to do, never in the protocol's words; a
    // refusal by a host and port that answered before is not blamed on the port.
    void describeConnectionFailures_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("sentence");
        const QString lost = QStringLiteral("The connection to the mail server was lost. Check your internet "
                                            "connection; if it works, the server may be down for a while.");
        // For closed and network kinds the sentence depends only on the kind; the server's own
        // words after the colon are dropped.
        QTest::newRow("closed after a failed fetch")
            << int(Net::NetError::Kind::closed)
            << "the server closed the connection for host 127.0.0.1, port 24143: FETCH failed: Internal error occurred"
            << lost;
        QTest::newRow("ended by the client") << int(Net::NetError::Kind::closed)
                                             << "the connection was ended by the client for host 127.0.0.1, port 7"
                                             << lost;
        QTest::newRow("other socket failure") << int(Net::NetError::Kind::network)
                                              << "network error while reading for host 127.0.0.1, port 7: reset"
                                              << lost;
        QTest::newRow("command refused") << int(Net::NetError::Kind::no)
                                         << "FETCH failed for host 127.0.0.1, port 7: NO Internal error occurred"
                                         << "The mail server could not carry out a request. If this keeps happening, "
                                            "ask your mail provider whether the server has a problem.";
        QTest::newRow("unreadable answer") << int(Net::NetError::Kind::protocol)
                                           << "malformed response: unexpected tag A9 for host 127.0.0.1, port 7"
                                           << "The mail server sent an answer that could not be read. If this keeps "
                                              "happening, ask your mail provider whether the server has a problem.";
        // A kind of -1 makes the test throw a plain runtime_error instead of a NetError, which
        // gets the generic sentence.
        QTest::newRow("not the protocol's") << -1 << "database disk image is malformed"
                                            << "Something went wrong while talking to the mail server. If this keeps "
                                               "happening, quit the app and open it again.";
        QTest::newRow("refused, never reached") << int(Net::NetError::Kind::refused)
                                                << "connection refused for host imap.never.example, port 1143"
                                                << "imap.never.example refused the connection on that port. Check the "
                                                   "port number, or whether the service has IMAP turned on.";
        QTest::newRow("refused, reached before") << int(Net::NetError::Kind::refused)
                                                 << "connection refused for host imap.was-up.example, port 1143"
                                                 << "imap.was-up.example refused the connection, though it answered "
                                                    "before: the mail server may be restarting or down for a while. If "
                                                    "this keeps happening, ask your mail provider.";
    }
    void describeConnectionFailures()
    {
        QFETCH(int, kind);
        QFETCH(QString, error);
        QFETCH(QString, sentence);
        // The recorded host is matched regardless of case against the lower-case host in the
        // error, so the "reached before" row gets the restarting sentence.
        MailSession::noteReached(QStringLiteral("IMAP.was-up.example"), 1143);
        // This host was recorded only on port 993, so a refusal on 1143 is still read as never
        // reached; host and port must both match.
        MailSession::noteReached(QStringLiteral("imap.never.example"), 993); // another port
        // sentence() takes an exception_ptr, so the test wraps either a NetError of the given kind
        // or a plain runtime_error.
        const std::exception_ptr failure =
            kind < 0 ? std::make_exception_ptr(std::runtime_error(error.toStdString()))
                     : std::make_exception_ptr(Net::NetError(Net::NetError::Kind(kind), error));
        QCOMPARE(MailSession::sentence(failure), sentence);
    }

    void describeMailErrors()
    {
        // Own errors are matched by their textual form, shown by their description.
        QCOMPARE(MailSession::describe(MailError::missingFolder(QStringLiteral("trash"))),
                 QStringLiteral("This account has no trash folder."));
        QCOMPARE(MailSession::describe(MailError::noPassword()),
                 QStringLiteral("No password is saved for this account. Open Settings and enter it again."));
        QVERIFY(MailSession::describe(MailError::server(QStringLiteral("read timed out")))
                    .startsWith(QStringLiteral("The mail server did not answer in time.")));
        // Cut lengths count user-perceived characters.
        const QString long180 = QStringLiteral("invalid login ") + QString(300, u'e').replace(u'e', QStringLiteral("e\u0301"));
        // The text starts with "invalid login ", so describe quotes what the server said after
        // "said: ", cut to a limit.
        const QString sentence = MailSession::describe(std::runtime_error(long180.toStdString()));
        // Adding 6 skips the length of "said: " itself.
        const QString said = sentence.mid(sentence.indexOf(QStringLiteral("said: ")) + 6);
        // "invalid login " is 14 code units, and each e with its combining accent is 2 code units
        // but one perceived character; cutting at 180 perceived characters keeps 14 plain plus 166
        // pairs, which is 14 + 332 = 346 code units with nothing added after the cut.
        QCOMPARE(said.size(), 14 + (180 - 14) * 2);
    }
};

QTEST_GUILESS_MAIN(SessionGateTest)
#include "tst_session_gate.moc"
