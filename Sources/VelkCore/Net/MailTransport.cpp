/*
 * Implements the blocking mail connection and the TransportAbort that lets another thread end it.
 * open() builds a QSslSocket with TLS 1.2 or later and peer verification, connects, and registers
 * a duplicate of the socket's descriptor with the shared abort; for implicit TLS it also finishes
 * the handshake within the same connect budget. Reads serve m_pending before the socket, so bytes
 * handed back by unread() and leftovers from readLine() or readExactly() come first. fail() turns
 * the socket's error into a NetError kind and a text ending in where(); checkAborted() runs ahead
 * of socket work so a trip surfaces as a client-side close.
 */
#include "Net/MailTransport.h"

#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>

#include <algorithm>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velk::Net {

namespace {

// Why the peer's certificate is not trusted, in the words the user reads;
// empty when the handshake failed for another reason. A named cause comes
// before a plain "untrusted", which usually comes with it and says less.
QString untrustedBecause(const QList<QSslError> &problems)
{
    // True when any reported problem matches any error in the list. The checks below run in order
    // and the first hit wins, so HostNameMismatch together with CertificateUntrusted gives "it was
    // made for another name".
    const auto has = [&](std::initializer_list<QSslError::SslError> errors) {
        return std::any_of(problems.cbegin(), problems.cend(), [&](const QSslError &problem) {
            return std::find(errors.begin(), errors.end(), problem.error()) != errors.end();
        });
    };
    if (has({QSslError::SelfSignedCertificate}))
        return QStringLiteral("it is self-signed");
    if (has({QSslError::CertificateExpired}))
        return QStringLiteral("it has expired");
    if (has({QSslError::CertificateNotYetValid}))
        return QStringLiteral("it is not valid yet");
    if (has({QSslError::HostNameMismatch}))
        return QStringLiteral("it was made for another name");
    if (has({QSslError::CertificateRevoked}))
        return QStringLiteral("it was revoked");
    if (has({QSslError::SelfSignedCertificateInChain, QSslError::UnableToGetLocalIssuerCertificate,
             QSslError::UnableToGetIssuerCertificate, QSslError::UnableToVerifyFirstCertificate,
             QSslError::CertificateUntrusted, QSslError::InvalidCaCertificate, QSslError::CertificateRejected}))
        return QStringLiteral("it was issued by an authority this computer does not trust");
    // An empty result makes fail() fall back to its generic "certificate or TLS error" wording.
    return QString();
}

} // namespace

void TransportAbort::trip()
{
    // The mutex keeps the shutdown from racing attach() or detach() closing the duplicate.
    // m_tripped is set first, so an attach() that runs later sees it and shuts the new descriptor
    // down itself.
    std::lock_guard lock(m_mutex);
    m_tripped = true;
    if (m_descriptor >= 0)
        ::shutdown(int(m_descriptor), SHUT_RDWR);
}

bool TransportAbort::tripped() const
{
    std::lock_guard lock(m_mutex);
    return m_tripped;
}

bool TransportAbort::attach(qintptr descriptor)
{
    std::lock_guard lock(m_mutex);
    // An earlier duplicate is closed before being replaced, so repeated open() calls do not leave
    // one behind per connection.
    if (m_descriptor >= 0)
        ::close(int(m_descriptor));
    // A duplicate of our own: the socket may close its descriptor whenever
    // the peer goes, and the number could then be reused by another file.
    m_descriptor = descriptor >= 0 ? ::fcntl(int(descriptor), F_DUPFD_CLOEXEC, 0) : -1;
    if (m_tripped && m_descriptor >= 0)
        ::shutdown(int(m_descriptor), SHUT_RDWR);
    // False tells open() that a trip came first, and it then fails as aborted instead of using a
    // socket that is already shut down.
    return !m_tripped;
}

void TransportAbort::detach()
{
    std::lock_guard lock(m_mutex);
    if (m_descriptor >= 0)
        ::close(int(m_descriptor));
    m_descriptor = -1;
}

TransportAbort::~TransportAbort()
{
    detach();
}

// A missing abort is replaced by a private one, so m_abort is never null and no call below tests
// it.
MailTransport::MailTransport(TransportOptions options, std::shared_ptr<TransportAbort> abort)
    : m_options(std::move(options)), m_abort(abort ? std::move(abort) : std::make_shared<TransportAbort>())
{
}

MailTransport::~MailTransport()
{
    close();
}

QString MailTransport::where() const
{
    return QStringLiteral("for host %1, port %2").arg(m_options.host).arg(m_options.port);
}

bool MailTransport::isEncrypted() const
{
    return m_socket && m_socket->isEncrypted();
}

bool MailTransport::isOpen() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void MailTransport::dropSocket()
{
    m_abort->detach(); // our duplicate would keep the connection open
    m_socket->abort();
}

