#pragma once
// The reply box under an open conversation: a plain-text reply to its
// newest message, sent at once, moved into a compose window, drafted by the
// assistant or picked from its suggested one-liners. Typed text is emptied
// only once the reply is queued.

#include "Records/Models.h"

#include <QHash>
#include <QStringList>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace DuzaZiver {

class AppModel;
class AssistantService;

// Suggestions per message id, for the whole process; emptied whole when it
// grows past 300 entries. An empty list is an answer too.
class SuggestionCache {
public:
    static constexpr qsizetype limit = 300;
    static SuggestionCache &shared();
    std::optional<QStringList> lookup(qint64 messageId) const;
    void store(qint64 messageId, const QStringList &suggestions);
    qsizetype size() const { return m_store.size(); }

private:
    QHash<qint64, QStringList> m_store;
};

class QuickReplyBar final : public QWidget {
    Q_OBJECT
public:
    QuickReplyBar(AppModel &model, AssistantService &assistant, Velk::MessageRecord message,
                  QWidget *parent = nullptr);

    const Velk::MessageRecord &message() const { return m_message; }
    // A newer message of the same conversation: the text stays; a changed
    // body state asks for suggestions again.
    void setMessage(const Velk::MessageRecord &message);

    // Whom the placeholder names.
    QString recipient() const;
    bool wantsSuggestions() const;

    void send();
    void expand();
    void draft();
    void loadSuggestions();

    QPlainTextEdit *editor() const { return m_editor; }
    QPushButton *sendButton() const { return m_send; }
    QToolButton *draftButton() const { return m_draftButton; }
    QToolButton *expandButton() const { return m_expand; }
    QWidget *suggestionRow() const { return m_suggestionRow; }
    const QStringList &suggestions() const { return m_suggestions; }
    bool isSuggesting() const { return m_suggesting; }
    bool isDrafting() const { return m_drafting; }
    bool isSending() const { return m_sending; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void fitEditor();
    void takeFocus();
    void setSuggestions(const QStringList &suggestions);
    void setSending(bool sending);

    AppModel &m_model;
    AssistantService &m_assistant;
    Velk::MessageRecord m_message;
    QStringList m_suggestions;
    bool m_suggesting = false;
    bool m_drafting = false;
    // A reply handed over and not yet reported queued: the box is read-only
    // until then, so nothing typed meanwhile is emptied with it.
    bool m_sending = false;

    QWidget *m_suggestionRow;
    QHBoxLayout *m_chips;
    QLabel *m_waiting;
    QToolButton *m_hide;
    QPlainTextEdit *m_editor;
    QToolButton *m_draftButton;
    QToolButton *m_expand;
    QPushButton *m_send;
};

} // namespace DuzaZiver
