/*
 * The reply box under an open conversation, with the process-wide store of suggested replies and
 * the graphics effect that slides the suggestion row in and out. The constructor builds every
 * widget once. refresh then redraws them from m_suggestions and the flags m_suggesting, m_drafting
 * and m_sending, rebuilding the chips each time. Suggestions come from the assistant in a
 * coroutine and are kept in SuggestionCache by message id. They reach the row through
 * setSuggestions, which springs it in or out by driving a RowTransition from one SpringAnimation.
 * Send builds a Draft from the model's reply seed and the typed text. The box stays read-only
 * until the model reports whether the reply was queued.
 */
#include "Reading/QuickReplyBar.h"

#include "Reading/AssistantService.h"
#include "Reading/ReaderLook.h"

#include "Model/AppModel.h"
#include "Model/Motion.h"
#include "Model/Preferences.h"
#include "Model/Theme.h"

#include "Engine/MailNotifications.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Velk;

namespace DuzaZiver {

namespace {

// Height bounds for the reply box, in pixels. fitEditor clamps its wanted height to them, and past
// the maximum the vertical scroll bar, set to appear as needed, takes over.
constexpr int editorMinimum = 32;
constexpr int editorMaximum = 130;

// Answers spring in; hiding runs the default animation, a spring without
// bounce.
constexpr double arriveResponse = 0.4;
// Damping under 1 lets progress overshoot 1 on arrival, which RowTransition::shift turns into a
// small rise above the row's place.
constexpr double arriveDamping = 0.85;
constexpr double leaveResponse = 0.5;
constexpr double leaveDamping = 1.0;

// Parentless: whichever layout adds the label reparents it and owns it from then on.
QLabel *plainLabel(const QString &text, const QString &style)
{
    auto *label = new QLabel;
    label->setTextFormat(Qt::PlainText); // suggestions are the model's text
    label->setText(text);
    label->setStyleSheet(style);
    return label;
}

// A suggestion chip: its number, then the suggestion on one line, cut off
// with an ellipsis when the row is short of room. A plain button would cut
// both ends, the number with them.
class SuggestionChip final : public QToolButton {
public:
    // The number and two spaces go into m_number, so 2 becomes "2  ". The label starts out
    // unelided until the first resize.
    SuggestionChip(qsizetype number, QString suggestion)
        : m_number(QStringLiteral("%1  ").arg(number)), m_suggestion(std::move(suggestion))
    {
        setText(m_number + m_suggestion);
    }

    // As wide as the whole suggestion wants, whatever is shown now.
    QSize sizeHint() const override
    {
        // The base hint measures the text shown now, which may be elided. Adding the gap between
        // the full and shown advances gives the width for the full text. Example: full 200 px,
        // shown 120 px gives the base hint plus 80.
        return QToolButton::sizeHint() + QSize(advance(m_number + m_suggestion) - advance(text()), 0);
    }
    // The number and an ellipsis.
    QSize minimumSizeHint() const override
    {
        // Swaps the suggestion's width for an ellipsis's, leaving the padding, the number and "…",
        // so a layout never squeezes the chip past its number.
        return sizeHint() - QSize(advance(m_suggestion) - advance(QStringLiteral("…")), 0);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QToolButton::resizeEvent(event);
        // The hint's width less the full text is the button's own padding, whatever the style
        // sheet set it to.
        const int padding = sizeHint().width() - advance(m_number + m_suggestion);
        // What is left for the suggestion, floored at 0 so a very narrow chip elides it to
        // nothing. Example: width 150, padding 20, number 14 gives room 116.
        const int room = std::max(0, width() - padding - advance(m_number));
        setText(m_number + fontMetrics().elidedText(m_suggestion, Qt::ElideRight, room));
    }

private:
    // Measured in the chip's current font, which its style sheet sets.
    int advance(const QString &text) const { return fontMetrics().horizontalAdvance(text); }

