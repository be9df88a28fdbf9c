/*
 * Checks for a freedesktop notification server on the session bus and treats any successful reply
 * from it as permission. The process-wide notifier is a function-local static, created on first
 * use. Availability is checked before any call, and the permission request runs as a coroutine
 * that waits for the asynchronous bus reply.
 */
#include "Notifications/SystemNotifier.h"

#include "Model/Preferences.h"

#include "Records/Log.h"

#include <QCoroSignal>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>

#include <memory>

namespace DuzaZiver {

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
}

SystemNotifier &SystemNotifier::shared()
{
    // Built on the first call and shared by every caller after it.
    static SystemNotifier notifier;
    return notifier;
}

bool sessionServiceReachable(const QString &name)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // With no bus connection or no bus interface, nothing can be reached.
    if (!bus.isConnected() || !bus.interface())
        return false;
    // A running owner of the name counts first. Otherwise, a name the bus can start on demand
    // counts as well.
    if (bus.interface()->isServiceRegistered(name).value())
        return true;
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(name);
}

bool SystemNotifier::available() const
{
    return sessionServiceReachable(service);
}

QCoro::Task<bool> SystemNotifier::requestPermission()
{
    if (!available())
        co_return false;
    const QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"),
                                                             service, QStringLiteral("GetServerInformation"));
    // The watcher is owned here and deleted when the coroutine ends.
    auto watcher = std::make_unique<QDBusPendingCallWatcher>(QDBusConnection::sessionBus().asyncCall(call));
    // If the reply has already come, finished will not fire again, so the await is skipped.
    if (!watcher->isFinished())
        co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
    // Any answer to GetServerInformation counts as a grant; its content is not read.
    const bool granted = !watcher->isError();
    Velk::VelkLog::write(QStringLiteral("notifications: permission ")
                         + (granted ? QStringLiteral("granted") : QStringLiteral("not granted")));
    co_return granted;
}

bool SystemNotifier::wanted(const Preferences &preferences)
{
    return preferences.systemNotifications();
}

} // namespace DuzaZiver
