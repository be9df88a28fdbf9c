#pragma once
// An assistant for the reader's tests: it counts its requests, gives set
// answers and, while held, answers only when the test releases it.

#include "Reading/AssistantService.h"

#include <QCoroSignal>
#include <QObject>

namespace DuzaZiver::Testing {

class FakeAssistant final : public QObject, public AssistantService {
    Q_OBJECT
public:
    bool available = true;
    bool hold = false; // answers wait for release()
    int suggestionRequests = 0;
    int draftRequests = 0;
    QStringList suggestionAnswer{QStringLiteral("Yes, Thursday works."), QStringLiteral("Can we do Friday?")};
    std::optional<QString> draftAnswer = QStringLiteral("Thanks, I will be there.");

    bool isAvailable() const override { return available; }
    std::optional<Provider> activeProvider() const override { return Provider::claude; }
    QCoro::Task<std::optional<QString>> summarize(QList<Velk::MessageRecord>, QList<Velk::Account>) override
    {
        co_return std::nullopt;
    }
    std::optional<QString> lastError() const override { return std::nullopt; }
    QCoro::Task<std::optional<QString>> draftReply(QList<Velk::MessageRecord>, QList<Velk::Account>) override
    {
        ++draftRequests;
        if (hold) {
            auto release = qCoro(this, &FakeAssistant::released);
            co_await release;
        }
        std::optional<QString> answer = draftAnswer; // co_return would move the member
        co_return answer;
    }
    QCoro::Task<QStringList> suggestReplies(QList<Velk::MessageRecord>, QList<Velk::Account>) override
    {
        ++suggestionRequests;
        if (hold) {
            auto release = qCoro(this, &FakeAssistant::released);
            co_await release;
        }
        QStringList answer = suggestionAnswer;
        co_return answer;
    }
    void release() { emit released(); }

signals:
    void released();
};

} // namespace DuzaZiver::Testing
