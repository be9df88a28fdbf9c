/*
 * Builds a short-lived certificate chain for tests by running the openssl command-line tool three
 * times in `folder`. The first run makes a self-signed CA on a P-256 key. The second makes a key
 * and a signing request for localhost. The third has that CA sign the server certificate, using an
 * extension file written just before it. Each run uses the folder as its working directory, so
 * file names stay relative. A failing step stops the chain and returns an empty list, with
 * openssl's output in `error`. Only the CA certificate is read back; the server key and
 * certificate stay on disk for the test server.
 */
#include "TestCertificates.h"

#include <QFile>
#include <QProcess>

namespace Velk::Test {

namespace {

// Runs openssl in `folder` with stdout and stderr merged, so the error text holds both. A wait
// longer than 60 seconds, a crash or a non-zero exit code each count as failure. `error` is
// written without a null check, so callers must pass a valid pointer.
bool openssl(const QStringList &arguments, const QString &folder, QString *error)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

} // namespace

QList<QSslCertificate> makeTestCertificates(const QString &folder, const QString &caName, QString *error)
{
    // These key options are shared by both requests: a new elliptic-curve key on prime256v1 each
    // time. With -nodes the private keys are written unencrypted, so later steps need no
    // passphrase.
    const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // This is the self-signed CA, valid for two days. The critical CA:TRUE and keyCertSign
    // extensions let it act as the issuer of the server certificate.
    if (!openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                     QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                 QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=") + caName, QStringLiteral("-addext"),
                                 QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                                 QStringLiteral("keyUsage=critical,keyCertSign")},
                 folder, error))
        return {};
    // Without -x509 this step writes a signing request rather than a certificate for CN=localhost.
    // The x509 step below turns it into the server certificate.
    if (!openssl(QStringList{QStringLiteral("req")} + ec +
                     QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                 QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
                 folder, error))
        return {};
    // This path carries the folder prefix because QFile does not use the working directory given
    // to openssl. The subjectAltName entries make the certificate match both localhost and
    // 127.0.0.1.
    QFile extensions(folder + QStringLiteral("/server.ext"));
    if (!extensions.open(QIODevice::WriteOnly)) {
        *error = extensions.errorString();
        return {};
    }
    extensions.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                     "extendedKeyUsage=serverAuth\n");
    extensions.close();
    // -CAcreateserial lets openssl create the serial file next to ca.pem on first use. server.ext
    // marks the result as a non-CA certificate for serverAuth.
    if (!openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                  QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                  QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
                  QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                 folder, error))
        return {};
    // An empty list here means ca.pem could not be read even though every openssl step succeeded.
    // That case still returns empty and still sets `error`.
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(folder + QStringLiteral("/ca.pem"));
    if (ca.isEmpty())
        *error = QStringLiteral("the test CA could not be read");
    return ca;
}

} // namespace Velk::Test
