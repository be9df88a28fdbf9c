#pragma once
// The desktop's light or dark preference, from the settings portal
// (org.freedesktop.appearance color-scheme: 1 dark, anything else light),
// followed live. Qt 6.4 has no colour-scheme API of its own.

#include "Model/DesktopIntegration.h"

#include <QObject>

class QDBusVariant;

namespace DuzaZiver {

class PortalColorScheme final : public QObject, public DesktopColorScheme {
    Q_OBJECT
public:
    // Asks the portal at once, without waiting for it (a cold portal takes
    // a while to answer); unknown until it does, and without a portal.
    explicit PortalColorScheme(QObject *parent = nullptr);

    Scheme scheme() const override { return m_scheme; }

signals:
    void changed();

private slots:
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void take(const QVariant &value);
    Scheme m_scheme = Scheme::unknown;
};

} // namespace DuzaZiver
