/*
 * Runs fake IMAP servers on threads of their own for the session tests, plus small helpers.
 * ScriptedImapServer's constructor starts a thread that listens on a free loopback port, hands the
 * port back through a promise (the constructor blocks until then) and plays one script per
 * accepted connection, in order. Mismatches go to m_problems and client lines to m_heard, both
 * under m_mutex; finish() waits for m_done, stops, joins and returns the problems.
 * RefusingImapServer polls all its clients in one loop, refusing every login and counting them.
 * The remaining functions build scripts, accounts and messages, drive coroutines to their end,
 * read peak memory and pick an unused port.
 */
#include "SessionFixtures.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>

#include <future>
#include <memory>
#include <vector>
#include <optional>

namespace Velk::Test {

ScriptedImapServer::ScriptedImapServer(QList<QStringList> connections, int lineWaitMs)
    : m_connections(std::move(connections)), m_lineWaitMs(lineWaitMs)
{
    // The promise carries the listening port from the thread to the constructor, which waits on it
    // below; 0 means listen failed.
    std::promise<quint16> ready;
    auto port = ready.get_future();
    m_thread = std::thread([this, ready = std::move(ready)]() mutable {
        QTcpServer server;
        // On failure m_done is set too, so finish() returns at once instead of waiting out its
        // time.
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            ready.set_value(0);
            m_done = true;
            return;
        }
        ready.set_value(server.serverPort());
        // Script i goes to the i-th accepted connection; a client that connects early waits in the
        // listen backlog until earlier scripts end.
        for (const QStringList &script : std::as_const(m_connections)) {
            QTcpSocket *socket = nullptr;
            // Polls in 20 ms slices so that m_stop, set by finish() or the destructor, ends the
            // wait; there is no other timeout.
            while (!m_stop && !socket) {
                if (server.hasPendingConnections() || server.waitForNewConnection(20))
                    socket = server.nextPendingConnection();
            }
            // Only reached once stopped; the remaining scripts are abandoned.
            if (!socket) {
                note(QStringLiteral("connection %1 never came").arg(m_served.load() + 1));
                break;
            }
            // Counted before the script runs, so connection numbers in notes and in m_heard start
            // at 1.
            ++m_served;
            QByteArray buffer;
            bool gone = false;
            // Returns one line with its "\n" from buffer, refilling in 20 ms reads; bytes past the
            // newline stay for the next call. Gives nullopt when waitMs passes, m_stop is set, or
            // the peer has gone with nothing left to read, and only the last sets gone.
            auto readLine = [&](int waitMs) -> std::optional<QByteArray> {
                QElapsedTimer t;
                t.start();
                for (;;) {
                    const qsizetype nl = buffer.indexOf('\n');
                    if (nl >= 0) {
                        QByteArray line = buffer.left(nl + 1);
                        buffer.remove(0, nl + 1);
                        return line;
                    }
                    // Both conditions are needed so that data which came before a disconnect is
                    // still drained.
                    if (socket->state() != QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
                        gone = true;
                        return std::nullopt;
                    }
                    if (m_stop || t.elapsed() >= waitMs)
                        return std::nullopt;
                    // bytesAvailable is checked as well so bytes already buffered are taken even
                    // when the wait reports nothing new.
                    if (socket->waitForReadyRead(20) || socket->bytesAvailable() > 0)
                        buffer += socket->readAll();
                }
            };
            bool closed = false;
            bool stalled = false;
            for (const QString &step : script) {
                if (step.startsWith(QLatin1String("S: "))) {
                    socket->write(step.mid(3).toUtf8() + "\r\n");
                    socket->waitForBytesWritten(1000);
                } else if (step.startsWith(QLatin1String("RAW: "))) {
                    // The four characters \r\n in the script become a real CRLF, so one step can
                    // send several lines or a partial one.
                    QByteArray raw = step.mid(5).toUtf8();
                    raw.replace("\\r\\n", "\r\n");
                    socket->write(raw);
                    socket->waitForBytesWritten(1000);
                } else if (step.startsWith(QLatin1String("FILL: "))) {
                    // Bytes made on the fly, so a test of large replies does
                    // not hold them itself.
                    qint64 left = step.mid(6).toLongLong();
                    // 1024 lines of 62 x's plus CRLF, 64 bytes each, 65,536 in all; FILL: 100000
                    // writes one full chunk, then 34,464 bytes that end mid-line.
                    QByteArray chunk;
                    for (int i = 0; i < 1024; ++i)
                        chunk += QByteArray(62, 'x') + "\r\n";
                    while (left > 0 && socket->state() == QAbstractSocket::ConnectedState) {
                        const qint64 n = std::min<qint64>(left, chunk.size());
                        socket->write(chunk.constData(), n);
                        left -= n;
                        // Waits while more than four chunks (262,144 bytes) are queued, so the
                        // write buffer stays bounded rather than holding all n bytes; it stops
                        // once a wait fails.
                        while (socket->bytesToWrite() > 4 * chunk.size() && socket->waitForBytesWritten(1000)) {
                        }
                    }
                    socket->waitForBytesWritten(5000);
                } else if (step.startsWith(QLatin1String("C: "))) {
                    // If no line comes within m_lineWaitMs, the rest of the script is dropped with
                    // a "missing" note.
                    auto line = readLine(m_lineWaitMs);
                    if (!line) {
                        note(QStringLiteral("connection %1 missing: %2").arg(m_served.load()).arg(step.mid(3)));
                        break;
                    }
                    // Trimming removes the CRLF, so script lines are written without line ends.
                    QByteArray got = line->trimmed();
                    {
                        std::lock_guard lock(m_mutex);
                        // Every received line is logged, matching or not, for heard().
                        m_heard.append(QStringLiteral("%1: %2").arg(m_served.load()).arg(QString::fromUtf8(got)));
                    }
                    if (got != step.mid(3).toUtf8())
                        note(QStringLiteral("connection %1 expected: %2\n     got: %3")
                                 .arg(m_served.load())
                                 .arg(step.mid(3), QString::fromUtf8(got)));
                } else if (step == QLatin1String("CLOSE")) {
                    // CLOSE also skips the trailing read loop below.
                    socket->disconnectFromHost();
                    if (socket->state() != QAbstractSocket::UnconnectedState)
                        socket->waitForDisconnected(1000);
                    closed = true;
                    break;
                } else if (step == QLatin1String("STALL")) {
                    // STALL leaves the connection open and silent; the loop below then swallows
                    // client lines without noting them until the client leaves or the test stops.
                    stalled = true;
                    break;
                }
            }
            // Whatever else the client sends is a difference, until it goes
            // (or, after STALL, until the test ends).
            while (!closed && !gone && !m_stop) {
                auto line = readLine(50);
                if (line && !stalled)
                    note(QStringLiteral("connection %1 unexpected: %2")
                             .arg(m_served.load())
                             .arg(QString::fromUtf8(line->trimmed())));
                // A silent 50 ms with a script still unserved and a new connection waiting means
                // the client has moved on, so this socket is dropped; otherwise the loop would
                // wait for this client to disconnect.
                if (!stalled && !line && !gone && m_served.load() < m_connections.size() &&
                    (server.hasPendingConnections() || server.waitForNewConnection(5)))
                    break; // the client moved on to its next connection
            }
            // Deleted at once rather than left to the QTcpServer, so each finished connection is
            // freed before the next script.
            socket->abort();
            delete socket;
        }
        // Set however the loop ended, including an early break.
        m_done = true;
    });
    // Blocks until the thread has listened; 0 if it could not.
    m_port = port.get();
}

