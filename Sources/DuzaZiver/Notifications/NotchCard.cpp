/*
 * Builds the floating card that announces one message: a clickable header with avatar, sender,
 * optional account dot, waiting count, close button, subject and preview, followed by at most one
 * action row. The constructor picks that row once, from the message. Clicking Reply swaps the
 * button row for a reply field in place, refits the height and emits resized so the holder can
 * follow the new size. Every user action goes out through the NotchCardActions callbacks, each
 * checked for emptiness before it is called. The card paints its own rounded background inside a
 * transparent margin.
 */
#include "Notifications/NotchCard.h"

#include "Kit/Look.h"
#include "Model/Symbols.h"
#include "Kit/DrawnViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace DuzaZiver {

namespace {

// The card's near-black fill, painted inside the transparent margin by paintEvent.
const QColor cardFill(0x11, 0x11, 0x14);

// White at the given opacity from 0 to 1, used for dim text, borders and pill fills.
QColor white(qreal opacity)
{
    return Look::withAlpha(Qt::white, opacity);
}

// Style sheets take colors as text, and alphaF keeps the 0 to 1 alpha scale that rgba() expects:
// white(0.12) gives "rgba(255,255,255,0.12)".
QString rgba(const QColor &color)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alphaF());
}

// An icon drawn at `points`, device-pixel-ratio aware.
QIcon drawnIcon(int points, const std::function<void(QPainter &, const QRectF &)> &draw)
{
    // Three times the point size at a ratio of 3: a 9-point icon is 27 pixels, so it stays sharp
    // up to triple density while the painter still works in points.
    QPixmap pixmap(points * 3, points * 3);
    pixmap.setDevicePixelRatio(3);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, QRectF(0, 0, points, points));
    return QIcon(pixmap);
}

// An X from corner to corner, inset 1 point so the round caps of the 1.6 pen stay inside the
// 9-point box.
QIcon closeIcon()
{
    return drawnIcon(9, [](QPainter &p, const QRectF &box) {
        p.setPen(QPen(white(0.5), 1.6, Qt::SolidLine, Qt::RoundCap));
        const QRectF r = box.adjusted(1, 1, -1, -1);
        p.drawLine(r.topLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomLeft());
    });
}

// An accent disc with an upward arrow. The disabled state is the same drawing at 40% opacity, so
// the button keeps its place and only dims.
QIcon sendIcon(const QColor &accent, bool enabled)
{
    return drawnIcon(26, [accent, enabled](QPainter &p, const QRectF &box) {
        p.setOpacity(enabled ? 1.0 : 0.4);
        p.setPen(Qt::NoPen);
        p.setBrush(accent);
        p.drawEllipse(box);
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF c = box.center();
        // The shaft runs 5 points either side of the centre, and the two arms meet at its top, 4
        // points across and 4 down.
        p.drawLine(QPointF(c.x(), c.y() + 5), QPointF(c.x(), c.y() - 5));
        p.drawPolyline(QPolygonF({QPointF(c.x() - 4, c.y() - 1), QPointF(c.x(), c.y() - 5), QPointF(c.x() + 4, c.y() - 1)}));
    });
}

// A pill button whose height is one font line plus 10, with a radius of half that height so the
// ends are full semicircles: a 16-pixel line gives 26 high with radius 13. Without focus, a click
// does not pull the keyboard to the panel.
QPushButton *capsule(const QString &title, const QColor &fill, QFont::Weight weight)
{
    auto *button = new QPushButton(title);
    button->setFont(Look::font(12, weight));
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    const int height = QFontMetrics(button->font()).height() + 10;
    button->setFixedHeight(height);
    button->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: %2px;"
                                         " padding: 0 14px; }")
                              .arg(rgba(fill))
                              .arg(height / 2));
    return button;
}

