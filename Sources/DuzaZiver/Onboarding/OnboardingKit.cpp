/*
 * Implements the onboarding tour's drawn pieces: small painting helpers, PaintedItem and the
 * controls built on it, and the drawings of an inbox row and a legend key. PaintedItem::paint
 * either draws a picture kept in screen pixels through drawKept or calls its painter function
 * directly. update() marks that picture stale. startFrame and endFrame bracket one paint of the
 * view and share a file-level budget that lets faint items put off making their picture. TextItem,
 * StepTitle, ButtonItem and SwitchItem animate opacity, lift and scale through springs or eased
 * animations, and setScaleInMotion lets the kept picture be redrawn scaled rather than repainted.
 */
#include "Onboarding/OnboardingKit.h"

#include "Model/Preferences.h"
#include "Kit/Blur.h"
#include "Kit/DrawnViews.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGraphicsSceneMouseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPauseAnimation>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <vector>

namespace DuzaZiver {

namespace Tour {

// Design points become Qt points: 34 becomes 34 × 72 / 96 = 25.5 points, which at 96 dots per inch
// is 34 pixels again.
QFont font(qreal points, QFont::Weight weight)
{
    QFont f = QApplication::font();
    // The scene is in device-independent pixels, one per design point; the
    // view's screen has 96 logical dots per inch.
    f.setPointSizeF(points * 72.0 / 96.0);
    f.setWeight(weight);
    return f;
}

QColor white(qreal opacity)
{
    QColor c(Qt::white);
    // Out-of-range opacities become 0 or 1 rather than reaching QColor.
    c.setAlphaF(std::clamp(opacity, 0.0, 1.0));
    return c;
}

QColor mix(const QColor &a, const QColor &b, qreal k)
{
    k = std::clamp(k, 0.0, 1.0);
    // Straight per-channel interpolation in floating point: alpha 0.1 mixed with alpha 1 at k 0.5
    // gives 0.55.
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * k, a.greenF() + (b.greenF() - a.greenF()) * k,
                            a.blueF() + (b.blueF() - a.blueF()) * k, a.alphaF() + (b.alphaF() - a.alphaF()) * k);
}

// An item already at opacity 0.5 faded by 0.4 paints at 0.2.
void fade(QPainter &painter, qreal opacity) { painter.setOpacity(painter.opacity() * std::clamp(opacity, 0.0, 1.0)); }

QColor accent(const Preferences &preferences) { return AccentTheme::color(AccentTheme::current(preferences)); }

QPainterPath rounded(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

void glass(QPainter &painter, const QRectF &rect, qreal radius)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(white(0.07));
    painter.drawPath(rounded(rect, radius));
    painter.setPen(QPen(white(0.10), 1));
    painter.setBrush(Qt::NoBrush);
    // Inset by half a point so the 1-point pen lies wholly inside rect, and the radius shrinks by
    // the same half point to stay concentric with the fill.
    painter.drawPath(rounded(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));
    painter.restore();
}

} // namespace Tour

// ---- PaintedItem

namespace {

// The pictures of the paint under way (main thread only).
struct FrameBudget {
    // A single record for the whole view, so startFrame and endFrame must bracket each paint for
    // the budget to apply.
    QElapsedTimer clock; // invalid outside a frame: no budget
    qint64 budgetNs = 0;
    bool waited = false;
} frameBudget;

} // namespace

void PaintedItem::startFrame(double budgetMs)
{
    // Milliseconds to nanoseconds: a 4 ms budget is 4,000,000 ns.
    frameBudget.budgetNs = qint64(budgetMs * 1e6);
    frameBudget.waited = false;
    frameBudget.clock.start();
}

bool PaintedItem::endFrame()
{
    // With the clock invalid, drawKept never defers until the next startFrame.
    frameBudget.clock.invalidate();
    return frameBudget.waited;
}

PaintedItem::PaintedItem(QSizeF size, Painter paint, QGraphicsItem *parent)
    : QGraphicsObject(parent), m_size(size), m_paint(std::move(paint))
{
    // Scaling happens about the middle of the rectangle; setSize moves the origin again when the
    // size changes.
    setTransformOriginPoint(rect().center());
    drawingChanged();
}

