#pragma once
// Reading what the Messages API answered: plain code, apart from the
// coroutine that sends the request.

#include "Assistant/AITypes.h"

#include <QByteArray>
#include <QString>

namespace DuzaZiver::ClaudeClient {

// The text of an answer with this status and body, or the AIError it
// means. A server detail that repeats the key is never shown.
QString replyText(int status, const QByteArray &body, const QString &key);

} // namespace DuzaZiver::ClaudeClient
