/*
 * Draws a calendar invitation as a card: a date tile on the left and, beside it, a column of rows
 * that each show rebuilds from scratch. show stores the message and invite and calls rebuild.
 * rebuild uses cancelled, ended and canAnswer, all judged against the injectable clock m_now, to
 * choose between the cancelled label, the answer buttons, the given response with a Change button,
 * and the passed notice. Answering and adding to the calendar are handed to the model. m_changing
 * is the one bit of state kept across rebuilds: Change sets it, and an answer or a different
 * message clears it.
 */
#include "Reading/InviteCard.h"

#include "Reading/ReaderLook.h"

#include "Model/AppModel.h"
#include "Model/Format.h"
#include "Model/Symbols.h"
#include "Model/Theme.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace DuzaZiver {

namespace {

// Height of the month label and of the coloured band painted behind it; one value for both keeps
// the white month text on the band.
constexpr int monthBand = 19;

// Plain text only, so an invite's summary, location or organiser name is never read as markup.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText); // mail text, never rich text
    label->setText(text);
    return label;
}

// One detail line: a top-aligned symbol beside wrapping, selectable text, so a long location wraps
// under itself while the icon stays by its first line.
QWidget *detail(const QString &symbol, const QString &text, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    QLabel *icon = ReaderLook::symbolLabel(symbol, 12, row);
    QLabel *label = plainLabel(text, row);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 12.5px;").arg(ReaderLook::quietColor()));
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    return row;
}

// A symbol before a line of text, both in `color`: the answer and the
// cancelled labels.
QWidget *symbolText(const QString &symbol, const QString &text, const QColor &color, const QString &font, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    layout->addWidget(ReaderLook::symbolLabel(symbol, 13, color, box));
    QLabel *label = plainLabel(text, box);
    // The colour goes in with its alpha as #AARRGGBB, so a translucent primaryAt shade keeps its
    // transparency in the style sheet.
    label->setStyleSheet(QStringLiteral("color: %1; %2").arg(color.name(QColor::HexArgb), font));
    layout->addWidget(label);
    return box;
}

} // namespace

// The calendar sheet: the text background under a coloured month band,
// clipped to its rounded shape and edged by a hairline. The labels on it
// draw only their text.
class InviteCard::DateTile final : public QWidget {
public:
    explicit DateTile(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("dateTile"));
        auto *shadow = new QGraphicsDropShadowEffect(this);
        // A faint shadow, alpha 255 × 0.06 ≈ 15, blurred 6 and offset one pixel down, lifts the
        // tile off the card.
        shadow->setColor(QColor(0, 0, 0, qRound(255 * 0.06)));
        shadow->setBlurRadius(6);
        shadow->setOffset(0, 1);
        setGraphicsEffect(shadow);
    }
    void setBand(const QColor &band, int height)
    {
        m_band = band;
        m_bandHeight = height;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = rect();
        QPainterPath shape;
        shape.addRoundedRect(box, 10, 10);
        // Fill and band are clipped to the rounded shape so the band's top corners round with the
        // tile; clipping is switched off afterwards so the outline is not cut.
        painter.setClipPath(shape);
        painter.fillRect(box, palette().color(QPalette::Base));
        painter.fillRect(QRectF(0, 0, box.width(), m_bandHeight), m_band);
        painter.setClipping(false);
        painter.setPen(QPen(ReaderLook::primaryAt(0.10), 1));
        painter.setBrush(Qt::NoBrush);
        // Inset by half a pixel with a radius of 9.5, the 1-pixel hairline falls on whole pixels
        // inside the tile and follows the curve of the 10-pixel clip.
        painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
    }

private:
    QColor m_band;
    int m_bandHeight = 0;
};