void PaintedItem::drawingChanged()
{
    // A holder of other items draws nothing itself. A drawing is kept as a
    // picture in screen pixels and drawn again only after update(): most of
    // a step stands still while the backdrop repaints the whole tour. Kept
    // here rather than by Qt, whose picture is drawn again whenever the
    // scale changes, as it does every frame of an entrance.
    setFlag(ItemHasNoContents, !m_paint);
    // A null picture fails the fit test in drawKept, so the next paint makes a new one.
    m_kept = QImage();
    m_keptStale = true;
}

void PaintedItem::setLive(bool live)
{
    m_live = live;
    drawingChanged();
}

void PaintedItem::update(const QRectF &rect)
{
    // Stale forces a new picture even when the scale and bounds still fit.
    m_keptStale = true;
    QGraphicsObject::update(rect);
}

void PaintedItem::setScaleInMotion(qreal rest, qreal motion)
{
    m_motion = motion;
    // m_motion is kept so drawKept can divide it out: rest 1 and motion 0.97 give scale 0.97, and
    // a device scale of 1.94 is read back as a resting scale of 2.
    setScale(rest * motion);
}

void PaintedItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    if (!m_paint)
        return;
    // Live items, and transforms drawKept refuses, fall through to painting directly.
    if (!m_live && drawKept(*painter))
        return;
    painter->setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    m_paint(*painter, rect());
}

