#pragma once
// Step 0: the greeting, under the mark and its ring.

#include "Onboarding/StepItem.h"

namespace DuzaZiver {

class WelcomeStep final : public StepItem {
    Q_OBJECT
public:
    WelcomeStep(AppModel &model, bool reduceMotion);
    void arrive() override;
    bool arrived() const { return m_arrived; }
    PaintedItem *mark() const { return m_mark; }

private:
    bool m_arrived = false;
    qreal m_spread = 3.4;
    PaintedItem *m_ring;
    PaintedItem *m_mark;
};

} // namespace DuzaZiver
