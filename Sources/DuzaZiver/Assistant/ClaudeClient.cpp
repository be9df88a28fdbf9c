#include "Assistant/ClaudeClient.h"

#include "Analysis/Providers.h"
#include "Net/GuardedRequest.h"
#include "Records/Background.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <memory>

namespace DuzaZiver {

namespace {

ClaudeEndpoint &currentEndpoint()
{
    static ClaudeEndpoint endpoint = ClaudeEndpoint::standard();
    return endpoint;
}

// One manager for every request, living on the main thread with the
// application. Redirects are never followed: the key header would go along.
QNetworkAccessManager &manager()
{
    static QPointer<QNetworkAccessManager> shared;
    if (!shared) {
        shared = new QNetworkAccessManager(QCoreApplication::instance());
        shared->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return *shared;
}

bool usesOpusOrSonnet(ClaudeModel::Case model)
{
    return model == ClaudeModel::opus || model == ClaudeModel::sonnet;
}

QNetworkRequest makeRequest(const ClaudeEndpoint &endpoint, ClaudeModel::Case model, const QString &key)
{
    QNetworkRequest request = Velk::Net::guardedRequest(endpoint.url, endpoint.extraCaCertificates, endpoint.idleLimitMs);
    for (const auto &[name, value] : ClaudeClient::requestHeaders(model, key))
        request.setRawHeader(name, value);
    return request;
}

// Qt ends a request that sat idle past its transfer limit by aborting it,
// which reads "Operation canceled"; nothing here aborts a request otherwise.
QString transportText(const QNetworkReply &reply)
{
    switch (reply.error()) {
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
        return QStringLiteral("The request timed out.");
    default:
        return reply.errorString();
    }
}

} // namespace

ClaudeEndpoint ClaudeEndpoint::standard()
{
    ClaudeEndpoint endpoint;
    endpoint.url.setScheme(QStringLiteral("https"));
    endpoint.url.setHost(QStringLiteral(DUZAZIVER_CLAUDE_HOST));
    endpoint.url.setPath(QStringLiteral("/v1/messages"));
    return endpoint;
}

namespace ClaudeClient {

const ClaudeEndpoint &endpoint()
{
    return currentEndpoint();
}

void setEndpoint(ClaudeEndpoint endpoint)
{
    currentEndpoint() = std::move(endpoint);
    // Qt reuses a cached connection by host and port alone, with the trust
    // it was made with.
    manager().clearConnectionCache();
}

QList<QPair<QByteArray, QByteArray>> requestHeaders(ClaudeModel::Case model, const QString &key)
{
    QList<QPair<QByteArray, QByteArray>> headers = {
        {"Content-Type", "application/json"},
        {"x-api-key", key.toUtf8()},
        {"anthropic-version", "2026-10-21"},
    };
    if (usesOpusOrSonnet(model))
        headers.append(qMakePair(QByteArray("anthropic-beta"), QByteArray("server-side-fallback-2026-07-01")));
    return headers;
}

QByteArray requestBody(const QString &system, const QString &user, ClaudeModel::Case model, int maxTokens)
{
    QJsonObject body{
        {QStringLiteral("model"), ClaudeModel::word(model)},
        {QStringLiteral("max_tokens"), maxTokens},
        {QStringLiteral("system"), system},
        {QStringLiteral("messages"),
         QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), user}}}},
        {QStringLiteral("output_config"), QJsonObject{{QStringLiteral("effort"), QStringLiteral("low")}}},
    };
    if (usesOpusOrSonnet(model))
        body.insert(QStringLiteral("fallbacks"), QStringLiteral("default"));
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QCoro::Task<QString> complete(QString system, QString user, ClaudeModel::Case model, std::optional<QString> key,
                              int maxTokens)
{
    const ClaudeEndpoint endpoint = currentEndpoint();
    if (!endpoint.url.isValid() || endpoint.url.scheme() != QLatin1String("https") || endpoint.url.host().isEmpty())
        throw AIError::api(QStringLiteral("Claude can only be reached over https."));
    if (!key) {
        // The keyring may block on the Secret Service or ask to be unlocked.
        auto saved = Velk::inBackground([] { return Velk::Keychain::password(QString::fromUtf16(keyAccount)); });
        key = co_await saved;
    }
    if (!key || key->isEmpty())
        throw AIError::noKey();

    const QByteArray body = requestBody(system, user, model, maxTokens);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        manager().post(makeRequest(endpoint, model, *key), body), [](QNetworkReply *r) { r->deleteLater(); });
    auto finished = qCoro(reply.get()).waitForFinished();
    co_await finished;

    // Qt turns 4xx and 5xx into reply errors; a status still means the
    // server answered, and its body decides. No status: nothing came back.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw AITransportError(transportText(*reply));
    co_return replyText(status.toInt(), reply->readAll(), *key);
}

} // namespace ClaudeClient
} // namespace DuzaZiver
