#pragma once
// A small HTTPS server for the tests, on a free port of 127.0.0.1, with a
// certificate made by `openssl` from a CA of the test's own that only the
// test trusts. It records every request and answers each with the status
// and headers the test chose, or never answers at all.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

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
