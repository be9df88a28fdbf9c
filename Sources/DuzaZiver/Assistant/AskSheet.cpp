/*
 * A modal sheet where the user asks one question about their mail and reads the answer together
 * with the emails it drew on. render rebuilds the content area from scratch, choosing the first
 * that holds of an answer, a failure, a question in flight, or the idle examples. ask trims and
 * checks the question, marks the sheet working and starts run, which awaits Assistant::ask and
 * stores either the answer or the assistant's last error before rendering again. Clicking a source
 * row closes the sheet and points the app model's mailbox, filter and selection at that message's
 * thread. A seed text left in the model is asked automatically the first time the sheet is shown.
 */
#include "Assistant/AskSheet.h"

#include "Analysis/Detection.h"
#include "Model/AppModel.h"
#include "Model/Format.h"
#include "Model/Symbols.h"
#include "Model/Theme.h"

#include <QAbstractTextDocumentLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

namespace DuzaZiver {

using Velk::MessageRecord;

namespace {

// Plain text keeps any markup in a subject, sender or answer from being interpreted.
QLabel *plainLabel(const QString &text, qreal pointSize, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Answers and subjects come from other people and from the model.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(pointSize);
    label->setFont(font);
    return label;
}

// One line whose head is cut with "…" to the width it is given, and whose
// tail (the date after a sender) always shows whole.
class ElidedLabel final : public QLabel {
public:
    ElidedLabel(QString head, QString tail, QWidget *parent)
        : QLabel(parent), m_head(std::move(head)), m_tail(std::move(tail))
    {
        setTextFormat(Qt::PlainText);
        setText(m_head + m_tail);
    }
    // Asks for the width of the whole uncut text, plus one pixel.
    QSize sizeHint() const override
    {
        return {fontMetrics().horizontalAdvance(m_head + m_tail) + 1, QLabel::sizeHint().height()};
    }
    // The least width is the tail's, so a layout may shrink the head to nothing but never cut into
    // the tail.
    QSize minimumSizeHint() const override
    {
        return {fontMetrics().horizontalAdvance(m_tail) + 1, QLabel::minimumSizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        // Re-elides from the stored head on every resize, never from text that was already cut.
        // Example: a 200-pixel contents width with a 60-pixel tail leaves 140 pixels, and a wider
        // head is cut to fit with an ellipsis.
        const int room = contentsRect().width() - fontMetrics().horizontalAdvance(m_tail);
        setText(fontMetrics().elidedText(m_head, Qt::ElideRight, room) + m_tail);
    }

private:
    QString m_head;
    QString m_tail;
};

// The answer, selectable, with 3 points between its lines, which a label
// cannot do: a read-only text view as tall as its text.
QTextEdit *answerText(const QString &text, qreal pointSize, QWidget *parent)
{
    auto *view = new QTextEdit(parent);
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setFrameShape(QFrame::NoFrame);
    // No scroll bars: the sheet's scroll area scrolls instead, and the view grows to the height of
    // its text.
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette palette = view->palette();
    // A transparent base lets the view show the sheet's background, like a label.
    palette.setColor(QPalette::Base, Qt::transparent);
    view->setPalette(palette);
    QFont font = view->font();
    font.setPointSizeF(pointSize);
    view->setFont(font);
    // No document margin, so the text lines up with the labels above and below it.
    view->document()->setDocumentMargin(0);
    view->setPlainText(text);
    QTextCursor cursor(view->document());
    // The line distance is merged into every block of the document, so each paragraph of the
    // answer gets it.
    cursor.select(QTextCursor::Document);
    QTextBlockFormat spacing;
    spacing.setLineHeight(3, QTextBlockFormat::LineDistanceHeight);
    cursor.mergeBlockFormat(spacing);
    view->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Height follows the laid-out document whenever its size changes, rounded up so the last line
    // is not clipped; the fixed vertical policy makes the layout keep exactly that height.
    QObject::connect(view->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, view,
                     [view](const QSizeF &size) { view->setFixedHeight(qCeil(size.height())); });
    return view;
}

QLabel *sized(QLabel *label, qreal pointSize)
{
    QFont font = label->font();
    font.setPointSizeF(pointSize);
    label->setFont(font);
    return label;
}

// Dims through the theme, 0.62 by default; the least prominent lines pass 0.42.
QLabel *secondary(QLabel *label, qreal opacity = 0.62)
{
    AppearanceMode::dimText(label, opacity);
    return label;
}

// Section headings: 10 points, dimmed, semi-bold, with letter spacing.
QLabel *heading(const QString &text, QWidget *parent)
{
    QLabel *label = secondary(plainLabel(text, 10, parent));
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    label->setFont(font);
    return label;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Empty when the assistant reports no active provider, which leaves the footer blank.
QString shortLabel(std::optional<AIProvider::Case> provider)
{
    if (!provider)
        return QString();
    return *provider == AIProvider::claude ? QStringLiteral("Claude, with your key") : QStringLiteral("On your computer");
}

} // namespace

AskSheet::AskSheet(AppModel &model, QWidget *parent) : QDialog(parent), m_model(model)
{
    // Deleted on close, which is why run guards with QPointer and openSource works only through
    // locals once close is called.
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(600, 480);
    setWindowTitle(QStringLiteral("Ask"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *questionRow = new QHBoxLayout;
    questionRow->setContentsMargins(16, 16, 16, 16);
    questionRow->setSpacing(10);
    // Drawn: fonts without the glyph show an empty box.
    auto *sparkles = new QLabel(this);
    sparkles->setObjectName(QStringLiteral("sparkles"));
    sparkles->setTextFormat(Qt::PlainText);
    sparkles->setPixmap(Symbols::icon(QStringLiteral("sparkles"), AccentTheme::color(AccentTheme::current(model.preferences())), 15)
                            .pixmap(15, 15));
    questionRow->addWidget(sparkles);
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("question"));
    m_field->setPlaceholderText(QStringLiteral("Ask anything about your mail"));
    m_field->setFrame(false);
    QFont fieldFont = m_field->font();
    fieldFont.setPointSizeF(17);
    m_field->setFont(fieldFont);
    questionRow->addWidget(m_field, 1);
    m_spinner = new QProgressBar(this);
    // A range from 0 to 0 turns the bar into a busy indicator.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(40, 8);
    questionRow->addWidget(m_spinner);
    m_askButton = new QPushButton(QStringLiteral("Ask"), this);
    m_askButton->setObjectName(QStringLiteral("ask"));
    // Every button in the sheet is made non-auto-default, so Return presses none of them; only the
    // field's returnPressed reacts to it.
    m_askButton->setAutoDefault(false);
    // The prominent button in the accent; greyed while it cannot ask.
    m_askButton->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                       " font-weight: 600; padding: 4px 14px; } QPushButton:disabled { background: palette(mid); }")
            .arg(AccentTheme::hex(AccentTheme::current(model.preferences()))));
    questionRow->addWidget(m_askButton);
    column->addLayout(questionRow);
    column->addWidget(divider(this));

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content = new QWidget(scroll);
    m_content->setObjectName(QStringLiteral("content"));
    m_contentLayout = new QVBoxLayout(m_content);
    m_contentLayout->setContentsMargins(18, 18, 18, 18);
    m_contentLayout->setSpacing(14);
    scroll->setWidget(m_content);
    column->addWidget(scroll, 1);
    column->addWidget(divider(this));

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(12, 12, 12, 12);
    m_footer = secondary(plainLabel(QString(), 11, this));
    m_footer->setObjectName(QStringLiteral("footerProvider"));
    footer->addWidget(m_footer);
    footer->addStretch(1);
    auto *done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("done"));
    done->setAutoDefault(false);
    footer->addWidget(done);
    column->addLayout(footer);

