#pragma once
// Step 1: the accounts added so far, or the providers to add one with, and
// the stored messages counted as they come.

#include "Onboarding/StepItem.h"

#include <QVariantAnimation>

namespace DuzaZiver {

class AccountsStep final : public StepItem {
    Q_OBJECT
public:
    explicit AccountsStep(AppModel &model);
    void arrive() override;
    qint64 stored() const { return m_stored; }
    QList<ButtonItem *> providerButtons() const { return m_providers; }
    ButtonItem *addAnother() const { return m_addAnother; }
    QStringList rowTexts() const;
    QString countText() const;
    // The count's digits rolling to the new figure: 0 just changed, 1 done.
    qreal countRoll() const { return m_roll; }

private:
    void rebuild();
    QCoro::Task<> tick(Velk::CancelToken token);
    QCoro::Task<> count(Velk::CancelToken token);
    qint64 m_stored = 0;
    QString m_countFrom;
    qreal m_roll = 1;
    QVariantAnimation *m_rollEase;
    bool m_counting = false;
    bool m_withAccounts = false;
    bool m_arrivedOnce = false;
    QList<PaintedItem *> m_body;
    QList<ButtonItem *> m_providers;
    ButtonItem *m_addAnother = nullptr;
    TextItem *m_count = nullptr;
};

} // namespace DuzaZiver
