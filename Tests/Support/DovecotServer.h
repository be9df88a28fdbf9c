#pragma once
// A throw-away Dovecot for tests and benchmarks: its own config, passwd-file
// users, maildirs and a self-signed certificate (for 127.0.0.1 only) in a
// temporary folder, listening on free ports of 127.0.0.1 for plain IMAP and
// implicit TLS. Mail is served as "nobody" (Dovecot refuses uid 0). The
// process is stopped when the object goes.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace Velk::Test {

class DovecotServer {
public:
    struct User {
        QString name;
        QString password;
    };

    explicit DovecotServer(QList<User> users = {{QStringLiteral("alice"), QStringLiteral("secret")}});
    ~DovecotServer();
    DovecotServer(const DovecotServer &) = delete;
    DovecotServer &operator=(const DovecotServer &) = delete;

    // Starts and waits until both ports answer; false with a reason otherwise.
    // After stop(), starts again on the same ports with the same mail.
    bool start(QString *error);
    void stop();

    quint16 plainPort() const { return m_plainPort; }
    quint16 tlsPort() const { return m_tlsPort; }
    // The test's own root: trust it through the connection's configuration.
    QSslCertificate certificate() const { return m_certificate; }

    // Puts messages straight into a user's INBOX maildir (much faster than
    // APPEND for large fixtures). Dovecot sees them at its next sync.
    bool deliver(const QString &user, const QList<QByteArray> &messages, QString *error);

    // How many messages of a user's folder carry this Message-ID, asked over
    // plain IMAP as another mail program would; 0 when there is no such
    // folder. Throws when the server cannot be reached.
    int countWithMessageId(const User &user, const QString &folder, const QString &messageId) const;

    QString logText() const;

private:
    bool makeCertificate(QString *error);
    bool writeConfig(QString *error);

    QList<User> m_users;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_plainPort = 0;
    quint16 m_tlsPort = 0;
    QSslCertificate m_certificate;
    int m_delivered = 0;
};

} // namespace Velk::Test
