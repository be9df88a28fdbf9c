#pragma once
// Step 7: the badge, its check drawn and its rays, and the count of stored
// messages.

#include "Onboarding/StepItem.h"

namespace DuzaZiver {

class DoneStep final : public StepItem {
    Q_OBJECT
public:
    explicit DoneStep(AppModel &model);
    void arrive() override;
    qint64 stored() const { return m_stored; }
    // How much of the check is drawn, and the rays' travel (0 to 1).
    qreal checkDrawn() const { return m_check; }
    qreal raysOut() const { return m_rays; }

private:
    qint64 m_stored = 0;
    qreal m_disc = 0;
    qreal m_check = 0;
    qreal m_rays = 0;
    PaintedItem *m_badge;
};

// The part of an open path from its start to `fraction` of its length.
QPainterPath trimmed(const QPainterPath &path, qreal fraction);
// The check in a rectangle: middle of the left edge, bottom at 36 %, top right.
QPainterPath checkShape(const QRectF &rect);

} // namespace DuzaZiver
