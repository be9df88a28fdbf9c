/*
 * Shows new-mail alerts as cards in a frameless, always-on-top panel near the top centre of the
 * screen. NotchController::start links the shared MailNotifications to announce, which filters
 * each batch and appends it to m_queue. showNext takes one message at a time into m_current and
 * puts a fresh NotchCard on the lazily made panel. The card's fade-in, hide timer and hover keep
 * it up; dismiss fades it out, and the end of that fade calls showNext again until the queue is
 * empty. On X11 the file also talks to the window manager through xcb, to keep the panel out of
 * task lists and to cut the panel to the card's shape when no compositor runs.
 */
#include "Notifications/Notch.h"

#include "Kit/Look.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"
#include "Model/Theme.h"

#include "Engine/MailNotifications.h"
#include "Records/Log.h"
#include "Store/Store.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

namespace DuzaZiver {

namespace {

// Null off X11 (Wayland compositors, offscreen).
xcb_connection_t *x11Connection()
{
    // Every other platform gets null, so the xcb helpers below become no-ops there.
    if (QGuiApplication::platformName() != u"xcb")
        return nullptr;
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t *connection, const QByteArray &name)
{
    // With only_if_exists set to 0 the server creates the atom when it is missing; a failed
    // request leaves a null reply and gives XCB_ATOM_NONE.
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.constData()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return atom;
}

// Without a compositing manager a translucent window shows black where it
// is clear; the panel is then cut to the card's shape instead.
bool compositorRunning()
{
    // Elsewhere there is nothing to mask.
    if (QGuiApplication::platformName() != u"xcb")
        return true;
    // On X11 without a connection, or without the selection atom, the answer is "not running", so
    // the panel is masked rather than risk a black background.
    xcb_connection_t *connection = x11Connection();
    if (!connection)
        return false;
    // A compositing manager on screen 0 owns this selection; an owner of XCB_NONE means none is
    // running.
    const xcb_atom_t selection = atom(connection, "_NET_WM_CM_S0");
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool running = owner && owner->owner != XCB_NONE;
    free(owner);
    return running;
}

// A parentless tool window is a utility window with no owner a task list
// knows, so it would get an entry of its own beside the main window's. The
// window manager reads the state when the window is mapped and clears it
// when it is withdrawn, so it is written before every show; Qt adds its own
// states to what it finds there.
void keepOutOfTaskLists(QWidget &panel)
{
    xcb_connection_t *connection = x11Connection();
    if (!connection)
        return;
    // winId() creates the native window when there is none yet, so the property can be written
    // before the first show.
    const auto window = xcb_window_t(panel.winId());
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    QList<xcb_atom_t> states;
    // The existing states are read first (up to 1024 32-bit values) so that states already set are
    // kept when the property is replaced below.
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, state, XCB_ATOM_ATOM, 0, 1024), nullptr);
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        const auto *values = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
        states = QList<xcb_atom_t>(values, values + reply->value_len);
    }
    free(reply);
    for (const QByteArray &name : {QByteArray("_NET_WM_STATE_SKIP_TASKBAR"), QByteArray("_NET_WM_STATE_SKIP_PAGER")}) {
        const xcb_atom_t skip = atom(connection, name);
        // An atom already in the list is not added twice, so repeated shows leave the property
        // unchanged.
        if (skip != XCB_ATOM_NONE && !states.contains(skip))
            states.append(skip);
    }
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32, uint32_t(states.size()),
                        states.constData());
}

QScreen *panelScreen()
{
    // The screen of the application's active window wins; otherwise the primary screen is used,
    // which can be null when no screen exists.
    if (QWidget *active = QApplication::activeWindow(); active && active->screen())
        return active->screen();
    return QGuiApplication::primaryScreen();
}

} // namespace

QPoint notchPlacement(const QRect &screen, const QRect &available, const QSize &size)
{
    // The reserve is clamped at zero. Example: screen (0,0,1920x1080) with available top 28 and a
    // 400x120 panel gives x = 960 - 200 = 760 and y = 0 + 28 + 6 = 34.
    const int reserved = std::max(0, available.top() - screen.top());
    return {screen.x() + screen.width() / 2 - size.width() / 2, screen.top() + reserved + 6};
}

NotchController::NotchController(Hooks hooks, Timing timing, QObject *parent)
    : QObject(parent), m_hooks(std::move(hooks)), m_timing(timing)
{
    // The single-shot timer ends each card by calling dismiss; it is restarted for every card and
    // every time the pointer leaves.
    m_hideTimer.setSingleShot(true);
    connect(&m_hideTimer, &QTimer::timeout, this, &NotchController::dismiss);
}

