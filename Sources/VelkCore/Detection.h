#pragma once
// Stateless analysis of messages: no store, no network, no shared state.
// Every function may be called from any thread.

#include <QString>
#include <QStringList>

namespace Velk::Detection {

// The conversation key: the account id, ":" and the root message id, or
// ":u:<folder>:<uid>" when the message names no id at all.
QString threadKey(const QString &accountId, const QString &messageId, const QString &inReplyTo,
                  const QStringList &references, qint64 fallbackUid, qint64 folderId);

bool isBulk(const QString &fromAddress, const QString &listUnsubscribe, const QString &listId,
            const QString &precedence, const QString &autoSubmitted);

// "primary", "social", "updates" or "promotions"; only bulk mail leaves primary.
QString category(const QString &fromAddress, const QString &subject, bool isBulk, const QString &listUnsubscribe,
                 const QString &otpCode);

// The word tables, exposed for tests and for the demo mailbox.
const QStringList &bulkLocalParts();
const QStringList &socialDomains();
const QStringList &updateWords();
const QStringList &promotionPhrases();
const QStringList &promotionalLocalParts();

} // namespace Velk::Detection
