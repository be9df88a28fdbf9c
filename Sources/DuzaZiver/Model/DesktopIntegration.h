#pragma once
// What the model needs of the desktop and that the shell provides: the
// launcher's unread badge and the desktop's light or dark preference. Tests
// give fakes.

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

class QObject;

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

// Asks the desktop whether it names a program that opens files of this type:
// opening a file reports success even when nothing takes it. The question
// runs beside the window; `done` hears the answer once, never after `owner`
// is gone, and a desktop that does not answer in 5 seconds names none.
void askDefaultApplication(QObject *owner, const QString &mimeType, std::function<void(bool)> done);

} // namespace DuzaZiver