NotchController::~NotchController()
{
    // The notification source is shared and outlives this controller, so the link is cut
    // explicitly.
    disconnect(m_observer);
    // The animation has no QObject parent, so it is deleted here, before m_panel, the object it
    // animates, is destroyed with the members.
    delete m_fade;
}

void NotchController::start()
{
    // A valid connection handle marks the controller as started; a second call keeps the first
    // connection.
    if (m_observer)
        return;
    m_observer = connect(&Velk::MailNotifications::shared(), &Velk::MailNotifications::newMail, this,
                         [this](const Velk::NewMail &mail) { announce(mail.messages); }, Qt::QueuedConnection);
}

void NotchController::announce(const QList<Velk::MessageRecord> &messages)
{
    // Without a running model there is nowhere to open or reply, so the batch is dropped and not
    // queued.
    AppModel *model = m_hooks.model ? m_hooks.model() : nullptr;
    if (!model)
        return;
    const Preferences &preferences = model->preferences();
    if (!preferences.showNotch()) {
        Velk::VelkLog::write(QStringLiteral("panel: switched off in Settings"));
        return;
    }
    const bool notifyBulk = preferences.notifyBulk();
    // keptForAlert decides which messages are announced, and notifyBulk tells it whether
    // newsletters count.
    const QList<Velk::MessageRecord> kept = keptForAlert(messages, notifyBulk);
    Velk::VelkLog::write(QStringLiteral("panel: %1 new, %2 to announce (newsletters %3)")
                             .arg(messages.size())
                             .arg(kept.size())
                             .arg(notifyBulk ? QStringLiteral("on") : QStringLiteral("off")));
    if (kept.isEmpty())
        return;
    m_queue.append(kept);
    // With a card already on screen, the new messages wait; the fade-out of the current card
    // brings the next one.
    if (!m_current)
        showNext();
}

void NotchController::makePanel()
{
    // Made once with its final flags: changing flags on a shown window
    // hides it.
    m_panel = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    m_panel->setObjectName(QStringLiteral("notchPanel"));
    // The panel shows without activating and takes no focus, so an alert never pulls the keyboard
    // from the window in use.
    m_panel->setAttribute(Qt::WA_ShowWithoutActivating);
    m_panel->setAttribute(Qt::WA_TranslucentBackground);
    m_panel->setFocusPolicy(Qt::NoFocus);
    // windowOpacity is animated on the whole panel, and one animation is reused for every fade-in
    // and fade-out.
    m_fade = new QPropertyAnimation(m_panel.get(), "windowOpacity");
    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        // Fires also where the platform ignores opacity.
        if (m_fading)
            QMetaObject::invokeMethod(this, &NotchController::showNext, Qt::QueuedConnection);
    });
}

void NotchController::showNext()
{
    // A timer or fade from the previous card must not act on this one, so both are reset first.
    m_hideTimer.stop();
    m_fading = false;
    AppModel *model = m_hooks.model ? m_hooks.model() : nullptr;
    if (m_queue.isEmpty() || !model) {
        m_current.reset();
        // With nothing left to show, the panel is hidden and kept for the next batch rather than
        // destroyed.
        if (m_panel)
            m_panel->hide();
        return;
    }
    const Velk::MessageRecord message = m_queue.takeFirst();
    m_current = message;
    // waiting counts the messages still queued behind this card, e.g. 2 when three arrived
    // together.
    const int waiting = int(m_queue.size());
    std::optional<QColor> accountColor;
    if (const auto account = model->account(message.accountId))
        accountColor = colorFromHex(account->colorHex);

    NotchCardActions actions;
    // Each action holds a QPointer to the controller, so a card callback that runs after the
    // controller is deleted does nothing.
    QPointer<NotchController> self(this);
    actions.open = [self, message] {
        if (self)
            self->open(message);
    };
    actions.copy = [self, message] {
        if (self)
            self->copy(message);
    };
    actions.reply = [self, message](const QString &text) {
        if (self)
            self->reply(message, text);
    };
    actions.dismiss = [self] {
        if (self)
            self->dismiss();
    };
    actions.hover = [self](bool inside) {
        if (self)
            self->hover(inside);
    };

    if (!m_panel)
        makePanel();
    // The fade is stopped before the old card is deleted, so a running fade-out cannot finish and
    // call showNext a second time.
    m_fade->stop();
    delete m_card;
    m_card = new NotchCard(message, waiting, accountColor, Look::accent(model->preferences()), std::move(actions),
                           m_panel.get());
    m_card->setFocusDelay(m_timing.focusDelayMs);
    m_card->move(0, 0);
    // The card's size is read once for placement; later size changes reach the panel through the
    // resized connection.
    const QSize size = m_card->size();
    fitPanel();
    place(size);
    connect(m_card, &NotchCard::resized, this, &NotchController::fitPanel);
    // Opacity is set to zero before the show, so the panel never flashes at full opacity before
    // the fade-in starts.
    m_panel->setWindowOpacity(0);
    m_card->show();
    // The task-list states are written only when the panel is about to be mapped, since the window
    // manager reads them then.
    if (!m_panel->isVisible())
        keepOutOfTaskLists(*m_panel);
    m_panel->show();
    m_panel->raise();
    Velk::VelkLog::write(QStringLiteral("panel: shown at %1,%2 size %3x%4 visible=%5 screens=%6")
                             .arg(m_panel->x())
                             .arg(m_panel->y())
                             .arg(size.width())
                             .arg(size.height())
                             .arg(m_panel->isVisible() ? QStringLiteral("true") : QStringLiteral("false"))
                             .arg(QGuiApplication::screens().size()));
    m_fade->setDuration(m_timing.fadeInMs);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->start();
    // A card with a sign-in code stays twice as long by default (12000 ms instead of 6000 ms).
    scheduleHide(message.otpCode.isEmpty() ? m_timing.showMs : m_timing.showCodeMs);
    emit cardShown();
}

