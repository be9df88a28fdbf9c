// The clean-up sheet: the bulk senders, what each row can do about one,
// and the receipt of the run.

#include "Wrapped/Wrapped.h"

#include "Kit/Look.h"
#include "Model/Symbols.h"
#include "Kit/DrawnViews.h"
#include "Wrapped/SheetParts.h"

#include <QCoroFuture>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace DuzaZiver {

using Velk::BulkSender;
using Velk::MessageRecord;

namespace {

// Indices into m_body. They follow the order in which the constructor adds its pages: loading (0),
// the scrolling list (1), the empty state (2). The loading page is added first, so it shows until
// load() picks a page.
enum Page { loadingPage, listPage, emptyPage };

// The stretches above and below keep the symbol and the two labels in the vertical middle of the
// page.
QWidget *emptyState(QWidget *parent)
{
    auto *view = new QWidget(parent);
    auto *column = new QVBoxLayout(view);
    column->setSpacing(8);
    column->addStretch(1);
    auto *symbol = new QLabel(view);
    symbol->setPixmap(Symbols::icon(QStringLiteral("sparkles"), Look::tertiary(view->palette()), 30).pixmap(30, 30));
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addWidget(sheetLabel(QStringLiteral("Nothing to clean up"), 15, QFont::DemiBold, view), 0,
                      Qt::AlignHCenter);
    column->addWidget(sheetLabel(QStringLiteral("No sender has two or more newsletters or notifications in your inbox."),
                                 12, QFont::Normal, view, true),
                      0, Qt::AlignHCenter);
    column->addStretch(1);
    return view;
}

} // namespace

