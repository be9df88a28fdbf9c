/*
 * Builds the header above a conversation and keeps it in step with the list handed to setMessages.
 * Every change of input goes through refresh, which reads the first message for the subject and
 * thread id, the newest for the sign-in code, account chip and unsubscribe row, and scans
 * backwards for an invitation. Two requests run as coroutines: a summary from the AssistantService
 * and an unsubscribe through the model's engine. Each sets a busy flag and refreshes, then on
 * completion clears it and refreshes again. A conversation serial, bumped when the thread id
 * changes, lets a late summary be dropped.
 */
#include "Reading/ConversationHeader.h"

#include "Reading/AssistantService.h"
#include "Reading/InviteCard.h"
#include "Reading/ReaderLook.h"

#include "Model/AppModel.h"
#include "Model/Symbols.h"
#include "Model/Theme.h"

#include "Analysis/Detection.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace DuzaZiver {

using Velk::MessageRecord;

namespace {

// The assistant handed out by AssistantService::unavailable(). It reports no provider and no
// availability, so refresh keeps the Summarize button hidden, and summarize completes at once with
// no summary and no error.
class NoAssistant final : public AssistantService {
public:
    bool isAvailable() const override { return false; }
    std::optional<Provider> activeProvider() const override { return std::nullopt; }
    QCoro::Task<std::optional<QString>> summarize(QList<MessageRecord>, QList<Velk::Account>) override
    {
        co_return std::nullopt;
    }
    std::optional<QString> lastError() const override { return std::nullopt; }
};

// Every label made here shows plain text, so markup in a subject, account name or summary appears
// literally; the style sheet is set only when one is given.
QLabel *plainLabel(const QString &text, QWidget *parent, const QString &style = QString())
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText); // mail and server text, never rich text
    label->setText(text);
    if (!style.isEmpty())
        label->setStyleSheet(style);
    return label;
}

// Returns the container and hands its layout back through `layout`, so callers can fill the row at
// once; zero margins keep the row flush with its siblings.
QWidget *row(QWidget *parent, int spacing, QHBoxLayout **layout)
{
    auto *widget = new QWidget(parent);
    *layout = new QHBoxLayout(widget);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(spacing);
    return widget;
}

// A row padded inside a rounded fill: the chip, the code row, the summary.
ReaderLook::RoundedFill *filledRow(QWidget *parent, qreal radius, const QColor &fill, int spacing,
                                   const QMargins &padding, QHBoxLayout **layout)
{
    auto *box = new ReaderLook::RoundedFill(radius, fill, parent);
    *layout = new QHBoxLayout(box);
    (*layout)->setContentsMargins(padding);
    (*layout)->setSpacing(spacing);
    return box;
}

} // namespace

// A function-local static: one NoAssistant for the whole process, made on the first call, so the
// reference returned stays valid for any header that keeps it.
AssistantService &AssistantService::unavailable()
{
    static NoAssistant none;
    return none;
}

