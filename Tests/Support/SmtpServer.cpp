/*
 * Runs the Python SMTP script as a child process and reads its results from files. start()
 * prepares a temporary folder with a mail subfolder and certificates, passes paths, credentials
 * and options on the command line, and waits for a first stdout line "READY <port>". After that
 * the test deals with the process only through m_dir: received() reads .json envelope and .eml
 * data pairs from mail, holding() checks a marker file and releaseHeld() creates one. The
 * destructor closes stdin and kills the process if it lingers.
 */
#include "SmtpServer.h"

#include "TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Velk::Test {

SmtpServer::SmtpServer(Security security, Auth auth) : m_security(security), m_auth(auth) {}

SmtpServer::~SmtpServer()
{
    if (m_process) {
        // The script ends when its stdin closes; a stalled message may keep
        // it busy, so it is killed if it lingers.
        m_process->closeWriteChannel();
        if (!m_process->waitForFinished(3'000)) {
            m_process->kill();
            m_process->waitForFinished(3'000);
        }
    }
}

bool SmtpServer::makeCertificates()
{
    // An empty list means failure, with the reason already in m_error.
    m_ca = makeTestCertificates(m_dir.path(), QStringLiteral("Velk SMTP Test CA"), &m_error);
    return !m_ca.isEmpty();
}

bool SmtpServer::start()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    if (!QDir(m_dir.path()).mkpath(QStringLiteral("mail"))) {
        m_error = QStringLiteral("no mail folder");
        return false;
    }
    if (!makeCertificates())
        return false;

    // The script is handed the certificate and key paths in m_dir and stores messages in its mail
    // subfolder.
    QStringList arguments = {QStringLiteral(VELK_SOURCE_DIR "/Tests/Support/smtp_server.py"),
                             QStringLiteral("--folder"), m_dir.filePath(QStringLiteral("mail")),
                             QStringLiteral("--user"), userName(), QStringLiteral("--password"), password(),
                             QStringLiteral("--cert"), m_dir.filePath(QStringLiteral("server.pem")),
                             QStringLiteral("--key"), m_dir.filePath(QStringLiteral("server.key")),
                             QStringLiteral("--security")};
    switch (m_security) {
    case Security::startTls: arguments << QStringLiteral("starttls"); break;
    case Security::implicitTls: arguments << QStringLiteral("tls"); break;
    case Security::none: arguments << QStringLiteral("none"); break;
    }
    if (m_auth == Auth::loginOnly)
        arguments << QStringLiteral("--login-only");
    // The default 0 passes no size option.
    if (m_sizeLimit > 0)
        arguments << QStringLiteral("--size-limit") << QString::number(m_sizeLimit);
    if (m_smtpUtf8)
        arguments << QStringLiteral("--smtputf8");

    m_process = std::make_unique<QProcess>();
    // Kept separate so stderr cannot mix into the READY line; it is read only for error messages.
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    // Debian's Python: one earlier on PATH may not see python3-aiosmtpd.
    m_process->start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!m_process->waitForStarted(10'000)) {
        m_error = QStringLiteral("python3 did not start: ") + m_process->errorString();
        return false;
    }
    QByteArray output;
    // Reads until the first full line, each wait up to 30 s.
    while (!output.contains('\n')) {
        if (!m_process->waitForReadyRead(30'000)) {
            m_error = QStringLiteral("the SMTP server did not come up: ") + QString::fromLocal8Bit(m_process->readAllStandardError());
            return false;
        }
        output += m_process->readAllStandardOutput();
    }
    const QByteArray line = output.left(output.indexOf('\n')).trimmed();
    if (!line.startsWith("READY ")) {
        m_error = QStringLiteral("the SMTP server did not come up: ") + QString::fromLocal8Bit(line) +
                  QString::fromLocal8Bit(m_process->readAllStandardError());
        return false;
    }
    // "READY 2525" gives port 2525; text that is not a number gives 0, and start() returns false.
    m_port = quint16(line.mid(6).toUInt());
    return m_port != 0;
}

void SmtpServer::releaseHeld()
{
    // The unnamed QFile closes at the end of the statement, leaving an empty marker file.
    QFile(m_dir.filePath(QStringLiteral("mail/release"))).open(QIODevice::WriteOnly);
}

bool SmtpServer::holding() const
{
    return QFile::exists(m_dir.filePath(QStringLiteral("mail/holding")));
}

QList<SmtpServer::Received> SmtpServer::received() const
{
    QList<Received> messages;
    const QDir mail(m_dir.filePath(QStringLiteral("mail")));
    // Sorted by name; a .json without a readable .eml beside it is skipped.
    const QStringList envelopes = mail.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &name : envelopes) {
        QFile envelopeFile(mail.filePath(name));
        // "3.json" pairs with "3.eml".
        QFile dataFile(mail.filePath(QString(name).replace(QLatin1String(".json"), QLatin1String(".eml"))));
        if (!envelopeFile.open(QIODevice::ReadOnly) || !dataFile.open(QIODevice::ReadOnly))
            continue;
        // Unparsable JSON gives an empty object, so the fields stay empty.
        const QJsonObject envelope = QJsonDocument::fromJson(envelopeFile.readAll()).object();
        Received message;
        message.sender = envelope.value(QStringLiteral("from")).toString();
        for (const QJsonValue &to : envelope.value(QStringLiteral("to")).toArray())
            message.recipients << to.toString();
        for (const QJsonValue &option : envelope.value(QStringLiteral("options")).toArray())
            message.mailOptions << option.toString();
        message.data = dataFile.readAll();
        messages << message;
    }
    return messages;
}

} // namespace Velk::Test
