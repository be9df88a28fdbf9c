/*
 * Posts new-mail notifications to the desktop's org.freedesktop.Notifications service over the
 * session bus and acts on what the user does with them. start connects the shared
 * MailNotifications newMail signal to announce, which filters the messages, asks for the server's
 * capabilities and sends one Notify per message. The ids the server returns are kept in m_posted
 * (id to message, thread, code and key) and m_serverIds (key to id). The server's ActionInvoked,
 * NotificationReplied, ActivationToken and NotificationClosed signals are checked against those
 * maps and the current bus owner, and handle then carries the action out through the model. A
 * change of owner drops every id and the cached capabilities.
 */
#include "Desktop/SystemNotifier.h"

#include "Desktop/NewMailAlerts.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"

#include "Engine/MailNotifications.h"
#include "Records/Log.h"
#include "Store/Store.h"

#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QCoreApplication>
#include <QGuiApplication>

#include <memory>

namespace DuzaZiver {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
// At most this many notifications are posted per newMail batch; later messages in that batch get
// none.
constexpr int batchLimit = 5;

// Awaits a call without blocking; the reply (or error) message.
QCoro::Task<QDBusMessage> callAsync(QDBusMessage call)
{
    // The unique_ptr deletes the watcher when the coroutine ends, whichever way it resumes.
    auto watcher = std::make_unique<QDBusPendingCallWatcher>(QDBusConnection::sessionBus().asyncCall(call));
    // A call that has already finished would never emit finished again, so awaiting it would hang;
    // this check returns its reply straight away.
    if (!watcher->isFinished()) {
        auto finished = qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
        co_await finished;
    }
    co_return watcher->reply();
}

QDBusMessage notificationsCall(const QString &method)
{
    return QDBusMessage::createMethodCall(service, path, service, method);
}

QString escapedMarkup(QString text)
{
    // The ampersand is replaced first, so the ampersands in the later &lt; and &gt; are not
    // escaped a second time.
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return text;
}

} // namespace

SystemNotifier::~SystemNotifier()
{
    delete m_watcher;
}

SystemNotifier &SystemNotifier::shared()
{
    // Built on the first call and kept until the program exits; every caller shares its maps and
    // hooks.
    static SystemNotifier notifier;
    return notifier;
}

bool sessionServiceReachable(const QString &name)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // With no bus, or no bus interface, there are no notifications at all.
    if (!bus.isConnected() || !bus.interface())
        return false;
    // A service counts as reachable when it runs now or the bus can start it on demand; a failed
    // query for activatable names counts as unreachable.
    if (bus.interface()->isServiceRegistered(name).value())
        return true;
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(name);
}

bool SystemNotifier::available() const
{
    return sessionServiceReachable(service);
}

QCoro::Task<bool> SystemNotifier::permissionState()
{
    // The protocol has no permission step: a server that answers GetServerInformation with a reply
    // rather than an error counts as granted.
    if (!QDBusConnection::sessionBus().isConnected())
        co_return false;
    auto callAsyncCall = callAsync(notificationsCall(QStringLiteral("GetServerInformation")));
    const QDBusMessage reply = co_await callAsyncCall;
    co_return reply.type() == QDBusMessage::ReplyMessage;
}

QCoro::Task<bool> SystemNotifier::requestPermission()
{
    // Without a reachable server no call is made.
    if (!available())
        co_return false;
    auto permissionStateCall = permissionState();
    const bool granted = co_await permissionStateCall;
    Velk::VelkLog::write(QStringLiteral("notifications: permission ")
                         + (granted ? QStringLiteral("granted") : QStringLiteral("not granted")));
    co_return granted;
}

bool SystemNotifier::wanted(const Preferences &preferences)
{
    return preferences.systemNotifications();
}

