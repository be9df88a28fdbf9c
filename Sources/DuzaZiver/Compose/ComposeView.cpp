/*
 * The compose window. The constructor builds the header rows, the body, the attachment strip, the
 * warning line and the bottom bar. The first show fills them once from the ComposeSeed through
 * load(). send() first runs hard checks that stop the send: unreadable recipients and an empty To.
 * It then runs two soft checks, for a mentioned attachment and a blank subject, that warn only
 * once. After that it hands draft() to the model and closes the window only when the message was
 * queued. Closing with typed content asks through a ConfirmSheet unless m_done is set.
 */
#include "Compose/ComposeView.h"

#include "Compose/AddressField.h"
#include "Kit/ConfirmSheet.h"
#include "Kit/Look.h"
#include "Model/AppModel.h"
#include "Model/Format.h"
#include "Model/Symbols.h"

#include "Analysis/Detection.h"

#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

using namespace Velk;

namespace DuzaZiver {

namespace {

// Lowercase phrases matched as substrings, so "attachments" also matches "attachment".
const char *const attachmentWords[] = {"attached", "attachment", "attaching", "enclosed",
                                       "im anhang", "ci-joint", "adjunto"};

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

bool blankOnly(const QString &text)
{
    // True for an empty string as well, so an empty subject counts as blank.
    return std::all_of(text.begin(), text.end(), isBlank);
}

QList<QUrl> localFiles(const QMimeData *source)
{
    QList<QUrl> files;
    // An empty list when every dropped URL is a link.
    for (const QUrl &url : source->urls()) {
        // A browser's link drop is a uri-list too; only local files attach.
        if (url.isLocalFile())
            files.append(url);
    }
    return files;
}

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// Mail text (names, file names) is never read as rich text.
QLabel *plainLabel(const QString &text, const QFont &font, const QColor &color)
{
    auto *label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    setTextColor(label, color);
    return label;
}

QLabel *symbolLabel(const QString &symbol, const QColor &color, int points)
{
    auto *label = new QLabel;
    label->setPixmap(Symbols::icon(symbol, color, points).pixmap(points, points));
    return label;
}

// A strip filled with one colour: the warning line, the bottom bar.
class FilledStrip final : public QWidget {
public:
    explicit FilledStrip(QColor fill) : m_fill(std::move(fill)) {}

protected:
    // The strip paints only its fill; its laid-out children draw over it.
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), m_fill); }

private:
    QColor m_fill;
};

// One attached file: its name, its size read at each paint, and a button
// that removes it.
class AttachmentChip final : public QWidget {
public:
    // The chip only calls `remove` when its button is clicked; it never removes itself.
    AttachmentChip(const QUrl &url, std::function<void()> remove)
    {
        setObjectName(QStringLiteral("attachmentChip"));
        const QColor secondary = Look::secondary(palette());
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(10, 5, 10, 5);
        row->setSpacing(6);
        row->addWidget(symbolLabel(QStringLiteral("paperclip"), secondary, 10));
        auto *name = plainLabel(QFileInfo(url.toLocalFile()).fileName(), Look::font(12), Look::primary(palette()));
        name->setObjectName(QStringLiteral("attachmentName"));
        row->addWidget(name);
        auto *size = new LiveText(
            [url] {
                // A folder, a moved file or an unreadable one counts as 0.
                const QFileInfo info(url.toLocalFile());
                // Read again at every paint, so a file that grows or disappears shows its new
                // size.
                return Format::fileSize(info.isFile() ? info.size() : 0);
            },
            QStringLiteral("999 bytes"));
        size->setObjectName(QStringLiteral("attachmentSize"));
        size->setFont(Look::font(11));
        setTextColor(size, secondary);
        row->addWidget(size);
        auto *removeButton = new QToolButton;
        removeButton->setObjectName(QStringLiteral("removeAttachment"));
        removeButton->setAutoRaise(true);
        removeButton->setIcon(Symbols::icon(QStringLiteral("xmark.circle.fill"), secondary, 12));
        removeButton->setToolTip(QStringLiteral("Remove"));
        connect(removeButton, &QToolButton::clicked, this, std::move(remove));
        row->addWidget(removeButton);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Look::primaryAt(palette(), 0.06));
        const QRectF box = rect();
        // A radius of half the height gives round ends.
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }

};

} // namespace

