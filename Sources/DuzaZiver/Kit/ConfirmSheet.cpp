/*
 * Builds the confirmation dialog: the question in bold plain text, an optional wrapped detail
 * line, and Cancel then the action right-aligned. ask() creates one, opens it without blocking,
 * and runs the callback on acceptance.
 */
#include "Kit/ConfirmSheet.h"

#include "Kit/Look.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace DuzaZiver {

ConfirmSheet::ConfirmSheet(QWidget *window, const QString &question, const QString &detail, const QString &action)
    : QDialog(window)
{
    setObjectName(QStringLiteral("confirmSheet"));
    setWindowTitle(question);
    // Window-modal blocks input to the parent window only, not to the rest of the application.
    setWindowModality(Qt::WindowModal);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(8);
    m_question = new QLabel(question);
    m_question->setObjectName(QStringLiteral("question"));
    // Plain text, so markup-like characters in the question show as typed.
    m_question->setTextFormat(Qt::PlainText);
    m_question->setFont(Look::font(13, QFont::DemiBold));
    column->addWidget(m_question);
    // An empty detail adds no label, and the spacing goes straight to the buttons.
    if (!detail.isEmpty()) {
        auto *note = new QLabel(detail);
        note->setObjectName(QStringLiteral("detail"));
        note->setTextFormat(Qt::PlainText);
        note->setWordWrap(true);
        note->setFont(Look::font(12));
        column->addWidget(note);
    }
    column->addSpacing(8);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_action = new QPushButton(action);
    m_action->setObjectName(QStringLiteral("confirm"));
    // Return is Cancel: a key pressed out of habit never loses the message.
    m_action->setAutoDefault(false);
    m_cancel->setDefault(true);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_action, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_action);
    column->addLayout(buttons);
    setMinimumWidth(320);
}

ConfirmSheet *ConfirmSheet::ask(QWidget *window, const QString &question, const QString &detail, const QString &action,
                                std::function<void()> confirmed)
{
    auto *sheet = new ConfirmSheet(window, question, detail, action);
    // The sheet deletes itself once accept or reject closes it, so the caller does not free the
    // returned pointer.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Queued: the action may close the window this sheet sits on.
    connect(sheet, &QDialog::accepted, window, std::move(confirmed), Qt::QueuedConnection);
    // open() returns at once; the answer arrives through accepted or rejected.
    sheet->open();
    // Focus is set after open() so the keyboard starts on Cancel.
    sheet->m_cancel->setFocus(Qt::OtherFocusReason);
    return sheet;
}

} // namespace DuzaZiver
