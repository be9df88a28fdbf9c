#pragma once
// What the conversation header asks of the AI assistant. The assistant
// itself comes later; until then the header gets one that is unavailable.

#include "Records/Models.h"

#include <QList>
#include <QString>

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

    // No provider: nothing to offer.
    static AssistantService &unavailable();
};

} // namespace DuzaZiver