NotificationContent NotificationContent::of(const Velk::MessageRecord &message, const QStringList &capabilities,
                                            bool banner, const QString &appId)
{
    NotificationContent content;
    content.appName = QStringLiteral("DuzaZiver");
    content.appIcon = appId;
    // The summary is the sender's name, or the address when the name is empty.
    content.summary = message.fromName.isEmpty() ? message.fromAddress : message.fromName;
    const bool code = !message.otpCode.isEmpty();
    const QString subtitle = code ? QStringLiteral("Sign-in code")
                                  : (message.subject.isEmpty() ? QStringLiteral("(No subject)") : message.subject);
    // The body has two lines, the subject (or "Sign-in code") then the snippet (or the code); for
    // example "Sign-in code\n482911" for a message with that code.
    content.body = subtitle + QLatin1Char('\n') + (code ? message.otpCode : message.snippet);
    // A server with markup would read "<" in a subject as a tag.
    if (capabilities.contains(QStringLiteral("body-markup")))
        content.body = escapedMarkup(content.body);

    content.hints.insert(QStringLiteral("category"), QStringLiteral("email.arrived"));
    content.hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-email"));
    // In the freedesktop spec urgency 0 is low and 1 normal, so a message posted while the open
    // panel already shows it goes out at low urgency.
    content.hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(banner ? 1 : 0)));
    content.hints.insert(QStringLiteral("desktop-entry"), appId);

    // Without the actions capability no buttons are offered, not even the default click.
    if (!capabilities.contains(QStringLiteral("actions")))
        return content;
    const bool inlineReply = capabilities.contains(QStringLiteral("inline-reply"));
    // Actions go in as flat key and title pairs, the shape Notify expects.
    const auto add = [&](const char *key, const char *title) {
        content.actions << QString::fromLatin1(key) << QString::fromLatin1(title);
    };
    // A code offers Copy, bulk mail offers Archive, and other mail puts an inline Reply first when
    // the server supports it; "default" is the key the server invokes when the notification itself
    // is clicked, so it closes every list.
    if (code) {
        add("copy", "Copy Code");
        add("read", "Mark as Read");
    } else if (message.isBulk) {
        add("archive", "Archive");
        add("read", "Mark as Read");
    } else {
        if (inlineReply) {
            add("inline-reply", "Reply");
            content.hints.insert(QStringLiteral("x-kde-reply-placeholder-text"), QStringLiteral("Your reply"));
            content.hints.insert(QStringLiteral("x-kde-reply-submit-button-text"), QStringLiteral("Send"));
        }
        add("archive", "Archive");
        add("read", "Mark as Read");
    }
    add("default", "Open");
    return content;
}

void SystemNotifier::start(Hooks hooks)
{
    // A second start is ignored, so the first hooks stay and the signals are not connected twice.
    if (m_started)
        return;
    m_started = true;
    m_hooks = std::move(hooks);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Any sender: the check against the owner is ours, so it is explicit.
    bus.connect(QString(), path, service, QStringLiteral("ActionInvoked"), this,
                SLOT(onActionInvoked(uint, QString, QDBusMessage)));
    bus.connect(QString(), path, service, QStringLiteral("NotificationReplied"), this,
                SLOT(onReplied(uint, QString, QDBusMessage)));
    bus.connect(QString(), path, service, QStringLiteral("ActivationToken"), this,
                SLOT(onActivationToken(uint, QString, QDBusMessage)));
    bus.connect(QString(), path, service, QStringLiteral("NotificationClosed"), this,
                SLOT(onClosed(uint, uint, QDBusMessage)));
    // Owned by the application: the shared notifier outlives it and the bus.
    m_watcher = new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange,
                                        QCoreApplication::instance());
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) { ownerChanged(newOwner); });
    // Queued, so announce starts from the event loop after the emitter returns, not inside its
    // emit.
    connect(&Velk::MailNotifications::shared(), &Velk::MailNotifications::newMail, this,
            [this](const Velk::NewMail &mail) { announce(mail.messages); }, Qt::QueuedConnection);
}