ScriptedImapServer::~ScriptedImapServer()
{
    // Stops without letting scripts finish, unlike finish(); the thread sees m_stop within one
    // short poll.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

bool ScriptedImapServer::heard(int connection, const QString &line)
{
    std::lock_guard lock(m_mutex);
    // Needs the whole trimmed client line, as "2: A1 LOGIN ..." must match an entry exactly.
    return m_heard.contains(QStringLiteral("%1: %2").arg(connection).arg(line));
}

void ScriptedImapServer::note(const QString &problem)
{
    std::lock_guard lock(m_mutex);
    m_problems.append(problem);
}

// Waits up to waitMs for the scripts to end by themselves, then stops whatever still runs, such as
// a STALL connection, and joins so the list is final.
QStringList ScriptedImapServer::finish(int waitMs)
{
    QElapsedTimer t;
    t.start();
    while (!m_done && t.elapsed() < waitMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    return m_problems;
}

RefusingImapServer::RefusingImapServer()
{
    std::promise<quint16> ready;
    auto port = ready.get_future();
    // A single thread polls the listener and every client in turn, with 1 ms waits when clients
    // exist and 20 ms otherwise, so many connections are served at once without an event loop.
    m_thread = std::thread([this, ready = std::move(ready)]() mutable {
        QTcpServer server;
        ready.set_value(server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0);
        struct Client {
            std::unique_ptr<QTcpSocket> socket;
            QByteArray buffer;
        };
        std::vector<Client> clients;
        while (!m_stop) {
            if (server.waitForNewConnection(clients.empty() ? 20 : 1)) {
                while (QTcpSocket *socket = server.nextPendingConnection()) {
                    // Detached from the server so the unique_ptr alone owns the socket.
                    socket->setParent(nullptr);
                    socket->write("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
                    socket->flush();
                    clients.push_back({std::unique_ptr<QTcpSocket>(socket), {}});
                }
            }
            for (Client &client : clients) {
                if (client.socket->waitForReadyRead(1) || client.socket->bytesAvailable() > 0)
                    client.buffer += client.socket->readAll();
                // Handles every complete line in the buffer; a partial line waits for more bytes.
                for (qsizetype nl = client.buffer.indexOf('\n'); nl >= 0; nl = client.buffer.indexOf('\n')) {
                    const QList<QByteArray> words = client.buffer.left(nl).trimmed().split(' ');
                    client.buffer.remove(0, nl + 1);
                    // value() gives an empty array for a missing word, so a blank line gets BAD
                    // with an empty tag.
                    const QByteArray tag = words.value(0);
                    const QByteArray command = words.value(1).toUpper();
                    // Each LOGIN or AUTHENTICATE is counted and refused at once; no continuation
                    // is offered.
                    if (command == "LOGIN" || command == "AUTHENTICATE") {
                        ++m_logins;
                        client.socket->write(tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
                    } else if (command == "LOGOUT") {
                        // The server does not close here; the client is dropped once it
                        // disconnects.
                        client.socket->write("* BYE bye\r\n" + tag + " OK done\r\n");
                    } else {
                        client.socket->write(tag + " BAD sign in first\r\n");
                    }
                    client.socket->flush();
                }
            }
            std::erase_if(clients, [](const Client &client) {
                return client.socket->state() != QAbstractSocket::ConnectedState;
            });
        }
    });
    m_port = port.get();
}

RefusingImapServer::~RefusingImapServer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

// With "IDLE", the post-login capability becomes "IMAP4rev1 IDLE"; the script expects LOGIN with
// user and password both quoted.
QStringList signInScript(const QString &extraCapabilities, const QString &user, const QString &password)
{
    QString capabilities = QStringLiteral("IMAP4rev1");
    if (!extraCapabilities.isEmpty())
        capabilities += QLatin1Char(' ') + extraCapabilities;
    return {
        QStringLiteral("S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready"),
        QStringLiteral("C: A1 LOGIN \"%1\" \"%2\"").arg(user, password),
        QStringLiteral("S: A1 OK [CAPABILITY %1] signed in").arg(capabilities),
    };
}

// Only IMAP points at the given port; SMTP is fixed at 25 on loopback. The id comes from the
// provider, so two accounts of one provider share it.
Account localAccount(quint16 port, const QString &provider, const QString &user)
{
    Account account;
    account.id = QStringLiteral("acct-") + provider;
    account.email = user + QStringLiteral("@example.org");
    account.name = user;
    account.provider = provider;
    account.imapHost = QStringLiteral("127.0.0.1");
    account.imapPort = port;
    account.smtpHost = QStringLiteral("127.0.0.1");
    account.smtpPort = 25;
    account.username = user;
    return account;
}

QByteArray textMessage(const QString &subject, const QString &body, const QString &messageId,
                       const QString &extraHeaders)
{
    QString text = QStringLiteral("From: Sender <sender@example.org>\r\n"
                                  "To: Alice <alice@example.org>\r\n"
                                  "Subject: %1\r\n"
                                  "Message-ID: <%2>\r\n"
                                  "Date: Mon, 7 Dec 2026 10:00:00 +0000\r\n")
                       .arg(subject, messageId);
    // Inserted verbatim before the MIME headers, so each extra header must end in CRLF.
    text += extraHeaders;
    text += QStringLiteral("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n") + body +
            QStringLiteral("\r\n");
    return text.toUtf8();
}

// The wrapper catches any exception, marks done and quits the loop.
void runUntilDone(std::function<QCoro::Task<>()> body)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    auto wrapper = [&]() -> QCoro::Task<> {
        try {
            auto running = body();
            co_await running;
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    // Kept until the function returns so the coroutine frame outlives the nested loop.
    auto task = wrapper();
    // A body that completes before exec() has already called quit(), which a loop not yet running
    // ignores; exec() would then never return.
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
}

// Reads VmHWM from /proc/self/status; -1 when the file or field is missing.
qint64 peakResident()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // "VmHWM:   12345 kB" becomes "12345", and 12345 × 1024 = 12,641,280 bytes.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

void resetPeakResident()
{
    // If the file cannot be opened nothing is reset, and peakResident keeps its earlier peak.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Takes the port the system assigns, then frees it; 0 if listen failed.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace Velk::Test