// ---- attachments

LiveText::LiveText(std::function<QString()> text, QString widest, QWidget *parent)
    : QWidget(parent), m_text(std::move(text)), m_widest(std::move(widest))
{
}

// E.g. "12 KB" is narrower than the given widest text, so the hint takes the widest text's width.
QSize LiveText::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {std::max(metrics.horizontalAdvance(text()), metrics.horizontalAdvance(m_widest)), metrics.height()};
}

void LiveText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    // text() is called at each paint, so the shown value is whatever its function returns at that
    // moment.
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---- body

ComposeBody::ComposeBody(QWidget *parent) : QPlainTextEdit(parent)
{
    setViewportMargins(14, 10, 14, 10);
}

bool ComposeBody::canInsertFromMimeData(const QMimeData *source) const
{
    // Any drop with URLs is accepted, even one without a local file. insertFromMimeData then
    // ignores the links.
    return source->hasUrls() || QPlainTextEdit::canInsertFromMimeData(source);
}

void ComposeBody::insertFromMimeData(const QMimeData *source)
{
    // Drops without URLs, e.g. plain text, are inserted as usual.
    if (!source->hasUrls()) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    // No path or link text lands in the message.
    const QList<QUrl> files = localFiles(source);
    // No signal for a drop of links only, so nothing changes.
    if (!files.isEmpty())
        emit filesDropped(files);
}

// ---- window

