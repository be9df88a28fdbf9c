#pragma once
// What the model needs of the desktop and that the shell provides: the
// launcher's unread badge and the desktop's light or dark preference. Tests
// give fakes.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace DuzaZiver {

class LauncherBadge {
public:
    virtual ~LauncherBadge() = default;
    // The number to show, or none to show no badge. Called after every count
    // run, also when the number did not change.
    virtual void setCount(std::optional<qint64> count) = 0;
};

class DesktopColorScheme {
public:
    enum class Scheme { unknown, light, dark };
    virtual ~DesktopColorScheme() = default;
    virtual Scheme scheme() const = 0;
};

// Whether the desktop names a program that opens files of this type:
// opening a file reports success even when nothing takes it.
bool hasDefaultApplication(const QString &mimeType);

} // namespace DuzaZiver
