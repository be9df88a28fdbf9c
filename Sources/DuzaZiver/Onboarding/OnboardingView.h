#pragma once
// The welcome tour over the main window's whole content: a graphics view
// whose backdrop, progress dots, step and buttons are items. The step lives
// in AppModel.onboardingStep; only the buttons and Return, Right and Left
// change it.

#include "Onboarding/StepItem.h"

#include <QFutureWatcher>
#include <QGraphicsView>
#include <QImage>
#include <QPointer>
#include <QVariantAnimation>

#include <functional>

namespace DuzaZiver {

class AppModel;

class OnboardingView final : public QGraphicsView {
    Q_OBJECT
public:
    OnboardingView(AppModel &model, std::function<void()> onFinish, QWidget *parent = nullptr);
    ~OnboardingView() override;

    void advance();
    void back();
    QString buttonTitle() const;

    StepItem *step() const { return m_step; }
    // Steps still playing their leave.
    QList<StepItem *> leavingSteps() const;
    ButtonItem *primaryButton() const { return m_primary; }
    ButtonItem *backButton() const { return m_back; }
    bool backShown() const { return m_backShown; }
    qreal scaleOfContent() const;
    bool reduceMotion() const { return m_reduceMotion; }
    // No backdrop picture is being made or waits to be: the one shown is
    // for the present state.
    bool backdropSettled() const { return !m_backdropJob.isRunning() && !m_backdropAgain; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void showStep(bool animated);
    // The dots and the button row for the step number, in range or not.
    void followStepNumber(bool animated, int number);
    void place(StepItem *item);
    void layoutControls(bool animated);
    // A new backdrop picture for the present state, on the worker thread.
    void makeBackdrop();
    void takeBackdrop();
    static qreal lerp(qreal a, qreal b, qreal k);

    AppModel &m_model;
    std::function<void()> m_onFinish;
    bool m_forward = true;
    bool m_reduceMotion;
    QGraphicsScene *m_scene;
    PaintedItem *m_backdrop;
    PaintedItem *m_dots;
    ButtonItem *m_back = nullptr;
    ButtonItem *m_primary = nullptr;
    QPointer<StepItem> m_step;
    int m_shownStep = -1;
    // Animated state of the backdrop, the dots and the button row.
    qreal m_backdropStep = 0;
    QImage m_backdropImage; // the last picture made, at the tour's size
    QFutureWatcher<QImage> m_backdropJob;
    bool m_backdropAgain = false; // the state changed while a picture was made
    int m_dotsFrom = 0;
    int m_dotsTo = 0;
    qreal m_dotsProgress = 1;
    bool m_backShown = false;
    qreal m_backPresence = 0;
    qreal m_primaryWidth = 0;
    SpringAnimation *m_dotSpring;
    SpringAnimation *m_rowSpring;
    QVariantAnimation *m_backdropEase;
    struct Row {
        qreal backX, primaryX, primaryWidth, backPresence;
    } m_rowFrom{}, m_rowTo{};
};

} // namespace DuzaZiver