// The URL opener defaults to the desktop's handler; setUrlOpener replaces it, which lets the
// openPage outcome of an unsubscribe be observed without a browser.
ConversationHeader::ConversationHeader(AppModel &model, AssistantService &assistant, QWidget *parent)
    : QWidget(parent), m_model(model), m_assistant(assistant),
      m_openUrl([](const QUrl &url) { QDesktopServices::openUrl(url); })
{
    // Secondary text at a size in pixels.
    const QString quiet = QStringLiteral("color: %1; font-size: %2px;").arg(ReaderLook::quietColor(), QStringLiteral("%1"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 16, 28, 12);
    layout->setSpacing(8);

    QHBoxLayout *subjectRow = nullptr;
    QWidget *subjectLine = row(this, 8, &subjectRow);
    m_subject = plainLabel(QString(), subjectLine, QStringLiteral("font-size: 19px; font-weight: bold;"));
    m_subject->setObjectName(QStringLiteral("subject"));
    m_subject->setWordWrap(true);
    m_subject->setTextInteractionFlags(Qt::TextSelectableByMouse);
    subjectRow->addWidget(m_subject, 1);
    QHBoxLayout *chipRow = nullptr;
    // The chip sits at the top right of the subject line; refresh shows it only when there is an
    // account to name.
    m_chip = filledRow(subjectLine, -1, ReaderLook::primaryAt(0.06), 5, {8, 3, 8, 3}, &chipRow);
    m_chip->setObjectName(QStringLiteral("accountChip"));
    m_chipDot = new ReaderLook::RoundedFill(-1, QColor(), m_chip);
    m_chipDot->setObjectName(QStringLiteral("accountDot"));
    m_chipDot->setFixedSize(7, 7);
    m_chipName = plainLabel(QString(), m_chip, QStringLiteral("font-size: 11px; font-weight: 500;"));
    chipRow->addWidget(m_chipDot);
    chipRow->addWidget(m_chipName);
    subjectRow->addWidget(m_chip, 0, Qt::AlignTop);
    layout->addWidget(subjectLine);

    QHBoxLayout *codeRow = nullptr;
    // The fill colour is left empty here: refresh sets it from the current accent each time,
    // together with the key symbol's colour.
    m_codeRow = filledRow(this, 9, QColor(), 10, {12, 8, 12, 8}, &codeRow);
    m_codeRow->setObjectName(QStringLiteral("codeRow"));
    m_key = ReaderLook::symbolLabel(QStringLiteral("key.fill"), 14, QColor(), m_codeRow);
    codeRow->addWidget(m_key);
    // `quiet` still holds a %1 for the size, so arg(12) yields font-size: 12px; the summary
    // caption fills it with 10.5 the same way.
    codeRow->addWidget(plainLabel(QStringLiteral("Sign-in code"), m_codeRow, quiet.arg(12)));
    m_code = plainLabel(QString(), m_codeRow, QStringLiteral("font-size: 15px; font-weight: 600; font-family: monospace;"));
    codeRow->addWidget(m_code);
    codeRow->addStretch(1);
    auto *copy = new QPushButton(QStringLiteral("Copy Code"), m_codeRow);
    // Copies the newest message's code, the same one refresh puts in the row; with no messages the
    // click does nothing.
    connect(copy, &QPushButton::clicked, this, [this] {
        if (!m_messages.isEmpty())
            m_model.copyCode(m_messages.last().otpCode);
    });
    codeRow->addWidget(copy);
    layout->addWidget(m_codeRow);

    m_invite = new InviteCard(model, this);
    layout->addWidget(m_invite);

    QHBoxLayout *summaryRow = nullptr;
    m_summaryCard = filledRow(this, 9, ReaderLook::primaryAt(0.045), 8, {12, 9, 12, 9}, &summaryRow);
    m_summaryCard->setObjectName(QStringLiteral("summaryCard"));
    m_sparkles = ReaderLook::symbolLabel(QStringLiteral("sparkles"), 11, QColor(), m_summaryCard);
    // Two points lower, beside the first line of the summary.
    m_sparkles->setContentsMargins(0, 2, 0, 0);
    m_sparkles->setFixedHeight(13);
    summaryRow->addWidget(m_sparkles, 0, Qt::AlignTop);
    auto *summaryText = new QWidget(m_summaryCard);
    auto *summaryColumn = new QVBoxLayout(summaryText);
    summaryColumn->setContentsMargins(0, 0, 0, 0);
    summaryColumn->setSpacing(3);
    m_summaryText = plainLabel(QString(), summaryText, QStringLiteral("font-size: 12.5px;"));
    m_summaryText->setWordWrap(true);
    m_summaryText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_summaryCaption = plainLabel(QString(), summaryText, quiet.arg(10.5));
    summaryColumn->addWidget(m_summaryText);
    summaryColumn->addWidget(m_summaryCaption);
    summaryRow->addWidget(summaryText, 1);
    auto *dismiss = new QPushButton(m_summaryCard);
    dismiss->setObjectName(QStringLiteral("dismissSummary"));
    dismiss->setFlat(true);
    dismiss->setIcon(Symbols::icon(QStringLiteral("xmark"), ReaderLook::primaryAt(0.5), 9));
    dismiss->setIconSize(QSize(9, 9));
    dismiss->setFixedSize(18, 18);
    // Dropping the summary and refreshing hides the card and, if the assistant and the
    // conversation still qualify, brings the Summarize button back.
    connect(dismiss, &QPushButton::clicked, this, [this] {
        m_summary.reset();
        refresh();
    });
    summaryRow->addWidget(dismiss, 0, Qt::AlignTop);
    layout->addWidget(m_summaryCard);

    m_summarize = new QPushButton(this);
    m_summarize->setObjectName(QStringLiteral("summarize"));
    m_summarize->setFlat(true);
    connect(m_summarize, &QPushButton::clicked, this, &ConversationHeader::summarize);
    layout->addWidget(m_summarize, 0, Qt::AlignLeft);

    QHBoxLayout *listRow = nullptr;
    m_listRow = row(this, 8, &listRow);
    m_listRow->setObjectName(QStringLiteral("listRow"));
    listRow->addWidget(ReaderLook::symbolLabel(QStringLiteral("newspaper"), 12, m_listRow));
    listRow->addWidget(plainLabel(QStringLiteral("Mailing list"), m_listRow, quiet.arg(12)));
    m_unsubscribe = new QPushButton(m_listRow);
    m_unsubscribe->setObjectName(QStringLiteral("unsubscribe"));
    m_unsubscribe->setFlat(true);
    connect(m_unsubscribe, &QPushButton::clicked, this, [this] {
        if (!m_messages.isEmpty())
            unsubscribe(m_messages.last());
    });
    listRow->addWidget(m_unsubscribe);
    listRow->addStretch(1);
    layout->addWidget(m_listRow);

    // One refresh from the empty state sets every part, so a header shown before setMessages has
    // only the placeholder subject visible.
    refresh();
}

QString ConversationHeader::displaySubject(const QList<MessageRecord> &messages)
{
    // Taken from the first message only; an empty list and an empty first subject both give the
    // placeholder.
    if (messages.isEmpty() || messages.first().subject.isEmpty())
        return QStringLiteral("(No subject)");
    return messages.first().subject;
}

bool ConversationHeader::worthSummarizing(const QList<MessageRecord> &messages)
{
    // More than two messages always qualify. Otherwise each body is counted after
    // Detection::strippingQuotes, and the total must pass 900: two messages of 500 and 450 counted
    // characters give 950 and qualify, while an empty list gives 0 and does not.
    if (messages.size() > 2)
        return true;
    qsizetype characters = 0;
    for (const MessageRecord &message : messages)
        characters += Velk::Detection::characterCount(Velk::Detection::strippingQuotes(message.bodyText));
    return characters > 900;
}

void ConversationHeader::setMessages(const QList<MessageRecord> &messages)
{
    const std::optional<QString> threadId =
        messages.isEmpty() ? std::nullopt : std::optional<QString>(messages.first().threadId);
    // The thread id comes from the first message, or none for an empty list. Only a later call
    // with a different id clears the summary and busy state and bumps the serial; a fresh header
    // has nothing to clear. The same thread again, say with a new reply, keeps its summary.
    if (m_hasMessages && threadId != m_threadId) {
        m_summary.reset();
        m_summarizing = false;
        ++m_conversationSerial;
    }
    m_hasMessages = true;
    m_threadId = threadId;
    m_messages = messages;
    refresh();
}

void ConversationHeader::refresh()
{
    const QString accent = AccentTheme::hex(AccentTheme::current(m_model.preferences()));
    const QColor accentColor = colorFromHex(accent);
    m_subject->setText(displaySubject(m_messages));

    std::optional<Velk::Account> account;
    // A single account needs no chip, so at least two are required; the account is looked up by
    // the newest message's id, and the chip stays hidden if the lookup gives none.
    if (!m_messages.isEmpty() && m_model.accounts().size() >= 2)
        account = m_model.account(m_messages.last().accountId);
    m_chip->setVisible(account.has_value());
    if (account) {
        m_chipName->setText(account->name);
        m_chipDot->setFill(colorFromHex(account->colorHex));
    }

    const QString code = m_messages.isEmpty() ? QString() : m_messages.last().otpCode;
    m_codeRow->setVisible(!code.isEmpty());
    m_code->setText(code);
    // The accent at 10% opacity fills the code row, so an accent change shows on the next refresh.
    QColor codeFill = accentColor;
    codeFill.setAlphaF(0.10);
    m_codeRow->setFill(codeFill);
    ReaderLook::setSymbol(m_key, QStringLiteral("key.fill"), 14, accentColor);
    ReaderLook::setSymbol(m_sparkles, QStringLiteral("sparkles"), 11, accentColor);

    // The newest message with invitation text decides; no older one is tried.
    std::optional<Velk::Invite> invite;
    const MessageRecord *carrier = nullptr;
    // `carrier` points into m_messages and is used only for the show call just below, which stores
    // its own copy of the message.
    for (auto it = m_messages.crbegin(); it != m_messages.crend(); ++it) {
        if (!it->invite.isEmpty()) {
            carrier = &*it;
            invite = it->invitation();
            break;
        }
    }
    m_invite->setVisible(invite.has_value());
    if (invite)
        m_invite->show(*carrier, *invite);

    // The provider is asked on every refresh, so the caption and the busy text follow whichever
    // provider is active now.
    const bool claude = m_assistant.activeProvider() == AssistantService::Provider::claude;
    m_summaryCard->setVisible(m_summary.has_value());
    if (m_summary) {
        m_summaryText->setText(*m_summary);
        m_summaryCaption->setText(claude ? QStringLiteral("Summary by Claude, with your key. It can be wrong: check the message.")
                                         : QStringLiteral("Summary written on your computer. It can be wrong: check the message."));
    }
    // The button appears only with no summary on screen, an available assistant and a conversation
    // that worthSummarizing accepts. While a request runs it stays visible but disabled, and its
    // text names where the work is done.
    m_summarize->setVisible(!m_summary && m_assistant.isAvailable() && worthSummarizing(m_messages));
    m_summarize->setEnabled(!m_summarizing);
    m_summarize->setText(!m_summarizing ? QStringLiteral("Summarize")
                         : claude       ? QStringLiteral("Asking Claude")
                                        : QStringLiteral("Summarizing on your computer"));
    m_summarize->setIcon(Symbols::icon(QStringLiteral("sparkles"), accentColor, 12));
    m_summarize->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(accent));

    // The mailing-list row needs the newest message to be bulk and to carry a non-empty
    // listUnsubscribe; either one alone hides it.
    const bool list = !m_messages.isEmpty() && m_messages.last().isBulk && !m_messages.last().listUnsubscribe.isEmpty();
    m_listRow->setVisible(list);
    m_unsubscribe->setText(m_unsubscribing ? QStringLiteral("Unsubscribing") : QStringLiteral("Unsubscribe"));
    m_unsubscribe->setEnabled(!m_unsubscribing);
}

