#pragma once
// One request to the Messages API: a system text, one user text, a model
// and the key in; the reply's text out. No state, no retries, no
// streaming. The key goes to the configured https address only: redirects
// are not followed, and no header is ever logged.

#include "Assistant/AITypes.h"
#include "Assistant/ClaudeReply.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QUrl>

#include <QCoroTask>

#include <optional>

namespace DuzaZiver {

// Where the Messages API is reached. Extra CA certificates are trusted
// besides the system roots; verification is never switched off.
struct ClaudeEndpoint {
    QUrl url;
    QList<QSslCertificate> extraCaCertificates;
    // Longest wait for the next byte of the reply.
    int idleLimitMs = 180'000;

    // "https://" + the host the build was configured with + "/v1/messages".
    static ClaudeEndpoint standard();
};

namespace ClaudeClient {

// The keyring item of the key.
inline constexpr char16_t keyAccount[] = u"ai:anthropic";

// The endpoint every request uses: the standard one unless a test set its
// own server's. Main thread; connections made for the earlier one are
// dropped.
const ClaudeEndpoint &endpoint();
void setEndpoint(ClaudeEndpoint endpoint);

// Sends one request and gives the reply's text, never empty. Without a key
// the keyring's is read (off the main thread); none or an empty one throws
// AIError::noKey before anything is sent. Throws AIError for every answer
// but a usable 200, AITransportError when no answer came. Call it on the
// main thread; it resumes there.
QCoro::Task<QString> complete(QString system, QString user, ClaudeModel::Case model, std::optional<QString> key,
                              int maxTokens);

// The pieces of complete(), each pure.
QList<QPair<QByteArray, QByteArray>> requestHeaders(ClaudeModel::Case model, const QString &key);
QByteArray requestBody(const QString &system, const QString &user, ClaudeModel::Case model, int maxTokens);
// replyText(), in ClaudeReply.h, reads the answer.

} // namespace ClaudeClient
} // namespace DuzaZiver
