#pragma once
// The alert panel: new mail announced one card at a time in a small
// floating window at the top centre of the screen. It follows the engine's
// "VelkNewMail", keeps the messages worth announcing, queues them, and
// shows each as a NotchCard that fades in, stays a while (longer for a
// sign-in code, as long as the pointer rests on it) and fades out. The
// panel never takes the keyboard unless the user starts a reply.

#include "Desktop/NewMailAlerts.h"
#include "Notifications/NotchCard.h"

#include "Records/Models.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QPropertyAnimation;

namespace DuzaZiver {

class AppModel;

// Where a panel of `size` goes on a screen: centred, its top edge 6 px
// below what the desktop reserves at the top (the available area's top
// less the screen's). A null screen gives the zero rectangle's place.
QPoint notchPlacement(const QRect &screen, const QRect &available, const QSize &size);

// The panel's durations; tests shorten them.
struct NotchTiming {
    int fadeInMs = 220;
    int fadeOutMs = 180;
    int showMs = 6000;
    int showCodeMs = 12000;
    int afterHoverMs = 3000;
    int focusDelayMs = 50;
};

class NotchController final : public QObject {
    Q_OBJECT
public:
    using Timing = NotchTiming;
    struct Hooks {
        // The running model, or null.
        std::function<AppModel *()> model;
        // Raises the main window when it is open; a window hidden by its
        // close button counts as closed and stays hidden.
        std::function<void()> raiseMainIfOpen;
    };

    explicit NotchController(Hooks hooks, Timing timing = {}, QObject *parent = nullptr);
    ~NotchController() override;

    // Follows "VelkNewMail" (queued: a batch is announced after the post
    // returns); a second call does nothing.
    void start();
    bool started() const { return bool(m_observer); }

    // Keeps the messages the rule lets through and queues them; a card
    // shows at once when none is on screen.
    void announce(const QList<Velk::MessageRecord> &messages);
    // Fades the card out, then the next one follows. One fade per card:
    // a second dismiss while it fades does nothing.
    void dismiss();

    // For tests and the benchmark.
    QWidget *panel() const { return m_panel.get(); }
    NotchCard *card() const { return m_card; }
    const QList<Velk::MessageRecord> &queue() const { return m_queue; }
    const std::optional<Velk::MessageRecord> &current() const { return m_current; }
    bool fading() const { return m_fading; }
    bool hidePending() const { return m_hideTimer.isActive(); }
    int hideRemainingMs() const { return m_hideTimer.remainingTime(); }

signals:
    // A card came on screen (after it was placed and shown).
    void cardShown();

private:
    void showNext();
    void scheduleHide(int ms);
    void open(const Velk::MessageRecord &message);
    void reply(const Velk::MessageRecord &message, const QString &text);
    void copy(const Velk::MessageRecord &message);
    void hover(bool inside);
    void makePanel();
    void fitPanel();
    void place(const QSize &size);

    Hooks m_hooks;
    Timing m_timing;
    std::unique_ptr<QWidget> m_panel;
    QPointer<NotchCard> m_card;
    QPropertyAnimation *m_fade = nullptr;
    QTimer m_hideTimer;
    QList<Velk::MessageRecord> m_queue;
    QMetaObject::Connection m_observer;
    std::optional<Velk::MessageRecord> m_current;
    bool m_fading = false;
    // A reply handed over and not yet reported queued.
    bool m_replying = false;
};

} // namespace DuzaZiver