// Builds the header, the stacked body and the footer, then starts load(). Done calls reject(), so
// closing the sheet that way always ends it as Rejected.
CleanupSheet::CleanupSheet(AppModel &model, QWidget *parent) : QDialog(parent), m_model(model)
{
    setObjectName(QStringLiteral("cleanupSheet"));
    setWindowTitle(QStringLiteral("Clean Up"));
    setFixedSize(680, 520);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(22, 20, 22, 14);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(3);
    titles->addWidget(sheetLabel(QStringLiteral("Clean Up"), 20, QFont::Bold, this));
    titles->addWidget(sheetLabel(QStringLiteral("Newsletters and notifications in your inbox, the ones you open least "
                                                "first."),
                                 12, QFont::Normal, this, true));
    header->addLayout(titles);
    header->addStretch(1);
    m_receiptButton = new QPushButton(Symbols::icon(QStringLiteral("scroll"), Look::primary(palette())),
                                      QStringLiteral("Receipt"), this);
    m_receiptButton->setObjectName(QStringLiteral("receipt"));
    m_receiptButton->setAutoDefault(false);
    // Stays hidden until refreshReceipt() sees at least one archive or unsubscribe.
    m_receiptButton->hide();
    connect(m_receiptButton, &QPushButton::clicked, this, &CleanupSheet::showReceipt);
    header->addWidget(m_receiptButton, 0, Qt::AlignTop);
    column->addLayout(header);
    column->addWidget(new Divider(this));

    m_body = new QStackedWidget(this);
    auto *loadingView = new QWidget(m_body);
    auto *loadingColumn = new QVBoxLayout(loadingView);
    auto *busy = new QProgressBar(loadingView);
    busy->setObjectName(QStringLiteral("busy"));
    // A range of 0 to 0 makes the bar show a moving busy indicator instead of a percentage.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(160, 4);
    loadingColumn->addWidget(busy, 0, Qt::AlignCenter);
    m_body->addWidget(loadingView);

    auto *scroll = new QScrollArea(m_body);
    scroll->setObjectName(QStringLiteral("senders"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *listView = new QWidget(scroll);
    m_list = new QVBoxLayout(listView);
    m_list->setContentsMargins(16, 8, 16, 8);
    m_list->setSpacing(2);
    // This stretch must stay the last item. Rows are inserted at count() - 1, above it, so the
    // rows stay packed at the top of the list.
    m_list->addStretch(1);
    scroll->setWidget(listView);
    m_body->addWidget(scroll);
    // Hidden parent for the blocks addRows() builds after the first screen. Under it they stay out
    // of the list and out of view until they all join it.
    m_waiting = new QWidget(this);
    m_waiting->hide();
    // Added third, so its index matches emptyPage.
    m_body->addWidget(emptyState(m_body));
    column->addWidget(m_body, 1);
    column->addWidget(new Divider(this));

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(14, 14, 14, 14);
    m_summary = sheetLabel(QString(), 11.5, QFont::Normal, this, true);
    m_summary->setObjectName(QStringLiteral("summary"));
    footer->addWidget(m_summary);
    footer->addStretch(1);
    auto *done = new QPushButton(QStringLiteral("Done"), this);
    done->setAutoDefault(false);
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(done);
    column->addLayout(footer);

    // load() is a coroutine. It returns here at its first co_await, with the loading page still
    // showing.
    load();
}

// Reads the bulk senders on the pool, then shows the list or the empty page. If the store throws,
// the result is an empty list, so a failed read looks the same as having nothing to clean up.
QCoro::Task<> CleanupSheet::load()
{
    // The read may outlive the sheet. Once the sheet is deleted the QPointer becomes null, and the
    // check after co_await returns without touching any member.
    const QPointer<CleanupSheet> self(this);
    QFuture<QList<BulkSender>> pending =
        readOnPool<QList<BulkSender>>([store = m_model.sharedStore()]() -> QList<BulkSender> {
            try {
                return store->bulkSenders(200);
            } catch (...) {
                return {};
            }
        });
    const QList<BulkSender> senders = co_await pending;
    if (!self)
        co_return;
    m_senders = senders;
    m_summary->setText(Card::summary(senders));
    m_body->setCurrentIndex(senders.isEmpty() ? emptyPage : listPage);
    // Also runs on an empty list. The loop adds no rows, one empty block is inserted, and both
    // listShown and loaded are emitted.
    addRows(0);
}

void CleanupSheet::addRows(qsizetype from)
{
    // Built a few milliseconds a turn of the event loop, so the window keeps
    // drawing. The first screen of rows shows at once; the rest wait outside
    // the list, polished and laid out, and join it together at the end: each
    // block added to the list on screen laid out and painted the whole list
    // again, which cost more than building its rows. A timer, not a queued
    // call: queued calls posted meanwhile all run before the loop turns again.
    constexpr qsizetype firstScreen = 12;
    // Time budget for every call after the first, checked between rows.
    constexpr qint64 turnMs = 8;
    QElapsedTimer turn;
    turn.start();
    // The first block has no parent yet; insertWidget reparents it into the list. Later blocks sit
    // under the hidden m_waiting until the join at the end.
    auto *block = new QWidget(from == 0 ? nullptr : m_waiting);
    auto *rows = new QVBoxLayout(block);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(m_list->spacing());
    qsizetype end = from;
    // The first call builds up to 12 rows whatever the time. Later calls always build at least one
    // row (end == from), so each turn makes progress even if a single row takes over 8 ms. After
    // that they keep going while under 8 ms. With 30 senders, the first call builds rows 0 to 11
    // and timed turns build from 12 on.
    while (end < m_senders.size() && (from == 0 ? end < firstScreen : end == from || turn.elapsed() < turnMs))
        rows->addWidget(makeRow(m_senders[end++]));
    if (from == 0) {
        m_list->insertWidget(m_list->count() - 1, block);
        block->show();
        emit listShown();
    } else {
        // Polished and sized while off-screen, so this work is done before the join.
        block->ensurePolished();
        block->adjustSize();
        m_waitingBlocks.append(block);
    }
    if (end < m_senders.size()) {
        // A 1 ms precise single-shot timer with this as the context, so a pending turn is dropped
        // if the sheet is deleted. end is captured by value as the next start.
        QTimer::singleShot(1, Qt::PreciseTimer, this, [this, end] { addRows(end); });
        return;
    }
    QWidget *listView = m_list->parentWidget();
    // Updates are off while every waiting block joins, so the list lays out and paints once rather
    // than once per block.
    listView->setUpdatesEnabled(false);
    for (QWidget *waiting : std::as_const(m_waitingBlocks)) {
        m_list->insertWidget(m_list->count() - 1, waiting);
        waiting->show();
    }
    m_waitingBlocks.clear();
    listView->setUpdatesEnabled(true);
    // Cleared only after the last block has joined, just before loaded is emitted.
    m_loading = false;
    emit loaded();
}

// Builds one row: avatar, name and address, the opened and size figures, and a two-page action
// stack. The Row parts are stored in m_rows under the sender's address, which is how setBusy() and
// setNote() reach this row later.
QWidget *CleanupSheet::makeRow(const BulkSender &sender)
{
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("row:") + sender.address);
    auto *row = new QHBoxLayout(view);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(11);
    row->addWidget(new AvatarView(sender.name, sender.address, 30, view));

    auto *names = new QVBoxLayout;
    names->setSpacing(1);
    // A sender with no name shows its address on both lines.
    names->addWidget(sheetLabel(sender.name.isEmpty() ? sender.address : sender.name, 13, QFont::Medium, view));
    names->addWidget(sheetLabel(sender.address, 11, QFont::Normal, view, true));
    row->addLayout(names);
    row->addSpacing(8 - row->spacing());
    row->addStretch(1);

    auto *figures = new QWidget(view);
    figures->setFixedWidth(120);
    auto *figureColumn = new QVBoxLayout(figures);
    figureColumn->setContentsMargins(0, 0, 0, 0);
    figureColumn->setSpacing(1);
    // Opened is count minus unread. For example, 10 messages with 7 unread reads "3 of 10 opened".
    QLabel *opened = sheetLabel(QString::number(sender.count - sender.unread) + QStringLiteral(" of ") +
                                    QString::number(sender.count) + QStringLiteral(" opened"),
                                11.5, QFont::Normal, figures);
    QLabel *bytes = sheetLabel(Card::bytes(sender.bytes), 10.5, QFont::Normal, figures, true);
    for (QLabel *label : {opened, bytes}) {
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        figureColumn->addWidget(label);
    }
    row->addWidget(figures);

    // parts.actions holds the buttons as page 0 and the green note as page 1. setNote() switches
    // the row to page 1.
    Row parts;
    parts.actions = new QStackedWidget(view);
    parts.actions->setFixedWidth(208);
    auto *buttons = new QWidget(parts.actions);
    auto *buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(6);
    buttonRow->addStretch(1);
    parts.unsubscribe = new QPushButton(QStringLiteral("Unsubscribe"), buttons);
    parts.archive = new QPushButton(QStringLiteral("Archive All"), buttons);
    for (QPushButton *button : {parts.unsubscribe, parts.archive}) {
        button->setFont(Look::font(11));
        button->setAutoDefault(false);
        buttonRow->addWidget(button);
    }
    // Each lambda captures its own copy of the sender, so the button acts on this row's sender
    // whatever happens to m_senders later.
    connect(parts.unsubscribe, &QPushButton::clicked, this, [this, sender] { unsubscribe(sender); });
    connect(parts.archive, &QPushButton::clicked, this,
            [this, sender] { archiveAll(sender, QStringLiteral("Cleared")); });
    parts.actions->addWidget(buttons);

    auto *noteView = new QWidget(parts.actions);
    auto *noteRow = new QHBoxLayout(noteView);
    noteRow->setContentsMargins(0, 0, 0, 0);
    noteRow->setSpacing(5);
    noteRow->addStretch(1);
    const QColor green = Look::green();
    auto *check = new QLabel(noteView);
    check->setPixmap(Symbols::icon(QStringLiteral("checkmark.circle.fill"), green, 13).pixmap(13, 13));
    noteRow->addWidget(check);
    parts.note = sheetLabel(QString(), 11.5, QFont::Normal, noteView);
    QPalette notePalette = parts.note->palette();
    notePalette.setColor(QPalette::WindowText, green);
    parts.note->setPalette(notePalette);
    noteRow->addWidget(parts.note);
    parts.actions->addWidget(noteView);
    row->addWidget(parts.actions);

    m_rows.insert(sender.address, parts);
    return view;
}

// m_busy changes even when no row is found. m_busy is what unsubscribe() and archiveAll() check,
// so the guard holds either way, and only the buttons depend on the row existing.
void CleanupSheet::setBusy(const QString &address, bool busy)
{
    if (busy)
        m_busy.insert(address);
    else
        m_busy.remove(address);
    const auto row = m_rows.constFind(address);
    if (row == m_rows.cend())
        return;
    row->unsubscribe->setEnabled(!busy);
    row->archive->setEnabled(!busy);
}

// Adding the address to m_done makes both actions return early from then on, so a sender with a
// note cannot be acted on again. Index 1 is the note page.
void CleanupSheet::setNote(const QString &address, const QString &note)
{
    m_done.insert(address, note);
    const auto row = m_rows.constFind(address);
    if (row == m_rows.cend())
        return;
    row->note->setText(note);
    row->actions->setCurrentIndex(1);
}

void CleanupSheet::refreshReceipt()
{
    // Shows the button as soon as either count is above zero. The counts only grow, so it never
    // hides again.
    m_receiptButton->setVisible(m_receipt.archived > 0 || m_receipt.unsubscribed > 0);
}

// ---- the row actions

void CleanupSheet::unsubscribe(const BulkSender &sender)
{
    // Ignores presses while an action is running, or once the row has a note.
    if (m_busy.contains(sender.address) || m_done.contains(sender.address))
        return;
    // The sample message is read on the calling thread. If the read throws or finds nothing, the
    // call returns before marking the row busy, so the row stays ready.
    std::optional<MessageRecord> sample;
    try {
        sample = m_model.store().message(sender.sampleId);
    } catch (...) {
    }
    if (!sample)
        return;
    // Marked busy before the coroutine starts, so a second press made while the engine works is
    // refused.
    setBusy(sender.address, true);
    runUnsubscribe(m_model, this, sender, *sample);
}

// The sender and the sample are taken by value, and the sheet through a QPointer. The coroutine
// can therefore finish after the sheet is gone, and it only touches the sheet after checking the
// pointer.
QCoro::Task<> CleanupSheet::runUnsubscribe(AppModel &model, QPointer<CleanupSheet> sheet, BulkSender sender,
                                           MessageRecord sample)
{
    using Kind = Velk::MailEngine::UnsubscribeResult::Kind;
    auto engineCall = model.engine().unsubscribe(sample);
    const Velk::MailEngine::UnsubscribeResult result = co_await engineCall;
    // Busy is cleared for every result kind before the result is handled.
    if (sheet)
        sheet->setBusy(sender.address, false);
    // A hand-over that did not happen writes no note: the row stays ready.
    const auto note = [&](const QString &text) {
        if (!sheet)
            return;
        if (!text.isEmpty())
            sheet->setNote(sender.address, text);
        emit sheet->actionEnded(sender.address);
    };
    switch (result.kind) {
    case Kind::openPage:
        // The note is written only if the URL actually opened.
        note(QDesktopServices::openUrl(result.url) ? QStringLiteral("Finish on their page") : QString());
        break;
    case Kind::mail:
        // When hasOpenCompose() is true, opens a compose from the sample's account, addressed and
        // titled from the result, with the body "unsubscribe". Otherwise no note is written.
        if (model.hasOpenCompose()) {
            ComposeSeed seed;
            seed.accountId = sample.accountId;
            seed.to = result.to;
            seed.subject = result.subject;
            seed.body = QStringLiteral("unsubscribe");
            model.openCompose(seed);
            note(QStringLiteral("Send the request"));
        } else {
            note(QString());
        }
        break;
    // Counts the unsubscribe on the receipt, then archives the sender's inbox threads. runArchive
    // writes the combined note and emits actionEnded itself, so note() is not called here.
    case Kind::done: {
        if (sheet) {
            sheet->m_receipt.unsubscribed += 1;
            sheet->refreshReceipt();
        }
        auto clearing = runArchive(model, sheet, sender, QStringLiteral("Unsubscribed and cleared"));
        co_await clearing;
        break;
    }
    case Kind::unavailable:
        // A note is written here too, so this sender cannot be tried again from this sheet.
        note(QStringLiteral("No unsubscribe offered"));
        break;
    }
}

// Same guard as unsubscribe(): nothing happens while busy or after a note.
void CleanupSheet::archiveAll(const BulkSender &sender, const QString &note)
{
    if (m_busy.contains(sender.address) || m_done.contains(sender.address))
        return;
    runArchive(m_model, this, sender, note);
}

// Finds the sender's inbox threads on the pool, archives them in the background, then records the
// run on the receipt, writes the note and offers undo. If no threads are found, or the engine
// returns no change, nothing is counted and the row stays ready. actionEnded is emitted at the end
// whenever the sheet still exists.
QCoro::Task<> CleanupSheet::runArchive(AppModel &model, QPointer<CleanupSheet> sheet, BulkSender sender, QString note)
{
    // Busy until the change is staged, or a second press would stage the
    // same threads again.
    if (sheet)
        sheet->setBusy(sender.address, true);
    QFuture<QStringList> pending =
        readOnPool<QStringList>([store = model.sharedStore(), address = sender.address]() -> QStringList {
            try {
                return store->inboxThreads(address);
            } catch (...) {
                return {};
            }
        });
    const QStringList threads = co_await pending;
    std::optional<Velk::PendingChange> change;
    // With no threads the engine is not called and change stays empty.
    if (!threads.isEmpty()) {
        auto archiving = model.engine().archiveInBackground(threads);
        change = co_await archiving;
    }
    if (sheet)
        sheet->setBusy(sender.address, false);
    if (change) {
        if (sheet) {
            // Adds the count and size from the loaded list, not from the threads actually found.
            sheet->m_receipt.archived += sender.count;
            sheet->m_receipt.bytesFreed += sender.bytes;
            sheet->refreshReceipt();
            sheet->setNote(sender.address, note);
        }
        // Goes through the model, so the undo toast appears even if the sheet is already gone.
        model.show(Toast(change->title, Toast::Action::undoChange(), model.engine().undoWindow()));
    }
    if (sheet)
        emit sheet->actionEnded(sender.address);
}

// ---- the receipt

void CleanupSheet::showReceipt()
{
    // Only one popover at a time. The new one replaces any open one, and WA_DeleteOnClose deletes
    // each popover when it closes.
    if (m_popover)
        m_popover->close();
    // Qt::Popup makes the frame close when the user clicks outside it.
    auto *popover = new QFrame(this, Qt::Popup);
    popover->setObjectName(QStringLiteral("receiptPopover"));
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    auto *column = new QVBoxLayout(popover);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(12);
    column->addWidget(withShadow(new ReceiptCard(m_receipt, m_model.now(), m_model.preferences()), 0.15, 10, 4), 0,
                      Qt::AlignHCenter);
    m_popoverCopy = new QPushButton(popover);
    m_popoverCopy->setObjectName(QStringLiteral("copy"));
    m_popoverCopy->setAutoDefault(false);
    m_popoverCopy->setStyleSheet(accentButtonStyle(Look::accent(m_model.preferences())));
    connect(m_popoverCopy, &QPushButton::clicked, this, &CleanupSheet::copyReceipt);
    column->addWidget(m_popoverCopy);
    m_popover = popover;
    // Sets the copy button's label and icon from m_copied, so a popover opened within the delay
    // after a copy still reads "Copied".
    copyLabel();
    popover->adjustSize();
    // Under the button, centred on it.
    const QPoint below = m_receiptButton->mapToGlobal(QPoint(m_receiptButton->width() / 2, m_receiptButton->height()));
    // Example: a 100-pixel-wide button whose left edge is at global x 500 gives below.x 550. A
    // 200-pixel-wide popover is then placed at x 450, 4 pixels below the button's bottom edge.
    popover->move(below.x() - popover->width() / 2, below.y() + 4);
    popover->show();
}

void CleanupSheet::copyReceipt()
{
    // A fresh card from the current receipt and time, separate from the one shown in the popover.
    ReceiptCard card(m_receipt, m_model.now(), m_model.preferences());
    m_copied = CardExport::copy(card);
    copyLabel();
    // Each copy schedules its own reset, so after two quick copies the first timer turns the label
    // back before the second delay has passed.
    QTimer::singleShot(m_copiedDelay, this, [this] {
        m_copied = false;
        copyLabel();
    });
}

void CleanupSheet::copyLabel()
{
    // Returns while no popover has made the copy button yet.
    if (!m_popoverCopy)
        return;
    m_popoverCopy->setText(m_copied ? QStringLiteral("Copied") : QStringLiteral("Copy as Image"));
    m_popoverCopy->setIcon(
        Symbols::icon(m_copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"), Qt::white));
}

// Hands the sheet out as a plain QDialog, parented to parent.
QDialog *makeCleanupSheet(AppModel &model, QWidget *parent)
{
    return new CleanupSheet(model, parent);
}

} // namespace DuzaZiver