ComposeView::ComposeView(AppModel &model, ComposeSeed seed, QWidget *parent)
    : QWidget(parent, Qt::Window), m_model(model), m_seed(std::move(seed)),
      m_customDate(model.now().addSecs(3600))
{
    // Deleted on close, so every close path ends this object.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("compose"));
    setWindowTitle(titleFor(QString()));
    setMinimumSize(560, 440);
    resize(640, 560);
    setPalette(Look::tinted(palette(), Look::accent(model.preferences())));
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header rows.
    if (model.accounts().size() >= 2) {
        // The picker exists only with two or more accounts. Otherwise m_from and m_fromRow stay
        // null, and the account comes only from load().
        m_from = new QComboBox;
        m_from->setObjectName(QStringLiteral("from"));
        for (const Account &account : model.accounts()) {
            const QString name = account.displayName.isEmpty() ? account.name : account.displayName;
            // The item data holds the account id, read back by findData() in load() and by the
            // activated handler. activated fires only on a user's choice, not on
            // setCurrentIndex().
            m_from->addItem(name + QStringLiteral("  ") + account.email, account.id);
        }
        m_from->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        connect(m_from, &QComboBox::activated, this,
                [this](int index) { m_accountId = m_from->itemData(index).toString(); });
        auto *picker = new QWidget;
        auto *pickerRow = new QHBoxLayout(picker);
        pickerRow->setContentsMargins(0, 0, 0, 0);
        pickerRow->addWidget(m_from);
        pickerRow->addStretch();
        m_fromRow = fieldRow(QStringLiteral("From"), picker);
        column->addWidget(m_fromRow);
    }
    m_to = new AddressField(model, QStringLiteral("name@example.com"));
    m_to->setObjectName(QStringLiteral("to"));
    m_ccButton = new QToolButton;
    m_ccButton->setObjectName(QStringLiteral("showCc"));
    m_ccButton->setText(QStringLiteral("Cc Bcc"));
    m_ccButton->setAutoRaise(true);
    m_ccButton->setFont(Look::font(11));
    connect(m_ccButton, &QToolButton::clicked, this, &ComposeView::showCc);
    column->addWidget(fieldRow(QStringLiteral("To"), m_to, m_ccButton));
    m_cc = new AddressField(model, QString());
    m_cc->setObjectName(QStringLiteral("cc"));
    m_ccRow = fieldRow(QStringLiteral("Cc"), m_cc);
    // Cc and Bcc stay hidden until showCc().
    m_ccRow->hide();
    column->addWidget(m_ccRow);
    m_bcc = new AddressField(model, QString());
    m_bcc->setObjectName(QStringLiteral("bcc"));
    m_bccRow = fieldRow(QStringLiteral("Bcc"), m_bcc);
    m_bccRow->hide();
    column->addWidget(m_bccRow);
    m_subject = new QLineEdit;
    m_subject->setObjectName(QStringLiteral("subject"));
    m_subject->setFrame(false);
    m_subject->setFont(Look::font(13, QFont::Medium));
    // The window title follows the subject as it is typed.
    connect(m_subject, &QLineEdit::textChanged, this, [this](const QString &text) { setWindowTitle(titleFor(text)); });
    column->addWidget(fieldRow(QStringLiteral("Subject"), m_subject));

    m_body = new ComposeBody;
    m_body->setObjectName(QStringLiteral("body"));
    m_body->setFont(Look::font(14));
    m_body->setFrameShape(QFrame::NoFrame);
    // A transparent viewport lets the window's base colour show behind the body.
    m_body->viewport()->setAutoFillBackground(false);
    m_body->setMinimumHeight(220);
    connect(m_body, &ComposeBody::filesDropped, this, &ComposeView::addAttachments);
    // Stretch 1: the body takes any height beyond the other rows.
    column->addWidget(m_body, 1);

    auto *strip = new QScrollArea;
    strip->setObjectName(QStringLiteral("attachments"));
    strip->setFrameShape(QFrame::NoFrame);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // rebuildChips() fixes the strip's height to the chips' size hint.
    strip->setWidgetResizable(true);
    strip->viewport()->setAutoFillBackground(false);
    auto *chips = new QWidget;
    chips->setAutoFillBackground(false);
    m_chips = new QHBoxLayout(chips);
    m_chips->setContentsMargins(14, 8, 14, 8);
    m_chips->setSpacing(8);
    // The stretch stays the layout's last item. rebuildChips() keeps it and inserts chips before
    // it.
    m_chips->addStretch();
    strip->setWidget(chips);
    m_strip = strip;
    m_strip->hide();
    column->addWidget(m_strip);

    m_warningLine = new FilledStrip(Look::withAlpha(Look::orange(), 0.10));
    m_warningLine->setObjectName(QStringLiteral("warningLine"));
    auto *warningRow = new QHBoxLayout(m_warningLine);
    warningRow->setContentsMargins(16, 8, 16, 8);
    warningRow->setSpacing(6);
    warningRow->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), Look::orange(), 12));
    m_warningText = plainLabel(QString(), Look::font(12), Look::primary(palette()));
    m_warningText->setObjectName(QStringLiteral("warning"));
    warningRow->addWidget(m_warningText);
    warningRow->addStretch();
    // Hidden until setWarning() first runs.
    m_warningLine->hide();
    column->addWidget(m_warningLine);

    column->addWidget(new Divider);
    column->addWidget(makeBottomBar());

    // Ctrl with either Return or the keypad's Enter sends at once.
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, [this] { send(); });
    // Both close through the same question as the window's close button.
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::Key_Escape)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, &QWidget::close);

    // The fields in the order they are read; "Cc Bcc" after them, so typing
    // To, Tab, a subject never lands in Cc. Hidden rows are skipped.
    QList<QWidget *> order;
    // From comes first only when the picker exists.
    if (m_from)
        order << m_from;
    order << m_to << m_cc << m_bcc << m_subject << m_body << m_ccButton;
    // E.g. with two accounts: From, To, Cc, Bcc, Subject, body, then the Cc Bcc button.
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order.at(i - 1), order.at(i));
}

QWidget *ComposeView::fieldRow(const QString &label, QWidget *content, QWidget *trailing)
{
    // A 34 px line holding a 52 px right-aligned label, the content stretched, and an optional
    // trailing widget, with a divider under it indented 14 px.
    auto *row = new QWidget;
    auto *stack = new QVBoxLayout(row);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    auto *line = new QWidget;
    line->setMinimumHeight(34);
    auto *items = new QHBoxLayout(line);
    items->setContentsMargins(14, 0, 14, 0);
    items->setSpacing(10);
    auto *title = plainLabel(label, Look::font(12), Look::secondary(palette()));
    title->setFixedWidth(52);
    title->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    items->addWidget(title);
    items->addWidget(content, 1);
    if (trailing)
        items->addWidget(trailing);
    stack->addWidget(line);
    auto *divider = new QHBoxLayout;
    divider->setContentsMargins(14, 0, 0, 0);
    divider->addWidget(new Divider);
    stack->addLayout(divider);
    return row;
}