    QString m_number;
    QString m_suggestion;
};

// Asks the assistant for one-line replies to the conversation and hands the list to done once the
// call resumes. The raw assistant and model pointers are used only before the await, and done is
// where a caller checks whether its bar still exists.
QCoro::Task<> suggestionTask(AssistantService *assistant, QList<MessageRecord> messages, AppModel *model,
                             std::function<void(QStringList)> done)
{
    QList<Account> accounts = model->accounts();
    auto suggestRepliesCall = assistant->suggestReplies(std::move(messages), std::move(accounts));
    QStringList answer = co_await suggestRepliesCall;
    done(std::move(answer));
}

// As suggestionTask, but for a whole draft. An empty optional means no draft, and draft() then
// reads the assistant's lastError for the reason.
QCoro::Task<> draftTask(AssistantService *assistant, QList<MessageRecord> messages, AppModel *model,
                        std::function<void(std::optional<QString>)> done)
{
    QList<Account> accounts = model->accounts();
    auto draftReplyCall = assistant->draftReply(std::move(messages), std::move(accounts));
    std::optional<QString> answer = co_await draftReplyCall;
    done(std::move(answer));
}

} // namespace

// ---- cache

SuggestionCache &SuggestionCache::shared()
{
    // A function-local static: built on first use and shared by every bar until the process ends.
    static SuggestionCache cache;
    return cache;
}

// nullopt only when the id has no entry. A stored empty list comes back as an empty list, so
// loadSuggestions takes it as answered and does not ask again.
std::optional<QStringList> SuggestionCache::lookup(qint64 messageId) const
{
    const auto found = m_store.constFind(messageId);
    if (found == m_store.constEnd())
        return std::nullopt;
    return *found;
}

void SuggestionCache::store(qint64 messageId, const QStringList &suggestions)
{
    // A repeated id only replaces its list. The size check runs after the insert, so the 301st
    // distinct id empties the store, that entry included.
    m_store.insert(messageId, suggestions);
    // Bounded without bookkeeping per entry.
    if (m_store.size() > limit)
        m_store.clear();
}

// ---- row transition

RowTransition::RowTransition(bool moves, QObject *parent) : QGraphicsEffect(parent), m_moves(moves)
{
}

void RowTransition::setProgress(qreal progress)
{
    // update() schedules a repaint, which goes through draw with the new shift and opacity.
    m_progress = progress;
    update();
}

// Progress 0 draws the row a full height down, where the clip hides it, and 1 draws it in place.
// Example: height 40 at progress 0.25 is 30 px down; with m_moves false it stays put and only
// fades.
qreal RowTransition::shift() const
{
    // Past 1 the spring overshoots: the row rises a little above its place.
    return m_moves ? (1 - m_progress) * sourceBoundingRect().height() : 0;
}

qreal RowTransition::opacity() const
{
    // Clamped because the spring can pass 1 or 0, and painter opacity must stay within 0 to 1.
    return std::clamp(m_progress, qreal(0), qreal(1));
}

void RowTransition::draw(QPainter *painter)
{
    QPoint offset;
    // NoPad keeps the pixmap to the row's own bounds, so the clip rect below matches the row
    // exactly.
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    // A null pixmap, such as from a row with no size, draws nothing.
    if (pixmap.isNull())
        return;
    // save and restore keep the clip and opacity from spilling into whatever the painter draws
    // next.
    painter->save();
    // Over the reply box it would be hidden by it anyway.
    painter->setClipRect(QRectF(offset, pixmap.deviceIndependentSize()), Qt::IntersectClip);
    // Multiplied so a parent's own opacity still applies.
    painter->setOpacity(painter->opacity() * opacity());
    painter->drawPixmap(QPointF(offset) + QPointF(0, shift()), pixmap);
    painter->restore();
}

// ---- bar

QuickReplyBar::QuickReplyBar(AppModel &model, AssistantService &assistant, MessageRecord message, QWidget *parent)
    : QWidget(parent), m_model(model), m_assistant(assistant), m_message(std::move(message))
{
    setObjectName(QStringLiteral("quickReply"));
    // Filled with the window colour so the bar covers whatever lies behind it.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 10, 20, 10);
    column->setSpacing(8);

    m_suggestionRow = new QWidget;
    m_suggestionRow->setObjectName(QStringLiteral("suggestionRow"));
    m_chips = new QHBoxLayout(m_suggestionRow);
    m_chips->setContentsMargins(0, 0, 0, 0);
    m_chips->setSpacing(7);
    // m_waiting and m_hide are made once and survive every refresh, which keeps them out of its
    // deletions.
    m_waiting = plainLabel(QString(), QStringLiteral("font-size: 11.5px; color: %1;").arg(ReaderLook::quietColor()));
    m_hide = new QToolButton;
    m_hide->setObjectName(QStringLiteral("hideSuggestions"));
    m_hide->setText(QStringLiteral("✕"));
    m_hide->setAutoRaise(true);
    m_hide->setToolTip(QStringLiteral("Hide suggestions"));
    // An empty list with leave motion: the row slides out showing its old chips, and only the
    // finished handler's refresh hides it.
    connect(m_hide, &QToolButton::clicked, this, [this] { setSuggestions({}, RowMotion::leave); });
    m_suggestionRow->hide();
    column->addWidget(m_suggestionRow);
    // One spring for the bar's whole life; moveRow resets its spring and range for each motion.
    m_rowMotion = new SpringAnimation(arriveResponse, arriveDamping, this);
    connect(m_rowMotion, &SpringAnimation::valueChanged, this, [this](qreal progress) {
        // The effect is absent before the first motion and after endRowMotion removes it, so
        // values then are dropped.
        if (m_rowTransition)
            m_rowTransition->setProgress(progress);
    });
    // Also emitted when a new motion takes over; only a settled spring ends.
    connect(m_rowMotion, &QAbstractAnimation::finished, this, [this] {
        if (m_rowMotion->value() != m_rowMotion->target())
            return;
        // Target 0 means the row was leaving. m_suggestions is already empty, so refresh hides the
        // row and itself ends the motion.
        if (m_rowMotion->target() == 0)
            refresh(); // the row has left: now it hides
        endRowMotion();
    });

    auto *input = new QHBoxLayout;
    input->setSpacing(10);
    m_editor = new QPlainTextEdit;
    m_editor->setObjectName(QStringLiteral("quickReplyText"));
    // Tab leaves the box instead of typing a tab, so the buttons can be reached by keyboard.
    m_editor->setTabChangesFocus(true);
    m_editor->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Without a horizontal bar the text wraps, and fitEditor grows the box by its line count.
    m_editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Typing only resizes the box and turns Send on or off.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        fitEditor();
        // Send is on only with text beyond whitespace and no reply on its way.
        m_send->setEnabled(!m_sending && !m_editor->toPlainText().trimmed().isEmpty());
    });
    // Bottom-aligned so the buttons stay level with the last line as the box grows.
    input->addWidget(m_editor, 1, Qt::AlignBottom);

    m_draftButton = new QToolButton;
    m_draftButton->setObjectName(QStringLiteral("draftReply"));
    m_draftButton->setAutoRaise(true);
    m_draftButton->setToolTip(QStringLiteral("Draft a reply with AI. You edit and send it."));
    connect(m_draftButton, &QToolButton::clicked, this, &QuickReplyBar::draft);
    input->addWidget(m_draftButton, 0, Qt::AlignBottom);

    m_expand = new QToolButton;
    m_expand->setObjectName(QStringLiteral("expandReply"));
    m_expand->setAutoRaise(true);
    m_expand->setText(QStringLiteral("⤢"));
    m_expand->setToolTip(QStringLiteral("Open in a compose window"));
    connect(m_expand, &QToolButton::clicked, this, &QuickReplyBar::expand);
    input->addWidget(m_expand, 0, Qt::AlignBottom);

    m_send = new QPushButton(QStringLiteral("Send"));
    m_send->setObjectName(QStringLiteral("sendReply"));
    // The tooltip shows the platform's own spelling of the shortcut.
    m_send->setToolTip(QStringLiteral("Send  (") +
                       QKeySequence(Qt::CTRL | Qt::Key_Return).toString(QKeySequence::NativeText) + QLatin1Char(')'));
    connect(m_send, &QPushButton::clicked, this, &QuickReplyBar::send);
    m_send->setEnabled(false);
    input->addWidget(m_send, 0, Qt::AlignBottom);
    column->addLayout(input);

    // Main Return and keypad Enter both send.
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        // From anywhere in the bar, not only the text.
        auto *shortcut = new QShortcut(keys, this);
        // Active while focus is anywhere inside the bar.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        // Inert while Send is off.
        connect(shortcut, &QShortcut::activated, this, [this] {
            // Same test as Send's enabled state, so an empty box or a pending send does nothing.
            if (m_send->isEnabled())
                send();
        });
    }
    connect(&MailNotifications::shared(), &MailNotifications::focusQuickReply, this, [this] {
        // A hidden bar ignores the request, so focus never moves into a bar that cannot be seen.
        if (isVisible())
            takeFocus();
    });
    connect(&model.preferences(), &Preferences::changed, this, [this](const QString &key) {
        if (key == QLatin1String(PreferenceKey::themeAccent)) {
            // The accent colours Send and the focus ring here, and the ✦ label, which refresh
            // builds anew.
            restyle();
            refresh();
        }
    });
    restyle();
    // Sizes the empty box to one line before anything is typed. Suggestions are not asked for
    // here: showEvent does that.
    fitEditor();
    refresh();
}

