#pragma once
// A desktop notification server for tests, on a session-bus connection of
// its own: it owns org.freedesktop.Notifications, lists the capabilities
// the test sets, records every Notify, answers ids counting up from 1, and
// emits the server's signals when told. restart() comes back under a new
// unique name, as a server does after a crash. Header only: it needs
// QtDBus, which only the tests that include it link.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>

namespace Velk::Testing {

class FakeNotificationServer final : public QDBusVirtualObject {
public:
    static inline const QString service = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString path = QStringLiteral("/org/freedesktop/Notifications");

    struct Notification {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        uint id = 0;
    };

    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    QList<Notification> notified;
    int capabilityCalls = 0;

    FakeNotificationServer() { start(); }
    ~FakeNotificationServer() override { stop(); }

    // The unique name the client sees as the sender of the signals.
    QString uniqueName() const { return m_bus.baseService(); }

    // Ids count from 1 again, as in a fresh server.
    void restart()
    {
        stop();
        m_lastId = 0;
        start();
    }

    // Emits a signal of the server's interface from its own connection.
    void emitSignal(const QString &name, const QVariantList &arguments) const
    {
        sendSignal(m_bus, name, arguments);
    }
    static void sendSignal(const QDBusConnection &bus, const QString &name, const QVariantList &arguments)
    {
        QDBusMessage signal = QDBusMessage::createSignal(path, service, name);
        signal.setArguments(arguments);
        bus.send(signal);
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        QVariantList reply;
        if (member == u"Notify") {
            const QVariantList a = message.arguments();
            Notification n;
            n.appName = a.value(0).toString();
            n.replacesId = a.value(1).toUInt();
            n.appIcon = a.value(2).toString();
            n.summary = a.value(3).toString();
            n.body = a.value(4).toString();
            n.actions = a.value(5).toStringList();
            n.hints = qdbus_cast<QVariantMap>(a.value(6).value<QDBusArgument>());
            n.id = n.replacesId ? n.replacesId : ++m_lastId;
            notified.append(n);
            reply << n.id;
        } else if (member == u"GetCapabilities") {
            ++capabilityCalls;
            reply << capabilities;
        } else if (member == u"GetServerInformation") {
            reply << QStringLiteral("fake") << QStringLiteral("tests") << QStringLiteral("1") << QStringLiteral("1.2");
        } else if (member == u"CloseNotification") {
        } else {
            return false;
        }
        connection.send(message.createReply(reply));
        return true;
    }
    QString introspect(const QString &) const override { return {}; }

private:
    void start()
    {
        static int generation = 0;
        m_name = QStringLiteral("fake-notifications-%1").arg(++generation);
        m_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name);
        m_bus.registerVirtualObject(path, this);
        m_bus.registerService(service);
    }
    void stop()
    {
        if (m_name.isEmpty())
            return;
        m_bus.unregisterService(service);
        m_bus.unregisterObject(path);
        QDBusConnection::disconnectFromBus(m_name);
        m_name.clear();
    }

    QDBusConnection m_bus{QString()};
    QString m_name;
    uint m_lastId = 0;
};

} // namespace Velk::Testing
