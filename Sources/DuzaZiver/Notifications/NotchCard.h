#pragma once
// The card of one announced message in the alert panel: a dark rounded
// card with the sender, subject and preview, and one row of quick actions
// (the sign-in code with "Copy", "Reply" and "Open", or the inline reply
// field). It knows nothing of the panel, the store or the engine: it shows
// what it is given and reports every action through its callbacks.

#include "Records/Models.h"

#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QToolButton;

namespace DuzaZiver {

struct NotchCardActions {
    std::function<void()> open;
    std::function<void()> copy;
    std::function<void(const QString &text)> reply;
    std::function<void()> dismiss;
    std::function<void(bool inside)> hover;
};

// One line (or `lines` lines) of plain text, elided at the end to the
// width it is given. The full text stays readable for tests and tooltips.
class ElidedText final : public QWidget {
public:
    ElidedText(const QString &text, const QFont &font, const QColor &color, int lines = 1, QWidget *parent = nullptr);
    const QString &text() const { return m_text; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_text;
    QColor m_color;
    int m_lines;
};

class NotchCard final : public QWidget {
    Q_OBJECT
public:
    // 400 wide: the 380-point card inside a 10-point transparent margin.
    static constexpr int width = 400;
    static constexpr int margin = 10;

    NotchCard(const Velk::MessageRecord &message, int waiting, std::optional<QColor> accountColor, QColor accent,
              NotchCardActions actions, QWidget *parent = nullptr);

    const Velk::MessageRecord &message() const { return m_message; }
    bool replying() const { return m_replyField != nullptr; }
    // The reply field while replying, else null.
    QLineEdit *replyField() const { return m_replyField; }
    // Turns the reply row on and, the focus delay later, gives the field
    // the keyboard (after activating the card's window, which never takes
    // focus on its own). The "Reply" pill does this.
    void startReply();
    void setFocusDelay(int ms) { m_focusDelayMs = ms; }
    // The card's outline, for a window that cannot be translucent.
    QRegion cardShape() const;

signals:
    // The reply row took the buttons' place: the card's height changed.
    void resized();

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    QWidget *makeHeader(int waiting, const std::optional<QColor> &accountColor);
    QWidget *makeCodeRow();
    QWidget *makeButtonRow();
    QWidget *makeReplyRow();
    QString shownName() const;
    void fitHeight();

    Velk::MessageRecord m_message;
    QColor m_accent;
    NotchCardActions m_actions;
    QWidget *m_actionRow = nullptr;
    QLineEdit *m_replyField = nullptr;
    int m_focusDelayMs = 50;
};

} // namespace DuzaZiver
