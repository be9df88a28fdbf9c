/*
 * Builds one bottom notice as a widget whose children are placed once by a throwaway layout and
 * then keep those positions. Two animations drive it: the countdown empties the ring over the
 * notice's duration, and the motion runs from 0 to 1 on arrival and back to 0 in leave(). While
 * the motion runs, the children are hidden and one snapshot pixmap is drawn lower and fainter.
 * When an arrival ends, rest() masks the view to its capsule and a sibling view draws the shadow;
 * when a leave ends, the view is deleted.
 */
#include "Kit/ToastView.h"

#include "Kit/Look.h"
#include "Model/MenuKeys.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <vector>

#include <cmath>

namespace DuzaZiver {

namespace {

// Shared by the capsule and the ring's background: the ring's opaque fill blends in only while the
// two match.
const QColor capsuleFill(0x1F, 0x1F, 0x23);
const QColor undoInk(0xFF, 0x9B, 0x7A);

// Opaque over the capsule's own colour, so a frame of the countdown repaints
// these 14 by 14 points and nothing beneath the notice.
class CountdownRing final : public QWidget {
public:
    // Reads the view's countdown by reference at every paint, so it needs nothing pushed to it
    // besides update().
    CountdownRing(const QVariantAnimation &countdown, QColor accent, QWidget *parent)
        : QWidget(parent), m_countdown(countdown), m_accent(std::move(accent))
    {
        setFixedSize(14, 14);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), capsuleFill);
        p.setRenderHint(QPainter::Antialiasing);
        // 1 is a full ring and 0 is none; at 0 only the background is painted.
        const qreal progress = m_countdown.currentValue().toReal();
        if (progress <= 0)
            return;
        // The 2.5 pen is inset by half its width, 1.25, so the stroke stays inside 14 by 14. The
        // span is in sixteenths of a degree and negative for clockwise, so progress 0.5 gives
        // −2880, half a circle.
        QPen pen(m_accent, 2.5);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        // From the top, clockwise; Qt counts angles anticlockwise from three.
        p.drawArc(QRectF(rect()).adjusted(1.25, 1.25, -1.25, -1.25), 90 * 16, -int(std::round(progress * 360 * 16)));
    }

private:
    const QVariantAnimation &m_countdown;
    QColor m_accent;
};

// "Undo" and the key that does the same, in two weights; "Show" alone.
class ActionButton final : public QAbstractButton {
public:
    ActionButton(const QString &text, QString keyText, QWidget *parent)
        : QAbstractButton(parent), m_keyText(std::move(keyText))
    {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }

