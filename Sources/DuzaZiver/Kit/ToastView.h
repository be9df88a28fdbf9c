#pragma once
// The notice at the bottom of the window: a dark capsule with the notice's
// text and, when it can be undone, a countdown ring and an Undo button that
// hands the notice's action back to the model; a failed message's notice
// has a Show button instead. One view per notice: a new notice is a new view
// whose ring starts full. At rest only the capsule takes clicks.

#include "Model/AppModel.h"

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class QAbstractButton;
class QLabel;

namespace DuzaZiver {

class ToastView final : public QWidget {
    Q_OBJECT
public:
    ToastView(AppModel &model, Toast toast, QWidget *parent);
    ~ToastView() override;

    const Toast &toast() const { return m_toast; }
    bool undoable() const { return m_toast.action.undoes(); }
    QLabel *label() const { return m_label; }
    // Undo or Show; none for a notice without an action.
    QAbstractButton *actionButton() const { return m_button; }
    // None for a notice that cannot be undone.
    QAbstractButton *undoButton() const { return undoable() ? m_button : nullptr; }
    QWidget *ring() const { return m_ring; }
    // The part of the ring still drawn, 1 to 0 over the notice's duration.
    qreal progress() const;
    QVariantAnimation &countdown() { return m_countdown; }
    // Room left around the capsule for its shadow.
    static constexpr int shadowMargin = 16;
    // The capsule's bottom this far above the parent's bottom edge.
    static constexpr int edgeGap = 22;
    // Rests in the parent's bottom centre, reaching down to its edge: the
    // notice moves in from there within its own bounds.
    void place(const QRect &parentArea);
    // The capsule at rest, in the view's coordinates, and how far below
    // that it is drawn now.
    QRect capsule() const { return {QPoint(shadowMargin, shadowMargin), capsuleSize()}; }
    int drop() const;
    // Moves out to the bottom edge, fading, then goes.
    void leave();
    bool isLeaving() const { return m_leaving; }

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap shadow() const;
    QSize capsuleSize() const;
    void paintCapsule(QPainter &p, bool withShadow = true) const;
    void rest(bool resting);
    // While it moves, the notice is one picture drawn lower and fainter;
    // the view itself keeps its place, so nothing beneath it is moved over
    // (the web page beneath held back its own frames while a widget moved
    // across it).
    void startMotion(qreal to, int duration, const QEasingCurve &curve);
    void showParts(bool shown);

    QPointer<AppModel> m_model;
    Toast m_toast;
    QLabel *m_label = nullptr;
    QAbstractButton *m_button = nullptr;
    QWidget *m_ring = nullptr;
    QVariantAnimation m_countdown;
    QVariantAnimation m_motion; // 0 at the edge and unseen to 1 in place
    QSize m_rest;               // the capsule with room for its shadow
    QPixmap m_picture;          // the notice while it moves
    bool m_leaving = false;
    mutable QPixmap m_shadow; // drawn once
    QPointer<QWidget> m_shadowView;
    bool m_resting = false;
};

} // namespace DuzaZiver
