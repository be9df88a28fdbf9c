/*
 * Opens the tour with a ring of 14 envelope cards around the app mark, above the title. The ring's
 * painter asks envelopeAt for each card's place, turn, opacity and dot at the clock time and the
 * current m_spread. arrive() springs m_spread from 3.4 down to 1, and 0.15 s later springs the
 * mark from 0.4 scale and no opacity to full. The mark's accent glow is baked once into an image
 * in the constructor, which the mark's painter draws under it.
 */
#include "Onboarding/WelcomeStep.h"

#include "Kit/Blur.h"
#include "Kit/DrawnViews.h"

#include <QPainter>
#include <QtMath>

namespace DuzaZiver {

using namespace Steps;

WelcomeStep::WelcomeStep(AppModel &model, bool reduceMotion) : StepItem(0, model)
{
    m_ring = new PaintedItem(QSizeF(560, 250), [this](QPainter &p, const QRectF &r) {
        // The stage bounds the ring: before arrival it lies far outside.
        p.setClipRect(r);
        // The time comes from the engine clock on each paint, so every repaint places the cards
        // afresh.
        const double t = now();
        for (int i = 0; i < 14; ++i) {
            const Envelope e = envelopeAt(i, t, r.center(), m_spread);
            p.save();
            p.translate(e.centre);
            // The rotation comes in radians and is converted for QPainter.
            p.rotate(qRadiansToDegrees(e.rotation));
            Tour::fade(p, e.opacity);
            const QRectF card(-e.size.width() / 2, -e.size.height() / 2, e.size.width(), e.size.height());
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawPath(Tour::rounded(card, 5));
            QPainterPath flap;
            flap.moveTo(card.left() + 2, card.top() + 2);
            // The card is centred on the origin, so the flap's V dips to 2 px below the centre.
            flap.lineTo(0, 2);
            flap.lineTo(card.right() - 2, card.top() + 2);
            p.setPen(QPen(QColor(0, 0, 0, qRound(255 * 0.22)), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPath(flap);
            p.setPen(Qt::NoPen);
            p.setBrush(e.dot);
            // A 6 px dot sits 3 px in from the card's bottom-right corner.
            p.drawEllipse(QRectF(card.right() - 9, card.bottom() - 9, 6, 6));
            p.restore();
        }
    }, this);
    m_ring->setLive(true);
    if (!reduceMotion)
        (new Timeline(m_ring, 60, this))->start(QAbstractAnimation::DeleteWhenStopped);
    const QColor accent = accentColor();
    // The accent glow of radius 34 under the mark, blurred once here: a
    // shadow effect would blur again each time the ring repaints over it.
    constexpr int glow = 34;
    // The image is 172 square: the 104 mark plus 34 on each side for the blur to spread into.
    QImage shadow(QSize(104 + 2 * glow, 104 + 2 * glow), QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter q(&shadow);
        q.setRenderHint(QPainter::Antialiasing);
        VelkMark::paint(q, QRectF(glow, glow, 104, 104), true, accent);
        // SourceIn keeps the mark's shape and replaces its colour with the accent at 0.55 alpha,
        // leaving a tinted silhouette to blur.
        q.setCompositionMode(QPainter::CompositionMode_SourceIn);
        q.fillRect(shadow.rect(), withAlpha(accent, 0.55));
    }
    // The integer division gives a blur radius of 11.
    boxBlur(shadow, glow / 3);
    m_mark = new PaintedItem(QSizeF(104, 104), [accent, shadow](QPainter &p, const QRectF &r) {
        // Drawing at −34 lines the mark in the image up with r; the overflow margins let it paint
        // outside the 104 box.
        p.drawImage(QPointF(-glow, -glow), shadow);
        VelkMark::paint(p, r, true, accent);
    }, m_ring);
    m_mark->setOverflow(QMarginsF(glow, glow, glow, glow));
    m_mark->centreAt(m_ring->rect().center());
    // The mark waits at 0.4 scale and invisible until arrive() springs it in.
    m_mark->setScaleInMotion(1, 0.4);
    m_mark->setOpacity(0);
    m_title = new StepTitle(QStringLiteral("Every inbox. One calm place."),
                            QStringLiteral("A fast desktop mail app for all your accounts. Your mail goes straight from your "
                                           "provider to this computer, with nothing of ours in between."),
                            this);
    stack({m_ring, m_title}, 26);
}

void WelcomeStep::arrive()
{
    StepItem::arrive();
    m_arrived = true;
    springAfter(this, 0, 1.4, 0.78, [this](qreal k) {
        // The spread goes from 3.4 to 1; at k = 0.5 it is 2.2.
        m_spread = lerp(3.4, 1, k);
        m_ring->update();
    });
    springAfter(this, 0.15, 0.7, 0.62, [this](qreal k) {
        // Only the opacity is clamped, so the scale follows the spring's overshoot past 1.
        m_mark->setScaleInMotion(1, lerp(0.4, 1, k));
        m_mark->setOpacity(std::clamp(k, 0.0, 1.0));
    });
}

} // namespace DuzaZiver