namespace {

// Messages and accounts are taken by value, so the request keeps its own copies. The QPointer is
// checked after the await, so `done` never runs on a header destroyed in the meantime.
QCoro::Task<> summaryTask(QPointer<ConversationHeader> header, AssistantService *assistant, QList<MessageRecord> messages,
                          QList<Velk::Account> accounts, std::function<void(std::optional<QString>)> done)
{
    auto summarizeCall = assistant->summarize(messages, accounts);
    std::optional<QString> summary = co_await summarizeCall;
    if (header)
        done(std::move(summary));
}

// Same shape as summaryTask: the message is held by value, and `done` runs only if the header
// still exists.
QCoro::Task<> unsubscribeTask(QPointer<ConversationHeader> header, Velk::MailEngine *engine, MessageRecord message,
                              std::function<void(Velk::MailEngine::UnsubscribeResult)> done)
{
    auto unsubscribeCall = engine->unsubscribe(message);
    Velk::MailEngine::UnsubscribeResult result = co_await unsubscribeCall;
    if (header)
        done(std::move(result));
}

} // namespace

void ConversationHeader::summarize()
{
    // Marks the request busy and refreshes before starting, so the button is disabled for the
    // whole request and a second click on it cannot start another.
    m_summarizing = true;
    refresh();
    // The serial as it stands at the start. If setMessages bumps it for another thread, it has
    // already cleared m_summarizing, so the callback returns without touching state.
    const quint64 serial = m_conversationSerial;
    summaryTask(this, &m_assistant, m_messages, m_model.accounts(), [this, serial](std::optional<QString> summary) {
        // A summary of a conversation no longer shown is dropped.
        if (serial != m_conversationSerial)
            return;
        m_summarizing = false;
        if (summary) {
            m_summary = std::move(summary);
        } else {
            // No summary: the assistant's own error is shown if it has one, else a general notice.
            // With m_summarizing cleared, the button comes back for another try.
            m_model.show(Toast(m_assistant.lastError().value_or(QStringLiteral("This conversation could not be summarized.")),
                               Toast::Action::none(), 4));
        }
        refresh();
    });
}

