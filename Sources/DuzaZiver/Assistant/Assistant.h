#pragma once
// The AI assistant: which model answers (the on-device one or Claude with
// the user's key), the prompts for summaries, suggested and drafted
// replies and questions about the local mail, and the text of the last
// failure. It uses the store, the analysis and the preferences; the reader,
// the quick reply, the palette, the Ask sheet and the AI tab use it.
//
// The operations are coroutines started on the main thread: the keyring,
// the store and the prompts run on the pool, and they resume on the main
// thread, where the last error is written. Every awaited value is named
// first: g++ 12 destroys a temporary awaiter twice.

#include "Assistant/AITypes.h"

#include "Records/Models.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace Velk {
class Store;
}

namespace DuzaZiver {

class OnDeviceModel;
class Preferences;

class Assistant final : public QObject {
    Q_OBJECT
public:
    struct Answer {
        QString text;                      // citations renumbered to match sources
        QList<Velk::MessageRecord> sources; // in citation order
        AIProvider::Case provider = AIProvider::apple;
    };

    // The one assistant, made on first use on the main thread.
    static Assistant &shared();

    // Binds the assistant to the user's preferences and to the on-device
    // model (the platform's when none is given), then reads the keyring
    // afresh.
    static void setUp(Preferences *preferences, std::shared_ptr<OnDeviceModel> onDevice = {});

    // ---- what the interface asks at every drawing (main thread)
    static AIProvider::Case chosenProvider();
    static ClaudeModel::Case chosenModel();
    // The provider that would answer now: the chosen one when usable; the
    // on-device model when Claude was chosen without a key; else none.
    static std::optional<AIProvider::Case> activeProvider();
    // False when "aiEnabled" is stored false; else whether a provider is active.
    static bool isAvailable();
    // Whether the keyring held a key when it was last read; a check on the
    // main thread also reads it again, off that thread.
    static bool hasKey();
    static bool onDeviceAvailable();
    // The text of the last failed request; none at start.
    static const std::optional<QString> &lastError();

    // Reads the keyring off the main thread and updates hasKey(); changed()
    // when it differs. Done at setUp, after each request, Save and Remove.
    static void refreshKey();

    // ---- the operations; none throws
    // One answer from the active provider, or none (the reason in lastError).
    static QCoro::Task<std::optional<QString>> respond(QString instructions, QString prompt);
    static QCoro::Task<std::optional<QString>> summarize(QList<Velk::MessageRecord> messages,
                                                         QList<Velk::Account> accounts);
    static QCoro::Task<std::optional<QString>> draftReply(QList<Velk::MessageRecord> messages,
                                                          QList<Velk::Account> accounts);
    static QCoro::Task<QStringList> suggestReplies(QList<Velk::MessageRecord> messages, QList<Velk::Account> accounts);
    // A question about the stored mail; the store must outlive the call.
    static QCoro::Task<std::optional<Answer>> ask(QString question, std::shared_ptr<Velk::Store> store,
                                                  QList<Velk::Account> accounts);

    // ---- the texts and rules behind them, pure
    static QString transcript(const QList<Velk::MessageRecord> &messages, const QList<Velk::Account> &accounts,
                              qsizetype limit);
    // The first word of the last other sender's name (or address), else "there".
    static QString firstName(const QList<Velk::MessageRecord> &messages, const QList<Velk::Account> &accounts);
    static QString summaryInstructions();
    static QString draftInstructions(const QString &firstName);
    static QString suggestionInstructions();
    // At most three cleaned reply lines of a model's answer.
    static QStringList suggestionLines(const QString &answer);

    static QString noMailAnswer();
    static QString askInstructions(const QString &now);
    // The question and the numbered emails; dates through formatDate.
    static QString askPrompt(const QString &question, const QList<Velk::MessageRecord> &candidates,
                             const QList<Velk::Account> &accounts, qsizetype bodyLimit,
                             const std::function<QString(double)> &formatDate);
    // The sources an answer cites and its text with the citations renumbered
    // from 1; every candidate and the text unchanged when it cites none.
    static Answer withCitations(const QString &text, const QList<Velk::MessageRecord> &candidates,
                                AIProvider::Case provider);

signals:
    // The key flag, "aiEnabled" or "aiProvider" changed: ask isAvailable
    // and activeProvider again.
    void changed();

private:
    Assistant();
    static QCoro::Task<std::optional<QString>> onDevice(QString instructions, QString prompt);
    static QCoro::Task<> readKey(int read);
    void setHasKey(bool hasKey);

    QPointer<Preferences> m_preferences;
    std::shared_ptr<OnDeviceModel> m_onDevice;
    std::optional<QString> m_lastError;
    bool m_hasKey = false;
    int m_keyReads = 0;
    int m_readsUnderWay = 0;
    QElapsedTimer m_lastRead; // since the last answer of the keyring
};

} // namespace DuzaZiver
