#include "Shell/SingleInstance.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QWidget>

namespace DuzaZiver {

// The object the desktop and later copies call.
class ApplicationAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit ApplicationAdaptor(SingleInstance *instance) : QDBusAbstractAdaptor(instance), m_instance(instance) {}

public slots:
    void Activate(const QVariantMap &platformData)
    {
        if (!m_instance->refusedWhileEnding())
            emit m_instance->activateRequested(platformData);
    }
    void Open(const QStringList &uris, const QVariantMap &platformData)
    {
        if (!m_instance->refusedWhileEnding())
            emit m_instance->openRequested(uris, platformData);
    }
    void ActivateAction(const QString &, const QVariantList &, const QVariantMap &platformData)
    {
        // We declare no actions; treat it as a wish to see the program.
        Activate(platformData);
    }

private:
    SingleInstance *m_instance;
};

SingleInstance::SingleInstance(QString applicationId, QObject *parent) : QObject(parent), m_id(std::move(applicationId))
{
    new ApplicationAdaptor(this);
}

bool SingleInstance::refusedWhileEnding()
{
    // A window raised by a copy about to end would be gone a moment later,
    // and the start with it: the caller runs on its own instead.
    if (!isEnding())
        return false;
    if (calledFromDBus())
        sendErrorReply(QDBusError::Failed, QStringLiteral("ending"));
    return true;
}

SingleInstance::~SingleInstance()
{
    release();
}

void SingleInstance::release()
{
    if (!m_registered)
        return;
    m_registered = false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (m_owner && bus.interface())
        bus.interface()->unregisterService(m_id);
    m_owner = false;
    bus.unregisterObject(objectPath());
}

QString SingleInstance::objectPath() const
{
    QString path = u'/' + m_id;
    path.replace(u'.', u'/');
    path.replace(u'-', u'_');
    return path;
}

QVariantMap SingleInstance::launchPlatformData()
{
    QVariantMap data;
    const QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    if (!token.isEmpty())
        data.insert(QStringLiteral("activation-token"), token);
    const QString startupId = qEnvironmentVariable("DESKTOP_STARTUP_ID");
    if (!startupId.isEmpty())
        data.insert(QStringLiteral("desktop-startup-id"), startupId);
    return data;
}

SingleInstance::Role SingleInstance::claim(const QStringList &links)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return Role::alone;
    // The object first, so a copy that sees the name finds it served.
    if (!bus.registerObject(objectPath(), this, QDBusConnection::ExportAdaptors))
        return Role::alone;
    m_registered = true;
    const auto reply = bus.interface()->registerService(m_id, QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_owner = true;
        return Role::first;
    }
    bus.unregisterObject(objectPath());
    m_registered = false;

    QDBusMessage call = QDBusMessage::createMethodCall(m_id, objectPath(), QStringLiteral("org.freedesktop.Application"),
                                                       links.isEmpty() ? QStringLiteral("Activate")
                                                                       : QStringLiteral("Open"));
    if (links.isEmpty())
        call << launchPlatformData();
    else
        call << links << launchPlatformData();
    // The first copy may still be opening its store; it answers once its
    // event loop runs.
    const QDBusMessage answer = bus.call(call, QDBus::Block, 60'000);
    if (answer.type() == QDBusMessage::ReplyMessage)
        return Role::forwarded;
    return waitForTheName();
}

SingleInstance::Role SingleInstance::waitForTheName()
{
    // The owner is ending, or already gone: we run, and the bus hands us the
    // id when it is free, so the starts after ours come to us.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(objectPath(), this, QDBusConnection::ExportAdaptors))
        return Role::alone;
    m_registered = true;
    const auto reply = bus.interface()->registerService(m_id, QDBusConnectionInterface::QueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && (reply.value() == QDBusConnectionInterface::ServiceRegistered ||
                            reply.value() == QDBusConnectionInterface::ServiceQueued)) {
        m_owner = true; // leaving the queue is giving the id up too
        return Role::first;
    }
    bus.unregisterObject(objectPath());
    m_registered = false;
    return Role::alone;
}

void raiseWithToken(QWidget *window, const QVariantMap &platformData)
{
    // Wayland reads the token from the environment when a window asks to be
    // activated. (Under X11, Qt 6.4 takes a startup id only at its own start.)
    const QString token = platformData.value(QStringLiteral("activation-token")).toString();
    if (!token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

} // namespace DuzaZiver

#include "SingleInstance.moc"
