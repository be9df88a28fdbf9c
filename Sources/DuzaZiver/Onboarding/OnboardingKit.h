#pragma once
// The tour's drawn pieces as graphics items: items take opacity, scale about
// a point and offsets, which widgets cannot. Sizes are design points; the
// step that holds a piece places it.

#include "Onboarding/OnboardingMotion.h"

#include <QFont>
#include <QGraphicsObject>
#include <QImage>
#include <QMarginsF>
#include <QPainterPath>

#include <functional>

namespace DuzaZiver {

class Preferences;

namespace Tour {

// A font of so many design points; "rounded" is the app font, bold.
QFont font(qreal points, QFont::Weight weight = QFont::Normal);
QColor white(qreal opacity);
// From a to b, alpha included; k is clamped to 0…1.
QColor mix(const QColor &a, const QColor &b, qreal k);
// Multiplies the painter's opacity, which already holds the item's own
// fade; setOpacity alone would undo it. Between save and restore.
void fade(QPainter &painter, qreal opacity);
QColor accent(const Preferences &preferences);
QPainterPath rounded(const QRectF &rect, qreal radius);
// glassCard: white 7 % behind, a 1-point inner border of white 10 %.
void glass(QPainter &painter, const QRectF &rect, qreal radius);

} // namespace Tour

// An item of a fixed size that draws itself with a function.
class PaintedItem : public QGraphicsObject {
    Q_OBJECT
public:
    using Painter = std::function<void(QPainter &, const QRectF &)>;
    PaintedItem(QSizeF size, Painter paint, QGraphicsItem *parent = nullptr);
    // The drawn area: the item's own rectangle and its overflow.
    QRectF boundingRect() const override { return rect().marginsAdded(m_overflow); }
    QRectF rect() const { return QRectF(QPointF(0, 0), m_size); }
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override;
    QSizeF size() const { return m_size; }
    void setSize(QSizeF size);
    // Room outside the item's rectangle that its drawing reaches (a row
    // sliding out, rays, a glow); layout still uses size().
    void setOverflow(QMarginsF overflow);
    void setPainter(Painter paint);
    // Drawn afresh on every repaint, for drawings that change with time
    // (a timeline, a spinner) or that are as big as the tour.
    void setLive(bool live);
    // Centred on that point.
    void centreAt(QPointF point);
    // The vertical offset that entrances and lifts add on top of pos().
    void setLift(qreal dy);
    qreal lift() const { return m_lift; }
    // scale() set to `rest` times `motion`, the share an entrance or a press
    // animates: the kept picture, made at the resting scale, is drawn
    // scaled meanwhile instead of being drawn again every frame.
    void setScaleInMotion(qreal rest, qreal motion);
    // The drawing changed: the kept picture is made again. Hides
    // QGraphicsItem::update, which would leave the picture as it was.
    void update(const QRectF &rect = QRectF());

    // Pictures made during one paint of the view, up to `budgetMs`: past
    // it an item still fading in waits for the next frame rather than hold
    // this one up. endFrame says whether one waited.
    static void startFrame(double budgetMs);
    static bool endFrame();

private:
    void drawingChanged();
    // The drawing from the kept picture, made first if need be; false when
    // the painter's transform is not one a picture can follow.
    bool drawKept(QPainter &painter);
    QSizeF m_size;
    QMarginsF m_overflow;
    Painter m_paint;
    qreal m_lift = 0;
    qreal m_motion = 1;
    bool m_live = false;
    // The picture in device pixels at m_keptScale, for m_keptBounds; its
    // pixel (0, 0) lay m_keptPhase before the bounds' corner when made.
    QImage m_kept;
    qreal m_keptScale = 0;
    QRectF m_keptBounds;
    QPointF m_keptPhase;
    bool m_keptStale = true;
};

// Text in one font and colour: one line, or wrapped and centred at `width`.
class TextItem final : public PaintedItem {
    Q_OBJECT
public:
    TextItem(QString text, QFont font, QColor color, qreal wrapWidth = 0, QGraphicsItem *parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString &text);
    void setColor(QColor color);
    void setAlignment(Qt::Alignment alignment) { m_alignment = alignment; update(); }
    // Blurred by up to `blurRadius`: a picture blurred once, faded over the
    // sharp text, in place of an effect that blurs again on every frame.
    void setBlur(qreal radius);
    qreal blur() const { return m_blur; }
    static constexpr qreal blurRadius = 6;

private:
    void measure();
    void paintText(QPainter &p, const QRectF &r) const;
    QString m_text;
    QFont m_font;
    QColor m_color;
    qreal m_wrap;
    Qt::Alignment m_alignment = Qt::AlignCenter;
    qreal m_blur = 0;
    QImage m_blurred;
};

// The entrance: from opacity 0, 16 points down and scale 0.97, by a spring
// (0.6, 0.82) after `delay`.
void appear(PaintedItem *item, double delay);

// Title words one after another, then the subtitle.
class StepTitle final : public PaintedItem {
    Q_OBJECT
public:
    StepTitle(const QString &title, const QString &subtitle, QGraphicsItem *parent = nullptr);
    void setTexts(const QString &title, const QString &subtitle);
    QString title() const { return m_title; }
    QString subtitle() const { return m_subtitle; }
    // The entrance; after it, new texts change in place.
    void show();
    const QList<TextItem *> &words() const { return m_words; }
    TextItem *subtitleItem() const { return m_sub; }

private:
    void build();
    QString m_title;
    QString m_subtitle;
    bool m_shown = false;
    QList<TextItem *> m_words;
    TextItem *m_sub = nullptr;
};

// A drawn control: hover, press (scale 0.96 by a spring), click, focus.
class ButtonItem : public PaintedItem {
    Q_OBJECT
public:
    ButtonItem(QSizeF size, Painter paint, QGraphicsItem *parent = nullptr);
    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }
    bool hovered() const { return m_hovered; }
    bool pressed() const { return m_pressed; }
    // The click of a user or a test.
    void click();

signals:
    void clicked();

protected:
    void focusInEvent(QFocusEvent *) override;
    void focusOutEvent(QFocusEvent *) override;
    void hoverEnterEvent(QGraphicsSceneHoverEvent *) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent *) override;
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void setPressed(bool pressed);
    bool m_enabled = true;
    bool m_hovered = false;
    bool m_pressed = false;
    SpringAnimation *m_press;
};

// A switch: the accent track when on, a white knob that slides.
class SwitchItem final : public ButtonItem {
    Q_OBJECT
public:
    SwitchItem(const Preferences &preferences, QGraphicsItem *parent = nullptr);
    bool isOn() const { return m_on; }
    // Shows a state without reporting it.
    void setOn(bool on);

signals:
    void toggled(bool on);

private:
    bool m_on = false;
    qreal m_knob = 0;
    SpringAnimation *m_slide;
};

// A row of the miniature inbox; `selected` from 0 to 1 while the highlight
// moves.
void paintMiniRow(QPainter &painter, const QRectF &rect, const DemoRow &row, qreal selected, const QColor &accent);
// A key of the legend.
void paintKeycap(QPainter &painter, const QRectF &rect, const QString &label, qreal pressed, const QColor &accent);

} // namespace DuzaZiver
