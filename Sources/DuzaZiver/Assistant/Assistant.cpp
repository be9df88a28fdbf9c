/*
 * Chooses which model answers and runs every AI request through respond(), which picks the active
 * provider, awaits Claude or the on-device model, and turns any exception into the shared last
 * error. summarize, draftReply, suggestReplies and ask build their prompts on the pool with the
 * pure texts of the prompts file, then hand them to respond(). ask() also fetches candidate emails
 * from the store first and renumbers the answer's citations. Key state lives in the one shared
 * instance: refreshKey() numbers each keyring read so only the newest result updates hasKey().
 * Until setUp() binds preferences, the defaults below apply.
 */
#include "Assistant/Assistant.h"

#include "Analysis/Detection.h"
#include "Records/Background.h"
#include "Analysis/Providers.h"
#include "Assistant/ClaudeClient.h"
#include "Assistant/OnDeviceModel.h"
#include "Model/Format.h"
#include "Model/Preferences.h"
#include "Records/Log.h"
#include "Store/Store.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QThread>

namespace DuzaZiver {

using Velk::Account;
using Velk::MessageRecord;

namespace {

// Output token ceiling passed only to Claude; the on-device call takes no limit.
constexpr int maxTokens = 16000;

QString longDate(double seconds)
{
    return Format::longDate(QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000)));
}

} // namespace

// Starts with the system on-device model, so availability can be asked before setUp().
Assistant::Assistant() : m_onDevice(OnDeviceModel::system()) {}

Assistant &Assistant::shared()
{
    // Lives as long as the process: views and pending requests may reach it
    // until the very end.
    static Assistant *assistant = new Assistant;
    return *assistant;
}

void Assistant::setUp(Preferences *preferences, std::shared_ptr<OnDeviceModel> onDevice)
{
    Assistant &self = shared();
    // Drops every link from a previous preferences object, so a second setUp does not forward its
    // changes too.
    if (self.m_preferences)
        QObject::disconnect(self.m_preferences.data(), nullptr, &self, nullptr);
    self.m_preferences = preferences;
    // A null model falls back to the system one.
    self.m_onDevice = onDevice ? std::move(onDevice) : OnDeviceModel::system();
    if (preferences) {
        // Only the two keys that alter availability or the provider are forwarded; capturing the
        // shared instance by reference is fine because it lives for the process.
        connect(preferences, &Preferences::changed, &self, [&self](const QString &key) {
            if (key == QLatin1String(PreferenceKey::aiEnabled) || key == QLatin1String(PreferenceKey::aiProvider))
                emit self.changed();
        });
    }
    // Emitted at once, since the provider may differ under the new preferences; the key read that
    // follows emits again only if the flag changes.
    emit self.changed();
    refreshKey();
}

AIProvider::Case Assistant::chosenProvider()
{
    const Preferences *preferences = shared().m_preferences.data();
    // Without preferences the on-device provider is the default choice, and Opus the default model
    // below.
    return preferences ? AIProvider::fromStored(preferences->aiProvider()) : AIProvider::apple;
}

ClaudeModel::Case Assistant::chosenModel()
{
    const Preferences *preferences = shared().m_preferences.data();
    return preferences ? ClaudeModel::fromStored(preferences->claudeModel()) : ClaudeModel::opus;
}

std::optional<AIProvider::Case> Assistant::activeProvider()
{
    // No fall-back from the on-device model to Claude: choosing the former
    // on a computer without it means no AI, key or not.
    if (chosenProvider() == AIProvider::claude && hasKey())
        return AIProvider::claude;
    if (onDeviceAvailable())
        return AIProvider::apple;
    return std::nullopt;
}

bool Assistant::isAvailable()
{
    const Preferences *preferences = shared().m_preferences.data();
    // Only an explicit stored false disables AI; without preferences the provider alone decides.
    if (preferences && !preferences->aiEnabled())
        return false;
    return activeProvider().has_value();
}

bool Assistant::hasKey()
{
    Assistant &self = shared();
    // Each check asks the keyring again, beside the window, so a key saved or
    // removed by another program shows: the answer comes with changed().
    // One read at a time, and none within a second of the last answer, as
    // the interface checks at every drawing.
    if (QThread::currentThread() == self.thread() && self.m_readsUnderWay == 0 &&
        (!self.m_lastRead.isValid() || self.m_lastRead.hasExpired(1000)))
        refreshKey();
    // This may still be the previous read's value: a fresh read finishes later and reports through
    // changed().
    return self.m_hasKey;
}

bool Assistant::onDeviceAvailable()
{
    return shared().m_onDevice->isAvailable();
}

const std::optional<QString> &Assistant::lastError()
{
    return shared().m_lastError;
}

void Assistant::refreshKey()
{
    // Each read gets a new number, so a read that finishes after a newer one has started leaves
    // the flag alone.
    readKey(++shared().m_keyReads);
}

QCoro::Task<> Assistant::readKey(int read)
{
    // While this counter is above zero, hasKey() starts no further read.
    ++shared().m_readsUnderWay;
    auto saved = Velk::inBackground([] {
        const std::optional<QString> key = Velk::Keychain::password(QString::fromUtf16(ClaudeClient::keyAccount));
        return key && !key->isEmpty();
    });
    const bool hasKey = co_await saved;
    --shared().m_readsUnderWay;
    // The one-second pause in hasKey() counts from here, when the keyring answered, not from when
    // it was asked.
    shared().m_lastRead.start();
    // Only the latest read counts: a Save and a Remove in quick succession
    // end with the Remove.
    if (read == shared().m_keyReads)
        shared().setHasKey(hasKey);
}

