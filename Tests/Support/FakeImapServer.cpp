/*
 * Plays one scripted IMAP conversation on a worker thread. The constructor blocks until serve()
 * reports its listening port. serve() waits up to 20 s for a single client, walks the script
 * sending server lines and comparing client lines, then reports whatever else the client sends
 * until it is gone or a stop is asked. Problems go into a mutex-guarded list; m_done and m_stop
 * are atomics shared with finish() and the destructor.
 */
#include "FakeImapServer.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>

namespace Velk::Test {

FakeImapServer::FakeImapServer(QStringList script, int lineWaitMs) : m_script(std::move(script)), m_lineWaitMs(lineWaitMs)
{
    std::promise<quint16> ready;
    auto port = ready.get_future();
    m_thread = std::thread([this, p = std::move(ready)]() mutable { serve(std::move(p)); });
    m_port = port.get();
}

FakeImapServer::~FakeImapServer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void FakeImapServer::note(const QString &problem)
{
    std::lock_guard lock(m_mutex);
    m_problems << problem;
}

// Polls every 5 ms for m_done up to waitMs, then stops and joins the thread either way; the
// problems are read only after the join.
QStringList FakeImapServer::finish(int waitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!m_done && timer.elapsed() < waitMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    return m_problems;
}

void FakeImapServer::serve(std::promise<quint16> ready)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        note(QStringLiteral("could not listen"));
        ready.set_value(0);
        m_done = true;
        return;
    }
    ready.set_value(server.serverPort());
    QElapsedTimer wait;
    wait.start();
    while (!server.hasPendingConnections() && !m_stop && wait.elapsed() < 20'000)
        server.waitForNewConnection(20);
    QTcpSocket *socket = server.nextPendingConnection();
    if (!socket) {
        note(QStringLiteral("no client connected"));
        m_done = true;
        return;
    }
    QByteArray buffer;
    // A line from the client, or nothing when it is gone or too slow.
    auto readLine = [&](int waitMs, bool *gone) -> std::optional<QByteArray> {
        QElapsedTimer t;
        t.start();
        for (;;) {
            const qsizetype nl = buffer.indexOf('\n');
            if (nl >= 0) {
                QByteArray line = buffer.left(nl + 1);
                buffer.remove(0, nl + 1);
                return line;
            }
            if (socket->state() != QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
                *gone = true;
                return std::nullopt;
            }
            if (m_stop || t.elapsed() >= waitMs)
                return std::nullopt;
            if (socket->waitForReadyRead(20) || socket->bytesAvailable() > 0)
                buffer += socket->readAll();
        }
    };
    bool gone = false;
    bool stalled = false;
    for (const QString &step : std::as_const(m_script)) {
        if (step.startsWith(QLatin1String("S: "))) {
            socket->write(step.mid(3).toUtf8() + "\r\n");
            socket->waitForBytesWritten(1000);
        } else if (step.startsWith(QLatin1String("RAW: "))) {
            QByteArray raw = step.mid(5).toUtf8();
            raw.replace("\\r\\n", "\r\n");
            socket->write(raw);
            socket->waitForBytesWritten(1000);
        } else if (step.startsWith(QLatin1String("C: "))) {
            const QByteArray expected = step.mid(3).toUtf8();
            auto line = readLine(m_lineWaitMs, &gone);
            if (!line) {
                note(QStringLiteral("missing: %1").arg(step.mid(3)));
                // A missing client line ends the script; the listening loop below still runs.
                break;
            }
            QByteArray got = *line;
            // Lines are compared without CRLF; a line ending in a bare LF is reported and still
            // compared.
            if (got.endsWith("\r\n"))
                got.chop(2);
            else
                note(QStringLiteral("line without CRLF: %1").arg(QString::fromUtf8(got)));
            if (got != expected)
                note(QStringLiteral("expected: %1\n     got: %2").arg(step.mid(3), QString::fromUtf8(got)));
        } else if (step == QLatin1String("CLOSE")) {
            socket->disconnectFromHost();
            if (socket->state() != QAbstractSocket::UnconnectedState)
                socket->waitForDisconnected(1000);
            m_done = true;
            // CLOSE returns at once and skips the listening loop below.
            delete socket;
            return;
        } else if (step == QLatin1String("CONTENT")) {
            std::optional<QByteArray> line;
            // Lines are consumed unchecked up to ".\r\n"; a final dot ending in a bare LF does not
            // end the content.
            while ((line = readLine(m_lineWaitMs, &gone)) && *line != ".\r\n") {
            }
            if (!line) {
                note(QStringLiteral("missing: the content up to its final dot"));
                break;
            }
        } else if (step == QLatin1String("STALL")) {
            stalled = true;
            break;
        }
    }
    // Whatever else the client sends is a difference (after STALL, listen only).
    while (!gone && !m_stop) {
        auto line = readLine(50, &gone);
        if (line && !stalled)
            note(QStringLiteral("unexpected: %1").arg(QString::fromUtf8(line->trimmed())));
    }
    m_done = true;
    socket->abort();
    delete socket;
}

} // namespace Velk::Test
