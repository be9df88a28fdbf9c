#pragma once
// Helpers for the mail session tests: a scripted IMAP server that serves
// several connections in turn (a retry opens a second one, the inbox watch
// a connection of its own), accounts pointing at local servers, and small
// message builders.

#include "Records/Models.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>

namespace Velk::Test {

// Each script follows FakeImapServer's transcript form ("S: ", "C: ",
// "RAW: ", "CLOSE", "STALL") and serves one connection, in order of arrival.
// "FILL: n" sends n bytes of filler text (lines of x), for large literals.
class ScriptedImapServer {
public:
    explicit ScriptedImapServer(QList<QStringList> connections, int lineWaitMs = 5000);
    ~ScriptedImapServer();

    quint16 port() const { return m_port; }
    int served() const { return m_served.load(); }
    // Whether the given connection (1 for the first) has sent this line.
    bool heard(int connection, const QString &line);
    // Waits for every script to end and gives the differences.
    QStringList finish(int waitMs = 5000);

private:
    void serve();
    void note(const QString &problem);

    QList<QStringList> m_connections;
    int m_lineWaitMs;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<int> m_served{0};
    std::mutex m_mutex;
    QStringList m_problems;
    QStringList m_heard; // "connection: line"
};

// An IMAP server that refuses every sign-in and counts the logins, on as
// many connections at once as come: each is greeted, told NO to its LOGIN
// and may go or stay.
class RefusingImapServer {
public:
    RefusingImapServer();
    ~RefusingImapServer();

    quint16 port() const { return m_port; }
    int logins() const { return m_logins.load(); }

private:
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_logins{0};
};

// The greeting and sign-in every scripted connection starts with; `extra`
// capabilities are announced after sign-in.
QStringList signInScript(const QString &extraCapabilities = QString(), const QString &user = QStringLiteral("alice"),
                         const QString &password = QStringLiteral("secret"));

Account localAccount(quint16 port, const QString &provider = QStringLiteral("custom"),
                     const QString &user = QStringLiteral("alice"));

// A plain text message with the given headers added.
QByteArray textMessage(const QString &subject, const QString &body, const QString &messageId,
                       const QString &extraHeaders = QString());

// A free TCP port on 127.0.0.1 with nothing listening.
quint16 closedPort();

// The process's peak resident memory in bytes since the last reset.
qint64 peakResident();
void resetPeakResident();

// Runs a task to its end in a nested event loop and gives its result or
// throws its exception (QCoro's waitFor loses exceptions).
void runUntilDone(std::function<QCoro::Task<>()> body);

template <typename T>
T await(QCoro::Task<T> task)
{
    std::optional<T> result;
    runUntilDone([&]() -> QCoro::Task<> { result = co_await task; });
    return std::move(*result);
}
inline void await(QCoro::Task<> task)
{
    runUntilDone([&]() -> QCoro::Task<> { co_await task; });
}

} // namespace Velk::Test