QWidget *ComposeView::makeBottomBar()
{
    // The bar takes the palette's window colour.
    auto *bar = new FilledStrip(palette().color(QPalette::Window));
    bar->setObjectName(QStringLiteral("bottomBar"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);

    auto *attach = new QToolButton;
    attach->setObjectName(QStringLiteral("attach"));
    attach->setAutoRaise(true);
    attach->setIcon(Symbols::icon(QStringLiteral("paperclip"), Look::primary(palette())));
    attach->setToolTip(QStringLiteral("Attach files"));
    connect(attach, &QToolButton::clicked, this, &ComposeView::pickFiles);
    row->addWidget(attach);
    row->addStretch();

    // The delay is read from the engine whenever the note is drawn.
    m_delayNote = new LiveText(
        [this] {
            // The number is the engine's sendDelay() as qint64, read at each paint of the note.
            return QStringLiteral("Sends %1 seconds after you press Send, so you can undo.")
                .arg(qint64(m_model.engine().sendDelay()));
        },
        QStringLiteral("Sends 9999 seconds after you press Send, so you can undo."));
    // The widest text passed above, with 9999, reserves the note's width.
    m_delayNote->setObjectName(QStringLiteral("sendDelayNote"));
    m_delayNote->setFont(Look::font(11));
    setTextColor(m_delayNote, Look::tertiary(palette()));
    row->addWidget(m_delayNote);

    m_scheduleButton = new QToolButton;
    m_scheduleButton->setObjectName(QStringLiteral("schedule"));
    m_scheduleButton->setAutoRaise(true);
    m_scheduleButton->setIcon(Symbols::icon(QStringLiteral("clock"), Look::primary(palette())));
    m_scheduleButton->setToolTip(
        QStringLiteral("Send later. Needs DuzaZiver open and this computer awake at that time."));
    // InstantPopup opens the menu on a plain click; the style sheet hides its arrow.
    m_scheduleButton->setPopupMode(QToolButton::InstantPopup);
    m_scheduleButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    m_scheduleMenu = new QMenu(m_scheduleButton);
    // Rebuilt at every opening, so the offered times are counted from the moment it opens.
    connect(m_scheduleMenu, &QMenu::aboutToShow, this, &ComposeView::fillScheduleMenu);
    m_scheduleButton->setMenu(m_scheduleMenu);
    row->addWidget(m_scheduleButton);

    m_sendButton = new QPushButton(QStringLiteral("Send"));
    m_sendButton->setObjectName(QStringLiteral("send"));
    m_sendButton->setToolTip(QStringLiteral("Send  (") +
                             QKeySequence(Qt::CTRL | Qt::Key_Return).toString(QKeySequence::NativeText) +
                             QLatin1Char(')'));
    // Prominent: the accent with white text (the style's tinted button is too pale to read).
    AccentTheme::styleSendButton(m_sendButton, Look::accent(m_model.preferences()), QStringLiteral("4px 14px"));
    connect(m_sendButton, &QPushButton::clicked, this, [this] { send(); });
    row->addWidget(m_sendButton);
    // Filled once here too, so the menu has items before its first opening.
    fillScheduleMenu();
    return bar;
}

void ComposeView::fillScheduleMenu()
{
    m_scheduleMenu->clear();
    const QDateTime now = m_model.now();
    for (const SnoozeOption &option : SnoozeOption::standard(now)) {
        // Each action keeps its own date and sends at it.
        connect(m_scheduleMenu->addAction(option.title + QStringLiteral(", ") + Format::listDate(option.date, now)),
                &QAction::triggered, this, [this, date = option.date] { send(date); });
    }
    m_scheduleMenu->addSeparator();
    // A zero timer defers the popover until the menu has closed.
    connect(m_scheduleMenu->addAction(QStringLiteral("Pick a Date and Time…")), &QAction::triggered, this,
            [this] { QTimer::singleShot(0, this, &ComposeView::openSchedulePopover); });
}

void ComposeView::openSchedulePopover()
{
    // Built once and reused, so the date chosen last stays.
    if (!m_popover) {
        // A Qt::Popup frame closes when the user clicks outside it.
        m_popover = new QFrame(this, Qt::Popup);
        m_popover->setObjectName(QStringLiteral("schedulePopover"));
        m_popover->setFrameShape(QFrame::StyledPanel);
        m_popover->setFixedWidth(300);
        auto *stack = new QVBoxLayout(m_popover);
        stack->setContentsMargins(16, 16, 16, 16);
        stack->setSpacing(10);
        stack->addWidget(plainLabel(QStringLiteral("Send at"), Look::font(13, QFont::DemiBold),
                                    Look::primary(palette())));
        m_popoverDate = new QDateTimeEdit;
        m_popoverDate->setObjectName(QStringLiteral("sendAt"));
        m_popoverDate->setCalendarPopup(true);
        m_popoverDate->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat) + QLatin1Char(' ') +
                                        QLocale().timeFormat(QLocale::ShortFormat));
        // m_customDate follows every change, including those made by setMinimumDateTime() and
        // setDateTime() below.
        connect(m_popoverDate, &QDateTimeEdit::dateTimeChanged, this,
                [this](const QDateTime &date) { m_customDate = date; });
        stack->addWidget(m_popoverDate);
        auto *note = plainLabel(QStringLiteral("DuzaZiver has to be open and this computer awake at that time."),
                                Look::font(11), Look::secondary(palette()));
        note->setWordWrap(true);
        stack->addWidget(note);
        auto *buttons = new QHBoxLayout;
        buttons->addStretch();
        auto *schedule = new QPushButton(QStringLiteral("Schedule"));
        schedule->setObjectName(QStringLiteral("scheduleSend"));
        connect(schedule, &QPushButton::clicked, this, [this] {
            m_popover->hide();
            send(m_customDate);
        });
        buttons->addWidget(schedule);
        stack->addLayout(buttons);
    }
    // Offers times from now on; the last choice stays.
    const QDateTime chosen = m_customDate;
    // Raising the minimum can move the editor's value and, through the signal, overwrite
    // m_customDate. The copy taken above puts the last choice back. A time already in the past
    // comes back as the minimum, now.
    m_popoverDate->setMinimumDateTime(m_model.now());
    m_popoverDate->setDateTime(chosen);
    m_popover->adjustSize();
    // The button's top-right corner. The popover's bottom-right corner is placed on it, so the
    // popover opens above and to the left of the button.
    const QPoint corner = m_scheduleButton->mapToGlobal(QPoint(m_scheduleButton->width(), 0));
    m_popover->move(corner - QPoint(m_popover->width(), m_popover->height()));
    m_popover->show();
}