    // Escape rejects the dialog, which is what "Done" does.
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_askButton, &QPushButton::clicked, this, &AskSheet::ask);
    // ask checks the length and m_working itself, so Return on a short question or while working
    // does nothing.
    connect(m_field, &QLineEdit::returnPressed, this, &AskSheet::ask);
    connect(m_field, &QLineEdit::textChanged, this, &AskSheet::updateControls);
    connect(&Assistant::shared(), &Assistant::changed, this, &AskSheet::render);
    // Done, Escape and close all end the dialog, and each way clears the model's flag that shows
    // the sheet.
    connect(this, &QDialog::finished, &model, [&model] { model.setShowAsk(false); });
    // The first render shows the idle examples, with Ask off until three characters are typed.
    render();
}

const QStringList &AskSheet::examples()
{
    static const QStringList list = {QStringLiteral("What is waiting on me this week?"),
                                     QStringLiteral("When does my flight leave?"),
                                     QStringLiteral("How much was the last invoice?")};
    return list;
}

bool AskSheet::canAsk(const QString &question)
{
    // Enables Ask once the text has at least three characters after spaces and tabs are trimmed.
    return Velk::Detection::characterCount(trimmedBlanks(question)) >= 3;
}

std::optional<QString> AskSheet::questionToSend(const QString &question)
{
    // The text actually sent is trimmed of all whitespace. Example: "  hi " trims to "hi", 2
    // characters, so nothing is sent.
    const QString trimmed = question.trimmed();
    if (Velk::Detection::characterCount(trimmed) <= 2)
        return std::nullopt;
    return trimmed;
}

void AskSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Only the first show focuses the field and uses the seed; a later show does nothing more.
    if (m_shown)
        return;
    m_shown = true;
    m_field->setFocus();
    const QString seed = m_model.askSeed();
    if (!seed.isEmpty()) {
        m_field->setText(seed);
        // Cleared before asking, so the seed is used only once.
        m_model.setAskSeed(QString());
        ask();
    }
}

void AskSheet::ask()
{
    const std::optional<QString> question = questionToSend(m_field->text());
    // A question in flight blocks another, so at most one run is pending.
    if (!question || m_working)
        return;
    m_working = true;
    m_failure.reset();
    m_answer.reset();
    // Kept for the answer view, which shows the question as it was sent even if the field is
    // edited meanwhile.
    m_asked = *question;
    render();
    // Not awaited: run finishes on its own and renders when the answer arrives.
    run(*question);
}

QCoro::Task<> AskSheet::run(QString question)
{
    // A sheet closed meanwhile drops the answer.
    const QPointer<AskSheet> self(this);
    auto asking = Assistant::ask(question, m_model.sharedStore(), m_model.accounts());
    std::optional<Assistant::Answer> answer = co_await asking;
    if (!self)
        co_return;
    m_working = false;
    if (answer)
        m_answer = std::move(answer);
    else
        m_failure = Assistant::lastError().value_or(QStringLiteral("The question could not be answered right now."));
    render();
}

void AskSheet::openSource(const MessageRecord &message)
{
    // Held locally because close deletes the sheet later; every step after close goes through this
    // reference and the message, not the sheet's members.
    AppModel &model = m_model;
    close();
    // The search text is cleared and the filter reset to all, so neither hides the thread that is
    // about to be selected.
    model.setSearchText(QString());
    const std::optional<Velk::FolderRole> role = Velk::FolderRoles::fromRawValue(message.role);
    // A message whose folder has a known role other than other opens in that role's mailbox; any
    // other message opens in its own folder.
    if (role && *role != Velk::FolderRole::other)
        model.select(Velk::MailboxScope::ofRole(*role));
    else
        model.select(Velk::MailboxScope::ofFolder(message.folderId));
    model.setFilter(ListFilter::all());
    model.setSelection({message.threadId});
    // Notifies only after the mailbox, filter and selection are all set.
    model.selectionChanged();
}

void AskSheet::updateControls()
{
    m_spinner->setVisible(m_working);
    m_askButton->setEnabled(!m_working && canAsk(m_field->text()));
    // The footer is refreshed on each render, so it follows the active provider.
    m_footer->setText(shortLabel(Assistant::activeProvider()));
}