// The panel's top edge stays; it follows the card's height.
void NotchController::fitPanel()
{
    if (!m_card)
        return;
    // The panel is always made before any card, so m_panel exists whenever m_card does.
    m_panel->resize(m_card->size());
    if (!compositorRunning())
        m_panel->setMask(m_card->cardShape());
    else
        m_panel->clearMask();
}

void NotchController::place(const QSize &size)
{
    const QScreen *screen = panelScreen();
    // With no screen at all, empty rectangles are passed; a 400 px wide panel then goes to (-200,
    // 6).
    const QPoint at = screen ? notchPlacement(screen->geometry(), screen->availableGeometry(), size)
                             : notchPlacement(QRect(), QRect(), size);
    m_panel->move(at);
}

void NotchController::scheduleHide(int ms)
{
    m_hideTimer.start(ms);
}

void NotchController::hover(bool inside)
{
    // Hover has no effect without a card, or after a fade-out has begun, so a leaving pointer
    // cannot restart the timer of a card that is going.
    if (!m_current || m_fading)
        return;
    if (inside)
        m_hideTimer.stop();
    else
        scheduleHide(m_timing.afterHoverMs);
}

void NotchController::dismiss()
{
    m_hideTimer.stop();
    // The close button clicked twice, or the timer firing as the user acts:
    // a second fade would run showNext() twice and lose the next card.
    if (m_fading)
        return;
    // Without a panel nothing was ever shown, so the current message is just dropped without a
    // fade.
    if (!m_panel) {
        m_current.reset();
        return;
    }
    m_fading = true;
    m_fade->stop();
    m_fade->setDuration(m_timing.fadeOutMs);
    // The fade starts from the panel's current opacity, so dismissing during a fade-in does not
    // jump to full opacity first.
    m_fade->setStartValue(m_panel->windowOpacity());
    m_fade->setEndValue(0.0);
    m_fade->start();
}

void NotchController::open(const Velk::MessageRecord &message)
{
    AppModel *model = m_hooks.model ? m_hooks.model() : nullptr;
    if (!model)
        return;
    // The card fades out before the main window is raised, so the panel is already going when the
    // conversation appears.
    dismiss();
    if (m_hooks.raiseMainIfOpen)
        m_hooks.raiseMainIfOpen();
    // The same three model calls as MenuBarInboxRows::show select the inbox scope and then the
    // conversation.
    model->select(Velk::MailboxScope::ofRole(Velk::FolderRole::inbox));
    model->setSelection({message.threadId});
    model->selectionChanged();
}

void NotchController::copy(const Velk::MessageRecord &message)
{
    if (AppModel *model = m_hooks.model ? m_hooks.model() : nullptr)
        model->copyCode(message.otpCode);
    // The card is dismissed even when no model is running and nothing could be copied.
    dismiss();
}

void NotchController::reply(const Velk::MessageRecord &message, const QString &text)
{
    AppModel *model = m_hooks.model ? m_hooks.model() : nullptr;
    // Blank text is ignored, and m_replying allows only one reply in flight, so a second send is
    // refused until the first reports.
    if (!model || text.trimmed().isEmpty() || m_replying)
        return;
    m_replying = true;
    QCoro::connect(sendReply(*model, message.id.value_or(0), text), this, [this, id = message.id](bool queued) {
        m_replying = false;
        // Not queued: the card keeps the text. A card that went meanwhile
        // leaves the next one alone.
        if (queued && m_current && m_current->id == id)
            dismiss();
    });
}

} // namespace DuzaZiver