bool PaintedItem::drawKept(QPainter &painter)
{
    const QTransform device = painter.deviceTransform();
    // Rotation, shear, projection, mirroring or unequal x and y scale cannot be followed by an
    // axis-aligned picture.
    if (device.type() > QTransform::TxScale || device.m11() <= 0 || !qFuzzyCompare(device.m11(), device.m22()))
        return false;
    // The scale once every motion on the way here has ended.
    qreal motion = 1;
    // The motions of every PaintedItem up the parent chain multiply: a parent at 0.97 holding a
    // child at 0.98 gives 0.9506.
    for (const QGraphicsItem *at = this; at; at = at->parentItem())
        if (const auto *painted = qobject_cast<const PaintedItem *>(at->toGraphicsObject()))
            motion *= painted->m_motion;
    const qreal scale = device.m11() / motion;
    // A device without a pixel ratio counts as 1.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QRectF bounds = boundingRect();
    const QPointF origin = device.map(bounds.topLeft());
    // The picture is reused only if it was made at the same resting scale, for the same bounds and
    // at the same pixel ratio.
    const bool fits = !m_kept.isNull() && qFuzzyCompare(m_keptScale, scale) && bounds == m_keptBounds
                      && qFuzzyCompare(m_kept.devicePixelRatio(), ratio);
    if (m_keptStale || !fits) {
        // Only when a frame is under way, its budget is spent and the item is less than half
        // visible does it wait.
        const bool waits = frameBudget.clock.isValid() && frameBudget.clock.nsecsElapsed() >= frameBudget.budgetNs
                           && effectiveOpacity() < 0.5;
        if (waits) {
            frameBudget.waited = true;
            // The picture it had, for a frame more; nothing yet if none.
            if (!fits)
                return true;
        } else {
            // The fractional device-pixel offset of the corner: an origin at (10.3, 20.75) gives a
            // phase of (0.3, 0.75), so the picture's pixels line up with the screen's at rest.
            const QPointF phase(origin.x() - std::floor(origin.x()), origin.y() - std::floor(origin.y()));
            // Bounds 100 wide at scale 2 with phase 0.3 need ceil(200.3) = 201 pixels.
            const QSize pixels(int(std::ceil(bounds.width() * scale + phase.x())),
                               int(std::ceil(bounds.height() * scale + phase.y())));
            // Beyond a screen's worth the picture would cost more than it saves.
            if (pixels.isEmpty() || qint64(pixels.width()) * pixels.height() > 4096 * 4096)
                return false;
            m_kept = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
            m_kept.fill(Qt::transparent);
            m_kept.setDevicePixelRatio(ratio);
            QPainter q(&m_kept);
            q.setRenderHints(painter.renderHints() | QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
            // The image painter works in logical units, so device amounts are divided by the
            // ratio: at ratio 2 a 0.3-pixel phase is 0.15 units.
            q.translate(phase / ratio);
            q.scale(scale / ratio, scale / ratio);
            q.translate(-bounds.topLeft());
            m_paint(q, rect());
            q.end();
            m_keptScale = scale;
            m_keptBounds = bounds;
            m_keptPhase = phase;
            m_keptStale = false;
        }
    }
    painter.save();
    // Equal scales mean no motion is running, so the picture is copied without resampling.
    if (qFuzzyCompare(device.m11(), m_keptScale)) {
        // At rest: pixel for pixel, where the picture was made to go.
        const QPointF at = origin - m_keptPhase;
        // Without a transform the image lands on whole device pixels; the rounded position is
        // divided by the ratio because the reset painter is in logical units.
        painter.resetTransform();
        painter.drawImage(QPointF(std::round(at.x()), std::round(at.y())) / ratio, m_kept);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // In motion the picture is mapped back into item units (its pixel size divided by the kept
        // scale, shifted back by the phase), and the item's own transform scales it.
        painter.drawImage(QRectF(bounds.topLeft() - m_keptPhase / m_keptScale, QSizeF(m_kept.size()) / m_keptScale),
                          m_kept);
    }
    painter.restore();
    return true;
}

void PaintedItem::setSize(QSizeF size)
{
    if (size == m_size)
        return;
    // boundingRect depends on the size, so the scene must be told before it changes; the kept
    // picture no longer fits its bounds and is remade.
    prepareGeometryChange();
    m_size = size;
    setTransformOriginPoint(rect().center());
}

void PaintedItem::setOverflow(QMarginsF overflow)
{
    if (overflow == m_overflow)
        return;
    // The overflow widens boundingRect, so the same notice is needed.
    prepareGeometryChange();
    m_overflow = overflow;
}

void PaintedItem::setPainter(Painter paint)
{
    m_paint = std::move(paint);
    drawingChanged();
    update();
}

// Centres the item's rectangle, not its overflow.
void PaintedItem::centreAt(QPointF point) { setPos(point - QPointF(m_size.width() / 2, m_size.height() / 2)); }

void PaintedItem::setLift(qreal dy)
{
    m_lift = dy;
    // The lift is the item's whole transform, kept apart from pos() so entrances can animate it
    // freely.
    setTransform(QTransform::fromTranslate(0, dy));
}

// ---- TextItem

TextItem::TextItem(QString text, QFont font, QColor color, qreal wrapWidth, QGraphicsItem *parent)
    : PaintedItem(QSizeF(), {}, parent), m_text(std::move(text)), m_font(std::move(font)), m_color(color), m_wrap(wrapWidth)
{
    setPainter([this](QPainter &p, const QRectF &r) {
        // The share of the blurred picture: a blur of 3 with blurRadius 6 gives 0.5, half blurred
        // and half sharp.
        const qreal blurred = std::clamp(m_blur / blurRadius, 0.0, 1.0);
        // Below 0.01 the blur cannot be seen, so only sharp text is drawn and no blurred picture
        // is made.
        if (blurred < 0.01) {
            paintText(p, r);
            return;
        }
        // Room of three radii (18 points) around the text for the blur to spread into; setBlur
        // grows the overflow by the same amount.
        const qreal margin = 3 * blurRadius;
        // Made once in item units and reused for every blur level until setText clears it.
        if (m_blurred.isNull()) {
            m_blurred = QImage(r.size().toSize() + QSize(2 * int(margin), 2 * int(margin)), QImage::Format_ARGB32_Premultiplied);
            m_blurred.fill(Qt::transparent);
            QPainter q(&m_blurred);
            q.setRenderHint(QPainter::Antialiasing);
            paintText(q, r.translated(margin, margin));
            q.end();
            boxBlur(m_blurred, int(blurRadius));
        }
        p.save();
        Tour::fade(p, blurred);
        // Drawn back by the margin because the text inside it was painted offset by the margin.
        p.drawImage(QPointF(-margin, -margin), m_blurred);
        p.restore();
        p.save();
        Tour::fade(p, 1 - blurred);
        paintText(p, r);
        p.restore();
    });
    measure();
}

void TextItem::paintText(QPainter &p, const QRectF &r) const
{
    p.setFont(m_font);
    p.setPen(m_color);
    // Wrapping only when a wrap width was given; otherwise one line.
    const int flags = int(m_alignment) | (m_wrap > 0 ? Qt::TextWordWrap : 0);
    p.drawText(r, flags, m_text);
}

void TextItem::setBlur(qreal radius)
{
    if (radius == m_blur)
        return;
    // The overflow grows the first time a blur starts from zero, so boundingRect covers the
    // spread.
    if (m_blur == 0)
        setOverflow(QMarginsF(3 * blurRadius, 3 * blurRadius, 3 * blurRadius, 3 * blurRadius));
    m_blur = radius;
    // Each blur step marks the kept picture stale, so a blurring word is redrawn every frame of
    // its entrance.
    update();
}

void TextItem::measure()
{
    const QFontMetricsF metrics(m_font);
    QSizeF size;
    if (m_wrap > 0)
        size = metrics.boundingRect(QRectF(0, 0, m_wrap, 10000), Qt::TextWordWrap | Qt::AlignHCenter, m_text).size();
    else
        size = QSizeF(metrics.horizontalAdvance(m_text), metrics.height());
    // Rounded up and one point wider so no glyph edge is lost to rounding: a width of 87.2 becomes
    // 89.
    setSize(QSizeF(std::ceil(size.width()) + 1, std::ceil(size.height())));
}

void TextItem::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // The blurred picture shows the old text and is made again on the next blurred paint.
    m_blurred = QImage();
    measure();
    update();
}