void SystemNotifier::ownerChanged(const QString &owner)
{
    // Ids belong to the server that gave them; a new one reuses numbers.
    m_owner = owner;
    // Clearing the cache makes the next capabilities() call ask the new owner.
    m_capabilities.reset();
    m_posted.clear();
    m_serverIds.clear();
    m_tokens.clear();
}

QCoro::Task<QStringList> SystemNotifier::capabilities()
{
    // Cached until the owner changes; a failed call returns an empty list and caches nothing, so
    // the next announce asks again.
    if (m_capabilities)
        co_return *m_capabilities;
    auto callAsyncCall = callAsync(notificationsCall(QStringLiteral("GetCapabilities")));
    const QDBusMessage reply = co_await callAsyncCall;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return QStringList();
    // m_owner starts empty, so the first good reply sets the owner this way; signals that arrive
    // before then are refused by fromServer.
    if (reply.service() != m_owner)
        ownerChanged(reply.service());
    m_capabilities = reply.arguments().constFirst().toStringList();
    co_return *m_capabilities;
}

bool SystemNotifier::showsBanner(bool appActive, const Preferences &preferences)
{
    // In front with the panel on, the panel is the banner.
    const bool notchOff = preferences.contains(QStringLiteral("showNotch")) && !preferences.showNotch();
    // A preference never stored counts as the panel being on. For example, while the app is
    // active, a stored showNotch of false gives a banner; with no stored value it gives none.
    return !appActive || notchOff;
}

QCoro::Task<> SystemNotifier::announce(QList<Velk::MessageRecord> messages)
{
    // Nothing is posted without a model hook, without a model, or with system notifications turned
    // off.
    AppModel *model = m_hooks.model ? m_hooks.model() : nullptr;
    if (!model || !wanted(model->preferences()))
        co_return;
    QList<Velk::MessageRecord> kept = keptForAlert(messages, model->preferences().notifyBulk());
    if (kept.isEmpty())
        co_return;
    // The task suspends at each await, so self is checked after each one before any member is
    // touched again.
    QPointer<SystemNotifier> self(this);
    auto permissionCall = permissionState();
    if (!co_await permissionCall || !self)
        co_return;
    auto capabilitiesCall = this->capabilities();
    const QStringList capabilities = co_await capabilitiesCall;
    if (!self)
        co_return;
    // For example, eight kept messages post only the first five, in their order.
    kept = kept.mid(0, batchLimit);
    for (const Velk::MessageRecord &message : std::as_const(kept)) {
        // The model may have gone while we waited.
        model = m_hooks.model ? m_hooks.model() : nullptr;
        if (!model)
            co_return;
        const bool banner =
            showsBanner(QGuiApplication::applicationState() == Qt::ApplicationActive, model->preferences());
        const NotificationContent content = NotificationContent::of(message, capabilities, banner, m_hooks.appId);
        // One notification per conversation: a newer message replaces the
        // one before, as the desktop has no grouping of its own.
        const QString key = message.threadId.isEmpty() ? QStringLiteral("mail-%1").arg(message.id.value_or(0))
                                                       : QStringLiteral("thread-") + message.threadId;
        // The key is the thread id, or the message id when there is no thread. A replaces id of 0
        // asks the server for a new notification; a known key asks it to replace the earlier one.
        const uint replaces = m_serverIds.value(key, 0u);
        // Arguments follow Notify's order: app name, replaces id, icon, summary, body, actions,
        // hints, then the expire timeout, where -1 leaves the timeout to the server.
        QDBusMessage call = notificationsCall(QStringLiteral("Notify"));
        call << content.appName << replaces << content.appIcon << content.summary << content.body
             << content.actions << content.hints << -1;
        auto callAsyncCall = callAsync(call);
        const QDBusMessage reply = co_await callAsyncCall;
        if (!self)
            co_return;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            continue; // refused: the rest still go
        if (reply.service() != m_owner)
            ownerChanged(reply.service());
        const uint id = reply.arguments().constFirst().toUInt();
        // When the server gives a new id instead of reusing the replaced one, the old id's entries
        // are dropped so signals for it are no longer accepted.
        if (replaces != 0 && replaces != id) {
            m_posted.remove(replaces);
            m_tokens.remove(replaces);
        }
        m_posted.insert(id, Posted{message.id.value_or(0), message.threadId, message.otpCode, key});
        m_serverIds.insert(key, id);
    }
    Velk::VelkLog::write(QStringLiteral("notifications: posted %1").arg(kept.size()));
    emit posted(int(kept.size()));
}

