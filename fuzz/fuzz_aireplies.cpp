// The AI service's answers: any status and body give a text or the error
// the user reads, never one that shows the key; a reply's text comes out
// as it was sent, trimmed. The first byte picks the status.

#include "Assistant/ClaudeReply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>

using namespace DuzaZiver;

namespace {

const QString key = QStringLiteral("sk-fuzz-0123456789");

[[noreturn]] void fail(const char *what, const QByteArray &body)
{
    std::fprintf(stderr, "%s for %s\n", what, body.toHex().constData());
    std::abort();
}

// The text, or the error's, as the user would read it.
QString answer(int status, const QByteArray &body, bool *failed)
{
    *failed = false;
    try {
        return ClaudeClient::replyText(status, body, key);
    } catch (const AIError &error) {
        *failed = true;
        if (error.description().isEmpty())
            fail("an error without a text", body);
        return error.description();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static constexpr int statuses[] = {200, 200, 200, 200, 400, 401, 403, 404, 413, 429, 500, 529, 599, 600, 0, 302};
    const int status = statuses[data[0] % 16];
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    bool failed = false;
    const QString shown = answer(status, body, &failed);
    if (status != 200 && !failed)
        fail("a failed status read as a reply", body);
    if (!failed && (shown.isEmpty() || shown != shown.trimmed()))
        fail("an empty or untrimmed reply", body);
    if (failed && shown.contains(key))
        fail("the key in an error", body);

    // The body's text sent as the reply's only text block.
    const QString sent = QString::fromUtf8(body);
    const QJsonObject block{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), sent}};
    const QByteArray reply =
        QJsonDocument(QJsonObject{{QStringLiteral("content"), QJsonArray{block}}}).toJson(QJsonDocument::Compact);
    const QString read = answer(200, reply, &failed);
    if (failed != sent.trimmed().isEmpty() || (!failed && read != sent.trimmed()))
        fail("a reply's text changed", body);
    return 0;
}
