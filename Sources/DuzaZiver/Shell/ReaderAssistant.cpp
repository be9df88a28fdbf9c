/*
 * Adapts the program-wide Assistant to the AssistantService interface the reader pane calls. There
 * is one shared instance, and every query or request is passed straight to Assistant. Only the
 * provider is translated: claude stays claude and any other case is reported as onDevice.
 */
#include "Shell/ReaderAssistant.h"

#include "Assistant/Assistant.h"

namespace DuzaZiver {

ReaderAssistant &ReaderAssistant::shared()
{
    // A function-local static is built on the first call, and C++ makes that first construction
    // thread-safe.
    static ReaderAssistant assistant;
    return assistant;
}

bool ReaderAssistant::isAvailable() const
{
    return Assistant::isAvailable();
}

std::optional<AssistantService::Provider> ReaderAssistant::activeProvider() const
{
    const std::optional<AIProvider::Case> active = Assistant::activeProvider();
    if (!active)
        return std::nullopt;
    // Every provider case other than claude is reported to the reader as onDevice.
    return *active == AIProvider::claude ? Provider::claude : Provider::onDevice;
}

std::optional<QString> ReaderAssistant::lastError() const
{
    return Assistant::lastError();
}

// Each awaited task is named first: g++ 12 destroys a temporary awaiter twice.
QCoro::Task<std::optional<QString>> ReaderAssistant::summarize(QList<Velk::MessageRecord> messages,
                                                               QList<Velk::Account> accounts)
{
    // The parameters are taken by value, so they live in the coroutine frame until they are moved
    // into Assistant.
    auto task = Assistant::summarize(std::move(messages), std::move(accounts));
    std::optional<QString> summary = co_await task;
    co_return summary;
}

QCoro::Task<std::optional<QString>> ReaderAssistant::draftReply(QList<Velk::MessageRecord> messages,
                                                                QList<Velk::Account> accounts)
{
    auto task = Assistant::draftReply(std::move(messages), std::move(accounts));
    std::optional<QString> draft = co_await task;
    co_return draft;
}

QCoro::Task<QStringList> ReaderAssistant::suggestReplies(QList<Velk::MessageRecord> messages,
                                                         QList<Velk::Account> accounts)
{
    auto task = Assistant::suggestReplies(std::move(messages), std::move(accounts));
    // The suggestions come back as an empty or filled list, with no optional wrapper.
    QStringList suggestions = co_await task;
    co_return suggestions;
}

} // namespace DuzaZiver
