/*
 * Builds the privacy picture: a card for the mail provider and one for this computer, a dashed
 * line with moving dots between them, a server disc in the middle that drops in and is then struck
 * out, and a row of three chips under it. The constructor lays everything out in a 520-wide
 * picture and stacks the title, the picture and the chips. arrive() starts the phases coroutine.
 * After 0.65 s it sets phase 1, where the server spring brings the disc into place, and 0.75 s
 * later phase 2, where the cross spring strikes it and its label is lined through. Both waits use
 * the step's cancel token, so leaving stops the sequence between phases.
 */
#include "Onboarding/PrivacyStep.h"

#include <QFontMetricsF>
#include <QPainter>

namespace DuzaZiver {

using namespace Steps;
using Velk::CancelToken;

namespace {

// The few symbols of the picture, drawn.
void drawEnvelope(QPainter &p, const QRectF &r, const QColor &color, qreal width = 2)
{
    // Round caps and joins keep the thin strokes soft at symbol size; the provider card raises the
    // default width of 2 to 2.2.
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, 3, 3);
    QPainterPath flap;
    // The flap is a V from 2 px inside the top-left corner, down to 1 px below the centre, and
    // back up to 2 px inside the top-right.
    flap.moveTo(r.left() + 2, r.top() + 2);
    flap.lineTo(r.center().x(), r.center().y() + 1);
    flap.lineTo(r.right() - 2, r.top() + 2);
    p.drawPath(flap);
}

void drawLaptop(QPainter &p, const QRectF &r, const QColor &color)
{
    p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // The screen takes the middle 76 % of the width, with a 12 % margin on each side, and the top
    // 72 % of the height. The base line runs the full width along the bottom, so it is wider than
    // the screen.
    const QRectF screen(r.left() + r.width() * 0.12, r.top(), r.width() * 0.76, r.height() * 0.72);
    p.drawRoundedRect(screen, 2.5, 2.5);
    p.drawLine(QPointF(r.left(), r.bottom()), QPointF(r.right(), r.bottom()));
}

void drawServer(QPainter &p, const QRectF &r, const QColor &color)
{
    p.setPen(QPen(color, 2));
    p.setBrush(Qt::NoBrush);
    // Three units, each a third of the height and inset 1 px top and bottom, leave a 2 px gap
    // between neighbours. At a height of 24, h is 8 and each unit is 6 tall.
    const qreal h = r.height() / 3;
    for (int i = 0; i < 3; ++i) {
        const QRectF unit(r.left(), r.top() + i * h + 1, r.width(), h - 2);
        p.drawRoundedRect(unit, 2, 2);
        // The brush is filled only for the dot 5 px from the unit's right edge and cleared
        // afterwards, so the next unit's outline is drawn unfilled.
        p.setBrush(color);
        p.drawEllipse(QPointF(unit.right() - 5, unit.center().y()), 1.4, 1.4);
        p.setBrush(Qt::NoBrush);
    }
}

} // namespace

