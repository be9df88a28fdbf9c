#pragma once
// A question over one window before a step that loses something: the
// question, a line on what follows, the button that does it and Cancel.
// Window-modal and opened, never exec(): the event loop stays ours. Cancel,
// Escape and Return leave everything as it was; only the action's own
// button goes on.

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

namespace DuzaZiver {

class ConfirmSheet final : public QDialog {
    Q_OBJECT
public:
    ConfirmSheet(QWidget *window, const QString &question, const QString &detail, const QString &action);

    // Opens a sheet over `window` (deleted when it closes); `confirmed` runs
    // once the action's button is pressed.
    static ConfirmSheet *ask(QWidget *window, const QString &question, const QString &detail, const QString &action,
                             std::function<void()> confirmed);

    QLabel *questionLabel() const { return m_question; }
    QPushButton *actionButton() const { return m_action; }
    QPushButton *cancelButton() const { return m_cancel; }

private:
    QLabel *m_question;
    QPushButton *m_action;
    QPushButton *m_cancel;
};

} // namespace DuzaZiver