InviteCard::InviteCard(AppModel &model, QWidget *parent) : QFrame(parent), m_model(model)
{
    setObjectName(QStringLiteral("inviteCard"));
    setStyleSheet(QStringLiteral("#inviteCard { border: 1px solid rgba(128,128,128,0.18); border-radius: 12px;"
                                 " background: rgba(128,128,128,0.06); }"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(14);

    m_tile = new DateTile(this);
    QWidget *tile = m_tile;
    // A fixed 54 pixels, so the text column beside it starts at the same place for every date.
    tile->setFixedWidth(54);
    auto *tileLayout = new QVBoxLayout(tile);
    // Only a bottom margin: the month label must start at the very top to sit on the band.
    tileLayout->setContentsMargins(0, 0, 0, 5);
    tileLayout->setSpacing(0);
    m_month = plainLabel(QString(), tile);
    m_month->setAlignment(Qt::AlignCenter);
    m_month->setFixedHeight(monthBand);
    m_day = plainLabel(QString(), tile);
    m_day->setAlignment(Qt::AlignCenter);
    m_day->setFixedHeight(33);
    m_day->setStyleSheet(QStringLiteral("font-size: 23px; font-weight: bold;"));
    m_weekday = plainLabel(QString(), tile);
    m_weekday->setAlignment(Qt::AlignCenter);
    m_weekday->setStyleSheet(QStringLiteral("font-size: 8.5px; font-weight: 600; color: %1;").arg(ReaderLook::quietColor()));
    tileLayout->addWidget(m_month);
    tileLayout->addWidget(m_day);
    tileLayout->addWidget(m_weekday);
    layout->addWidget(tile, 0, Qt::AlignTop);

    auto *text = new QWidget(this);
    // The column that rebuild empties and refills; its widget is the parent of every row made
    // there.
    m_text = new QVBoxLayout(text);
    m_text->setContentsMargins(0, 0, 0, 0);
    m_text->setSpacing(5);
    layout->addWidget(text, 1);
}

void InviteCard::show(const Velk::MessageRecord &message, const Velk::Invite &invite)
{
    // Re-showing the same message, as the header's refresh does on each change, keeps a Change in
    // progress open; only a different message id closes it.
    if (message.id != m_message.id)
        m_changing = false;
    m_message = message;
    m_invite = invite;
    rebuild();
}

bool InviteCard::cancelled() const
{
    // The method is compared in upper case, so CANCEL in any letter case counts.
    return m_invite.method.toUpper() == QLatin1String("CANCEL");
}

bool InviteCard::ended() const
{
    // Past once the end, not the start, is before now, so an event under way can still be
    // answered.
    return m_invite.endDate() < m_now();
}

bool InviteCard::canAnswer() const
{
    // Answering needs a live event and an organiser address to reply to, and the message must not
    // have the role "sent".
    return !cancelled() && !ended() && !m_invite.organizerEmail.isEmpty() && m_message.role != QLatin1String("sent");
}

QString InviteCard::whenText() const
{
    const QDateTime start = m_invite.startDate().toLocalTime();
    const QDateTime end = m_invite.endDate().toLocalTime();
    if (m_invite.allDay) {
        // An all-day end is treated as exclusive, and one second earlier gives the last day
        // covered. A one-day event ending at the next midnight has `last` on its start date and
        // reads "<day>, all day"; a two-day one reads "<first day> to <last day>".
        const QDateTime last = end.addSecs(-1);
        if (start.date() == last.date())
            return Format::dayLong(start) + QStringLiteral(", all day");
        return Format::dayLong(start) + QStringLiteral(" to ") + Format::dayLong(last);
    }
    // A timed event within one day names the day once; otherwise each end gets its own day and
    // time.
    if (start.date() == end.date())
        return Format::dayLong(start) + QStringLiteral(", ") + Format::hourMinute(start) + QStringLiteral(" to ") +
               Format::hourMinute(end);
    return Format::dayLong(start) + QStringLiteral(", ") + Format::hourMinute(start) + QStringLiteral(" to ") +
           Format::dayLong(end) + QStringLiteral(", ") + Format::hourMinute(end);
}

std::optional<QString> InviteCard::relativeText() const
{
    const QDateTime now = m_now();
    // Nothing for a cancelled event or one that has started; the relative phrase is only for an
    // event still ahead.
    if (cancelled() || !(m_invite.startDate() > now))
        return std::nullopt;
    return Format::relative(m_invite.startDate(), now);
}

void InviteCard::answer(const QString &status)
{
    // Leaves the Change state before replying; the card is redrawn only by a later show or
    // rebuild.
    m_changing = false;
    m_model.respondToInvite(m_message, status);
}

void InviteCard::rebuild()
{
    const QString accent = AccentTheme::hex(AccentTheme::current(m_model.preferences()));
    const bool isCancelled = cancelled();
    const QDateTime start = m_invite.startDate();
    m_month->setText(Format::month(start).toUpper());
    m_month->setStyleSheet(QStringLiteral("font-size: 10px; font-weight: bold; letter-spacing: 0.6px; color: white;"));
    // The band is primary at half strength for a cancelled event, else the current accent.
    m_tile->setBand(isCancelled ? ReaderLook::primaryAt(0.5) : colorFromHex(accent), monthBand);
    m_day->setText(Format::dayOfMonth(start));
    m_weekday->setText(Format::weekday(start).toUpper());

    // The old rows go later: a click on one of their buttons may be what
    // rebuilds the card.
    while (QLayoutItem *item = m_text->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Hidden and unparented at once, so the old row leaves the layout and the screen now,
            // while its deletion waits for the event loop.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    QWidget *box = m_text->parentWidget();
    QLabel *title = plainLabel(m_invite.summary.isEmpty() ? QStringLiteral("Invitation") : m_invite.summary, box);
    title->setObjectName(QStringLiteral("inviteTitle"));
    title->setWordWrap(true);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = title->font();
    font.setPixelSize(15);
    font.setWeight(QFont::DemiBold);
    // A cancelled event's title is struck through.
    font.setStrikeOut(isCancelled);
    title->setFont(font);
    m_text->addWidget(title);

    QString when = whenText();
    // The relative phrase, when there is one, follows the time after a middle dot.
    if (const std::optional<QString> relative = relativeText())
        when += QStringLiteral("  ·  ") + *relative;
    m_text->addWidget(detail(QStringLiteral("clock"), when, box));
    if (!m_invite.location.isEmpty())
        m_text->addWidget(detail(QStringLiteral("mappin"), m_invite.location, box));
    // The organiser is named by name, else by address; with neither, the row is left out.
    const QString organiser = m_invite.organizerName.isEmpty() ? m_invite.organizerEmail : m_invite.organizerName;
    if (!organiser.isEmpty())
        m_text->addWidget(detail(QStringLiteral("person"), QStringLiteral("Invited by ") + organiser, box));

    auto *actions = new QWidget(box);
    actions->setObjectName(QStringLiteral("inviteActions"));
    auto *row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 5, 0, 0);
    row->setSpacing(8);
    if (isCancelled) {
        row->addWidget(symbolText(QStringLiteral("calendar.badge.minus"), QStringLiteral("The organiser cancelled this event"),
                                  ReaderLook::primaryAt(0.55), QStringLiteral("font-size: 12px; font-weight: 500;"), actions));
    } else if (!m_invite.response || m_changing) {
        // No response yet, or Change pressed: buttons appear only if the invite can still be
        // answered. Otherwise a passed event says so, and any other cause, such as a sent message
        // or no organiser address, leaves the row empty.
        if (canAnswer()) {
            const struct {
                const char *title;
                const char *status;
            } buttons[] = {{"Accept", "ACCEPTED"}, {"Maybe", "TENTATIVE"}, {"Decline", "DECLINED"}};
            // Each button sends its status string; Accept alone is filled with the accent and
            // carries a white checkmark.
            for (const auto &entry : buttons) {
                auto *button = new QPushButton(QString::fromLatin1(entry.title), actions);
                if (QLatin1String(entry.status) == QLatin1String("ACCEPTED")) {
                    button->setStyleSheet(
                        QStringLiteral("background: %1; color: white; border-radius: 5px; padding: 2px 10px;").arg(accent));
                    button->setIcon(Symbols::icon(QStringLiteral("checkmark"), Qt::white, 11));
                    button->setIconSize(QSize(11, 11));
                }
                const QString status = QString::fromLatin1(entry.status);
                // The status is captured as a QString by value, so each button keeps its own after
                // the loop moves on.
                connect(button, &QPushButton::clicked, this, [this, status] { answer(status); });
                row->addWidget(button);
            }
        } else if (ended()) {
            QLabel *label = plainLabel(QStringLiteral("This event has passed"), actions);
            label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(ReaderLook::quietColor()));
            row->addWidget(label);
        }
    } else {
        // Any response other than ACCEPTED or DECLINED, TENTATIVE included, shows as a maybe in
        // orange.
        const QString &response = *m_invite.response;
        QString text = QStringLiteral("You replied maybe");
        QString symbol = QStringLiteral("questionmark.circle.fill");
        QColor colour(QStringLiteral("orange"));
        if (response == QLatin1String("ACCEPTED"))
            text = QStringLiteral("You accepted"), symbol = QStringLiteral("checkmark.circle.fill"), colour = QColor(QStringLiteral("green"));
        else if (response == QLatin1String("DECLINED"))
            text = QStringLiteral("You declined"), symbol = QStringLiteral("xmark.circle.fill"), colour = ReaderLook::primaryAt(0.55);
        row->addWidget(symbolText(symbol, text, colour, QStringLiteral("font-size: 12.5px; font-weight: 500;"), actions));
        if (canAnswer()) {
            auto *change = new QPushButton(QStringLiteral("Change"), actions);
            change->setFlat(true);
            // Change sets m_changing and rebuilds, which brings the answer buttons back. The click
            // comes from a row that this rebuild replaces, which is why old rows are deleted
            // later.
            connect(change, &QPushButton::clicked, this, [this] {
                m_changing = true;
                rebuild();
            });
            row->addWidget(change);
        }
    }
    row->addStretch(1);
    // A cancelled event gets no calendar button; the model receives m_invite as it stands at the
    // time of the click.
    if (!isCancelled) {
        auto *add = new QPushButton(QStringLiteral("Add to Calendar"), actions);
        add->setFlat(true);
        add->setIcon(Symbols::icon(QStringLiteral("calendar.badge.plus"), colorFromHex(accent), 12));
        add->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(accent));
        add->setToolTip(QStringLiteral("Opens the event in your calendar app"));
        connect(add, &QPushButton::clicked, this, [this] { m_model.addToCalendar(m_invite); });
        row->addWidget(add);
    }
    m_text->addWidget(actions);
}

} // namespace DuzaZiver
