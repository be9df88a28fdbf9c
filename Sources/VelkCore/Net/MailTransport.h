#pragma once
// A blocking client connection for the mail protocols: TCP, then implicit
// TLS, STARTTLS (the protocol asks, then calls startTls()) or plain text.
// TLS is 1.2 or later with full verification against the system roots and
// the host name; a caller may add trusted roots but never turn checks off.
// Every wait has a time-out. The socket lives on the thread that calls
// open(); use the object from that thread only, except for its
// TransportAbort, which any thread may trip.

#include "Net/NetError.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <memory>
#include <mutex>

class QSslSocket;

namespace Velk::Net {

enum class TransportSecurity { implicitTls, startTls, plain };

struct TransportOptions {
    QString host;
    quint16 port = 0;
    TransportSecurity security = TransportSecurity::implicitTls;
    // Trusted in addition to the system roots (tests bring their own CA).
    QList<QSslCertificate> extraCaCertificates;
    int connectTimeoutMs = 30'000;
    // The longest silence allowed while a reply is awaited.
    int readTimeoutMs = 60'000;
};

// Ends a connection from another thread. trip() shuts the socket down, so a
// wait on it returns at once and fails as closed, and every later read or
// write fails too. It shuts down a duplicate of the socket's descriptor,
// held and closed under its mutex, so it never reaches a descriptor that the
// socket closed in the meantime. Tripping is final.
class TransportAbort {
public:
    TransportAbort() = default;
    ~TransportAbort();
    TransportAbort(const TransportAbort &) = delete;
    TransportAbort &operator=(const TransportAbort &) = delete;

    void trip();
    bool tripped() const;

private:
    friend class MailTransport;
    // False when already tripped (the socket is then shut down at once).
    bool attach(qintptr descriptor);
    void detach();

    mutable std::mutex m_mutex;
    qintptr m_descriptor = -1;
    bool m_tripped = false;
};

class MailTransport {
public:
    explicit MailTransport(TransportOptions options, std::shared_ptr<TransportAbort> abort = {});
    ~MailTransport();
    MailTransport(const MailTransport &) = delete;
    MailTransport &operator=(const MailTransport &) = delete;

    const TransportOptions &options() const { return m_options; }

    // Connects, and for implicit TLS completes the handshake. Throws NetError.
    void open();
    // Upgrades a plain connection after the server agreed to STARTTLS. Bytes
    // that arrived before the handshake are refused (they could be injected).
    void startTls();
    bool isEncrypted() const;
    bool isOpen() const;

    // Queues bytes; they go out while reading, or at flush().
    void write(const QByteArray &bytes);
    void flush();

    // Waits up to timeoutMs for bytes and returns what there is (possibly
    // nothing on time-out). Throws when the connection fails or closes.
    QByteArray readAvailable(int timeoutMs);
    // As readAvailable with the read time-out; throws timedOut when silent.
    QByteArray readSome();
    // A line through its LF (CRLF kept), at most `limit` bytes.
    QByteArray readLine(qsizetype limit);
    // Exactly n bytes.
    QByteArray readExactly(qsizetype n);
    // Hands bytes back so the next read sees them first.
    void unread(const QByteArray &bytes);

    void close();

    // "for host X, port N": the words the error description looks for.
    QString where() const;

private:
    [[noreturn]] void fail(const QString &during);
    [[noreturn]] void failAborted();
    void dropSocket();
    void checkAborted();
    void fillPending();

    TransportOptions m_options;
    std::shared_ptr<TransportAbort> m_abort;
    std::unique_ptr<QSslSocket> m_socket;
    QByteArray m_pending;
};

} // namespace Velk::Net