// The header block: a click anywhere in it, empty areas included, opens.
class HeaderBlock final : public QWidget {
public:
    // m_open may be empty; the release checks it before calling.
    explicit HeaderBlock(std::function<void()> open) : m_open(std::move(open)) { setCursor(Qt::PointingHandCursor); }

protected:
    // Accepting the press keeps it from reaching the parent, and this widget then receives the
    // matching release.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Only a left release that is still inside the block opens, so pressing and then dragging
        // out cancels the click.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_open)
            m_open();
    }

private:
    std::function<void()> m_open;
};

// A fixed 6-point disc in the account's color, shown after the sender's name.
class Dot final : public QWidget {
public:
    explicit Dot(QColor color) : m_color(color) { setFixedSize(6, 6); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawEllipse(rect());
    }

private:
    QColor m_color;
};

} // namespace

// Line counts below 1 are taken as 1. The fixed height comes from sizeHint while the widget has no
// width yet, so a multi-line text reserves all of its lines here.
ElidedText::ElidedText(const QString &text, const QFont &font, const QColor &color, int lines, QWidget *parent)
    : QWidget(parent), m_text(text), m_color(color), m_lines(std::max(1, lines))
{
    setFont(font);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(sizeHint().height());
}

QSize ElidedText::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Up to its lines; a short text takes only the lines it needs.
    int lines = 1;
    // With a width, the line count is the text's full advance divided by the width, rounded up and
    // capped at m_lines: 450 pixels of text at width 200 gives 3, capped to 2 for a two-line
    // preview.
    if (m_lines > 1 && width() > 0)
        lines = std::min(m_lines, std::max(1, (metrics.horizontalAdvance(m_text) + width() - 1) / width()));
    else if (m_lines > 1)
        lines = m_lines;
    // Whole pixels round down; the painter's elision measures in fractions.
    return {int(std::ceil(QFontMetricsF(font()).horizontalAdvance(m_text))) + 1, metrics.lineSpacing() * lines};
}

// A zero minimum width lets the layout squeeze the text as narrow as it likes; the painter elides
// whatever does not fit, and the height stays the full hint.
QSize ElidedText::minimumSizeHint() const
{
    return {0, sizeHint().height()};
}

void ElidedText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(m_color);
    const QFontMetricsF metrics(font());
    // Line breaks in a preview would start lines of their own.
    QString text = m_text;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(text, font());
    layout.beginLayout();
    qreal y = 0;
    // Each pass takes the next line from the layout. An invalid line means the text ran out before
    // the line limit.
    for (int line = 0; line < m_lines; ++line) {
        QTextLine textLine = layout.createLine();
        if (!textLine.isValid())
            break;
        textLine.setLineWidth(width());
        const bool last = line == m_lines - 1;
        const QString rest = text.mid(textLine.textStart());
        // On the last allowed line, if text remains beyond it, the whole rest is elided to one
        // line's width instead of drawing the line as broken, so the ellipsis marks the cut.
        if (last && textLine.textStart() + textLine.textLength() < text.size()) {
            p.drawText(QPointF(0, y + metrics.ascent()), metrics.elidedText(rest, Qt::ElideRight, width()));
            break;
        }
        // Lines are drawn with drawText at y plus the ascent, so their positions come from this
        // loop's y and not from the layout.
        p.drawText(QPointF(0, y + metrics.ascent()), text.mid(textLine.textStart(), textLine.textLength()));
        y += metrics.lineSpacing();
    }
    layout.endLayout();
}

