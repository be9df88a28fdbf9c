#pragma once
// The reply box under an open conversation: a plain-text reply to its
// newest message, sent at once, moved into a compose window, drafted by the
// assistant or picked from its suggested one-liners. Typed text is emptied
// only once the reply is queued.

#include "Records/Models.h"

#include <QGraphicsEffect>
#include <QHash>
#include <QPointer>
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
class SpringAnimation;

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

// The suggestion row on its way in or out: drawn `progress` of the way up
// from its own bottom edge to its place, clipped to the row, and as opaque
// as it is far along. With reduce motion it only fades.
class RowTransition final : public QGraphicsEffect {
    Q_OBJECT
public:
    explicit RowTransition(bool moves, QObject *parent = nullptr);
    qreal progress() const { return m_progress; }
    void setProgress(qreal progress);
    // How far below its place the row is drawn, in pixels.
    qreal shift() const;
    qreal opacity() const;

protected:
    void draw(QPainter *painter) override;

private:
    bool m_moves;
    qreal m_progress = 0;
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
    // Present only while the row comes or goes.
    RowTransition *rowTransition() const { return m_rowTransition; }
    const QStringList &suggestions() const { return m_suggestions; }
    bool isSuggesting() const { return m_suggesting; }
    bool isDrafting() const { return m_drafting; }
    bool isSending() const { return m_sending; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    // The accent on Send and the text's focus ring.
    void restyle();
    void fitEditor();
    void takeFocus();
    // How a change of the suggestions shows: at once, springing in as an
    // answer arrives, or sliding out as the user hides them.
    enum class RowMotion { none, arrive, leave };
    void setSuggestions(const QStringList &suggestions, RowMotion motion = RowMotion::none);
    void moveRow(qreal to, double response, double damping);
    void endRowMotion();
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
    SpringAnimation *m_rowMotion;
    QPointer<RowTransition> m_rowTransition; // owned by the row
    QHBoxLayout *m_chips;
    QLabel *m_waiting;
    QToolButton *m_hide;
    QPlainTextEdit *m_editor;
    QToolButton *m_draftButton;
    QToolButton *m_expand;
    QPushButton *m_send;
};

} // namespace DuzaZiver