QString ComposeView::titleFor(const QString &subject)
{
    if (subject.isEmpty())
        return QStringLiteral("New Message");
    // Qt reads "[*]" as the modified mark and hides it.
    QString title = subject;
    // E.g. "Notes [*]" becomes "Notes [*][*]".
    title.replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
    return title;
}

void ComposeView::showEvent(QShowEvent *event)
{
    // Runs at every show; load() itself returns after its first run.
    load();
    QWidget::showEvent(event);
}

void ComposeView::closeEvent(QCloseEvent *event)
{
    // No question once the window is done (queued or discarded) or when nothing was typed.
    if (m_done || !holdsContent()) {
        QWidget::closeEvent(event);
        return;
    }
    // Ignored so the window stays open while the sheet asks.
    event->ignore();
    // A second close request raises the sheet already open instead of opening another.
    if (m_discardSheet) {
        m_discardSheet->raise();
        return;
    }
    // Discard runs discard(), which sets m_done and closes again through the first branch.
    m_discardSheet = ConfirmSheet::ask(this, QString::fromUtf8(discardQuestion),
                                       QStringLiteral("What you wrote in this window will be lost."),
                                       QStringLiteral("Discard"), [this] { discard(); });
}

bool ComposeView::holdsContent() const
{
    // Whitespace-only fields do not count, e.g. a body of empty lines.
    const auto typed = [](const QString &text) { return !text.trimmed().isEmpty(); };
    return typed(m_to->text()) || typed(m_cc->text()) || typed(m_bcc->text()) || typed(m_subject->text()) ||
           typed(m_body->toPlainText()) || !m_attachments.isEmpty();
}

