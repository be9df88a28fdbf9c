#pragma once
// A scripted IMAP server on 127.0.0.1 for protocol tests. The script is the
// exact transcript, in order:
//   "S: text"  the server sends text and CRLF
//   "C: text"  the client must send this line (without CRLF)
//   "RAW: text" the server sends text as it stands ("\r\n" written out as
//              the four characters is turned into CRLF)
//   "CLOSE"    the server closes the connection
//   "STALL"    the server stops answering and only listens
//   "CONTENT"  the client sends lines of its own choosing up to a line "."
//              (an SMTP message's content, whose Date and boundaries vary)
// It serves one connection on its own thread. finish() reports every
// difference: a line other than the expected one, a missing line, and any
// line the client sent beyond the script.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace Velk::Test {

class FakeImapServer {
public:
    explicit FakeImapServer(QStringList script, int lineWaitMs = 5000);
    ~FakeImapServer();

    quint16 port() const { return m_port; }
    // Waits for the server to end (the client should have disconnected) and
    // gives the differences; empty when the transcript was followed.
    QStringList finish(int waitMs = 5000);

private:
    void serve(std::promise<quint16> ready);
    void note(const QString &problem);

    QStringList m_script;
    int m_lineWaitMs;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::mutex m_mutex;
    QStringList m_problems;
};

} // namespace Velk::Test
