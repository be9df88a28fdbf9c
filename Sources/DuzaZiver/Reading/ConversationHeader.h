#pragma once
// The block above the conversation page: subject and account chip, the
// newest message's sign-in code, the invitation card, the AI summary and
// the mailing-list row. Owns two short requests, a summary and an
// unsubscribe, and reports through the model's notices.

#include "Records/Models.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QUrl;
class QVBoxLayout;

namespace DuzaZiver {

class AppModel;
class AssistantService;
class InviteCard;
namespace ReaderLook {
class RoundedFill;
}

class ConversationHeader : public QWidget {
    Q_OBJECT
public:
    ConversationHeader(AppModel &model, AssistantService &assistant, QWidget *parent = nullptr);

    // Another first thread id drops the summary; the first call does not.
    void setMessages(const QList<Velk::MessageRecord> &messages);
    // Opens a web address for the unsubscribe outcome (tests record it).
    void setUrlOpener(std::function<void(const QUrl &)> open) { m_openUrl = std::move(open); }

    static QString displaySubject(const QList<Velk::MessageRecord> &messages);
    static bool worthSummarizing(const QList<Velk::MessageRecord> &messages);

    void summarize();
    void unsubscribe(const Velk::MessageRecord &message);

    std::optional<QString> summary() const { return m_summary; }
    bool summarizing() const { return m_summarizing; }
    bool unsubscribing() const { return m_unsubscribing; }
    InviteCard *inviteCard() const { return m_invite; }

private:
    void refresh();

    AppModel &m_model;
    AssistantService &m_assistant;
    std::function<void(const QUrl &)> m_openUrl;
    QList<Velk::MessageRecord> m_messages;
    bool m_hasMessages = false;
    std::optional<QString> m_threadId;
    // Counts changes of conversation, so a late summary is dropped.
    quint64 m_conversationSerial = 0;

    bool m_unsubscribing = false;
    std::optional<QString> m_summary;
    bool m_summarizing = false;

    QLabel *m_subject;
    QWidget *m_chip;
    ReaderLook::RoundedFill *m_chipDot;
    QLabel *m_chipName;
    ReaderLook::RoundedFill *m_codeRow;
    QLabel *m_key;
    QLabel *m_code;
    InviteCard *m_invite;
    QWidget *m_summaryCard;
    QLabel *m_sparkles;
    QLabel *m_summaryText;
    QLabel *m_summaryCaption;
    QPushButton *m_summarize;
    QWidget *m_listRow;
    QPushButton *m_unsubscribe;
};

} // namespace DuzaZiver
