/*
 * Builds the restricted request from the process's default TLS configuration, so the system roots
 * stay and the extra certificates are added to them.
 */
#include "Net/GuardedRequest.h"

#include <QSslConfiguration>

namespace Velk::Net {

QNetworkRequest guardedRequest(const QUrl &url, const QList<QSslCertificate> &extraCaCertificates, int idleLimitMs)
{
    QNetworkRequest request(url);
    // The reply is aborted when no data moves for this many milliseconds.
    request.setTransferTimeout(idleLimitMs);
    // The manual redirect policy returns a 3xx as the answer itself.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!extraCaCertificates.isEmpty())
        tls.addCaCertificates(extraCaCertificates);
    request.setSslConfiguration(tls);
    return request;
}

} // namespace Velk::Net
