#include "DovecotServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace Velk::Test {

namespace {

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

uid_t nobodyUid()
{
    const passwd *p = getpwnam("nobody");
    return p ? p->pw_uid : 65534;
}

gid_t nogroupGid()
{
    const group *g = getgrnam("nogroup");
    return g ? g->gr_gid : 65534;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

void giveToNobody(const QString &path)
{
    if (::chown(QFile::encodeName(path).constData(), nobodyUid(), nogroupGid()) != 0) {
        // Not root: the files are already ours, and Dovecot runs as us.
    }
}

bool answers(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    const bool ok = s.waitForConnected(200);
    s.abort();
    return ok;
}

} // namespace

DovecotServer::DovecotServer(QList<User> users) : m_users(std::move(users)) {}

DovecotServer::~DovecotServer()
{
    stop();
}

QString DovecotServer::logText() const
{
    QFile f(m_dir.filePath(QStringLiteral("dovecot.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool DovecotServer::makeCertificate(QString *error)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   m_dir.filePath("key.pem"), "-out", m_dir.filePath("cert.pem"), "-days", "2", "-subj",
                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"});
    if (!openssl.waitForFinished(30'000) || openssl.exitCode() != 0) {
        *error = QStringLiteral("openssl failed: ") + QString::fromUtf8(openssl.readAllStandardError());
        return false;
    }
    const auto certs = QSslCertificate::fromPath(m_dir.filePath("cert.pem"));
    if (certs.isEmpty()) {
        *error = QStringLiteral("no certificate made");
        return false;
    }
    m_certificate = certs.first();
    return true;
}

bool DovecotServer::writeConfig(QString *error)
{
    const QString d = m_dir.path();
    QByteArray passwd;
    for (const User &u : m_users)
        passwd += u.name.toUtf8() + ":{PLAIN}" + u.password.toUtf8() + "::::::\n";
    if (!writeFile(d + "/passwd", passwd)) {
        *error = QStringLiteral("cannot write the passwd file");
        return false;
    }
    QDir().mkpath(d + "/mail");
    QDir().mkpath(d + "/home");
    giveToNobody(d + "/mail");
    giveToNobody(d + "/home");
    QString conf = QStringLiteral(R"(base_dir = %1/run
state_dir = %1/state
log_path = %1/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <%1/cert.pem
ssl_key = <%1/key.pem
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
mail_uid = nobody
mail_gid = nogroup
first_valid_uid = 1
first_valid_gid = 1
default_login_user = dovenull
default_internal_user = dovecot
mail_location = maildir:%1/mail/%u
mail_max_userip_connections = 100
# Test mail needs no durability; fsync per APPEND costs milliseconds.
mail_fsync = never
passdb {
  driver = passwd-file
  args = username_format=%u %1/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=%1/home/%u
}
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    special_use = \Sent
    auto = subscribe
  }
  mailbox Drafts {
    special_use = \Drafts
    auto = subscribe
  }
  mailbox Trash {
    special_use = \Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \Archive
    auto = subscribe
  }
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = %2
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = %3
    ssl = yes
  }
}
service anvil {
  chroot =
}
)")
                       .arg(d)
                       .arg(m_plainPort)
                       .arg(m_tlsPort);
    if (!writeFile(d + "/dovecot.conf", conf.toUtf8())) {
        *error = QStringLiteral("cannot write the config");
        return false;
    }
    return true;
}

bool DovecotServer::start(QString *error)
{
    QString ignored;
    if (!error)
        error = &ignored;
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // Dovecot's unprivileged processes must reach the folder.
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                            | QFileDevice::ExeOther);
    if (!makeCertificate(error))
        return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_plainPort = freePort();
        m_tlsPort = freePort();
        while (m_tlsPort == m_plainPort)
            m_tlsPort = freePort();
        if (!writeConfig(error))
            return false;
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(QStringLiteral("/usr/sbin/dovecot"), {"-F", "-c", m_dir.filePath("dovecot.conf")});
        if (!m_process->waitForStarted(10'000)) {
            *error = QStringLiteral("dovecot did not start: ") + m_process->errorString();
            return false;
        }
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 15'000 && m_process->state() == QProcess::Running) {
            if (answers(m_plainPort) && answers(m_tlsPort))
                return true;
            QThread::msleep(20);
        }
        m_process->waitForFinished(100);
        *error = QStringLiteral("dovecot did not listen: ") + QString::fromUtf8(m_process->readAll()) + logText();
        stop();
    }
    return false;
}

void DovecotServer::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(10'000)) {
            m_process->kill();
            m_process->waitForFinished(5'000);
        }
    }
    m_process.reset();
}

bool DovecotServer::deliver(const QString &user, const QList<QByteArray> &messages, QString *error)
{
    const QString root = m_dir.path() + "/mail/" + user;
    for (const char *sub : {"", "/cur", "/new", "/tmp"}) {
        QDir().mkpath(root + sub);
        giveToNobody(root + sub);
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const QByteArray &m : messages) {
        const QString name = QStringLiteral("%1.M%2P%3.test,S=%4:2,").arg(now).arg(++m_delivered).arg(getpid()).arg(m.size());
        const QString path = root + "/cur/" + name;
        if (!writeFile(path, m)) {
            if (error)
                *error = QStringLiteral("cannot write ") + path;
            return false;
        }
        giveToNobody(path);
    }
    return true;
}

} // namespace Velk::Test
