/*
 * Runs a private Dovecot IMAP server for tests out of a temporary folder. start() makes a
 * self-signed certificate once, picks two free loopback ports, writes a passwd file and a config
 * that refers to both, launches dovecot and polls until both ports accept connections. On a first
 * start it retries up to five times with new ports. stop() terminates the master, then the child
 * processes listed under it beforehand, matching each by its /proc start time so that a process
 * which later got the same id is left alone. deliver() writes maildir files directly, and
 * countWithMessageId() reads mailboxes back through the project's own IMAP client over the plain
 * port.
 */
#include "DovecotServer.h"

#include "Net/ImapClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <optional>

#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <unistd.h>

namespace Velk::Test {

namespace {

// Asks the system for an unused loopback port by listening on port 0 and reading the port it
// bound; 0 when listening fails. The probe closes on return, so the port is free only at that
// moment, which is why start() can retry.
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
    // Falls back to a fixed id when the system has no "nobody" entry; nogroupGid() does the same
    // for the group.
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
    // Succeeds only when every byte was written; a short write counts as failure.
    return f.write(bytes) == bytes.size();
}

// Hands a path to nobody:nogroup, the user and group the config runs mail processes as, so those
// processes can write there.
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

// A process as /proc shows it; its start time tells it from a later one
// that got the same id.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    QByteArray started;
    bool zombie = false;
};

// Parses /proc/<pid>/stat. The command name in parentheses may itself hold spaces or ')', so
// fields are split after the last ')', and +2 skips ") ". Field 0 is the state, field 1 the parent
// id, and field 19 the start time, kept as raw bytes because it is only compared. Returns nullopt
// when the process is gone or the line has too few fields.
std::optional<ProcessEntry> processEntry(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // After ") ": state, parent, ...; the start time is the 20th of them.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 20)
        return std::nullopt;
    return ProcessEntry{pid, pid_t(fields.at(1).toInt()), fields.at(19), fields.at(0) == "Z"};
}

// The processes the master started (its services and mail processes).
QList<ProcessEntry> childrenOf(pid_t master)
{
    QList<ProcessEntry> out;
    if (master <= 0)
        return out;
    // Every numeric /proc entry is a process; the toInt check skips the other entries.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        if (auto process = processEntry(pid); process && process->parent == master)
            out.append(*process);
    }
    return out;
}

// A recorded child counts as running only if its id still exists, its start time matches the
// recorded one and it is not a zombie, so stop() never signals an unrelated process that reused
// the id.
bool stillRuns(const ProcessEntry &process)
{
    const auto now = processEntry(process.pid);
    return now && now->started == process.started && !now->zombie;
}

} // namespace

DovecotServer::DovecotServer(QList<User> users) : m_users(std::move(users)) {}

DovecotServer::~DovecotServer()
{
    stop();
}

