/*
 * Follows the desktop's colour scheme through the settings portal. The constructor subscribes to
 * SettingChanged and then asks for the current value without waiting. Both the answer and the
 * signal go through take, which maps the value to dark or light and emits changed only when the
 * scheme differs. The scheme stays unknown until one of them arrives.
 */
#include "Shell/PortalColorScheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

namespace DuzaZiver {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");

} // namespace

PortalColorScheme::PortalColorScheme(QObject *parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus the scheme stays unknown and changed is never emitted.
    if (!bus.isConnected())
        return;
    // The subscription comes before the read so that no change made between the two is missed.
    bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
    // Read, not ReadOne: the portal of Debian 12 has only the older call.
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearance << colorScheme;
    // The watcher is a child of this object, so it and its handler go with the object if the
    // answer arrives later.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusMessage reply = call->reply();
        // A change signalled meanwhile is newer than this answer.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() && m_scheme == Scheme::unknown)
            take(reply.arguments().constFirst());
    });
}

void PortalColorScheme::settingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    if (group == appearance && key == colorScheme)
        take(value.variant());
}

void PortalColorScheme::take(const QVariant &value)
{
    // Read answers a variant inside a variant; the signal carries one.
    QVariant inner = value;
    // The loop unwraps QDBusVariant layers of any depth until a plain value is left.
    while (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>())
        inner = inner.value<QDBusVariant>().variant();
    bool ok = false;
    const uint word = inner.toUInt(&ok);
    // Worked example: 1 gives dark, while 0, 2 or a value that is not a number gives light. Since
    // the scheme starts as unknown, the first take always emits.
    const Scheme scheme = ok && word == 1 ? Scheme::dark : Scheme::light;
    if (scheme == m_scheme)
        return;
    m_scheme = scheme;
    emit changed();
}

} // namespace DuzaZiver
