#pragma once
// Step 4: a miniature inbox driven by E, H, J and K, by a script until the
// user presses one.

#include "Onboarding/StepItem.h"

#include <QVariantAnimation>

#include <optional>

namespace DuzaZiver {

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

} // namespace DuzaZiver