// A non-empty code wins over everything else. Otherwise non-bulk messages get Reply and Open, and
// bulk messages without a code get no action row at all.
NotchCard::NotchCard(const Velk::MessageRecord &message, int waiting, std::optional<QColor> accountColor, QColor accent,
                     NotchCardActions actions, QWidget *parent)
    : QWidget(parent), m_message(message), m_accent(accent), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("notchCard"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(width);
    auto *column = new QVBoxLayout(this);
    // The inner 14-point padding sits inside the transparent margin, which paintEvent leaves
    // unpainted.
    column->setContentsMargins(margin + 14, margin + 14, margin + 14, margin + 14);
    column->setSpacing(10);
    column->addWidget(makeHeader(waiting, accountColor));
    if (!m_message.otpCode.isEmpty())
        m_actionRow = makeCodeRow();
    else if (!m_message.isBulk)
        m_actionRow = makeButtonRow();
    if (m_actionRow)
        column->addWidget(m_actionRow);
    // The width is fixed and the height free: the card takes the height its contents ask for.
    fitHeight();
}

// Style sheets apply on polish and change the children's sizes: measure
// after it.
void NotchCard::fitHeight()
{
    ensurePolished();
    // Activating the layout now, rather than on a later event pass, lets adjustSize read the new
    // size hints at once. startReply depends on this before it emits resized.
    layout()->activate();
    adjustSize();
}

QString NotchCard::shownName() const
{
    // Falls back to the address when the message has no display name; used in the header and in
    // the reply placeholder.
    return m_message.fromName.isEmpty() ? m_message.fromAddress : m_message.fromName;
}

