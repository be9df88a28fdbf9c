#pragma once
// What the conversation header and the quick reply ask of the AI assistant.
// The program passes one that is unavailable until the assistant is wired.

#include "Records/Models.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace DuzaZiver {

class AssistantService {
public:
    enum class Provider { onDevice, claude };
    virtual ~AssistantService() = default;
    virtual bool isAvailable() const = 0;
    virtual std::optional<Provider> activeProvider() const = 0;
    // A short summary, or none; lastError() then says why when it knows.
    virtual QCoro::Task<std::optional<QString>> summarize(QList<Velk::MessageRecord> messages,
                                                          QList<Velk::Account> accounts) = 0;
    virtual std::optional<QString> lastError() const = 0;
    // A reply to the conversation's newest message, or none.
    virtual QCoro::Task<std::optional<QString>> draftReply(QList<Velk::MessageRecord> /*messages*/,
                                                           QList<Velk::Account> /*accounts*/)
    {
        co_return std::nullopt;
    }
    // At most three one-line replies; empty on failure.
    virtual QCoro::Task<QStringList> suggestReplies(QList<Velk::MessageRecord> /*messages*/,
                                                    QList<Velk::Account> /*accounts*/)
    {
        co_return QStringList();
    }

    // No provider: nothing to offer.
    static AssistantService &unavailable();
};

} // namespace DuzaZiver
