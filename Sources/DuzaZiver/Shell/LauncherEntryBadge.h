#pragma once
// The unread count on the program's launcher icon: docks and panels that
// follow the com.canonical.Unity.LauncherEntry signal draw it.

#include "Model/DesktopIntegration.h"

#include <QString>

#include <optional>

namespace DuzaZiver {

class LauncherEntryBadge final : public LauncherBadge {
public:
    // `desktopId`: the desktop file's name without ".desktop".
    explicit LauncherEntryBadge(QString desktopId);

    // None or 0 hides the badge. Sent at every count, unchanged too: a
    // dock that starts later learns it from the next one.
    void setCount(std::optional<qint64> count) override;

private:
    QString m_appUri;
    QString m_path;
};

} // namespace DuzaZiver