void QuickReplyBar::restyle()
{
    const QColor accent = AccentTheme::color(AccentTheme::current(m_model.preferences()));
    AccentTheme::styleSendButton(m_send, accent, QStringLiteral("4px 12px"));
    // The focus ring is the accent's RGB at 0.6 alpha.
    m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { font-size: 13px; border: 1px solid transparent;"
                                           " border-radius: 10px; padding: 2px 8px;"
                                           " background: rgba(128,128,128,0.05); }"
                                           " QPlainTextEdit:focus { border-color: rgba(%1, %2, %3, 0.6); }")
                                .arg(accent.red())
                                .arg(accent.green())
                                .arg(accent.blue()));
}

void QuickReplyBar::setMessage(const MessageRecord &message)
{
    // Compared before m_message is replaced. loadSuggestions still returns early while suggestions
    // exist or a request is pending.
    const bool bodyChanged = message.bodyState != m_message.bodyState;
    m_message = message;
    refresh();
    if (bodyChanged)
        loadSuggestions();
}

QString QuickReplyBar::recipient() const
{
    const std::optional<Account> account = m_model.account(m_message.accountId);
    const QString own = account ? account->email.toLower() : QString();
    if (m_message.fromAddress.toLower() != own)
        return m_message.fromName.isEmpty() ? m_message.fromAddress : m_message.fromName;
    // A message sent from the user's own account: its first To.
    const QList<MailAddress> to = MessageRecord::decodeAddresses(m_message.toList);
    if (to.isEmpty())
        return QStringLiteral("everyone");
    return to.first().name.isEmpty() ? to.first().address : to.first().name;
}