void AskSheet::render()
{
    while (QLayoutItem *item = m_contentLayout->takeAt(0)) {
        // Out of the sheet at once, deleted later: the example button whose
        // click led here is still in its signal.
        if (QWidget *widget = item->widget()) {
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    // ask clears both the answer and the failure, and run sets only one of them, so at most one is
    // present at a time.
    if (m_answer) {
        renderAnswer(*m_answer);
    } else if (m_failure) {
        QLabel *failure = secondary(plainLabel(QStringLiteral("\u26A0 ") + *m_failure, 13, m_content));
        failure->setObjectName(QStringLiteral("failure"));
        failure->setWordWrap(true);
        m_contentLayout->addWidget(failure);
    } else if (m_working) {
        const bool claude = Assistant::activeProvider() == AIProvider::claude;
        QLabel *status = secondary(plainLabel(claude ? QStringLiteral("Finding the right emails, then asking Claude")
                                                     : QStringLiteral("Finding the right emails, then answering on your computer"),
                                              13, m_content));
        status->setObjectName(QStringLiteral("status"));
        m_contentLayout->addWidget(status);
    } else {
        renderIdle();
    }
    // A final stretch keeps the content at the top of the scroll area.
    m_contentLayout->addStretch(1);
    updateControls();
}

void AskSheet::renderAnswer(const Assistant::Answer &answer)
{
    // The question as sent: 12 points, medium weight, wrapping.
    QLabel *asked = secondary(plainLabel(m_asked, 12, m_content));
    asked->setObjectName(QStringLiteral("asked"));
    QFont askedFont = asked->font();
    askedFont.setWeight(QFont::Medium);
    asked->setFont(askedFont);
    asked->setWordWrap(true);
    m_contentLayout->addWidget(asked);

    QTextEdit *text = answerText(answer.text, 14.5, m_content);
    text->setObjectName(QStringLiteral("answer"));
    m_contentLayout->addWidget(text);

    const bool claude = answer.provider == AIProvider::claude;
    QLabel *provider = secondary(plainLabel(
        claude ? QStringLiteral("\u2197 Answered by Claude with your key. The emails below were sent to Anthropic for "
                                "this answer.")
               : QStringLiteral("Answered on your computer. Nothing was sent anywhere."),
        11, m_content));
    provider->setObjectName(QStringLiteral("providerLine"));
    provider->setWordWrap(true);
    if (claude) {
        m_contentLayout->addWidget(provider);
    } else {
        // The lock before the on-device line, in the line's colour; one
        // widget, so the next render takes both away.
        auto *row = new QWidget(m_content);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        auto *lock = new QLabel(row);
        lock->setObjectName(QStringLiteral("providerSymbol"));
        lock->setTextFormat(Qt::PlainText);
        lock->setPixmap(Symbols::icon(QStringLiteral("lock.fill"), provider->palette().color(QPalette::WindowText), 9).pixmap(9, 9));
        line->addWidget(lock, 0, Qt::AlignVCenter);
        line->addWidget(provider, 1);
        m_contentLayout->addWidget(row);
    }

    if (!answer.sources.isEmpty()) {
        // The heading is singular for one source and plural otherwise; rows are numbered from 1 in
        // the order of answer.sources.
        QLabel *sourcesHeading = heading(answer.sources.size() == 1 ? QStringLiteral("FROM THIS EMAIL")
                                                                    : QStringLiteral("FROM THESE EMAILS"),
                                         m_content);
        sourcesHeading->setObjectName(QStringLiteral("sourcesHeading"));
        sourcesHeading->setContentsMargins(0, 4, 0, 0);
        m_contentLayout->addWidget(sourcesHeading);
        auto *rows = new QWidget(m_content);
        auto *rowsLayout = new QVBoxLayout(rows);
        rowsLayout->setContentsMargins(0, 0, 0, 0);
        rowsLayout->setSpacing(2);
        for (qsizetype i = 0; i < answer.sources.size(); ++i)
            rowsLayout->addWidget(sourceRow(int(i + 1), answer.sources.at(i)));
        m_contentLayout->addWidget(rows);
    }

    // Dimmer, at 0.42, than the other secondary lines.
    QLabel *warning = secondary(plainLabel(QStringLiteral("AI can be wrong. Open the email to check before you rely on it."),
                                           11, m_content),
                                0.42);
    warning->setObjectName(QStringLiteral("warning"));
    m_contentLayout->addWidget(warning);
}

void AskSheet::renderIdle()
{
    m_contentLayout->addWidget(heading(QStringLiteral("TRY"), m_content));
    // Each example fills the field and asks at once; the render that follows deletes the very
    // button clicked, hence the deferred delete in render.
    for (const QString &example : examples()) {
        auto *button = new QPushButton(example, m_content);
        button->setObjectName(QStringLiteral("example"));
        button->setFlat(true);
        button->setAutoDefault(false);
        button->setStyleSheet(QStringLiteral("QPushButton { padding: 7px 12px; border-radius: 14px;"
                                             " background: rgba(127, 127, 127, 0.12); text-align: left; }"));
        QFont font = button->font();
        font.setPointSizeF(13);
        button->setFont(font);
        // The Maximum width policy keeps each example as wide as its text rather than the whole
        // column.
        button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        connect(button, &QPushButton::clicked, this, [this, example] {
            m_field->setText(example);
            ask();
        });
        m_contentLayout->addWidget(button);
    }
    QLabel *note = secondary(plainLabel(QStringLiteral("DuzaZiver searches the mail on this computer for the most "
                                                       "relevant messages, then answers from those alone."),
                                        11.5, m_content),
                             0.42);
    note->setWordWrap(true);
    note->setContentsMargins(0, 4, 0, 0);
    m_contentLayout->addWidget(note);
}

QWidget *AskSheet::sourceRow(int number, const MessageRecord &message)
{
    // A flat button holding a layout of labels, so the whole row is one click target.
    auto *row = new QPushButton(m_content);
    row->setObjectName(QStringLiteral("source"));
    row->setFlat(true);
    row->setAutoDefault(false);
    row->setCursor(Qt::PointingHandCursor);
    row->setStyleSheet(QStringLiteral("QPushButton#source { border-radius: 8px; background: rgba(127, 127, 127, 0.08); }"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(10);

    const AccentTheme::Case theme = AccentTheme::current(m_model.preferences());
    QLabel *badge = plainLabel(QString::number(number), 10, row);
    badge->setObjectName(QStringLiteral("number"));
    badge->setAlignment(Qt::AlignCenter);
    // A 20-pixel square with a 10-pixel corner radius draws a circle.
    badge->setFixedSize(20, 20);
    QFont badgeFont = badge->font();
    badgeFont.setBold(true);
    badge->setFont(badgeFont);
    // The badge is filled with the accent at 0.16 opacity, and its number is drawn in the accent's
    // deep shade.
    QColor fill = AccentTheme::color(theme);
    fill.setAlphaF(0.16);
    badge->setStyleSheet(QStringLiteral("QLabel { border-radius: 10px; background: %1; color: %2; }")
                             .arg(fill.name(QColor::HexArgb), AccentTheme::deepHex(theme)));
    layout->addWidget(badge);

    auto *lines = new QVBoxLayout;
    lines->setSpacing(0);
    // With an empty tail, the subject is simply cut with an ellipsis; an empty subject reads "(No
    // subject)".
    QLabel *subject =
        sized(new ElidedLabel(message.subject.isEmpty() ? QStringLiteral("(No subject)") : message.subject, QString(), row),
              12.5);
    subject->setObjectName(QStringLiteral("subject"));
    QFont subjectFont = subject->font();
    subjectFont.setWeight(QFont::Medium);
    subject->setFont(subjectFont);
    lines->addWidget(subject);
    // A long sender gives way; the date after it stays whole.
    const QString sender = message.fromName.isEmpty() ? message.fromAddress : message.fromName;
    QLabel *detail = secondary(sized(
        new ElidedLabel(sender,
                        QStringLiteral(", ") +
                            Format::listDate(QDateTime::fromMSecsSinceEpoch(qint64(message.date * 1000)), m_model.now()),
                        row),
        11));
    detail->setObjectName(QStringLiteral("sender"));
    lines->addWidget(detail);
    layout->addLayout(lines, 1);
    layout->addWidget(secondary(plainLabel(QStringLiteral("\u203A"), 9, row), 0.42));
    for (QLabel *label : row->findChildren<QLabel *>()) {
        // Clicks pass through the labels to the button underneath.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Inside a button a label writes in the button's text colour, not
        // the quieter one its palette holds.
        label->setForegroundRole(QPalette::WindowText);
    }
    // The minimum height is taken from the row's layout, so the button is never shorter than its
    // two lines and badge.
    row->setMinimumHeight(layout->sizeHint().height());

    // The lambda keeps its own copy of the message, so it does not depend on m_answer.
    connect(row, &QPushButton::clicked, this, [this, message] { openSource(message); });
    return row;
}

} // namespace DuzaZiver