void TextItem::setColor(QColor color)
{
    m_color = color;
    update();
}

// ---- appear

void appear(PaintedItem *item, double delay)
{
    // The start state is set before the pause, so the item stays hidden through the delay.
    item->setOpacity(0);
    item->setScaleInMotion(1, 0.97);
    item->setLift(16);
    auto *group = new QSequentialAnimationGroup(item);
    // The delay is in seconds: 0.15 becomes a 150 ms pause.
    group->addPause(int(std::lround(delay * 1000)));
    auto *spring = new SpringAnimation(0.6, 0.82);
    spring->setRange(0, 1);
    // One spring value p drives all three: opacity 0 to 1 (clamped), scale 0.97 to 1 and lift 16
    // to 0.
    QObject::connect(spring, &SpringAnimation::valueChanged, item, [item](qreal p) {
        item->setOpacity(std::clamp(p, 0.0, 1.0));
        item->setScaleInMotion(1, 0.97 + 0.03 * p);
        item->setLift(16 * (1 - p));
    });
    group->addAnimation(spring);
    // The group belongs to the item and deletes itself once it stops.
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

// ---- StepTitle

StepTitle::StepTitle(const QString &title, const QString &subtitle, QGraphicsItem *parent)
    : PaintedItem(QSizeF(), {}, parent), m_title(title), m_subtitle(subtitle)
{
    build();
}

void StepTitle::build()
{
    // The words and subtitle are rebuilt from nothing on each call, setTexts included.
    qDeleteAll(m_words);
    m_words.clear();
    delete m_sub;
    QFont titleFont = Tour::font(34, QFont::Bold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.6);
    qreal width = 0;
    // Each word is its own item so the words can enter one after another; repeated spaces are
    // skipped.
    const QStringList words = m_title.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &word : words) {
        auto *item = new TextItem(word, titleFont, Qt::white, 0, this);
        m_words.append(item);
        width += item->size().width();
    }
    // An 8-point gap between words: three words add 16.
    width += 8 * std::max<qsizetype>(0, words.size() - 1);
    m_sub = new TextItem(m_subtitle, Tour::font(15), Tour::white(0.66), 520, this);
    const qreal titleHeight = m_words.isEmpty() ? 0 : m_words.first()->size().height();
    const qreal total = std::max(width, m_sub->size().width());
    setSize(QSizeF(total, titleHeight + 10 + m_sub->size().height()));
    // The title line is centred over the wider of itself and the subtitle: total 520 and width 300
    // start it at 110.
    qreal x = (total - width) / 2;
    for (TextItem *item : m_words) {
        item->setPos(x, 0);
        x += item->size().width() + 8;
        // Before show() the words wait hidden, 14 points down and blurred; afterwards rebuilt
        // words appear at rest, so new texts change in place.
        item->setOpacity(m_shown ? 1 : 0);
        item->setLift(m_shown ? 0 : 14);
        item->setBlur(m_shown ? 0 : TextItem::blurRadius);
    }
    m_sub->setPos((total - m_sub->size().width()) / 2, titleHeight + 10);
    m_sub->setOpacity(m_shown ? 1 : 0);
    m_sub->setLift(m_shown ? 0 : 8);
}

