#pragma once
// One compose window: sender, recipients, subject, text and attachments,
// filled once from its seed, checked before it leaves and handed to the
// model's send. It closes only once the message is queued, so a failure
// never loses what was typed; closed by the user (its close button, Ctrl+W,
// Escape) while it holds anything, it asks first.

#include "Kit/ConfirmSheet.h"
#include "Model/ModelTypes.h"

#include "Engine/Engine.h"

#include <QDateTime>
#include <QPlainTextEdit>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QDateTimeEdit;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace DuzaZiver {

class AddressField;
class AppModel;

// The body editor: dropped or pasted file URLs become attachments, never
// text in the body.
class ComposeBody final : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ComposeBody(QWidget *parent = nullptr);

signals:
    void filesDropped(const QList<QUrl> &urls);

protected:
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
};

// A line of text computed each time it is painted: an attachment's size,
// the send delay. Nothing is cached, so a moved file or a new delay shows at
// the next paint.
class LiveText final : public QWidget {
public:
    // `widest` sets the room the text is given.
    LiveText(std::function<QString()> text, QString widest, QWidget *parent = nullptr);
    QString text() const { return m_text(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<QString()> m_text;
    QString m_widest;
};

class ComposeView final : public QWidget {
    Q_OBJECT
public:
    enum class Field { to, cc, bcc, subject, body };

    static constexpr const char *toWarning = "Add at least one address in To.";
    static constexpr const char *attachmentWarning =
        "You mention an attachment but none is added. Press Send again to send anyway.";
    static constexpr const char *subjectWarning = "This message has no subject. Press Send again to send anyway.";
    static constexpr const char *discardQuestion = "Discard this message?";

    // A window of its own ("compose"), deleted when closed.
    ComposeView(AppModel &model, ComposeSeed seed, QWidget *parent = nullptr);

    const ComposeSeed &seed() const { return m_seed; }
    // Fills the fields from the seed; only the first time.
    void load();
    // Runs the checks; when they pass, hands the message over and closes once
    // the model reports it queued.
    void send(const std::optional<QDateTime> &at = std::nullopt);
    void pickFiles();
    // Appends each URL not held yet, in order.
    void addAttachments(const QList<QUrl> &urls);
    void removeAttachment(const QUrl &url);

    // The message as the fields hold it.
    Velk::Draft draft() const;
    // Any typed text, recipient or attachment: closing then asks first.
    bool holdsContent() const;
    // Closes without asking (the user already agreed, for one window or for
    // all of them at quitting).
    void discard();
    // The question shown while the window is being closed.
    ConfirmSheet *discardSheet() const { return m_discardSheet; }

    // The new text of the body mentions an attachment.
    static bool mentionsAttachment(const QString &body);
    // The subject, or "New Message"; "[*]" doubled so Qt shows it.
    static QString titleFor(const QString &subject);

    const QString &accountId() const { return m_accountId; }
    const QList<QUrl> &attachments() const { return m_attachments; }
    const std::optional<QString> &warning() const { return m_warning; }
    bool isSending() const { return m_sending; }
    bool ccShown() const { return m_showCc; }
    const QDateTime &customDate() const { return m_customDate; }
    std::optional<Field> focusedField() const;

    QComboBox *fromPicker() const { return m_from; }
    AddressField *toField() const { return m_to; }
    AddressField *ccField() const { return m_cc; }
    AddressField *bccField() const { return m_bcc; }
    QLineEdit *subjectField() const { return m_subject; }
    ComposeBody *body() const { return m_body; }
    QWidget *attachmentStrip() const { return m_strip; }
    QLabel *warningLabel() const { return m_warningText; }
    LiveText *delayNote() const { return m_delayNote; }
    QToolButton *scheduleButton() const { return m_scheduleButton; }
    QMenu *scheduleMenu() const { return m_scheduleMenu; }
    QPushButton *sendButton() const { return m_sendButton; }
    // The popover for a chosen time; made on first use.
    QFrame *schedulePopover() const { return m_popover; }
    QDateTimeEdit *scheduleDate() const { return m_popoverDate; }
    void openSchedulePopover();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    QWidget *fieldRow(const QString &label, QWidget *content, QWidget *trailing = nullptr);
    QWidget *makeBottomBar();
    void fillScheduleMenu();
    void showCc();
    void setWarning(const QString &text);
    void rebuildChips();
    void focus(Field field);

    AppModel &m_model;
    ComposeSeed m_seed;
    QString m_accountId;
    QList<QUrl> m_attachments;
    std::optional<QString> m_warning;
    QDateTime m_customDate;
    bool m_showCc = false;
    bool m_loaded = false;
    // Handed over and not yet reported queued: another press does nothing.
    bool m_sending = false;
    // Queued, or given up by the user: the window closes without a question.
    bool m_done = false;
    QPointer<ConfirmSheet> m_discardSheet;

    QWidget *m_fromRow = nullptr;
    QComboBox *m_from = nullptr;
    AddressField *m_to;
    QToolButton *m_ccButton;
    QWidget *m_ccRow;
    QWidget *m_bccRow;
    AddressField *m_cc;
    AddressField *m_bcc;
    QLineEdit *m_subject;
    ComposeBody *m_body;
    QWidget *m_strip;
    QHBoxLayout *m_chips;
    QWidget *m_warningLine;
    QLabel *m_warningText;
    LiveText *m_delayNote = nullptr;
    QToolButton *m_scheduleButton = nullptr;
    QMenu *m_scheduleMenu = nullptr;
    QPushButton *m_sendButton = nullptr;
    QFrame *m_popover = nullptr;
    QDateTimeEdit *m_popoverDate = nullptr;
};

} // namespace DuzaZiver
