#pragma once
// An HTTPS request that carries something of the user's (a key, a form)
// to one address only: TLS 1.2 or later with full verification against
// the system roots and the given extra ones, no redirect followed (the
// headers would go along), no cookie read or stored, an idle limit.

#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QUrl>

namespace Velk::Net {

QNetworkRequest guardedRequest(const QUrl &url, const QList<QSslCertificate> &extraCaCertificates, int idleLimitMs);

} // namespace Velk::Net
