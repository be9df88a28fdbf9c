/*
 * Publishes the unread count as a LauncherEntry "Update" signal on the session bus. The
 * application URI and the object path the signal is sent from are both built once from the desktop
 * id.
 */
#include "Shell/LauncherEntryBadge.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace DuzaZiver {

LauncherEntryBadge::LauncherEntryBadge(QString desktopId)
    : m_appUri(QStringLiteral("application://") + desktopId + QStringLiteral(".desktop")),
      m_path(u'/' + QString(desktopId).replace(u'.', u'/').replace(u'-', u'_'))
{
}

void LauncherEntryBadge::setCount(std::optional<qint64> count)
{
    // A negative count is shown as 0, which hides the badge.
    const qint64 shown = count.value_or(0) > 0 ? *count : 0;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus the count is dropped; the next call tries again.
    if (!bus.isConnected())
        return;
    QDBusMessage update =
        QDBusMessage::createSignal(m_path, QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    // "count" must go out as int64: docks ignore an int32.
    update << m_appUri
           << QVariantMap{{QStringLiteral("count"), QVariant::fromValue<qint64>(shown)},
                          {QStringLiteral("count-visible"), shown > 0}};
    bus.send(update);
}

} // namespace DuzaZiver