void MailTransport::failAborted()
{
    // The socket and any pending bytes are released before throwing, leaving the object ready for
    // another open().
    close();
    throw NetError(NetError::Kind::closed, QStringLiteral("the connection was ended by the client ") + where());
}

void MailTransport::checkAborted()
{
    if (m_abort->tripped())
        failAborted();
}

void MailTransport::fail(const QString &during)
{
    // A trip ends a wait by shutting the socket down, which shows up as a socket error; checking
    // first reports it as ended by the client rather than as whatever the socket saw.
    if (m_abort->tripped())
        failAborted();
    const auto error = m_socket ? m_socket->error() : QAbstractSocket::UnknownSocketError;
    const QString detail = m_socket ? m_socket->errorString() : QString();
    NetError::Kind kind = NetError::Kind::network;
    QString text;
    // For example, ConnectionRefusedError gives Kind::refused and "connection refused for host X,
    // port N". Any error not listed falls to Kind::network with the socket's own errorString.
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
        kind = NetError::Kind::unknownHost;
        text = QStringLiteral("unknownHost: the name could not be found ") + where();
        break;
    case QAbstractSocket::ConnectionRefusedError:
        kind = NetError::Kind::refused;
        text = QStringLiteral("connection refused ") + where();
        break;
    case QAbstractSocket::SocketTimeoutError:
        kind = NetError::Kind::timedOut;
        text = QStringLiteral("timed out %1 %2").arg(during, where());
        break;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError: {
        kind = NetError::Kind::tls;
        QStringList reasons;
        const QList<QSslError> problems = m_socket ? m_socket->sslHandshakeErrors() : QList<QSslError>();
        for (const QSslError &e : problems)
            reasons << e.errorString();
        if (reasons.isEmpty())
            reasons << detail;
        if (const QString why = untrustedBecause(problems); !why.isEmpty())
            text = QStringLiteral("tls handshake failed %1: certificate not trusted: %2 (%3)")
                       .arg(where(), why, reasons.join(QStringLiteral("; ")));
        else
            text = QStringLiteral("tls handshake failed %1: certificate or TLS error: %2").arg(where(), reasons.join(QStringLiteral("; ")));
        break;
    }
    case QAbstractSocket::RemoteHostClosedError:
        kind = NetError::Kind::closed;
        text = QStringLiteral("the connection was closed %1 %2").arg(during, where());
        break;
    default:
        text = QStringLiteral("network error %1 %2: %3").arg(during, where(), detail);
        break;
    }
    // With no socket the error reads as UnknownSocketError and the text takes the generic network
    // form.
    if (m_socket)
        dropSocket();
    throw NetError(kind, text);
}

void MailTransport::open()
{
    // Any earlier connection is closed first, so calling open() again always starts fresh, and a
    // trip is noticed before a socket is made.
    close();
    checkAborted();
    m_socket = std::make_unique<QSslSocket>();
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!m_options.extraCaCertificates.isEmpty())
        conf.addCaCertificates(m_options.extraCaCertificates);
    m_socket->setSslConfiguration(conf);
    // The server certificate is checked against the configured host name.
    m_socket->setPeerVerifyName(m_options.host);

    if (m_options.security == TransportSecurity::implicitTls) {
        m_socket->connectToHostEncrypted(m_options.host, m_options.port);
        QElapsedTimer timer;
        timer.start();
        if (!m_socket->waitForConnected(m_options.connectTimeoutMs))
            fail(QStringLiteral("connecting"));
        if (!m_abort->attach(m_socket->socketDescriptor()))
            failAborted();
        // Commands are small and wait for their reply: no Nagle delay.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The handshake gets what the connect left of connectTimeoutMs, at least 1 ms. For
        // example, with a 30000 ms budget, 29995 ms spent leaves 5, and 31000 ms spent gives
        // max(1, -1000) = 1.
        const int left = std::max(1, m_options.connectTimeoutMs - int(timer.elapsed()));
        if (!m_socket->waitForEncrypted(left)) {
            if (m_socket->error() == QAbstractSocket::SocketTimeoutError)
                fail(QStringLiteral("during the tls handshake"));
            // A close by the server during the handshake is reported as Kind::tls with its own
            // wording, not as fail()'s "closed" text.
            if (m_socket->error() == QAbstractSocket::RemoteHostClosedError) {
                dropSocket();
                throw NetError(NetError::Kind::tls,
                               QStringLiteral("tls handshake failed %1: the server closed the connection").arg(where()));
            }
            fail(QStringLiteral("during the tls handshake"));
        }
    } else {
        m_socket->connectToHost(m_options.host, m_options.port);
        if (!m_socket->waitForConnected(m_options.connectTimeoutMs))
            fail(QStringLiteral("connecting"));
        if (!m_abort->attach(m_socket->socketDescriptor()))
            failAborted();
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
}

