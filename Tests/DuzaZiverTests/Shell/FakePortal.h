#pragma once
// A settings portal as Debian 12 ships it: Settings.Read only (no ReadOne),
// its value wrapped in a second variant. Register it on a connection of its
// own under org.freedesktop.portal.Desktop.

#include <QDBusVariant>
#include <QObject>

class FakePortal final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    uint scheme = 0;
    int reads = 0;

public slots:
    QDBusVariant Read(const QString &group, const QString &key)
    {
        ++reads;
        if (group != u"org.freedesktop.appearance" || key != u"color-scheme")
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
    }
};