void ComposeView::discard()
{
    // Set before close() so closeEvent lets the close through.
    m_done = true;
    close();
}

void ComposeView::load()
{
    if (m_loaded)
        return;
    m_loaded = true;
    const QList<Account> &accounts = m_model.accounts();
    // The seed's account, else the first account, else an empty id.
    m_accountId = !m_seed.accountId.isEmpty() ? m_seed.accountId
                  : !accounts.isEmpty()       ? accounts.first().id
                                              : QString();
    if (m_from) {
        const int index = m_from->findData(m_accountId);
        m_from->setCurrentIndex(index);
    }
    m_to->setText(m_seed.to);
    m_cc->setText(m_seed.cc);
    // An undone send comes back with its blind copies.
    m_bcc->setText(m_seed.bcc);
    m_subject->setText(m_seed.subject);
    m_body->setPlainText(m_seed.body);
    QList<QUrl> files;
    // Seeded paths go through addAttachments(), so duplicates collapse and chips appear.
    for (const QString &path : std::as_const(m_seed.attachmentPaths))
        files.append(QUrl::fromLocalFile(path));
    addAttachments(files);
    // Cc and Bcc show when the seed fills either of them.
    if (!m_seed.cc.isEmpty() || !m_seed.bcc.isEmpty())
        showCc();
    // Focus is set 150 ms after the first show: To if empty, else Subject if empty, else the start
    // of the body.
    QTimer::singleShot(150, this, [this] {
        if (m_to->text().isEmpty())
            focus(Field::to);
        else if (m_subject->text().isEmpty())
            focus(Field::subject);
        else
            focus(Field::body);
    });
}

void ComposeView::showCc()
{
    // Once shown, the rows stay shown. The hidden Cc Bcc button stays last in the tab order but is
    // skipped.
    m_showCc = true;
    m_ccRow->show();
    m_bccRow->show();
    m_ccButton->hide();
}

void ComposeView::focus(Field field)
{
    // Indexed by the Field's value, the same mapping focusedField() uses. Cc and Bcc reveal their
    // rows first so the target can take the focus.
    QWidget *widgets[] = {m_to, m_cc, m_bcc, m_subject, m_body};
    if (field == Field::cc || field == Field::bcc)
        showCc();
    QWidget *target = widgets[int(field)];
    activateWindow();
    target->setFocus(Qt::OtherFocusReason);
    // The cursor goes to the start so typing lands above any seeded text.
    if (field == Field::body)
        m_body->moveCursor(QTextCursor::Start);
}

std::optional<ComposeView::Field> ComposeView::focusedField() const
{
    const QWidget *widgets[] = {m_to, m_cc, m_bcc, m_subject, m_body};
    for (int i = 0; i < 5; ++i) {
        if (widgets[i]->hasFocus())
            return Field(i);
    }
    return std::nullopt;
}

void ComposeView::pickFiles()
{
    // A cancelled dialog gives no paths, and addAttachments() does nothing.
    const QStringList paths = QFileDialog::getOpenFileNames(this);
    QList<QUrl> files;
    for (const QString &path : paths)
        files.append(QUrl::fromLocalFile(path));
    addAttachments(files);
}

void ComposeView::addAttachments(const QList<QUrl> &urls)
{
    bool added = false;
    for (const QUrl &url : urls) {
        // A URL already attached is skipped. Chips are rebuilt only when something new came in.
        if (m_attachments.contains(url))
            continue;
        m_attachments.append(url);
        added = true;
    }
    if (added)
        rebuildChips();
}

void ComposeView::removeAttachment(const QUrl &url)
{
    // Every entry equal to the URL goes.
    m_attachments.removeAll(url);
    rebuildChips();
}

