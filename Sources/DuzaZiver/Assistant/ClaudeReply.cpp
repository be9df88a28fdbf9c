/*
 * Turns one status and body from the Messages API into the reply's text or an AIError. Only a 200
 * can give text: its text blocks are joined and trimmed, and a refusal or an empty result throws.
 * Any other status throws. 401, 429 and every 5xx get a fixed message, and any other status gets
 * the server's error message or the bare status.
 */
#include "Assistant/ClaudeReply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace DuzaZiver::ClaudeClient {

QString replyText(int status, const QByteArray &body, const QString &key)
{
    // Not JSON, or not an object at the top: an empty object.
    const QJsonObject reply = QJsonDocument::fromJson(body).object();
    if (status == 200) {
        // Checked before the content is read, so a refusal throws declined even when text blocks
        // came with it.
        if (reply.value(QStringLiteral("stop_reason")) == QStringLiteral("refusal"))
            throw AIError::declined();
        QString text;
        // A body that is not JSON gives no content array here, so it ends in the empty-reply error
        // below.
        for (const QJsonValue &item : reply.value(QStringLiteral("content")).toArray()) {
            const QJsonObject object = item.toObject();
            const QJsonValue piece = object.value(QStringLiteral("text"));
            // Blocks of any other type, or without a string text, are skipped. The pieces are
            // joined with nothing between them.
            if (object.value(QStringLiteral("type")) == QStringLiteral("text") && piece.isString())
                text += piece.toString();
        }
        // Whitespace-only text trims to empty and throws the same as no text.
        text = text.trimmed();
        if (text.isEmpty())
            throw AIError::api(QStringLiteral("Claude sent back an empty reply."));
        return text;
    }
    const QJsonValue message = reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("message"));
    // Kept when the body has no string error.message, e.g. a 418 with an HTML body reads "HTTP
    // 418".
    QString detail = QStringLiteral("HTTP %1").arg(status);
    // A server that echoes the key must not put it on the screen.
    if (message.isString() && (key.isEmpty() || !message.toString().contains(key)))
        detail = message.toString();
    // These three messages drop the detail; only the last throw shows it.
    if (status == 401)
        throw AIError::api(QStringLiteral("Claude did not accept this API key. Check it in Settings, under AI."));
    if (status == 429)
        throw AIError::api(QStringLiteral("Claude is rate limiting this key right now. Try again in a moment."));
    if (status >= 500 && status <= 599)
        throw AIError::api(QStringLiteral("Claude is having trouble at the moment. Try again shortly."));
    throw AIError::api(QStringLiteral("Claude returned an error: ") + detail);
}

} // namespace DuzaZiver::ClaudeClient
