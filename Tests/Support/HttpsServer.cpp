/*
 * Runs a local HTTPS server for tests that records each request and answers it as the test
 * configures. start() writes test certificates into a temporary directory, loads the CA, server
 * certificate and key, and listens on a free localhost port, which url() then uses. Each
 * connection gets its own TLS socket and buffer. Once a whole request has arrived it is appended
 * to requests. The answer's status, headers, body, delay and pause are read from the server's
 * fields at that moment, so a test can change them between requests.
 */
#include "HttpsServer.h"

#include "TestCertificates.h"

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSslSocket>
#include <QTimer>

#include <memory>

namespace Velk::Test {

namespace {

// Reads one request (headers, then Content-Length bytes of body) as it
// arrives; true once it is whole.
bool parse(const QByteArray &buffer, HttpsServer::Request &request)
{
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    request.headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // A request without Content-Length has no body; otherwise the whole body must be buffered,
    // e.g. headers ending at 40 with length 5 need 49 bytes.
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    if (buffer.size() < end + 4 + length)
        return false;
    request.body = buffer.mid(end + 4, length);
    return true;
}

} // namespace

HttpsServer::HttpsServer() = default;

bool HttpsServer::start()
{
    const QString dir = m_dir.path();
    // An empty result means the certificates could not be made, and start returns false.
    if (makeTestCertificates(dir, QStringLiteral("Velk HTTPS Test CA"), &m_error).isEmpty())
        return false;
    m_ca = QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("ca.pem")));
    const QList<QSslCertificate> server = QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("server.pem")));
    QFile keyFile(m_dir.filePath(QStringLiteral("server.key")));
    if (m_ca.isEmpty() || server.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("the test certificates could not be read");
        return false;
    }
    m_certificate = server.first();
    m_key = QSslKey(keyFile.readAll(), QSsl::Ec);
    // Port 0 lets the system choose a free port; url() reads it back through port().
    if (!listen(QHostAddress::LocalHost, 0)) {
        m_error = errorString();
        return false;
    }
    return true;
}

QString HttpsServer::url(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path);
}

void HttpsServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    socket->setProtocol(QSsl::TlsV1_2OrLater);
    // Shared by the lambda so bytes gathered over several readyRead signals stay together until a
    // request parses.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        Request request;
        if (!parse(*buffer, request))
            return;
        buffer->clear();
        requests.append(request);
        // A status of 0 records the request and sends no answer.
        if (status == 0)
            return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " Answer\r\n";
        for (const auto &[name, value] : std::as_const(answerHeaders))
            head += name + ": " + value + "\r\n";
        head += "Content-Length: " + QByteArray::number(answerBody.size()) + "\r\nConnection: close\r\n\r\n";
        // The body's last byte waits for the pause, so a client can be
        // timed from it.
        const qsizetype split = answerBody.isEmpty() ? 0 : answerBody.size() - 1;
        // The timers can fire after a disconnect has deleted the socket, so each step checks the
        // guarded pointer first.
        const QPointer<QSslSocket> guarded(socket);
        auto finish = [this, guarded, last = answerBody.mid(split)] {
            if (!guarded)
                return;
            guarded->write(last);
            guarded->flush();
            lastByteSent = std::chrono::steady_clock::now();
            guarded->disconnectFromHost();
        };
        auto answer = [this, guarded, finish, first = head + answerBody.left(split)] {
            if (!guarded)
                return;
            guarded->write(first);
            guarded->flush();
            if (pauseMs > 0)
                QTimer::singleShot(pauseMs, guarded, finish);
            else
                finish();
        };
        // delayMs holds back the whole answer, while pauseMs holds back only the last byte.
        if (delayMs > 0)
            QTimer::singleShot(delayMs, socket, answer);
        else
            answer();
    });
    // Sockets delete themselves on disconnect or error.
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::errorOccurred, socket, [socket] { socket->deleteLater(); });
    socket->startServerEncryption();
}

} // namespace Velk::Test
