/*
 * Runs the final step: a badge whose ray burst, accent disc with glow and white check are driven
 * by three fractions, above a title whose subtitle reports the stored message count. arrive counts
 * the messages once, refreshes the subtitle and restacks, then starts three staggered animations.
 * Each animation writes one fraction and repaints the badge. checkShape and trimmed produce the
 * partly drawn check.
 */
#include "Onboarding/DoneStep.h"

#include "Model/AppModel.h"
#include "Store/Store.h"

#include <QPainter>

namespace DuzaZiver {

using namespace Steps;

// For a 40 by 30 rectangle at the origin, the points are (0, 15), (14.4, 30) and (40, 0).
QPainterPath checkShape(const QRectF &r)
{
    QPainterPath path;
    path.moveTo(r.left(), r.center().y());
    path.lineTo(r.left() + 0.36 * r.width(), r.bottom());
    path.lineTo(r.right(), r.top());
    return path;
}

QPainterPath trimmed(const QPainterPath &path, qreal fraction)
{
    QPainterPath out;
    if (fraction <= 0 || path.elementCount() == 0)
        return out;
    const qreal total = path.length();
    const qreal wanted = total * std::min<qreal>(1, fraction);
    out.moveTo(path.elementAt(0));
    qreal walked = 0;
    for (int i = 1; i < path.elementCount(); ++i) {
        const QPointF a = path.elementAt(i - 1), b = path.elementAt(i);
        const qreal length = QLineF(a, b).length();
        if (walked + length >= wanted) {
            // A zero-length segment contributes its start point, avoiding a division by zero.
            const qreal k = length > 0 ? (wanted - walked) / length : 0;
            out.lineTo(a + (b - a) * k);
            return out;
        }
        out.lineTo(b);
        walked += length;
    }
    // Reached only when rounding leaves `wanted` just beyond the summed segments; the whole path
    // is returned.
    return out;
}

DoneStep::DoneStep(AppModel &model) : StepItem(7, model)
{
    // Ray i uses colour i % 5, so rays i and i + 5, which are 180 degrees apart, share a colour.
    static const char *const palette[5] = {"#FF5C39", "#7C5CFF", "#30B158", "#FF9F0A", "#3478F6"};
    m_badge = new PaintedItem(QSizeF(92, 130), [this](QPainter &p, const QRectF &r) {
        const QPointF c = r.center();
        // The burst.
        for (int i = 0; i < 10; ++i) {
            p.save();
            p.translate(c);
            p.rotate(36 * i);
            Tour::fade(p, 1 - std::clamp(m_rays, 0.0, 1.0));
            p.setPen(Qt::NoPen);
            p.setBrush(colorFromHex(QString::fromLatin1(palette[i % 5])));
            // Each 5 by 16 capsule is centred `offset` from the middle, moving from 30 to 86 while
            // its opacity drops from 1 to 0.
            const qreal offset = lerp(30, 86, m_rays);
            p.drawPath(capsule(QRectF(-2.5, -offset - 8, 5, 16)));
            p.restore();
        }
        // The disc, with its glow.
        const QColor accent = accentColor();
        p.save();
        p.translate(c);
        const qreal s = lerp(0.3, 1, m_disc);
        p.scale(s, s);
        Tour::fade(p, std::clamp(m_disc, 0.0, 1.0));
        // The glow's gradient starts at the disc's 46 radius with 60 % accent and fades to clear
        // at 76.
        QRadialGradient glow(QPointF(0, 0), 46 + 30);
        glow.setColorAt(46.0 / 76, withAlpha(accent, 0.6));
        glow.setColorAt(1, withAlpha(accent, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(QPointF(0, 0), 76, 76);
        p.setBrush(accent);
        p.drawEllipse(QPointF(0, 0), 46, 46);
        p.restore();
        // The check, drawn from its left end.
        p.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(trimmed(checkShape(QRectF(c.x() - 20, c.y() - 15, 40, 30)), m_check));
    }, this);
    // The rays fly out to 94 points from the centre and the glow reaches 76.
    m_badge->setOverflow(QMarginsF(50, 32, 50, 32));
    m_title = new StepTitle(QStringLiteral("You are set."), doneSubtitle(0), this);
    stack({m_badge, m_title}, 26);
}

void DoneStep::arrive()
{
    // One count, when the step comes.
    try {
        // Any exception from the store counts as zero messages.
        m_stored = m_model.store().totalMessages();
    } catch (...) {
        m_stored = 0;
    }
    m_title->setTexts(m_title->title(), doneSubtitle(m_stored));
    // Restacked because the new subtitle can change the title's height.
    stack({m_badge, m_title}, 26);
    StepItem::arrive();
    // The disc's spring, the check's ease and the rays' ease start in turn. Each writes its
    // fraction and repaints the badge.
    springAfter(this, 0, 0.55, 0.6, [this](qreal k) {
        m_disc = k;
        m_badge->update();
    });
    easeAfter(this, 0.3, 0.4, Ease::out(), [this](qreal k) {
        m_check = k;
        m_badge->update();
    });
    easeAfter(this, 0.35, 0.9, Ease::out(), [this](qreal k) {
        m_rays = k;
        m_badge->update();
    });
}

} // namespace DuzaZiver
