/*
 * Shows a window-modal dialog listing the model's failed outbox items, one row each with subject,
 * recipients, last error, a hint and Open and Discard buttons. The constructor builds a fixed
 * frame of title, scroll area and Done button, then ties the model's failedSendsChanged to
 * rebuild, which throws away every row and makes them afresh from failedSends(). The row layout
 * always ends in one stretch, and rows are inserted ahead of it. When no failed item is left, the
 * dialog accepts itself on the next turn of the event loop.
 */
#include "MainWindow/FailedSendsSheet.h"

#include "Kit/ConfirmSheet.h"
#include "Kit/Look.h"
#include "Model/AppModel.h"
#include "Model/Symbols.h"
#include "Model/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

using namespace Velk;

namespace DuzaZiver {

namespace {

// Mail text is never read as rich text. Without a colour the label keeps
// the window's text colour, and with it every change of the look.
QLabel *plainLabel(const QString &name, const QString &text, const QFont &font, const QColor &color)
{
    auto *label = new QLabel(text);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    if (color.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    return label;
}

QString recipientsOf(const OutboxItem &item)
{
    QStringList names;
    // Addresses of the To, Cc and Bcc lists are joined in that order, so one To "A" and one Cc "B"
    // give "To A, B"; with none at all the text is just "To ".
    for (const QString &list : {item.toList, item.ccList, item.bccList}) {
        for (const MailAddress &address : MessageRecord::decodeAddresses(list))
            names << address.formatted();
    }
    return QStringLiteral("To ") + names.join(QStringLiteral(", "));
}

} // namespace

FailedSendsSheet::FailedSendsSheet(AppModel &model, QWidget *parent) : QDialog(parent), m_model(model)
{
    setObjectName(QStringLiteral("failedSends"));
    setWindowTitle(QStringLiteral("Failed"));
    setWindowModality(Qt::WindowModal);
    resize(520, 360);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(10);
    column->addWidget(plainLabel(QStringLiteral("title"), QStringLiteral("Messages that could not be sent"),
                                 Look::font(14, QFont::DemiBold), Look::primary(palette())));
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto *content = new QWidget;
    m_list = new QVBoxLayout(content);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(12);
    // This stretch must stay the last item: rebuild keeps exactly one item when clearing, and rows
    // are inserted at indices before it.
    m_list->addStretch();
    scroll->setWidget(content);
    column->addWidget(scroll, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *done = new QPushButton(QStringLiteral("Done"));
    done->setObjectName(QStringLiteral("done"));
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(done);
    column->addLayout(buttons);

    // Connected before the first rebuild, so any later change to the failed sends redraws the
    // rows.
    connect(&model, &AppModel::failedSendsChanged, this, &FailedSendsSheet::rebuild);
    rebuild();
}

QList<QWidget *> FailedSendsSheet::rows() const
{
    QList<QWidget *> rows;
    // The trailing stretch has no widget and is skipped, so only the rows are returned, in display
    // order.
    for (int i = 0; i < m_list->count(); ++i) {
        if (QWidget *row = m_list->itemAt(i)->widget())
            rows << row;
    }
    return rows;
}

void FailedSendsSheet::rebuild()
{
    // Taking from the front until one item is left clears every row but keeps the stretch;
    // deleting the row widget also deletes its labels and buttons.
    while (m_list->count() > 1) {
        QLayoutItem *item = m_list->takeAt(0);
        delete item->widget();
        delete item;
    }
    const QList<OutboxItem> failed = m_model.failedSends();
    if (failed.isEmpty()) {
        // Out of the click or change that emptied it.
        QTimer::singleShot(0, this, &QDialog::accept);
        return;
    }
    for (qsizetype i = 0; i < failed.size(); ++i) {
        const OutboxItem &item = failed.at(i);
        // An item without an id gets 0, which both names the row ("failedSend-0") and is the id
        // the buttons pass to the model.
        const qint64 id = item.id.value_or(0);
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("failedSend-%1").arg(id));
        auto *text = new QVBoxLayout;
        text->setSpacing(2);
        // A subject of only blanks shows "No subject"; any other subject is shown untrimmed.
        text->addWidget(plainLabel(QStringLiteral("subject"),
                                   item.subject.trimmed().isEmpty() ? QStringLiteral("No subject") : item.subject,
                                   Look::font(13, QFont::Medium), Look::primary(palette())));
        text->addWidget(plainLabel(QStringLiteral("recipients"), recipientsOf(item), Look::font(12),
                                   Look::secondary(palette())));
        // The reason in the text's own colour, so it reads in either look
        // (orange text on the window hardly did); the orange sign marks it.
        auto *reason = new QHBoxLayout;
        reason->setSpacing(6);
        auto *sign = new QLabel;
        const QIcon warning = Symbols::icon(QStringLiteral("exclamationmark.triangle.fill"), Look::orange(), 12);
        sign->setPixmap(warning.pixmap(12, 12));
        reason->addWidget(sign, 0, Qt::AlignTop);
        auto *why = plainLabel(QStringLiteral("reason"), item.lastError, Look::font(12), QColor());
        reason->addWidget(why, 1);
        text->addLayout(reason);
        auto *next = plainLabel(QStringLiteral("nextStep"),
                                QStringLiteral("When this is put right, press Open and send it again."),
                                Look::font(12), QColor());
        AppearanceMode::dimText(next, 0.7);
        text->addWidget(next);
        auto *open = new QPushButton(QStringLiteral("Open"));
        open->setObjectName(QStringLiteral("open"));
        open->setToolTip(QStringLiteral("Edit it in a compose window and send it again"));
        // The id is captured by value because the row, and this lambda with it, can be destroyed
        // by a later rebuild while the item itself is gone.
        connect(open, &QPushButton::clicked, this, [this, id] {
            m_model.reopenFailedSend(id);
            accept();
        });
        auto *discard = new QPushButton(QStringLiteral("Discard…"));
        discard->setObjectName(QStringLiteral("discard"));
        connect(discard, &QPushButton::clicked, this, [this, id] {
            // Nothing is discarded until the confirmation's callback runs; the row only disappears
            // when a rebuild follows the model's failedSendsChanged.
            ConfirmSheet::ask(this, QStringLiteral("Discard this message?"), QStringLiteral("It will not be sent."),
                              QStringLiteral("Discard"), [this, id] { m_model.discardFailedSend(id); });
        });
        auto *actions = new QVBoxLayout;
        actions->setSpacing(4);
        actions->addWidget(open);
        actions->addWidget(discard);
        actions->addStretch();
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        line->addLayout(text, 1);
        line->addLayout(actions);
        // Inserting at index i, ahead of the stretch, keeps the rows in the order failedSends()
        // returned them.
        m_list->insertWidget(int(i), row);
    }
}

} // namespace DuzaZiver
