#pragma once
// Step 3: the people-first or one-list choice, shown on a miniature inbox
// whose rows move to their new order.

#include "Onboarding/StepItem.h"

namespace DuzaZiver {

class SplitStep final : public StepItem {
    Q_OBJECT
public:
    explicit SplitStep(AppModel &model);
    void arrive() override;
    ButtonItem *peopleFirstChoice() const { return m_choices[0]; }
    ButtonItem *oneListChoice() const { return m_choices[1]; }
    // Ids as shown, with 0 for the heading.
    QList<int> shownOrder() const;
    bool peopleFirst() const;
    // How far choice 0 (people first) or 1 (one list) is drawn as on.
    qreal choiceOn(int choice) const { return m_on[choice]; }
    // The bulk rows' dimming: 0 none, 1 at 38 %.
    qreal bulkDim() const { return m_bulkDim; }

private:
    void choose(bool peopleFirst);
    QList<ButtonItem *> m_choices;
    PaintedItem *m_list;
    PaintedItem *m_choiceStack;
    // Each row's drawn top, moving by a spring to its new place.
    QHash<int, qreal> m_rowTop;
    QHash<int, qreal> m_rowFrom;
    qreal m_headingOpacity = 1;
    qreal m_headingFrom = 1;
    qreal m_bulkDim = 1;
    qreal m_bulkDimFrom = 1;
    SpringAnimation *m_move;
    qreal m_on[2] = {0, 0};
    SpringAnimation *m_onSprings[2];
};

} // namespace DuzaZiver