void ConversationHeader::unsubscribe(const MessageRecord &message)
{
    // The outcome is handled whatever conversation is shown when it arrives; the message captured
    // by value supplies the account and the sender.
    m_unsubscribing = true;
    refresh();
    unsubscribeTask(this, &m_model.engine(), message, [this, message](Velk::MailEngine::UnsubscribeResult result) {
        m_unsubscribing = false;
        refresh();
        using Kind = Velk::MailEngine::UnsubscribeResult::Kind;
        switch (result.kind) {
        case Kind::openPage:
            // The sender's web page finishes the job: it is opened through m_openUrl, with a
            // notice saying so.
            m_openUrl(result.url);
            m_model.show(Toast(QStringLiteral("This sender finishes unsubscribing on its own page."), Toast::Action::none(), 4));
            break;
        case Kind::mail: {
            // A mail to send: compose opens from the same account, addressed and titled as the
            // result gives, with the body "unsubscribe" for the user to send.
            ComposeSeed seed;
            seed.accountId = message.accountId;
            seed.to = result.to;
            seed.subject = result.subject;
            seed.body = QStringLiteral("unsubscribe");
            m_model.openCompose(seed);
            break;
        }
        case Kind::done:
            // The sender is named by display name, or by address when the name is empty.
            m_model.show(Toast(QStringLiteral("Unsubscribed from ") +
                                   (message.fromName.isEmpty() ? message.fromAddress : message.fromName),
                               Toast::Action::none(), 3));
            break;
        case Kind::unavailable:
            m_model.show(Toast(QStringLiteral("This sender gives no way to unsubscribe."), Toast::Action::none(), 3));
            break;
        }
    });
}

} // namespace DuzaZiver