QWidget *NotchCard::makeHeader(int waiting, const std::optional<QColor> &accountColor)
{
    // The lambda reads m_actions at click time, so an empty open callback makes a header click do
    // nothing.
    auto *header = new HeaderBlock([this] {
        if (m_actions.open)
            m_actions.open();
    });
    header->setObjectName(QStringLiteral("header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(11);
    auto *avatar = new AvatarView(m_message.fromName, m_message.fromAddress, 36);
    avatar->setFixedSize(36, 36);
    row->addWidget(avatar, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *senderLine = new QHBoxLayout;
    senderLine->setSpacing(6);
    auto *name = new ElidedText(shownName(), Look::font(13, QFont::DemiBold), Qt::white);
    name->setObjectName(QStringLiteral("sender"));
    // Preferred instead of ElidedText's default Ignored: the name asks for its full width but can
    // still shrink and elide when the row is short.
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    senderLine->addWidget(name);
    if (accountColor) {
        auto *dot = new Dot(*accountColor);
        dot->setObjectName(QStringLiteral("accountDot"));
        senderLine->addWidget(dot);
    }
    senderLine->addSpacing(6);
    // The stretch pushes the waiting count and the close button to the right edge, and the 6-point
    // spacing keeps them clear of a long name.
    senderLine->addStretch(1);
    // A count shows only for one or more waiting messages, as "+3" for three.
    if (waiting >= 1) {
        auto *count = new ElidedText(QStringLiteral("+%1").arg(waiting), Look::font(10, QFont::DemiBold), white(0.6));
        count->setObjectName(QStringLiteral("waiting"));
        count->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // Fixed to its own hinted width plus one pixel, so the count is never elided.
        count->setFixedWidth(count->sizeHint().width() + 1);
        senderLine->addWidget(count);
    }
    auto *close = new QToolButton;
    close->setObjectName(QStringLiteral("close"));
    close->setIcon(closeIcon());
    close->setIconSize(QSize(9, 9));
    close->setAutoRaise(true);
    close->setFocusPolicy(Qt::NoFocus);
    close->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 2px; }"));
    // Close only reports dismiss; the card neither hides nor deletes itself.
    connect(close, &QToolButton::clicked, this, [this] {
        if (m_actions.dismiss)
            m_actions.dismiss();
    });
    senderLine->addWidget(close);
    texts->addLayout(senderLine);

    // An empty subject reads "(No subject)".
    auto *subject = new ElidedText(m_message.subject.isEmpty() ? QStringLiteral("(No subject)") : m_message.subject,
                                   Look::font(12.5), Qt::white);
    subject->setObjectName(QStringLiteral("subject"));
    texts->addWidget(subject);
    // A message with a code shows no preview; the code row below carries it instead.
    if (m_message.otpCode.isEmpty()) {
        auto *preview = new ElidedText(m_message.snippet, Look::font(12), white(0.62), 2);
        preview->setObjectName(QStringLiteral("preview"));
        // Two lines when the text needs them at the card's width (356 less the avatar).
        const QFontMetrics metrics(preview->font());
        // The 380 card, less 28 for the padding on both sides, 36 for the avatar and 11 for the
        // row spacing, leaves 305 points. The preview gets two lines only when its full advance is
        // wider than that.
        const int available = 380 - 28 - 36 - 11;
        // Overrides the height set by ElidedText's constructor, which at zero width reserved both
        // lines.
        preview->setFixedHeight(metrics.lineSpacing() * (metrics.horizontalAdvance(m_message.snippet) > available ? 2 : 1));
        texts->addWidget(preview);
    }
    row->addLayout(texts, 1);
    return header;
}

QWidget *NotchCard::makeCodeRow()
{
    auto *box = new QWidget;
    box->setObjectName(QStringLiteral("codeRow"));
    // Lets a plain QWidget paint the style sheet's background and corner radius.
    box->setAttribute(Qt::WA_StyledBackground);
    // The selector names the object, so the background and radius do not cascade onto the
    // children.
    box->setStyleSheet(QStringLiteral("#codeRow { background: %1; border-radius: 10px; }").arg(rgba(white(0.08))));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);
    auto *key = new QLabel;
    key->setObjectName(QStringLiteral("key"));
    key->setPixmap(Symbols::icon(QStringLiteral("key.fill"), m_accent, 11).pixmap(11, 11));
    key->setFixedSize(11, 11);
    row->addWidget(key);
    auto *code = new ElidedText(m_message.otpCode, Look::codeFont(20, QFont::Bold), Qt::white);
    code->setObjectName(QStringLiteral("code"));
    code->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // With stretch 1 the code takes the remaining width and elides if it is wider.
    row->addWidget(code, 1);
    auto *copy = capsule(QStringLiteral("Copy"), m_accent, QFont::DemiBold);
    copy->setObjectName(QStringLiteral("copy"));
    // Copy only reports; what is copied is up to the callback.
    connect(copy, &QPushButton::clicked, this, [this] {
        if (m_actions.copy)
            m_actions.copy();
    });
    row->addWidget(copy);
    return box;
}

QWidget *NotchCard::makeButtonRow()
{
    auto *box = new QWidget;
    box->setObjectName(QStringLiteral("buttonRow"));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto *reply = capsule(QStringLiteral("Reply"), white(0.12), QFont::Medium);
    reply->setObjectName(QStringLiteral("reply"));
    // Reply changes the card itself through startReply, while Open only reports.
    connect(reply, &QPushButton::clicked, this, [this] { startReply(); });
    auto *open = capsule(QStringLiteral("Open"), white(0.12), QFont::Medium);
    open->setObjectName(QStringLiteral("open"));
    connect(open, &QPushButton::clicked, this, [this] {
        if (m_actions.open)
            m_actions.open();
    });
    row->addWidget(reply);
    row->addWidget(open);
    row->addStretch(1);
    return box;
}

// Builds the reply field and the send button. Setting m_replyField here is what makes replying()
// true and stops startReply from running twice.
QWidget *NotchCard::makeReplyRow()
{
    auto *box = new QWidget;
    box->setObjectName(QStringLiteral("replyRow"));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto *field = new QLineEdit;
    field->setObjectName(QStringLiteral("replyField"));
    field->setPlaceholderText(QStringLiteral("Reply to ") + shownName());
    field->setFont(Look::font(12.5));
    field->setFrame(false);
    field->setStyleSheet(QStringLiteral("QLineEdit { color: white; background: %1; border: none; border-radius: 9px;"
                                        " padding: 7px 10px; }")
                             .arg(rgba(white(0.1))));
    QPalette palette = field->palette();
    palette.setColor(QPalette::PlaceholderText, white(0.45));
    palette.setColor(QPalette::Text, Qt::white);
    field->setPalette(palette);
    auto *send = new QToolButton;
    send->setObjectName(QStringLiteral("send"));
    send->setFixedSize(26, 26);
    send->setIconSize(QSize(26, 26));
    send->setFocusPolicy(Qt::NoFocus);
    send->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"));
    // Keeps the send button in step with the text: disabled with a dimmed icon while the field
    // holds only spaces and tabs, enabled otherwise. An empty string counts as blank, so the first
    // call below starts the button disabled.
    const auto followText = [this, send](const QString &text) {
        // Spaces and tabs only: nothing to send (Return still reports them).
        bool blank = true;
        for (QChar c : text)
            blank = blank && (c == QLatin1Char(' ') || c == QLatin1Char('\t'));
        send->setEnabled(!blank);
        send->setIcon(sendIcon(m_accent, !blank));
    };
    followText(QString());
    // The connection's context is the send button, so the lambda stops being called once the
    // button is gone.
    connect(field, &QLineEdit::textChanged, send, followText);
    // Both Return and the send button pass the field's text untrimmed. A disabled button sends no
    // clicks.
    const auto submit = [this, field] {
        if (m_actions.reply)
            m_actions.reply(field->text());
    };
    connect(field, &QLineEdit::returnPressed, this, submit);
    connect(send, &QToolButton::clicked, this, submit);
    row->addWidget(field, 1);
    row->addWidget(send);
    m_replyField = field;
    return box;
}

// Runs once: a second call while replying returns at once, and a card showing a code never turns
// into a reply row.
void NotchCard::startReply()
{
    if (m_replyField || !m_message.otpCode.isEmpty())
        return;
    auto *column = static_cast<QVBoxLayout *>(layout());
    if (m_actionRow) {
        // The old row is taken out of the layout and hidden at once, so it takes no space in the
        // height fit below. Its deletion waits for the event loop.
        column->removeWidget(m_actionRow);
        m_actionRow->hide();
        m_actionRow->deleteLater(); // the pill being clicked is in it
    }
    m_actionRow = makeReplyRow();
    column->addWidget(m_actionRow);
    // Made after the card was shown: hidden until told.
    m_actionRow->show();
    // The height is fitted before resized is emitted, so listeners read the new size.
    fitHeight();
    emit resized();
    // The panel shows without taking the keyboard; only a reply asks for it.
    QTimer::singleShot(m_focusDelayMs, this, [field = QPointer<QLineEdit>(m_replyField)] {
        if (!field)
            return;
        field->window()->activateWindow();
        field->setFocus(Qt::OtherFocusReason);
    });
}

// The same rounded rectangle as paintEvent's fill, inset 10 from each edge with 20-point corners,
// turned into a pixel region. A 400 by 200 card yields a 380 by 180 outline starting at (10, 10).
QRegion NotchCard::cardShape() const
{
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(margin, margin, -margin, -margin), 20, 20);
    return QRegion(path.toFillPolygon().toPolygon());
}

// Paints only the card body. The margin stays transparent through WA_TranslucentBackground, and
// the children draw over the fill.
void NotchCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(margin, margin, -margin, -margin);
    p.setPen(Qt::NoPen);
    p.setBrush(cardFill);
    p.drawRoundedRect(card, 20, 20);
    // A 1-point hairline, inset half a point with radius 19.5, so the stroke lies on pixel centres
    // just inside the fill's edge.
    p.setPen(QPen(white(0.1), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 19.5, 19.5);
}

// Reports true on entering and false on leaving, and only when a hover callback is set.
void NotchCard::enterEvent(QEnterEvent *)
{
    if (m_actions.hover)
        m_actions.hover(true);
}

void NotchCard::leaveEvent(QEvent *)
{
    if (m_actions.hover)
        m_actions.hover(false);
}

} // namespace DuzaZiver
