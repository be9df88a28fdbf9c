#pragma once
// A small HTTPS server for the tests, on a free port of 127.0.0.1, with a
// certificate made by `openssl` from a CA of the test's own that only the
// test trusts. It records every request and answers each with the status,
// headers and body the test chose, after a delay and with a pause before
// the body's last byte if asked, or never answers at all.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <chrono>

namespace Velk::Test {

class HttpsServer : public QTcpServer {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;
    };

    HttpsServer();
    // Makes the certificates and listens. False with the reason in error().
    bool start();
    QString error() const { return m_error; }
    quint16 port() const { return serverPort(); }
    QList<QSslCertificate> caCertificates() const { return m_ca; }
    // "https://127.0.0.1:<port>" + path.
    QString url(const QString &path) const;

    // The answer to every request; status 0 never answers.
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> answerHeaders;
    QByteArray answerBody = "ok";
    // Milliseconds from the whole request to the answer's first byte, and
    // from the first byte to the last one of a body of two or more bytes.
    int delayMs = 0;
    int pauseMs = 0;
    // When the last answer's last byte was handed to the socket.
    std::chrono::steady_clock::time_point lastByteSent;

    QList<Request> requests;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QTemporaryDir m_dir;
    QList<QSslCertificate> m_ca;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QString m_error;
};

} // namespace Velk::Test
