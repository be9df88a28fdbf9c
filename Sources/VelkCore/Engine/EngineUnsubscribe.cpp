// Leaving a mailing list: one-click over HTTPS when the sender takes it,
// else the page to open or the mail to write.

#include "Engine/Engine.h"

#include "Net/GuardedRequest.h"
#include "Store/Store.h"

#include <QCoroFuture>
#include <QFuture>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>

namespace Velk {

namespace {

// The HTTP status of the answer, or 0 when there was none usable.
QFuture<int> postOneClick(QNetworkAccessManager &manager, const QUrl &target, const EngineNetwork &network)
{
    // The status alone answers: the form never goes on to another address,
    // and the sender learns nothing of any earlier visit.
    QNetworkRequest request = Net::guardedRequest(target, network.extraCaCertificates, network.unsubscribeTimeoutMs);
    // The body is the single form field a one-click unsubscribe expects, so it goes form-encoded.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));

    // The promise is shared with the finished handler, which runs after this function has
    // returned; the future gets exactly one result.
    auto promise = std::make_shared<QPromise<int>>();
    QFuture<int> future = promise->future();
    promise->start();
    QNetworkReply *reply = manager.post(request, QByteArrayLiteral("List-Unsubscribe=One-Click"));
    // The reply is the context object, so the handler cannot run after the reply is gone; the
    // reply is deleted later, not inside its own signal.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, promise] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A reply with no HTTP status, because no answer came, reports 0, which the caller treats
        // like any failing status.
        promise->addResult(status.isValid() ? status.toInt() : 0);
        promise->finish();
        reply->deleteLater();
    });
    return future;
}

} // namespace

QList<QUrl> MailEngine::unsubscribeTargets(const QString &header)
{
    QList<QUrl> targets;
    const QString trim = QStringLiteral("<> \t\r\n");
    for (QString piece : header.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        qsizetype start = 0;
        qsizetype end = piece.size();
        while (start < end && trim.contains(piece.at(start)))
            ++start;
        while (end > start && trim.contains(piece.at(end - 1)))
            --end;
        piece = piece.mid(start, end - start);
        if (piece.isEmpty())
            continue;
        const QUrl url(piece, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty())
            targets.append(url);
    }
    return targets;
}

QCoro::Task<MailEngine::UnsubscribeResult> MailEngine::unsubscribe(MessageRecord message)
{
    // The shared flag is held by value so it can still be read after the await, even when the
    // engine is gone.
    const auto alive = m_alive;
    const QList<QUrl> targets = unsubscribeTargets(message.listUnsubscribe);
    // The header's order decides, not the order of the schemes: the first target with any of the
    // given schemes wins.
    auto firstWithScheme = [&](std::initializer_list<const char *> schemes) -> std::optional<QUrl> {
        for (const QUrl &target : targets)
            for (const char *scheme : schemes)
                if (target.scheme() == QLatin1String(scheme))
                    return target;
        return std::nullopt;
    };
    // A failed log entry is ignored, because the unsubscribe itself already counts as done.
    auto logUnsubscribed = [this] {
        try {
            m_store->log(ActivityEvent(QStringLiteral("unsubscribed"), 1, 0, m_clock->nowDate()));
        } catch (...) {
        }
    };

    const std::optional<QUrl> https = firstWithScheme({"https"});
    // One-click needs both an https target and a List-Unsubscribe-Post value that contains
    // "one-click" in any case.
    if (https && message.listUnsubscribePost.toLower().contains(QLatin1String("one-click"))) {
        if (m_offline) {
            logUnsubscribed();
            co_return UnsubscribeResult{UnsubscribeResult::Kind::done, {}, {}, {}};
        }
        // The manager lives in the coroutine frame until after the answer arrives, so the reply it
        // owns stays valid across the await.
        QNetworkAccessManager manager;
        QFuture<int> answer = postOneClick(manager, *https, m_network);
        const int status = co_await answer;
        // If the engine went away during the request, an empty result is returned and nothing is
        // logged.
        if (!*alive)
            co_return UnsubscribeResult{};
        // Redirects are not followed, so a 3xx answer also counts as done; any other status, 0
        // included, falls through to the page or mail choice.
        if (status >= 200 && status <= 399) {
            logUnsubscribed();
            co_return UnsubscribeResult{UnsubscribeResult::Kind::done, {}, {}, {}};
        }
    }

    // A failed one-click POST also lands here, so the same https URL can then be offered as a page
    // to open.
    if (const std::optional<QUrl> page = firstWithScheme({"https", "http"}))
        co_return UnsubscribeResult{UnsubscribeResult::Kind::openPage, *page, {}, {}};
    if (const std::optional<QUrl> mailto = firstWithScheme({"mailto"})) {
        QString subject = QStringLiteral("unsubscribe");
        // "subject" without "=" has no value (the default stays); "subject="
        // has an empty one.
        for (const QString &item : mailto->query(QUrl::FullyEncoded).split(QLatin1Char('&'))) {
            // Example: the query "subject=stop%20it&body=x" gives the subject "stop it"; "Subject"
            // matches too, and only the first subject item counts.
            const qsizetype equals = item.indexOf(QLatin1Char('='));
            const QString name = QUrl::fromPercentEncoding(item.left(equals < 0 ? item.size() : equals).toUtf8());
            if (name.toLower() != QLatin1String("subject"))
                continue;
            if (equals >= 0) {
                QByteArray value = item.mid(equals + 1).toUtf8();
                // Pluses become spaces before percent-decoding, so "%2B" still yields a real "+".
                value.replace('+', ' ');
                subject = QUrl::fromPercentEncoding(value);
            }
            break;
        }
        co_return UnsubscribeResult{UnsubscribeResult::Kind::mail, {}, mailto->path(QUrl::FullyDecoded), subject};
    }
    // No usable target gives the default result, the same one returned when the engine vanished
    // mid-request.
    co_return UnsubscribeResult{};
}

} // namespace Velk