    QSize sizeHint() const override
    {
        const QFontMetrics word(Look::font(13, QFont::DemiBold));
        const QFontMetrics key(Look::font(11, QFont::Medium));
        // The key text follows the word after a 5-point gap. The height comes from the word's font
        // alone.
        const int keyWidth = m_keyText.isEmpty() ? 0 : 5 + key.horizontalAdvance(m_keyText);
        return {word.horizontalAdvance(text()) + keyWidth, word.height()};
    }

protected:
    // Lays out exactly as sizeHint measures: the word at the left edge, then the key 5 points
    // after it, in the same ink at 65 %.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const QFont wordFont = Look::font(13, QFont::DemiBold);
        p.setFont(wordFont);
        p.setPen(undoInk);
        const int wordWidth = QFontMetrics(wordFont).horizontalAdvance(text());
        p.drawText(QRect(0, 0, wordWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
        if (m_keyText.isEmpty())
            return;
        p.setFont(Look::font(11, QFont::Medium));
        p.setPen(Look::withAlpha(undoInk, 0.65));
        p.drawText(QRect(wordWidth + 5, 0, width() - wordWidth - 5, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   m_keyText);
    }

private:
    QString m_keyText;
};

// The notice's shadow at rest, beneath it in the same place: a view that
// never takes a click, so the notice itself can shrink to its capsule.
class ToastShadow final : public QWidget {
public:
    ToastShadow(QPixmap picture, QWidget *parent) : QWidget(parent), m_picture(std::move(picture))
    {
        // Clicks fall through to whatever lies beneath. It stays hidden until rest() shows it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).drawPixmap(0, 0, m_picture); }

private:
    QPixmap m_picture;
};

// A separable box blur, three passes, on the alpha channel only.
void blurAlpha(QImage &image, int radius)
{
    // Only byte 3 of each 4-byte pixel is changed. The shadow is black, so its colour bytes are
    // zero.
    if (radius < 1)
        return;
    const int w = image.width();
    const int h = image.height();
    // Each line is copied out first, because the pass writes its results back into the same pixels
    // it reads.
    std::vector<int> line(std::max(w, h));
    const auto pass = [&](bool horizontal) {
        const int length = horizontal ? w : h;
        const int lines = horizontal ? h : w;
        for (int l = 0; l < lines; ++l) {
            const auto at = [&](int i) -> uchar & {
                const int x = horizontal ? i : l;
                const int y = horizontal ? l : i;
                return image.scanLine(y)[x * 4 + 3];
            };
            for (int i = 0; i < length; ++i)
                line[i] = at(i);
            // The window is 2·radius+1 values wide, and the end values are repeated past the
            // edges; radius 4 averages 9. Each step adds the value that enters on the right and
            // drops the one that leaves on the left.
            int sum = 0;
            for (int i = -radius; i <= radius; ++i)
                sum += line[std::clamp(i, 0, length - 1)];
            for (int i = 0; i < length; ++i) {
                at(i) = uchar(sum / (2 * radius + 1));
                sum += line[std::min(i + radius + 1, length - 1)] - line[std::max(i - radius, 0)];
            }
        }
    };
    // Three box passes in each direction come close to a Gaussian.
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
}

} // namespace

ToastView::ToastView(AppModel &model, Toast toast, QWidget *parent)
    : QWidget(parent), m_model(&model), m_toast(std::move(toast))
{
    setObjectName(QStringLiteral("toast"));
    setAttribute(Qt::WA_NoSystemBackground);
    auto *row = new QHBoxLayout(this);
    // The parts sit 16 in and 10 down inside the capsule, which itself lies shadowMargin in from
    // the view's edges.
    row->setContentsMargins(shadowMargin + 16, shadowMargin + 10, shadowMargin + 16, shadowMargin + 10);
    row->setSpacing(12);

    m_countdown.setStartValue(1.0);
    m_countdown.setEndValue(0.0);
    m_countdown.setEasingCurve(QEasingCurve::Linear);
    // Seconds become milliseconds; a negative duration counts as 0.
    m_countdown.setDuration(int(std::max(0.0, m_toast.duration) * 1000));
    if (undoable()) {
        m_ring = new CountdownRing(m_countdown, Look::accent(model.preferences()), this);
        m_ring->setObjectName(QStringLiteral("toastRing"));
        row->addWidget(m_ring);
        connect(&m_countdown, &QVariantAnimation::valueChanged, m_ring, qOverload<>(&QWidget::update));
    }

    m_label = new QLabel(m_toast.text, this);
    // Folder names and error texts come from servers: never markup.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setFont(Look::font(13, QFont::Medium));
    QPalette white = m_label->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    m_label->setPalette(white);
    row->addWidget(m_label);

    if (m_toast.action.kind != Toast::Action::Kind::none) {
        if (undoable()) {
            m_button = new ActionButton(QStringLiteral("Undo"), MenuKeys::hint(QStringLiteral("⌘Z")), this);
            m_button->setObjectName(QStringLiteral("toastUndo"));
            // The countdown starts only here, for a notice that has an Undo button.
            m_countdown.start();
        } else {
            m_button = new ActionButton(QStringLiteral("Show"), QString(), this);
            m_button->setObjectName(QStringLiteral("toastShow"));
        }
        row->addWidget(m_button);
        // The model is held by a QPointer, so a click after the model is gone does nothing.
        connect(m_button, &QAbstractButton::clicked, this, [this] {
            if (m_model)
                m_model->perform(m_toast.action);
        });
    }

    // The parts keep the places the row gives them at rest; the view
    // itself reaches further down, to the parent's edge.
    for (QWidget *part : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        part->ensurePolished();
    // The parts are polished first, so the row measures them with their real fonts. activate()
    // then fixes each part's geometry, and deleting the row leaves those geometries in place when
    // place() later makes the view taller.
    m_rest = row->sizeHint();
    resize(m_rest);
    row->activate();
    delete row;

    connect(&m_motion, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    // When a motion ends, a leave deletes the view. An arrival drops the snapshot, shows the live
    // parts again and switches to the masked resting state.
    connect(&m_motion, &QVariantAnimation::finished, this, [this] {
        if (m_leaving) {
            deleteLater();
            return;
        }
        m_picture = QPixmap();
        showParts(true);
        rest(true);
        update();
    });
    // Both ends are set to 0 before the first start, so startMotion reads 0, unseen at the edge,
    // as its starting point.
    m_motion.setStartValue(0.0);
    m_motion.setEndValue(0.0);
    startMotion(1.0, 220, QEasingCurve::OutCubic);
}

QSize ToastView::capsuleSize() const
{
    // A 300 by 72 rest size gives a 268 by 40 capsule.
    return m_rest - QSize(2 * shadowMargin, 2 * shadowMargin);
}

void ToastView::place(const QRect &parentArea)
{
    const QSize capsule = capsuleSize();
    const int width = capsule.width() + 2 * shadowMargin;
    // With the parent's bottom at 599 and a capsule 40 high, top = 600 − 22 − 40 − 16 = 522, and
    // the height, 78, reaches the parent's bottom edge.
    const int top = parentArea.bottom() + 1 - edgeGap - capsule.height() - shadowMargin;
    setGeometry(parentArea.center().x() - width / 2, top, width, parentArea.bottom() + 1 - top);
    if (m_shadowView)
        m_shadowView->setGeometry(geometry());
}

void ToastView::rest(bool resting)
{
    // Moving, the notice is one picture that may reach its whole area;
    // resting, the band below and around the capsule belongs to what is
    // beneath, and the shadow is drawn by a view that lets clicks through.
    if (resting) {
        setMask(capsule());
        if (!m_shadowView)
            m_shadowView = new ToastShadow(shadow(), parentWidget());
        m_shadowView->setGeometry(geometry());
        m_shadowView->stackUnder(this);
        m_shadowView->show();
    } else {
        clearMask();
        if (m_shadowView)
            m_shadowView->hide();
    }
    m_resting = resting;
}

bool ToastView::event(QEvent *event)
{
    // Raising the notice would otherwise leave its shadow above it, so each z-order change
    // restacks the shadow beneath.
    if (event->type() == QEvent::ZOrderChange && m_shadowView)
        m_shadowView->stackUnder(this);
    return QWidget::event(event);
}

// At motion 1 the drop is 0. At motion 0 it is 22 + 40 = 62, which moves the capsule's top from 16
// down to 78, the view's bottom.
int ToastView::drop() const
{
    // Unseen, the capsule's top is at the bottom edge.
    return int(std::lround((1 - m_motion.currentValue().toReal()) * (edgeGap + capsuleSize().height())));
}

void ToastView::showParts(bool shown)
{
    for (QWidget *part : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        part->setVisible(shown);
}

void ToastView::startMotion(qreal to, int duration, const QEasingCurve &curve)
{
    // The value is read before stop(), so a leave during an arrival starts from where the notice
    // is now.
    const qreal at = m_motion.currentValue().toReal();
    m_motion.stop();
    // The snapshot is taken once per run of motions: a leave that interrupts an arrival reuses it.
    if (m_picture.isNull()) {
        rest(false);
        // The notice as it rests, parts and all, drawn once.
        const qreal ratio = devicePixelRatioF();
        m_picture = QPixmap(m_rest * ratio);
        m_picture.setDevicePixelRatio(ratio);
        m_picture.fill(Qt::transparent);
        QPainter p(&m_picture);
        paintCapsule(p);
        // Each part is rendered into the picture at its own position and then hidden, so only the
        // picture shows.
        for (QWidget *part : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            part->render(&p, part->pos(), QRegion(), QWidget::DrawChildren);
        p.end();
        showParts(false);
    }
    m_motion.setStartValue(at);
    m_motion.setEndValue(to);
    // The duration scales with the distance left to go: leaving from halfway takes 200 × 0.5 = 100
    // ms.
    m_motion.setDuration(int(duration * std::abs(to - at)));
    m_motion.setEasingCurve(curve);
    m_motion.start();
}

void ToastView::leave()
{
    if (m_leaving)
        return;
    m_leaving = true;
    // A leaving notice takes no clicks, so its Undo can no longer be pressed.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    startMotion(0.0, 200, QEasingCurve::InCubic);
}

ToastView::~ToastView()
{
    // The QPointer is null if the parent already deleted the shadow view, and deleting null does
    // nothing.
    delete m_shadowView;
}

qreal ToastView::progress() const
{
    return undoable() ? m_countdown.currentValue().toReal() : 0;
}

QPixmap ToastView::shadow() const
{
    if (!m_shadow.isNull())
        return m_shadow;
    QImage image(m_rest, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // The capsule's shape, moved 5 down, is filled with black at 28 %.
        const QRectF capsule = QRectF(QPointF(), QSizeF(m_rest)).adjusted(shadowMargin, shadowMargin + 5, -shadowMargin, -shadowMargin + 5);
        QPainterPath shape;
        shape.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        p.fillPath(shape, QColor(0, 0, 0, int(0.28 * 255)));
    }
    // 14 / 3 is integer division, so the blur radius is 4.
    blurAlpha(image, 14 / 3);
    m_shadow = QPixmap::fromImage(image);
    return m_shadow;
}

void ToastView::paintCapsule(QPainter &p, bool withShadow) const
{
    if (withShadow)
        p.drawPixmap(0, 0, shadow());
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule(QPointF(shadowMargin, shadowMargin), QSizeF(capsuleSize()));
    QPainterPath shape;
    shape.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    p.fillPath(shape, capsuleFill);
    // The border is inset by half a point, so its 1-point stroke lies inside the fill.
    const QRectF edge = capsule.adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath border;
    border.addRoundedRect(edge, edge.height() / 2, edge.height() / 2);
    p.setPen(QPen(QColor(255, 255, 255, int(0.08 * 255)), 1));
    p.drawPath(border);
}

void ToastView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (m_picture.isNull()) {
        // Drawn live, without a snapshot; at rest the shadow is left to the sibling view.
        paintCapsule(p, !m_resting);
        return;
    }
    // While moving, the snapshot fades with the motion value and is drawn drop() lower.
    p.setOpacity(m_motion.currentValue().toReal());
    p.drawPixmap(0, drop(), m_picture);
}

} // namespace DuzaZiver