// Empty when the log cannot be read; start() appends this text to its failure reason.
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
    // mail and home exist before dovecot starts and belong to nobody, so mail processes can create
    // each user's maildir and home inside them.
    QDir().mkpath(d + "/mail");
    QDir().mkpath(d + "/home");
    giveToNobody(d + "/mail");
    giveToNobody(d + "/home");
    // %1 is the temporary folder, %2 the plain port and %3 the TLS port, filled by the three arg()
    // calls in that order. The inbox namespace makes the five special-use folders exist and be
    // subscribed for each user.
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
  # Every test signs in from 127.0.0.1: without this, each sign-in after a
  # failed one waits out a growing penalty (4 s and more).
  unix_listener anvil-auth-penalty {
    mode = 0
  }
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
    // A null error is redirected to a local, so callers may pass nullptr.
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
    // A restart keeps its certificate, ports and mail.
    const bool again = m_plainPort != 0;
    // A nonzero plain port marks a restart, which reuses the certificate and ports; only a first
    // start makes the certificate.
    if (!again && !makeCertificate(error))
        return false;
    // Only a first start picks fresh ports on each attempt, since a port found free may be taken
    // before dovecot binds it; a restart gives up after one failure.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!again) {
            m_plainPort = freePort();
            m_tlsPort = freePort();
            // Two probes can return the same port because the first probe has closed before the
            // second listens; probing repeats until they differ.
            while (m_tlsPort == m_plainPort)
                m_tlsPort = freePort();
        }
        if (!writeConfig(error))
            return false;
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        // -F keeps dovecot in the foreground so QProcess tracks the master itself; merged channels
        // let readAll() gather all its output for the failure reason.
        m_process->start(QStringLiteral("/usr/sbin/dovecot"), {"-F", "-c", m_dir.filePath("dovecot.conf")});
        if (!m_process->waitForStarted(10'000)) {
            *error = QStringLiteral("dovecot did not start: ") + m_process->errorString();
            return false;
        }
        QElapsedTimer t;
        t.start();
        // Polls every 20 ms for up to 15 s and succeeds only when both listeners accept; the loop
        // ends early if the master exits.
        while (t.elapsed() < 15'000 && m_process->state() == QProcess::Running) {
            if (answers(m_plainPort) && answers(m_tlsPort))
                return true;
            QThread::msleep(20);
        }
        // A short wait lets a dying master finish, so the output read next is complete.
        m_process->waitForFinished(100);
        *error = QStringLiteral("dovecot did not listen: ") + QString::fromUtf8(m_process->readAll()) + logText();
        // Clears the failed master and its children before the next attempt rewrites the config.
        stop();
        if (again)
            break; // someone else may hold the port now
    }
    return false;
}

// Does nothing when no process was started; the destructor calls it as well.
void DovecotServer::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // A mail process outlives the master by about 10 s before it says
        // BYE; end ours with it, as a real server shutdown does.
        const QList<ProcessEntry> children = childrenOf(pid_t(m_process->processId()));
        // SIGTERM first with 10 s to exit, then SIGKILL with 5 s more.
        m_process->terminate();
        if (!m_process->waitForFinished(10'000)) {
            m_process->kill();
            m_process->waitForFinished(5'000);
        }
        for (const ProcessEntry &child : children) {
            if (stillRuns(child))
                ::kill(child.pid, SIGTERM);
        }
        // One 5 s deadline covers all children together, not each child.
        QElapsedTimer t;
        t.start();
        for (const ProcessEntry &child : children) {
            while (stillRuns(child) && t.elapsed() < 5'000)
                QThread::msleep(10);
        }
    }
    m_process.reset();
}

bool DovecotServer::deliver(const QString &user, const QList<QByteArray> &messages, QString *error)
{
    // mail/<user> is that user's INBOX under the config's mail_location; root, cur, new and tmp
    // are created and handed to nobody.
    const QString root = m_dir.path() + "/mail/" + user;
    for (const char *sub : {"", "/cur", "/new", "/tmp"}) {
        QDir().mkpath(root + sub);
        giveToNobody(root + sub);
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const QByteArray &m : messages) {
        // A maildir name: time, M plus a counter, P plus this pid, the size, and ":2," with no
        // flags, so messages arrive unread. The third message of 512 bytes gives
        // "<now>.M3P<pid>.test,S=512:2,". The counter spans all users and calls, so names never
        // repeat within one object.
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

int DovecotServer::countWithMessageId(const User &user, const QString &folder, const QString &messageId) const
{
    Net::ImapOptions options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = m_plainPort;
    options.security = Net::TransportSecurity::plain;
    Net::ImapClient client(options);
    client.connect();
    client.login(user.name, user.password);
    int found = 0;
    // Searches only when LIST reports a folder of exactly this name; otherwise found stays 0.
    for (const auto &listed : client.list()) {
        if (listed.name != folder)
            continue;
        client.select(folder);
        // The id is appended to the HEADER search as given; the result is the number of UIDs that
        // match.
        found = int(client.uidSearch("HEADER Message-ID " + messageId.toUtf8()).size());
    }
    client.logout();
    return found;
}

} // namespace Velk::Test