bool QuickReplyBar::wantsSuggestions() const
{
    // Never for an unavailable assistant, bulk mail or a message that asks nothing.
    if (!m_assistant.isAvailable() || m_message.isBulk || !m_message.asksQuestion)
        return false;
    const std::optional<Account> account = m_model.account(m_message.accountId);
    // Nor for one the user sent, tested the same way as in recipient.
    return m_message.fromAddress.toLower() != (account ? account->email.toLower() : QString());
}

void QuickReplyBar::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each show asks, and loadSuggestions returns early when there is nothing to do.
    loadSuggestions();
}

void QuickReplyBar::refresh()
{
    m_editor->setPlaceholderText(QStringLiteral("Reply to ") + recipient());
    const QString accent = AccentTheme::color(AccentTheme::current(m_model.preferences())).name();
    m_draftButton->setVisible(m_assistant.isAvailable());
    m_draftButton->setEnabled(!m_drafting);
    m_draftButton->setText(m_drafting ? QStringLiteral("…") : QStringLiteral("✦"));

    // The suggestion row: waiting text or chips.
    while (m_chips->count() > 0) {
        QLayoutItem *item = m_chips->takeAt(0);
        if (QWidget *widget = item->widget(); widget && widget != m_waiting && widget != m_hide)
            delete widget;
        delete item;
    }
    // A fresh ✦ label each time, in the accent of the moment.
    m_chips->addWidget(plainLabel(QStringLiteral("✦"), QStringLiteral("font-size: 11px; color: %1;").arg(accent)));
    const bool claude = m_assistant.activeProvider() == AssistantService::Provider::claude;
    m_waiting->setText(claude ? QStringLiteral("Asking Claude for replies")
                              : QStringLiteral("Thinking of replies on your computer"));
    // Visible only while a request is pending. It sits among the chips, so the row can show it
    // alone.
    m_waiting->setVisible(m_suggesting);
    m_chips->addWidget(m_waiting);
    for (qsizetype i = 0; i < m_suggestions.size(); ++i) {
        // Chips are numbered from 1.
        auto *chip = new SuggestionChip(i + 1, m_suggestions.at(i));
        chip->setObjectName(QStringLiteral("suggestion"));
        chip->setToolTip(QStringLiteral("Use this as your reply. You can edit it before sending."));
        chip->setStyleSheet(QStringLiteral("QToolButton { font-size: 12px; border: 1px solid rgba(128,128,128,0.2);"
                                           " border-radius: 11px; padding: 5px 10px;"
                                           " background: rgba(128,128,128,0.08); }"));
        // Captures the text by value, so a click inserts this chip's suggestion even after
        // m_suggestions changes.
        connect(chip, &QToolButton::clicked, this, [this, text = m_suggestions.at(i)] {
            // Replaces anything already typed.
            m_editor->setPlainText(text);
            m_editor->moveCursor(QTextCursor::End);
            takeFocus();
        });
        m_chips->addWidget(chip);
    }
    // The stretch pushes the hide button to the row's right end.
    m_chips->addStretch();
    m_hide->setVisible(!m_suggestions.isEmpty());
    m_chips->addWidget(m_hide);
    // The row shows while waiting or with suggestions. When neither holds, any motion is ended and
    // its effect removed.
    const bool shown = m_suggesting || !m_suggestions.isEmpty();
    if (!shown)
        endRowMotion();
    m_suggestionRow->setVisible(shown);
}

