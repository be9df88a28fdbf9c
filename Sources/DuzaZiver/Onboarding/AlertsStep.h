#pragma once
// Step 6: a demo alert, and the switches for system notifications, bulk mail
// and opening at login.

#include "Onboarding/StepItem.h"

#include <optional>
#include <memory>

namespace DuzaZiver {

class LoginItem;

class AlertsStep final : public StepItem {
    Q_OBJECT
public:
    explicit AlertsStep(AppModel &model);
    ~AlertsStep() override;
    void arrive() override;
    bool showing() const { return m_showing; }
    bool code() const { return m_code; }
    SwitchItem *systemSwitch() const { return m_switches[0]; }
    SwitchItem *bulkSwitch() const { return m_switches[1]; }
    SwitchItem *loginSwitch() const { return m_switches[2]; }
    QString systemHint() const;
    QString loginHint() const;
    void setSystem(bool on);
    void setLogin(bool on);

private:
    QCoro::Task<> demonstration(Velk::CancelToken token);
    QCoro::Task<> askPermission(Velk::CancelToken token);
    void layoutSwitches();
    bool m_showing = false;
    bool m_code = true;
    bool m_drawnCode = true; // the variant on the card, kept while it leaves
    bool m_openAtLogin = false;
    bool m_systemOn = false;
    std::optional<QString> m_loginNote;
    std::optional<QString> m_systemNote;
    std::unique_ptr<LoginItem> m_loginItem;
    PaintedItem *m_card;
    QList<SwitchItem *> m_switches;
    QList<TextItem *> m_labels;
    QList<TextItem *> m_hints;
    PaintedItem *m_area = nullptr;
    PaintedItem *m_switchArea = nullptr;
};

} // namespace DuzaZiver
