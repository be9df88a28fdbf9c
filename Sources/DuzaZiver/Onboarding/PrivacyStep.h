#pragma once
// Step 2: mail goes straight from the provider to this computer; the server
// in between is struck out, in phases.

#include "Onboarding/StepItem.h"

namespace DuzaZiver {

class PrivacyStep final : public StepItem {
    Q_OBJECT
public:
    PrivacyStep(AppModel &model, bool reduceMotion);
    void arrive() override;
    int phase() const { return m_phase; }

private:
    QCoro::Task<> phases(Velk::CancelToken token);
    void setPhase(int phase);
    int m_phase = 0;
    qreal m_serverIn = 0;    // 0 above and clear, 1 in place
    qreal m_struck = 0;      // 0 standing, 1 struck out
    PaintedItem *m_server;
    SpringAnimation *m_serverSpring;
    SpringAnimation *m_crossSpring;
    QList<PaintedItem *> m_chips;
    QList<PaintedItem *> m_nodes;
};

} // namespace DuzaZiver
