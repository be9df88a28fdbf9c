// Times the assistant: how soon an answer is in hand after the server's
// last byte (no streaming, so the whole reply must arrive first), and a
// question's retrieval and prompt over a large synthetic mailbox, with the
// longest stall of the main thread meanwhile, against the stalls of an idle
// main thread. The row count comes from the first argument (default
// 1000000), on the shared cached mailbox (BenchCache.h).

#include "BenchCache.h"
#include "HttpsServer.h"

#include "Assistant/Assistant.h"
#include "Assistant/ClaudeClient.h"
#include "Assistant/OnDeviceModel.h"
#include "Records/Log.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace DuzaZiver;
using Velk::Test::HttpsServer;

namespace {

constexpr double answerTargetMs = 100;
constexpr double askTargetMs = 100;
constexpr double stallTargetMs = 16;

struct Figures {
    double p50 = 0;
    double p95 = 0;
    double max = 0;
};

Figures summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), ms.back()};
}

void print(const char *name, const Figures &f, double target)
{
    std::printf("  %-50s p50 %8.2f ms   p95 %8.2f ms   max %8.2f ms   target p95 <= %5.0f ms %s  p95/target %.2f\n",
                name, f.p50, f.p95, f.max, target, f.p95 <= target ? "\u2713" : "\u2717", f.p95 / target);
    std::fflush(stdout);
}

// Answers at once, so that a question's time is the assistant's own.
class InstantModel final : public OnDeviceModel {
public:
    bool isAvailable() const override { return true; }
    QCoro::Task<QString> respond(QString, QString prompt) override
    {
        promptLength = prompt.size();
        co_return QStringLiteral("It is in [2] and [1].");
    }
    qsizetype promptLength = 0;
};

// The longest gap between ticks of a 1 ms timer on the main thread.
class StallWatch {
public:
    StallWatch()
    {
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, double(m_since.nsecsElapsed()) / 1e6);
            m_since.restart();
        });
    }
    void start()
    {
        m_longest = 0;
        m_since.start();
        m_timer.start();
    }
    double stop()
    {
        m_timer.stop();
        return std::max(m_longest, double(m_since.nsecsElapsed()) / 1e6);
    }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    double m_longest = 0;
};

void answerAfterLastByte()
{
    std::printf("== answer after the server's last byte\n");
    HttpsServer server;
    if (!server.start()) {
        std::printf("  no server: %s\n", qPrintable(server.error()));
        return;
    }
    ClaudeEndpoint endpoint;
    endpoint.url = QUrl(server.url(QStringLiteral("/v1/messages")));
    endpoint.extraCaCertificates = server.caCertificates();
    ClaudeClient::setEndpoint(endpoint);
    // A long answer, its last byte held back for a moment.
    server.answerBody = R"({"content":[{"type":"text","text":")" + QByteArray(30000, 'a') + R"("}]})";
    server.pauseMs = 30;
    std::vector<double> ms;
    for (int run = 0; run < 32; ++run) {
        const QString text = QCoro::waitFor(ClaudeClient::complete(QStringLiteral("system"), QStringLiteral("user"),
                                                                   ClaudeModel::haiku, QStringLiteral("sk-bench"), 16000));
        const auto done = std::chrono::steady_clock::now();
        if (text.size() != 30000)
            std::printf("  unexpected answer of %lld characters\n", qlonglong(text.size()));
        if (run >= 2)
            ms.push_back(double(std::chrono::duration_cast<std::chrono::microseconds>(done - server.lastByteSent).count())
                         / 1000.0);
    }
    print("complete(): text in hand after the last byte", summarise(ms), answerTargetMs);
}

void askOverSyntheticRows(int count)
{
    std::printf("== ask over %d synthetic messages\n", count);
    // Questions only read: the cached file itself.
    const auto store = std::make_shared<Velk::Store>(BenchCache::inbox(count).path);

    auto model = std::make_shared<InstantModel>();
    Assistant::setUp(nullptr, model);
    const QList<Velk::Account> accounts = store->accounts();
    const QStringList questions = {
        QStringLiteral("When does the invoice from northwind need to be paid?"),
        QStringLiteral("What did they say about the brochure and the delivery schedule?"),
        QStringLiteral("w17 w230 budget proposal contract meeting lisbon"),
        QStringLiteral("Which meeting did I move this quarter?"),
    };
    StallWatch watch;
    // The reference: the longest gap of the timer on an idle main thread,
    // in 40 windows of 50 ms.
    std::vector<double> idle;
    for (int run = 0; run < 40; ++run) {
        watch.start();
        QEventLoop wait;
        QTimer::singleShot(50, &wait, &QEventLoop::quit);
        wait.exec();
        idle.push_back(watch.stop());
    }
    print("reference: longest stall of an idle main thread", summarise(idle), stallTargetMs);
    std::vector<double> ms;
    std::vector<double> stalls;
    for (int run = 0; run < 40; ++run) {
        const QString &question = questions.at(run % questions.size());
        watch.start();
        QElapsedTimer t;
        t.start();
        const std::optional<Assistant::Answer> answer = QCoro::waitFor(Assistant::ask(question, store, accounts));
        const double elapsed = double(t.nsecsElapsed()) / 1e6;
        const double stall = watch.stop();
        if (!answer || answer->sources.isEmpty())
            std::printf("  no answer for \"%s\"\n", qPrintable(question));
        if (run >= 4) {
            ms.push_back(elapsed);
            stalls.push_back(stall);
        }
    }
    print("ask(): whole question, on-device limits", summarise(ms), askTargetMs);
    print("longest main-thread stall during ask()", summarise(stalls), stallTargetMs);
    std::printf("  last prompt: %lld characters\n", qlonglong(model->promptLength));

    // The part that runs on the pool, alone: the store's candidates and the
    // prompt, with Claude's larger limits, question by question.
    std::vector<double> direct;
    for (const QString &question : questions) {
        std::vector<double> one;
        qsizetype length = 0;
        for (int run = 0; run < 12; ++run) {
            QElapsedTimer t;
            t.start();
            const QList<Velk::MessageRecord> candidates = store->relevant(question, 12);
            length = Assistant::askPrompt(question, candidates, accounts, 4000, [](double) { return QString(); }).size();
            if (run >= 2)
                one.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        std::printf("    %-62s p50 %8.2f ms  (prompt %lld characters)\n", qPrintable(question.left(60)),
                    summarise(one).p50, qlonglong(length));
        direct.insert(direct.end(), one.begin(), one.end());
    }
    print("retrieval and prompt, Claude limits (12, 4000)", summarise(direct), askTargetMs);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir logs;
    Velk::VelkLog::setURL(logs.filePath(QStringLiteral("bench.log")));
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 1'000'000;
    answerAfterLastByte();
    askOverSyntheticRows(count > 0 ? count : 1'000'000);
    return 0;
}