bool SystemNotifier::fromServer(uint id, const QDBusMessage &message) const
{
    // Accepted only from the owner that posted the notification, and only for an id still in
    // m_posted; ids already acted on or closed are refused.
    return !m_owner.isEmpty() && message.service() == m_owner && m_posted.contains(id);
}

void SystemNotifier::onActivationToken(uint id, const QString &token, const QDBusMessage &message)
{
    // The token is held until the action for the same id arrives, then passed to handle as
    // platform data for raising the window.
    if (fromServer(id, message))
        m_tokens.insert(id, token);
}

void SystemNotifier::onActionInvoked(uint id, const QString &action, const QDBusMessage &message)
{
    // Inline replies arrive as NotificationReplied; the key alone says nothing.
    if (!fromServer(id, message) || action == u"inline-reply")
        return;
    // take() removes the entry, so a repeated signal for this id fails fromServer and does
    // nothing.
    const Posted posted = m_posted.take(id);
    m_serverIds.remove(posted.key);
    handle(action, posted, QString(), m_tokens.take(id));
}

void SystemNotifier::onReplied(uint id, const QString &text, const QDBusMessage &message)
{
    if (!fromServer(id, message))
        return;
    const Posted posted = m_posted.take(id);
    m_serverIds.remove(posted.key);
    m_tokens.remove(id);
    handle(QStringLiteral("reply"), posted, text, QString());
}

void SystemNotifier::onClosed(uint id, uint, const QDBusMessage &message)
{
    if (!fromServer(id, message))
        return;
    // The close reason is ignored; forgetting the key means the next message in this conversation
    // posts a new notification instead of replacing this one.
    m_serverIds.remove(m_posted.take(id).key);
    m_tokens.remove(id);
}

void SystemNotifier::handle(const QString &action, const Posted &posted, const QString &text, const QString &token)
{
    // A failed lookup leaves message empty; only "read" needs the stored record, while copy and
    // archive use what was kept at posting.
    AppModel *model = m_hooks.model ? m_hooks.model() : nullptr;
    if (!model)
        return;
    std::optional<Velk::MessageRecord> message;
    try {
        message = model->store().message(posted.messageId);
    } catch (const std::exception &) {
    }
    if (action == u"copy") {
        model->copyCode(posted.code);
    } else if (action == u"read") {
        if (!message)
            return;
        model->engine().setRead(true, {*message});
    } else if (action == u"archive") {
        model->engine().archive({posted.threadId});
    } else if (action == u"reply") {
        // Acted once the reply is queued; nothing when it could not be.
        QCoro::connect(sendReply(*model, posted.messageId, text), this, [this, action](bool queued) {
            if (queued)
                emit acted(action);
        });
        // Leaves before the shared emit at the end, which would otherwise report the reply before
        // the send had finished.
        return;
    } else if (action == u"default") {
        QVariantMap platformData;
        // The activation token is passed on only when the server sent one.
        if (!token.isEmpty())
            platformData.insert(QStringLiteral("activation-token"), token);
        if (m_hooks.raiseMainIfOpen)
            m_hooks.raiseMainIfOpen(platformData);
        // The inbox is then shown unfiltered with the message's thread selected, so the
        // conversation is in view.
        model->select(Velk::MailboxScope::ofRole(Velk::FolderRole::inbox));
        model->setFilter(ListFilter::all());
        model->setSelection({posted.threadId});
        model->selectionChanged();
    } else {
        // Unknown action keys do nothing and emit no acted.
        return;
    }
    emit acted(action);
}

} // namespace DuzaZiver