void StepTitle::setTexts(const QString &title, const QString &subtitle)
{
    if (title == m_title && subtitle == m_subtitle)
        return;
    // The horizontal centre and the top are kept while the width changes.
    const QPointF centre = pos() + QPointF(size().width() / 2, 0);
    m_title = title;
    m_subtitle = subtitle;
    build();
    setPos(centre - QPointF(size().width() / 2, 0));
}

void StepTitle::show()
{
    m_shown = true;
    for (qsizetype i = 0; i < m_words.size(); ++i) {
        TextItem *word = m_words[i];
        auto *group = new QSequentialAnimationGroup(word);
        // Each word starts 50 ms after the one before: the third waits 100 ms.
        group->addPause(int(i * 50));
        auto *spring = new SpringAnimation(0.55, 0.82);
        spring->setRange(0, 1);
        connect(spring, &SpringAnimation::valueChanged, word, [word](qreal p) {
            word->setOpacity(std::clamp(p, 0.0, 1.0));
            word->setLift(14 * (1 - p));
            // The max keeps the blur from going negative once p passes 1.
            word->setBlur(TextItem::blurRadius * std::max(0.0, 1 - p));
        });
        group->addAnimation(spring);
        group->start(QAbstractAnimation::DeleteWhenStopped);
    }
    auto *group = new QSequentialAnimationGroup(m_sub);
    // The subtitle eases in over 500 ms after a 250 ms pause.
    group->addPause(250);
    auto *ease = new QVariantAnimation;
    ease->setDuration(500);
    ease->setEasingCurve(Ease::out());
    ease->setStartValue(0.0);
    ease->setEndValue(1.0);
    TextItem *sub = m_sub;
    connect(ease, &QVariantAnimation::valueChanged, sub, [sub](const QVariant &v) {
        sub->setOpacity(v.toReal());
        sub->setLift(8 * (1 - v.toReal()));
    });
    group->addAnimation(ease);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

// ---- ButtonItem

ButtonItem::ButtonItem(QSizeF size, Painter paint, QGraphicsItem *parent)
    : PaintedItem(size, std::move(paint), parent), m_press(new SpringAnimation(0.25, 0.7, this))
{
    setAcceptHoverEvents(true);
    setAcceptedMouseButtons(Qt::LeftButton);
    setFlag(ItemIsFocusable);
    setCursor(Qt::PointingHandCursor);
    // Resting at scale 1 until a press retargets the spring.
    m_press->setRange(1, 1);
    connect(m_press, &SpringAnimation::valueChanged, this, [this](qreal s) { setScaleInMotion(1, s); });
}

void ButtonItem::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    update();
}

void ButtonItem::click()
{
    if (m_enabled)
        emit clicked();
}

void ButtonItem::setPressed(bool pressed)
{
    if (pressed == m_pressed)
        return;
    m_pressed = pressed;
    // Pressing aims at 0.96 and releasing at 1, through setScaleInMotion so the kept picture is
    // only scaled.
    m_press->retarget(pressed ? 0.96 : 1);
    update();
}

void ButtonItem::focusInEvent(QFocusEvent *)
{
    update();
}

void ButtonItem::focusOutEvent(QFocusEvent *)
{
    update();
}

void ButtonItem::hoverEnterEvent(QGraphicsSceneHoverEvent *)
{
    m_hovered = true;
    update();
}

void ButtonItem::hoverLeaveEvent(QGraphicsSceneHoverEvent *)
{
    m_hovered = false;
    update();
}

void ButtonItem::mousePressEvent(QGraphicsSceneMouseEvent *event)
{
    if (!m_enabled) {
        event->ignore();
        return;
    }
    setPressed(true);
    event->accept();
}

void ButtonItem::mouseReleaseEvent(QGraphicsSceneMouseEvent *event)
{
    // The release position is tested first: releasing off the button cancels the click.
    const bool inside = rect().contains(event->pos());
    setPressed(false);
    if (inside)
        click();
}

void ButtonItem::keyPressEvent(QKeyEvent *event)
{
    // Auto-repeat is ignored, so holding Space clicks once.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        click();
        return;
    }
    // Other keys are ignored and so passed on.
    event->ignore();
}

// ---- SwitchItem