void QuickReplyBar::fitEditor()
{
    const QTextDocument *document = m_editor->document();
    const QFontMetrics metrics(m_editor->font());
    // At least 1, so an empty box still gets one line.
    const int lines = std::max(1, document->lineCount());
    // Example: 3 lines at 17 px spacing and a document margin of 4 give 51 + 8, plus the content
    // margins and 4, which then stays within 32 to 130.
    const int wanted = lines * metrics.lineSpacing() + 2 * int(document->documentMargin()) +
                       m_editor->contentsMargins().top() + m_editor->contentsMargins().bottom() + 4;
    m_editor->setFixedHeight(std::clamp(wanted, editorMinimum, editorMaximum));
}

void QuickReplyBar::takeFocus()
{
    m_editor->setFocus(Qt::OtherFocusReason);
}

void QuickReplyBar::setSuggestions(const QStringList &suggestions, RowMotion motion)
{
    // Set in both branches. On leave, the chips on screen stay the old ones until the finished
    // handler's refresh.
    m_suggestions = suggestions;
    // isHidden tests only an explicit hide, so a row in a bar not yet shown still counts as
    // present.
    if (motion == RowMotion::leave && !m_suggestionRow->isHidden()) {
        // Drawn as it was until it has left.
        moveRow(0, leaveResponse, leaveDamping);
        return;
    }
    // Refresh first, so the row holds its chips and is visible before it springs in. An empty
    // answer leaves it hidden and unmoved.
    refresh();
    if (motion == RowMotion::arrive && !m_suggestionRow->isHidden())
        moveRow(1, arriveResponse, arriveDamping);
}

void QuickReplyBar::moveRow(qreal to, double response, double damping)
{
    // From wherever a motion under way has got to.
    const qreal from = m_rowTransition ? m_rowTransition->progress() : 1 - to;
    if (!m_rowTransition) {
        // Asked when the row moves, so a change of the setting counts.
        m_rowTransition = new RowTransition(!reduceMotionWanted());
        m_suggestionRow->setGraphicsEffect(m_rowTransition);
    }
    // Set before start so the first frame is not drawn at the old progress.
    m_rowTransition->setProgress(from);
    // Stopped before the spring and range change, so those are never changed mid-run.
    m_rowMotion->stop();
    m_rowMotion->setSpring(response, damping);
    m_rowMotion->setRange(from, to);
    m_rowMotion->start();
}