void MailTransport::startTls()
{
    checkAborted();
    if (!isOpen())
        throw NetError(NetError::Kind::closed, QStringLiteral("not connected ") + where());
    // Anything already buffered, in m_pending or in the socket, was sent in plain text but would
    // be read as if it came through TLS, so the connection is dropped.
    if (!m_pending.isEmpty() || m_socket->bytesAvailable() > 0) {
        dropSocket();
        throw NetError(NetError::Kind::tls,
                       QStringLiteral("tls: the server sent data before the STARTTLS handshake ") + where());
    }
    m_socket->startClientEncryption();
    if (!m_socket->waitForEncrypted(m_options.connectTimeoutMs))
        fail(QStringLiteral("during the tls handshake"));
}

void MailTransport::write(const QByteArray &bytes)
{
    checkAborted();
    if (!m_socket)
        throw NetError(NetError::Kind::closed, QStringLiteral("not connected ") + where());
    // This only queues the bytes. Waits in readAvailable() or flush() are what push them out.
    m_socket->write(bytes);
}

void MailTransport::flush()
{
    if (!m_socket)
        return;
    checkAborted();
    // Waits in steps of readTimeoutMs until the write buffer is empty. Any step that sees nothing
    // written in time fails as "sending".
    while (m_socket->bytesToWrite() > 0) {
        if (!m_socket->waitForBytesWritten(m_options.readTimeoutMs))
            fail(QStringLiteral("sending"));
    }
}

QByteArray MailTransport::readAvailable(int timeoutMs)
{
    checkAborted();
    // Pending bytes are returned without touching the socket. They stand in line ahead of anything
    // that arrived later.
    if (!m_pending.isEmpty())
        return std::exchange(m_pending, {});
    if (!m_socket)
        throw NetError(NetError::Kind::closed, QStringLiteral("not connected ") + where());
    if (m_socket->bytesAvailable() == 0) {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            throw NetError(NetError::Kind::closed, QStringLiteral("the connection was closed ") + where());
        // An empty result comes only from a true time-out with the connection still up. If the
        // wait failed but bytes did arrive, they are still returned.
        if (!m_socket->waitForReadyRead(timeoutMs)) {
            if (m_socket->error() == QAbstractSocket::SocketTimeoutError && m_socket->state() == QAbstractSocket::ConnectedState)
                return {};
            if (m_socket->bytesAvailable() == 0)
                fail(QStringLiteral("while reading"));
        }
        // Checked again because a trip ends the wait early by shutting the socket down.
        checkAborted();
    }
    return m_socket->readAll();
}

QByteArray MailTransport::readSome()
{
    QByteArray bytes = readAvailable(m_options.readTimeoutMs);
    // Empty here can only mean readAvailable's time-out, that is, silence for the whole
    // readTimeoutMs.
    if (bytes.isEmpty())
        throw NetError(NetError::Kind::timedOut,
                       QStringLiteral("timed out waiting %1 ms for the server's reply ").arg(m_options.readTimeoutMs) + where());
    return bytes;
}

void MailTransport::unread(const QByteArray &bytes)
{
    // Prepending keeps the handed-back bytes ahead of anything already pending.
    m_pending.prepend(bytes);
}

void MailTransport::fillPending()
{
    m_pending += readSome();
}

QByteArray MailTransport::readLine(qsizetype limit)
{
    // Each search resumes where the last one stopped, so every byte is scanned for LF once.
    qsizetype scanned = 0;
    for (;;) {
        const qsizetype nl = m_pending.indexOf('\n', scanned);
        if (nl >= 0) {
            // The LF counts toward the limit. With limit 10, an LF at index 9 gives a 10-byte
            // line, while one at index 10 ends in the error below.
            if (nl + 1 > limit)
                break;
            QByteArray line = m_pending.left(nl + 1);
            m_pending.remove(0, nl + 1);
            return line;
        }
        scanned = m_pending.size();
        // Once more than limit bytes are pending with no LF, no line can fit, so it stops reading.
        if (scanned > limit)
            break;
        QByteArray more = readSome();
        m_pending += more;
    }
    // The connection is closed, which also clears m_pending, before the protocol error is thrown.
    close();
    throw NetError(NetError::Kind::protocol, QStringLiteral("the server sent a line longer than %1 bytes ").arg(limit) + where());
}

QByteArray MailTransport::readExactly(qsizetype n)
{
    // Each fillPending() throws on silence or close, so a short stream ends in a NetError and
    // never in a short result. An n of zero or less returns empty.
    while (m_pending.size() < n)
        fillPending();
    QByteArray bytes = m_pending.left(n);
    m_pending.remove(0, n);
    return bytes;
}

void MailTransport::close()
{
    // Calling close() again, or before open(), does nothing.
    if (!m_socket)
        return;
    dropSocket();
    m_socket.reset();
    // Cleared so bytes from this connection never reach the next open().
    m_pending.clear();
}

} // namespace Velk::Net
