#pragma once
// The eight steps of the welcome tour. Each is made when its step comes and
// deleted when its leave ends; its demonstrations run on the engine clock
// from arrival and stop when it starts to leave.

#include "Onboarding/OnboardingKit.h"

#include "Engine/EngineClock.h"

#include <QPointer>
#include <QVariantAnimation>

namespace DuzaZiver {

class AppModel;
class LoginItem;

class StepItem : public PaintedItem {
    Q_OBJECT
public:
    StepItem(int step, AppModel &model, QGraphicsItem *parent = nullptr);
    ~StepItem() override;
    int step() const { return m_step; }
    // On screen: entrances and demonstrations start.
    virtual void arrive();
    // Starts to leave: demonstrations stop.
    void leave();
    bool leaving() const { return m_token->isCancelled(); }
    // A key the tour did not use; true when the step took it.
    virtual bool takeKey(QKeyEvent *) { return false; }
    StepTitle *heading() const { return m_title; }

    // The transition's share of the placement, set by the tour.
    qreal slide = 0;
    qreal transitionScale = 1;

signals:
    void resized();

protected:
    Velk::EngineClock &clock() const;
    double now() const; // seconds since 2001
    // Items one under another, centred, `spacing` apart; sets the size.
    void stack(const QList<PaintedItem *> &items, qreal spacing);
    QColor accentColor() const;

    AppModel &m_model;
    Velk::CancelToken m_token = std::make_shared<Velk::TaskToken>();
    StepTitle *m_title = nullptr;

private:
    int m_step;
};

// Makes the step for a step number; 7 and anything outside 0 to 6 is Done.
StepItem *makeStep(int step, AppModel &model, bool reduceMotion);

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

class KeysStep final : public StepItem {
    Q_OBJECT
public:
    // A row as drawn. A removed row stays, sliding out and fading, until its
    // spring ends; an inserted one fades in.
    struct RowMotion {
        qreal top = 0;
        qreal opacity = 1;
        qreal slide = 0;
        qreal selected = 0;
    };
    struct ShownRow {
        DemoRow row;
        RowMotion from, to, now;
        bool leaving = false;
    };

    explicit KeysStep(AppModel &model);
    void arrive() override;
    const KeysState &state() const { return m_state; }
    // What the script and the keys call.
    void perform(const QString &key);
    // E, H, J and K in either case, repeats included; the rest pass on.
    bool takeKey(QKeyEvent *event) override;
    const QList<ShownRow> &shownRows() const { return m_shown; }
    // The notice: 0 below the card's edge and clear, 1 in place.
    qreal notePresence() const { return m_note; }
    // "Inbox zero": 0 gone, 1 at full size.
    qreal emptyPresence() const { return m_empty; }

private:
    QCoro::Task<> script(Velk::CancelToken token);
    void keysChanged();
    // Rows to their places for the state, by a spring.
    void rowsChanged(double response, double damping);
    void noteChanged();
    void paintInbox(QPainter &p, const QRectF &r);
    KeysState m_state;
    PaintedItem *m_inbox;
    PaintedItem *m_legend;
    QHash<QString, qreal> m_keyDepth;
    QList<ShownRow> m_shown;
    qreal m_empty = 0;
    qreal m_emptyFrom = 0;
    qreal m_emptyTo = 0;
    SpringAnimation *m_rowSpring;
    std::optional<QString> m_noteShown;
    QString m_noteText; // kept while the notice leaves
    qreal m_note = 0;
    SpringAnimation *m_noteIn;
    QVariantAnimation *m_noteOut;
};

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