SwitchItem::SwitchItem(const Preferences &preferences, QGraphicsItem *parent)
    : ButtonItem(QSizeF(38, 22), {}, parent), m_slide(new SpringAnimation(0.3, 0.8, this))
{
    // The accent is read once here and kept in the painter.
    const QColor tint = Tour::accent(preferences);
    setPainter([this, tint](QPainter &p, const QRectF &r) {
        p.setPen(Qt::NoPen);
        p.setBrush(Tour::mix(Tour::white(0.18), tint, m_knob));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        p.setBrush(Qt::white);
        const qreal d = r.height() - 4;
        // The knob runs from x = 2 to width − d − 2: on 38 × 22, d = 18 and x goes from 2 to 18.
        p.drawEllipse(QRectF(2 + (r.width() - d - 4) * m_knob, 2, d, d));
        if (hasFocus()) {
            p.setPen(QPen(Tour::white(0.5), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(r.adjusted(-2, -2, 2, 2), r.height() / 2 + 2, r.height() / 2 + 2);
        }
    });
    connect(m_slide, &SpringAnimation::valueChanged, this, [this](qreal k) {
        m_knob = std::clamp(k, 0.0, 1.0);
        update();
    });
    // Clicks toggle and report; setOn alone stays silent.
    connect(this, &ButtonItem::clicked, this, [this] {
        setOn(!m_on);
        emit toggled(m_on);
    });
}

void SwitchItem::setOn(bool on)
{
    if (on == m_on)
        return;
    m_on = on;
    // Outside a scene the knob jumps and the spring is set to rest there; in a scene it slides.
    if (!scene()) {
        m_knob = on ? 1 : 0;
        m_slide->setRange(m_knob, m_knob);
    } else {
        m_slide->retarget(on ? 1 : 0);
    }
    update();
}

// ---- drawings

void paintMiniRow(QPainter &painter, const QRectF &rect, const DemoRow &row, qreal selected, const QColor &accent)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Below 0.001 no highlight is drawn; a full selection fills the row at alpha 0.28.
    if (selected > 0.001) {
        QColor fill = accent;
        fill.setAlphaF(0.28 * std::min<qreal>(1, selected));
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawPath(Tour::rounded(rect, 10));
    }
    const QRectF inner = rect.adjusted(10, 7, -10, -7);
    // A 26-point avatar, centred vertically in the padded row.
    AvatarView::paint(painter, QRectF(inner.left(), inner.center().y() - 13, 26, 26), row.name, row.name);
    const qreal x = inner.left() + 36;
    const QFont nameFont = Tour::font(12.5, QFont::DemiBold);
    const QFont subjectFont = Tour::font(11.5);
    const qreal nameHeight = QFontMetricsF(nameFont).height();
    const qreal subjectHeight = QFontMetricsF(subjectFont).height();
    // Name and subject stack with a 1-point gap, the block centred on the row.
    const qreal top = inner.center().y() - (nameHeight + 1 + subjectHeight) / 2;
    painter.setFont(nameFont);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(x, top, inner.right() - x, nameHeight), Qt::AlignLeft | Qt::AlignVCenter, row.name);
    painter.setFont(subjectFont);
    painter.setPen(Tour::white(0.6));
    // The subject is elided to the width beside the avatar.
    const QString subject = QFontMetricsF(subjectFont).elidedText(row.subject, Qt::ElideRight, inner.right() - x);
    painter.drawText(QRectF(x, top + nameHeight + 1, inner.right() - x, subjectHeight), Qt::AlignLeft | Qt::AlignVCenter, subject);
    painter.restore();
}

void paintKeycap(QPainter &painter, const QRectF &rect, const QString &label, qreal pressed, const QColor &accent)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Pressed sinks 2 points and shrinks to 0.94 about the centre.
    const qreal k = std::clamp(pressed, 0.0, 1.2);
    // Drawing about the centre so the scale shrinks the key in place.
    painter.translate(rect.center() + QPointF(0, 2 * k));
    const qreal s = 1 - 0.06 * k;
    painter.scale(s, s);
    const QRectF box(-rect.width() / 2, -rect.height() / 2, rect.width(), rect.height());
    const qreal on = std::clamp(k, 0.0, 1.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Tour::mix(Tour::white(0.10), accent, on));
    painter.drawPath(Tour::rounded(box, 10));
    // The border fades as the key fills with the accent.
    painter.setPen(QPen(Tour::white(0.16 * (1 - on)), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(Tour::rounded(box.adjusted(0.5, 0.5, -0.5, -0.5), 9.5));
    painter.setFont(Tour::font(15, QFont::Bold));
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, label);
    painter.restore();
}

} // namespace DuzaZiver