void ComposeView::rebuildChips()
{
    // Takes every item except the trailing stretch and deletes its chip.
    while (m_chips->count() > 1) {
        QLayoutItem *item = m_chips->takeAt(0);
        delete item->widget();
        delete item;
    }
    for (qsizetype i = 0; i < m_attachments.size(); ++i) {
        const QUrl url = m_attachments.at(i);
        // rebuildChips() deletes this chip, so removal is deferred until its button has finished
        // emitting `clicked`.
        m_chips->insertWidget(int(i), new AttachmentChip(url, [this, url] {
                                  // Out of the chip's own click first.
                                  QTimer::singleShot(0, this, [this, url] { removeAttachment(url); });
                              }));
    }
    // The strip is as tall as one row of chips and shows only with attachments.
    m_strip->setFixedHeight(m_chips->sizeHint().height());
    m_strip->setVisible(!m_attachments.isEmpty());
}

void ComposeView::setWarning(const QString &text)
{
    // Once a warning is set, send() skips both soft checks.
    m_warning = text;
    m_warningText->setText(text);
    m_warningLine->show();
}

bool ComposeView::mentionsAttachment(const QString &body)
{
    // Quotes are stripped so earlier mail quoted in a reply does not count. Lowercasing lets
    // "Attached" match.
    const QString text = Detection::strippingQuotes(body).toLower();
    return std::any_of(std::begin(attachmentWords), std::end(attachmentWords),
                       [&text](const char *word) { return text.contains(QString::fromUtf8(word)); });
}

Draft ComposeView::draft() const
{
    Draft draft;
    draft.accountId = m_accountId;
    // Each field is parsed anew at every call. Attachments go in chip order as local paths, and
    // the reply headers come from the seed.
    draft.to = AppModel::parseAddresses(m_to->text());
    draft.cc = AppModel::parseAddresses(m_cc->text());
    draft.bcc = AppModel::parseAddresses(m_bcc->text());
    draft.subject = m_subject->text();
    draft.body = m_body->toPlainText();
    draft.inReplyTo = m_seed.inReplyTo;
    draft.references = m_seed.references;
    for (const QUrl &url : m_attachments)
        draft.attachmentPaths.append(url.toLocalFile());
    return draft;
}

void ComposeView::send(const std::optional<QDateTime> &at)
{
    // One send at a time: presses are ignored until the model answers.
    if (m_sending)
        return;
    // Every press, whatever the warning line shows: nothing typed is dropped
    // on the way to the server.
    const std::tuple<AddressField *, const char *, Field> recipientFields[] = {
        {m_to, "To", Field::to}, {m_cc, "Cc", Field::cc}, {m_bcc, "Bcc", Field::bcc}};
    // To is checked before Cc and Bcc. The warning names the first unreadable entry of the first
    // field that has one, and focus moves there.
    for (const auto &[field, label, which] : recipientFields) {
        if (const QStringList wrong = AppModel::unreadableRecipients(field->text()); !wrong.isEmpty()) {
            setWarning(QStringLiteral("\"%1\" in %2 is not a valid address.").arg(wrong.first(), QLatin1String(label)));
            focus(which);
            return;
        }
    }
    // To needs at least one parsed address; Cc or Bcc alone does not do.
    if (AppModel::parseAddresses(m_to->text()).isEmpty()) {
        setWarning(QString::fromUtf8(toWarning));
        focus(Field::to);
        return;
    }
    // Once any warning shows, the next press sends past the soft checks.
    if (m_attachments.isEmpty() && !m_warning && mentionsAttachment(m_body->toPlainText())) {
        // E.g. a body saying "attached" with no files and an empty subject: the first press shows
        // this warning, and the second press sends, skipping the subject check as well.
        setWarning(QString::fromUtf8(attachmentWarning));
        return;
    }
    // A blank or empty subject warns once, the same way.
    if (blankOnly(m_subject->text()) && !m_warning) {
        setWarning(QString::fromUtf8(subjectWarning));
        return;
    }
    // Closed only once queued: a failure keeps every field (the toast says why).
    m_sending = true;
    // The model answers whether the message was queued. The callback runs with this window as
    // context.
    QCoro::connect(m_model.send(draft(), at), this, [this](bool queued) {
        m_sending = false;
        // When not queued, every field stays and Send works again.
        if (!queued)
            return;
        // A failed message sent again: the old item goes only now that the
        // new one is stored.
        if (m_seed.replacesOutboxId)
            m_model.discardFailedSend(m_seed.replacesOutboxId, true);
        // Set before close() so closeEvent does not ask about discarding.
        m_done = true;
        close();
    });
}

} // namespace DuzaZiver
