#pragma once
// The notice at the bottom of the window: a dark capsule with the notice's
// text and, when it can be undone, a countdown ring and an Undo button that
// hands the notice's action back to the model. One view per notice: a new
// notice is a new view whose ring starts full.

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
    bool undoable() const { return m_toast.action.kind != Toast::Action::Kind::none; }
    QLabel *label() const { return m_label; }
    // None for a notice that cannot be undone.
    QAbstractButton *undoButton() const { return m_undo; }
    QWidget *ring() const { return m_ring; }
    // The part of the ring still drawn, 1 to 0 over the notice's duration.
    qreal progress() const;
    QVariantAnimation &countdown() { return m_countdown; }
    // Room left around the capsule for its shadow.
    static constexpr int shadowMargin = 16;
    // Where the notice rests.
    void place(QPoint resting);
    // Fades out, then goes.
    void leave();
    bool isLeaving() const { return m_leaving; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap shadow() const;

    QPointer<AppModel> m_model;
    Toast m_toast;
    QLabel *m_label = nullptr;
    QAbstractButton *m_undo = nullptr;
    QWidget *m_ring = nullptr;
    QVariantAnimation m_countdown;
    QVariantAnimation m_motion; // 0 unseen to 1 fully shown
    QPoint m_resting;
    bool m_leaving = false;
    mutable QPixmap m_shadow; // drawn once per size
};

} // namespace DuzaZiver
