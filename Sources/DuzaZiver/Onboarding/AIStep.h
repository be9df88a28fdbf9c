#pragma once
// Step 5: a summary typed out on a card, then the switch that offers the
// assistant when a model can answer, or a note that none can.

#include "Onboarding/StepItem.h"

namespace DuzaZiver {

class AIStep final : public StepItem {
    Q_OBJECT
public:
    explicit AIStep(AppModel &model);
    void arrive() override;
    QString typed() const { return m_typed; }
    static QString summary();
    // The switch shows when a model can answer, the information otherwise.
    bool offersSwitch() const;
    SwitchItem *aiSwitch() const { return m_switch; }

private:
    QCoro::Task<> typing(Velk::CancelToken token);
    void chooseOffer();
    QString m_typed;
    PaintedItem *m_card;
    PaintedItem *m_switchRow = nullptr;
    PaintedItem *m_info = nullptr;
    SwitchItem *m_switch = nullptr;
};

} // namespace DuzaZiver
