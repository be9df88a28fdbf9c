#include "SmtpServer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Velk::Test {

namespace {

bool run(const QString &program, const QStringList &arguments, const QString &folder, QString *error)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

} // namespace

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
    const QString dir = m_dir.path();
    const QString openssl = QStringLiteral("openssl");
    const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    if (!run(openssl,
             QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                 QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                             QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                             QStringLiteral("-subj"), QStringLiteral("/CN=Velk SMTP Test CA"), QStringLiteral("-addext"),
                             QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                             QStringLiteral("keyUsage=critical,keyCertSign")},
             dir, &m_error))
        return false;
    if (!run(openssl,
             QStringList{QStringLiteral("req")} + ec +
                 QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                             QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
             dir, &m_error))
        return false;
    QFile extensions(m_dir.filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly)) {
        m_error = extensions.errorString();
        return false;
    }
    extensions.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                     "extendedKeyUsage=serverAuth\n");
    extensions.close();
    if (!run(openssl,
             {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
              QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
              QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
              QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
             dir, &m_error))
        return false;
    m_ca = QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("ca.pem")));
    if (m_ca.isEmpty()) {
        m_error = QStringLiteral("the test CA could not be read");
        return false;
    }
    return true;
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

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    // Debian's Python: one earlier on PATH may not see python3-aiosmtpd.
    m_process->start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!m_process->waitForStarted(10'000)) {
        m_error = QStringLiteral("python3 did not start: ") + m_process->errorString();
        return false;
    }
    QByteArray output;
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
    m_port = quint16(line.mid(6).toUInt());
    return m_port != 0;
}

QList<SmtpServer::Received> SmtpServer::received() const
{
    QList<Received> messages;
    const QDir mail(m_dir.filePath(QStringLiteral("mail")));
    const QStringList envelopes = mail.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &name : envelopes) {
        QFile envelopeFile(mail.filePath(name));
        QFile dataFile(mail.filePath(QString(name).replace(QLatin1String(".json"), QLatin1String(".eml"))));
        if (!envelopeFile.open(QIODevice::ReadOnly) || !dataFile.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject envelope = QJsonDocument::fromJson(envelopeFile.readAll()).object();
        Received message;
        message.sender = envelope.value(QStringLiteral("from")).toString();
        for (const QJsonValue &to : envelope.value(QStringLiteral("to")).toArray())
            message.recipients << to.toString();
        message.data = dataFile.readAll();
        messages << message;
    }
    return messages;
}

} // namespace Velk::Test
