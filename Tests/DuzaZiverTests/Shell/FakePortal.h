#pragma once
// A settings portal as Debian 12 ships it: Settings.Read only (no ReadOne),
// its value wrapped in a second variant. Register it on a connection of its
// own under org.freedesktop.portal.Desktop; a caller that blocks on it from
// the main thread needs it on a thread of its own.

#include <QDBusVariant>
#include <QObject>

#include <optional>

class FakePortal final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    uint scheme = 0;
    std::optional<bool> enableAnimations; // GNOME's, absent by default
    int reads = 0;

public slots:
    QDBusVariant Read(const QString &group, const QString &key)
    {
        ++reads;
        if (group == u"org.gnome.desktop.interface" && key == u"enable-animations" && enableAnimations)
            return QDBusVariant(QVariant::fromValue(QDBusVariant(*enableAnimations)));
        if (group != u"org.freedesktop.appearance" || key != u"color-scheme")
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
    }
};
