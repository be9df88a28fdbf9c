#pragma once
// The failure of a mail protocol connection. Its text is what the sessions'
// error description reads, so it carries the usual words: "for host " and
// the host, "connection refused", "timed out", "unknownhost", "tls" or
// "certificate", or the server's own words for a refused command. It never
// carries a password.

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace Velk::Net {

class NetError : public std::exception {
public:
    enum class Kind {
        unknownHost,   // the name look-up failed
        refused,       // the server refused the TCP connection
        timedOut,      // connect, TLS or a reply took longer than allowed
        tls,           // handshake or certificate failure, STARTTLS missing
        closed,        // the server closed the connection (or said BYE)
        network,       // any other socket failure
        protocol,      // a malformed or oversized response
        no,            // the server answered NO
        bad,           // the server answered BAD
    };

    // `serverWords`: the server's own reason, when it gave one (the text of
    // a NO, BAD or BYE), for the user to read.
    NetError(Kind kind, QString text, QString serverWords = QString())
        : m_kind(kind), m_text(std::move(text)), m_serverWords(std::move(serverWords)), m_what(m_text.toUtf8())
    {
    }

    Kind kind() const { return m_kind; }
    // The textual form.
    const QString &text() const { return m_text; }
    const QString &serverWords() const { return m_serverWords; }
    const char *what() const noexcept override { return m_what.constData(); }

    // A failed command leaves the connection usable; everything else does not.
    bool connectionLost() const { return m_kind != Kind::no && m_kind != Kind::bad; }

private:
    Kind m_kind;
    QString m_text;
    QString m_serverWords;
    QByteArray m_what;
};

} // namespace Velk::Net