// Step number 2 matches the case in makeStep. Both springs are children of this step, so they are
// deleted with it.
PrivacyStep::PrivacyStep(AppModel &model, bool reduceMotion)
    : StepItem(2, model), m_serverSpring(new SpringAnimation(0.5, 0.7, this)), m_crossSpring(new SpringAnimation(0.5, 0.7, this))
{
    m_title = new StepTitle(QStringLiteral("Nothing in between."),
                            QStringLiteral("Most mail apps copy your mail to their own servers first. DuzaZiver has none. "
                                           "No account with us, no analytics, nothing to breach."),
                            this);
    // The picture has no paint function of its own; it only parents the two nodes, the flow and
    // the server.
    auto *picture = new PaintedItem(QSizeF(520, 120), {}, this);
    // The end points.
    const auto node = [picture](bool provider) {
        const QString label = provider ? QStringLiteral("Your mail provider") : QStringLiteral("This computer");
        const QFont font = Tour::font(12, QFont::Medium);
        // A node is at least 78 wide, the card's width, and widens to the label's advance plus 2
        // so a long label fits. Its height is the 78 card, an 8 px gap and one text line.
        const qreal width = std::max<qreal>(78, QFontMetricsF(font).horizontalAdvance(label) + 2);
        auto *item = new PaintedItem(QSizeF(width, 78 + 8 + QFontMetricsF(font).height()), [provider, label, font](QPainter &p, const QRectF &r) {
            // The 78 square card is centred horizontally whatever the node's width, so wider
            // labels don't move it.
            const QRectF card(r.center().x() - 39, 0, 78, 78);
            Tour::glass(p, card, 22);
            const QRectF symbol(card.center().x() - 16, card.center().y() - 12, 32, 24);
            if (provider)
                drawEnvelope(p, symbol, Qt::white, 2.2);
            else
                drawLaptop(p, symbol, Qt::white);
            // The label box starts at 86, which is the 78 card plus the 8 gap.
            text(p, QRectF(0, 86, r.width(), r.height() - 86), label, font, Tour::white(0.7), Qt::AlignCenter);
        }, picture);
        return item;
    };
    m_nodes = {node(true), node(false)};
    // Both cards are centred 39 px in from the picture's edges, at x 39 and 481, whatever their
    // label widths; only the label overhang differs.
    m_nodes[0]->setPos(39 - m_nodes[0]->size().width() / 2, 0);
    m_nodes[1]->setPos(520 - 39 - m_nodes[1]->size().width() / 2, 0);
    for (PaintedItem *n : std::as_const(m_nodes))
        appear(n, 0.15);
    // The flow.
    auto *flow = new PaintedItem(QSizeF(520, 110), [this](QPainter &p, const QRectF &r) {
        // Here y = 110 × 0.5 − 12 = 43, the same height as the server disc's centre (item top 11 +
        // radius 32), so the line runs behind the disc.
        const qreal y = r.height() * 0.5 - 12;
        QPen dashed(Tour::white(0.22), 1.5, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        // Qt measures dash patterns in pen widths, so dividing by the 1.5 width gives 3 px dashes
        // and 6 px gaps.
        dashed.setDashPattern({3 / 1.5, 6 / 1.5});
        p.setPen(dashed);
        // The line stops 96 px short of each edge, from 96 to 424, so it doesn't cross the end
        // cards.
        p.drawLine(QPointF(96, y), QPointF(r.width() - 96, y));
        const QColor accent = accentColor();
        p.setPen(Qt::NoPen);
        // Each dot that flowDots returns for the current tour time gets a pale halo of radius 9
        // under a solid core of radius 4.
        for (qreal x : flowDots(now(), r.width())) {
            p.setBrush(withAlpha(accent, 0.22));
            p.drawEllipse(QPointF(x, y), 9, 9);
            p.setBrush(accent);
            p.drawEllipse(QPointF(x, y), 4, 4);
        }
    }, picture);
    flow->setPos(0, 0);
    flow->setLive(true);
    // The 60 fps Timeline is made only without reduced motion, and it deletes itself when stopped.
    if (!reduceMotion)
        (new Timeline(flow, 60, this))->start(QAbstractAnimation::DeleteWhenStopped);
    // The server: its opaque disc hides the line behind it.
    m_server = new PaintedItem(QSizeF(100, 64 + 6 + 16), [this](QPainter &p, const QRectF &r) {
        // The item is 100 × 86: a 64 disc, a 6 gap and a 16 label line. The disc is centred on the
        // item's middle.
        const QRectF disc(r.center().x() - 32, 0, 64, 64);
        p.setPen(Qt::NoPen);
        p.setBrush(colorFromHex(QStringLiteral("#0C0C10")));
        p.drawEllipse(disc);
        // The icon fades from 0.8 to 0.25 alpha as m_struck goes from 0 to 1.
        drawServer(p, QRectF(disc.center().x() - 13, disc.center().y() - 12, 26, 24), Tour::white(lerp(0.8, 0.25, m_struck)));
        if (m_struck > 0.01) {
            p.save();
            p.translate(disc.center());
            // The cross shrinks from 2.4× to 1× as m_struck rises, so it lands onto the disc. Only
            // the fade is clamped: a spring overshoot of 1.1 scales it to 0.86.
            const qreal s = lerp(2.4, 1, m_struck);
            p.scale(s, s);
            Tour::fade(p, std::clamp(m_struck, 0.0, 1.0));
            p.setPen(QPen(colorFromHex(QStringLiteral("#FF453A")), 6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(-13, -13), QPointF(13, 13));
            p.drawLine(QPointF(13, -13), QPointF(-13, 13));
            p.restore();
        }
        p.setPen(QPen(Tour::white(0.14), 1));
        p.setBrush(Qt::NoBrush);
        // The half-pixel inset keeps the 1 px ring inside the disc's edge.
        p.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
        const QFont font = Tour::font(11.5, QFont::Medium);
        const QString label = QStringLiteral("Our server");
        const QRectF labelBox(0, 70, r.width(), 16);
        text(p, labelBox, label, font, Tour::white(0.5), Qt::AlignCenter);
        // The label's strike line appears at once from phase 2, while the cross eases in on its
        // spring.
        if (m_phase >= 2) {
            const qreal w = QFontMetricsF(font).horizontalAdvance(label);
            p.setPen(QPen(Tour::white(0.6), 1));
            // The line is exactly as long as the label's advance, centred, at the label box's
            // middle height of 78.
            p.drawLine(QPointF(r.center().x() - w / 2, labelBox.center().y()), QPointF(r.center().x() + w / 2, labelBox.center().y()));
        }
    }, picture);
    // x = 210 centres the 100-wide item on 260, the middle of the picture. y = 11 puts the disc
    // centre at 43, on the flow line.
    m_server->setPos(260 - 50, 55 - 12 - 32);
    m_server->setOpacity(0);
    // The server starts invisible and 40 px above its place until phase 1 runs its spring.
    m_server->setLift(-40);
    connect(m_serverSpring, &SpringAnimation::valueChanged, this, [this](qreal k) {
        m_serverIn = k;
        // Opacity is clamped because the spring may pass 1. The lift is −40 × (1 − k), so k = 0.5
        // gives −20 and k = 1 gives 0.
        m_server->setOpacity(std::clamp(k, 0.0, 1.0));
        m_server->setLift(-40 * (1 - k));
    });
    connect(m_crossSpring, &SpringAnimation::valueChanged, this, [this](qreal k) {
        m_struck = k;
        // Only the server is repainted, since its painter is the only reader of m_struck.
        m_server->update();
    });
    // The chips.
    struct Chip {
        int icon;
        const char *words;
        double delay;
    };
    // The delays 1.5, 1.62 and 1.74 stagger the chips 0.12 s apart, after the picture's entrance.
    static constexpr Chip chips[3] = {{0, "Passwords stay in your keyring", 1.5},
                                      {1, "Trackers and remote images blocked", 1.62},
                                      {2, "No account with us", 1.74}};
    auto *row = new PaintedItem(QSizeF(), {}, this);
    qreal x = 0;
    for (const Chip &chip : chips) {
        const QString words = QString::fromLatin1(chip.words);
        const QFont font = Tour::font(12, QFont::Medium);
        // The width is the text advance plus 13 padding on each side and a 20 px icon slot. The
        // text starts at 33 and leaves 13 on the right.
        const qreal w = QFontMetricsF(font).horizontalAdvance(words) + 26 + 20;
        const int icon = chip.icon;
        auto *item = new PaintedItem(QSizeF(w, 32), [words, font, icon](QPainter &p, const QRectF &r) {
            Tour::glass(p, r, 16);
            // The icon is centred at x 20: 13 padding plus half the 14 px icon.
            const QPointF c(13 + 7, r.center().y());
            p.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            if (icon == 0) { // a key
                p.drawEllipse(QPointF(c.x() - 3, c.y()), 3, 3);
                p.drawLine(QPointF(c.x(), c.y()), QPointF(c.x() + 6, c.y()));
                p.drawLine(QPointF(c.x() + 4, c.y()), QPointF(c.x() + 4, c.y() + 3));
            } else if (icon == 1) { // an eye, struck
                p.drawEllipse(QPointF(c.x(), c.y()), 6, 3.5);
                p.drawLine(QPointF(c.x() - 6, c.y() + 5), QPointF(c.x() + 6, c.y() - 5));
            } else { // a person, crossed
                p.drawEllipse(QPointF(c.x() - 1, c.y() - 2.5), 2.5, 2.5);
                // Qt arc angles are in sixteenths of a degree, so 0 to 180 × 16 draws the upper
                // half as the shoulders.
                p.drawArc(QRectF(c.x() - 6, c.y() + 1.5, 10, 8), 0, 180 * 16);
                p.drawLine(QPointF(c.x() + 4, c.y() - 5), QPointF(c.x() + 8, c.y() - 1));
                p.drawLine(QPointF(c.x() + 8, c.y() - 5), QPointF(c.x() + 4, c.y() - 1));
            }
            text(p, QRectF(13 + 20, 0, r.width() - 33, r.height()), words, font, Qt::white);
        }, row);
        item->setPos(x, 0);
        // Chips sit 10 apart; the row's width subtracts the trailing gap.
        x += w + 10;
        appear(item, chip.delay);
        m_chips.append(item);
    }
    row->setSize(QSizeF(x - 10, 32));
    // Title, picture and chips are stacked 30 apart and centred, which also sets this step's size.
    stack({m_title, picture, row}, 30);
}

void PrivacyStep::arrive()
{
    StepItem::arrive();
    // The coroutine is started and not awaited; arrive() returns once it reaches its first sleep.
    phases(m_token);
}

QCoro::Task<> PrivacyStep::phases(CancelToken token)
{
    // Each wait is followed by a check of the token. The coroutine holds its own copy of the
    // shared token, so the check is still valid after leave() or the destructor cancels it, and it
    // returns before touching the step.
    auto first = clock().sleep(0.65, token);
    co_await first;
    if (token->isCancelled())
        co_return;
    setPhase(1);
    auto second = clock().sleep(0.75, token);
    co_await second;
    if (token->isCancelled())
        co_return;
    setPhase(2);
}

void PrivacyStep::setPhase(int phase)
{
    // Each phase retargets only its own spring to 1; any other value just stores the phase. The
    // repaint is needed because the label's strike line reads m_phase.
    m_phase = phase;
    if (phase == 1)
        m_serverSpring->retarget(1);
    if (phase == 2)
        m_crossSpring->retarget(1);
    m_server->update();
}

} // namespace DuzaZiver
