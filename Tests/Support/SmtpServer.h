#pragma once
// A real SMTP submission server for the tests: Debian's aiosmtpd, driven by
// Tests/Support/smtp_server.py, on a free port of 127.0.0.1 with AUTH
// required from one test user. Its certificate is made for the test by a CA
// of the test's own, which only the test trusts. Every accepted message is
// stored for the test to read. Stopped when the object goes.
//
// Behaviours by recipient: an address starting with "refuse" is refused at
// RCPT TO; a message to one starting with "stall" never gets its final reply;
// one starting with "greylist" gets "450 4.7.1 Greylisted, try again in 60
// seconds" the first time it is named; one starting with "busy" gets
// "451 4.3.0 Busy, attempt N" every time, N counting over the server's life.
// One to "hold..." gets it once the test calls releaseHeld().

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace Velk::Test {

class SmtpServer {
public:
    enum class Security { startTls, implicitTls, none };

    struct Received {
        QString sender;
        QStringList recipients;
        QByteArray data; // as received: CRLF line ends, dots unstuffed
        QStringList mailOptions; // the parameters of MAIL FROM, upper-cased
    };

    enum class Auth { plainAndLogin, loginOnly };

    explicit SmtpServer(Security security, Auth auth = Auth::plainAndLogin);
    ~SmtpServer();
    SmtpServer(const SmtpServer &) = delete;
    SmtpServer &operator=(const SmtpServer &) = delete;

    // The SIZE the server announces and holds messages to; before start().
    void setSizeLimit(qint64 bytes) { m_sizeLimit = bytes; }
    // Announces and takes SMTPUTF8; before start().
    void setSmtpUtf8(bool on) { m_smtpUtf8 = on; }

    // Makes the certificates, starts the server and waits until it answers.
    // Gives false with the reason in error() when that fails.
    bool start();
    QString error() const { return m_error; }

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    QList<QSslCertificate> caCertificates() const { return m_ca; }
    static QString userName() { return QStringLiteral("tester"); }
    static QString password() { return QStringLiteral("s3cret pass"); }

    // Lets held messages through, now and later.
    void releaseHeld();
    // A message to a "hold..." recipient has come and waits for releaseHeld().
    bool holding() const;

    // Every message accepted so far, in the order of arrival.
    QList<Received> received() const;

private:
    bool makeCertificates();

    Security m_security;
    Auth m_auth;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QList<QSslCertificate> m_ca;
    QString m_error;
    qint64 m_sizeLimit = 0;
    bool m_smtpUtf8 = false;
};

} // namespace Velk::Test