void QuickReplyBar::endRowMotion()
{
    // Stops the spring so a late value cannot reach a new effect.
    m_rowMotion->stop();
    // Without the effect the row is drawn directly again, sharp at any scale.
    if (m_rowTransition)
        m_suggestionRow->setGraphicsEffect(nullptr);
}

void QuickReplyBar::send()
{
    if (m_sending)
        return;
    // The seed supplies the account, addresses, subject and threading headers. Its body goes after
    // the typed text.
    const ComposeSeed seed = m_model.replySeed(AppModel::ReplyKind::reply, m_message);
    Draft draft;
    draft.accountId = seed.accountId;
    draft.to = AppModel::parseAddresses(seed.to);
    draft.cc = AppModel::parseAddresses(seed.cc);
    draft.subject = seed.subject;
    draft.body = m_editor->toPlainText() + seed.body;
    draft.inReplyTo = seed.inReplyTo;
    draft.references = seed.references;
    // Emptied only once queued: a failure keeps the reply (the toast says why).
    setSending(true);
    QCoro::connect(m_model.send(std::move(draft)), this, [this](bool queued) {
        setSending(false);
        // On failure the text stays and the box is editable again.
        if (!queued)
            return;
        m_editor->clear();
        m_editor->clearFocus();
    });
}

void QuickReplyBar::setSending(bool sending)
{
    m_sending = sending;
    m_editor->setReadOnly(sending);
    // Send is re-evaluated from the current text, as the editor's textChanged handler does.
    m_send->setEnabled(!sending && !m_editor->toPlainText().trimmed().isEmpty());
}

void QuickReplyBar::expand()
{
    if (m_sending)
        return; // the text is on its way already
    // The seed, with the typed text before its body, goes to openCompose only when the model
    // reports an open compose. The box is emptied either way.
    if (m_model.hasOpenCompose()) {
        ComposeSeed seed = m_model.replySeed(AppModel::ReplyKind::reply, m_message);
        seed.body = m_editor->toPlainText() + seed.body;
        m_model.openCompose(seed);
    }
    m_editor->clear();
}

void QuickReplyBar::draft()
{
    // Turns the button to "…" and disables it, so a second draft cannot start meanwhile.
    m_drafting = true;
    refresh();
    // The bar may be gone when the draft returns. The model and assistant are captured raw so a
    // failure can still raise a toast.
    QPointer<QuickReplyBar> bar(this);
    AppModel *model = &m_model;
    AssistantService *assistant = &m_assistant;
    draftTask(assistant, m_model.conversation(), model, [bar, model, assistant](std::optional<QString> answer) {
        if (!answer) {
            // Shown even when the bar has gone.
            model->show(Toast(assistant->lastError().value_or(QStringLiteral("A reply could not be drafted.")),
                              Toast::Action::none(), 4));
        }
        if (!bar)
            return;
        bar->m_drafting = false;
        // A draft replaces whatever was typed.
        if (answer) {
            bar->m_editor->setPlainText(*answer);
            bar->m_editor->moveCursor(QTextCursor::End);
            bar->takeFocus();
        }
        bar->refresh();
    });
}

void QuickReplyBar::loadSuggestions()
{
    // Nothing to do when suggestions are not wanted, already shown, or already asked for.
    if (!wantsSuggestions() || !m_suggestions.isEmpty() || m_suggesting)
        return;
    // A message without an id uses key 0.
    const qint64 key = m_message.id.value_or(0);
    if (const std::optional<QStringList> cached = SuggestionCache::shared().lookup(key)) {
        // A cached answer appears at once, without motion.
        setSuggestions(*cached);
        return;
    }
    m_suggesting = true;
    refresh();
    QPointer<QuickReplyBar> bar(this);
    // The key is captured to test on return whether the bar still answers the same message.
    suggestionTask(&m_assistant, m_model.conversation(), &m_model, [bar, key](QStringList answer) {
        if (bar) {
            bar->m_suggesting = false;
            // An answer for a message the bar no longer answers is dropped.
            if (bar->m_message.id.value_or(0) != key) {
                bar->refresh();
                return;
            }
        }
        // Kept for the next bar of this message, also when this one has gone.
        SuggestionCache::shared().store(key, answer);
        if (bar)
            bar->setSuggestions(answer, RowMotion::arrive);
    });
}

} // namespace DuzaZiver