void Assistant::setHasKey(bool hasKey)
{
    // Reads that only confirm the flag emit nothing.
    if (m_hasKey == hasKey)
        return;
    m_hasKey = hasKey;
    emit changed();
}

QCoro::Task<std::optional<QString>> Assistant::respond(QString instructions, QString prompt)
{
    // The provider is decided once, and the same one is used both for the request and for the log
    // line, even if settings change meanwhile.
    const std::optional<AIProvider::Case> provider = activeProvider();
    if (!provider)
        co_return std::nullopt;
    std::optional<QString> answer;
    std::optional<QString> failure;
    try {
        if (*provider == AIProvider::claude) {
            auto request = ClaudeClient::complete(instructions, prompt, chosenModel(), std::nullopt, maxTokens);
            answer = co_await request;
        } else {
            auto request = onDevice(instructions, prompt);
            answer = co_await request;
        }
    } catch (...) {
        // An exception from either provider becomes text here, so none reaches the caller.
        failure = descriptionOf(std::current_exception());
    }
    // After every Claude request, success or failure, the keyring is read again.
    if (*provider == AIProvider::claude)
        refreshKey();
    Assistant &self = shared();
    if (!failure) {
        // An on-device answer without text ends here too: no text, no error.
        self.m_lastError.reset();
        co_return answer;
    }
    // An exception without text still leaves a non-empty error.
    if (failure->isEmpty())
        failure = QStringLiteral("The request could not be completed.");
    self.m_lastError = failure;
    // Only the first 160 characters of the failure are logged.
    Velk::VelkLog::write(QStringLiteral("ai ") + AIProvider::word(*provider) + QStringLiteral(" failed: ")
                         + Velk::Detection::firstCharacters(*failure, 160));
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> Assistant::onDevice(QString instructions, QString prompt)
{
    const std::shared_ptr<OnDeviceModel> model = shared().m_onDevice;
    // An unavailable model here gives no answer and no exception, so respond() clears the last
    // error.
    if (!model->isAvailable())
        co_return std::nullopt;
    auto request = model->respond(instructions, prompt);
    QString text = co_await request;
    // An answer of only blanks, such as "  \n", counts as none.
    text = text.trimmed();
    if (text.isEmpty())
        co_return std::nullopt;
    co_return text;
}

QCoro::Task<std::optional<QString>> Assistant::summarize(QList<MessageRecord> messages, QList<Account> accounts)
{
    // Claude gets ten times the on-device transcript budget, 60000 against 6000 characters; the
    // larger budget also raises the per-message cap in transcript().
    const qsizetype budget = activeProvider() == AIProvider::claude ? 60000 : 6000;
    // The lists are captured by value into the pool task.
    auto built = Velk::inBackground([messages, accounts, budget] { return transcript(messages, accounts, budget); });
    const QString prompt = co_await built;
    auto answer = respond(summaryInstructions(), prompt);
    co_return co_await answer;
}

QCoro::Task<std::optional<QString>> Assistant::draftReply(QList<MessageRecord> messages, QList<Account> accounts)
{
    const qsizetype budget = activeProvider() == AIProvider::claude ? 60000 : 6000;
    auto built = Velk::inBackground([messages, accounts, budget] {
        // Both texts come from the same copied messages: the name in the instructions and the
        // transcript it addresses.
        return QStringList{draftInstructions(firstName(messages, accounts)), transcript(messages, accounts, budget)};
    });
    const QStringList texts = co_await built;
    auto answer = respond(texts.at(0), texts.at(1));
    co_return co_await answer;
}

QCoro::Task<QStringList> Assistant::suggestReplies(QList<MessageRecord> messages, QList<Account> accounts)
{
    // A fixed 3500-character budget for either provider, which also keeps each message body under
    // the 2200 cap.
    auto built = Velk::inBackground([messages, accounts] { return transcript(messages, accounts, 3500); });
    const QString prompt = co_await built;
    auto request = respond(suggestionInstructions(), prompt);
    const std::optional<QString> answer = co_await request;
    // A failed request gives an empty list rather than none.
    co_return answer ? suggestionLines(*answer) : QStringList();
}

QCoro::Task<std::optional<Assistant::Answer>> Assistant::ask(QString question, std::shared_ptr<Velk::Store> store,
                                                             QList<Account> accounts)
{
    const std::optional<AIProvider::Case> provider = activeProvider();
    if (!provider)
        co_return std::nullopt;
    const bool claude = *provider == AIProvider::claude;
    struct Prepared {
        QList<MessageRecord> candidates;
        QString instructions;
        QString prompt;
    };
    // The run holds the store: a window closed meanwhile does not free it.
    auto preparing = Velk::inBackground([store, question, accounts, claude] {
        Prepared prepared;
        try {
            prepared.candidates = store->relevant(question, claude ? 12 : 5);
        } catch (...) {
            // A store that fails has found nothing.
        }
        // With no candidates no prompt is built and no request is made.
        if (prepared.candidates.isEmpty())
            return prepared;
        prepared.instructions = askInstructions(Format::longDate(QDateTime::currentDateTime()));
        prepared.prompt = askPrompt(question, prepared.candidates, accounts, claude ? 4000 : 850, longDate);
        return prepared;
    });
    const Prepared prepared = co_await preparing;
    // The fixed no-mail text comes back with no sources and the provider that would have answered.
    if (prepared.candidates.isEmpty())
        co_return Answer{noMailAnswer(), {}, *provider};
    auto request = respond(prepared.instructions, prepared.prompt);
    const std::optional<QString> text = co_await request;
    // A failed request returns none; its reason is left in lastError by respond().
    if (!text)
        co_return std::nullopt;
    co_return withCitations(*text, prepared.candidates, *provider);
}

} // namespace DuzaZiver
