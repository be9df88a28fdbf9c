#pragma once
// Certificates for the test servers: a CA of the test's own and a server
// certificate it signed for localhost and 127.0.0.1, so the client under
// test trusts the server only through the CA it is handed.

#include <QList>
#include <QSslCertificate>
#include <QString>

namespace Velk::Test {

// Writes ca.pem, ca.key, server.key and server.pem in `folder` and gives the
// CA; empty, with `error` set, when openssl fails.
QList<QSslCertificate> makeTestCertificates(const QString &folder, const QString &caName, QString *error);

} // namespace Velk::Test
