#pragma once
// What the assistant's tests share: waiting for an operation that may
// throw, a test server's endpoint, a keyring that counts its reads, and an
// on-device model whose availability and answers the test sets.

#include "HttpsServer.h"

#include "Analysis/Providers.h"
#include "Assistant/AITypes.h"
#include "Assistant/ClaudeClient.h"
#include "Assistant/OnDeviceModel.h"

#include <QCoroTask>
#include <QCoroTimer>

#include <atomic>

namespace DuzaZiver::Testing {

// The text of a finished operation, or the description of what it threw.
struct Outcome {
    std::optional<QString> text;
    QString failure;
};

inline QCoro::Task<Outcome> capture(QCoro::Task<QString> task)
{
    Outcome outcome;
    try {
        // Not inside the braces of an aggregate: g++ 12 mishandles co_await there.
        QCoro::Task<QString> answer = std::move(task);
        QString text = co_await answer;
        outcome.text = text;
    } catch (...) {
        outcome.failure = descriptionOf(std::current_exception());
    }
    co_return outcome;
}

// The endpoint of a test server, trusting its CA.
inline ClaudeEndpoint endpointOf(const Velk::Test::HttpsServer &server, int idleLimitMs = 10'000)
{
    ClaudeEndpoint endpoint;
    endpoint.url = QUrl(server.url(QStringLiteral("/v1/messages")));
    endpoint.extraCaCertificates = server.caCertificates();
    endpoint.idleLimitMs = idleLimitMs;
    return endpoint;
}

// Runs the event loop until the task is done.
template <typename T>
T finish(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

class CountingSecretStore : public Velk::MemorySecretStore {
public:
    std::optional<QString> read(const QString &account) override
    {
        ++reads;
        return MemorySecretStore::read(account);
    }
    std::atomic<int> reads = 0;
};

// An on-device model for tests: available or not, answering with a text,
// failing with a message, after a wait if asked.
class ScriptedOnDeviceModel : public OnDeviceModel {
public:
    bool isAvailable() const override { return available; }
    QCoro::Task<QString> respond(QString instructions, QString prompt) override
    {
        ++calls;
        lastInstructions = instructions;
        lastPrompt = prompt;
        if (holdMs > 0) {
            auto nap = QCoro::sleepFor(std::chrono::milliseconds(holdMs));
            co_await nap;
        }
        if (!failure.isEmpty())
            throw AIError::api(failure);
        co_return answer;
    }

    bool available = true;
    QString answer;
    QString failure;
    int holdMs = 0;
    int calls = 0;
    QString lastInstructions;
    QString lastPrompt;
};

} // namespace DuzaZiver::Testing
