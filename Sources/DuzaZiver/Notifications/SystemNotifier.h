#pragma once
// Desktop notifications through org.freedesktop.Notifications on the
// session bus. Linux asks no permission: a server that answers counts as a
// grant.

#include <QCoroTask>
#include <QString>

namespace DuzaZiver {

class Preferences;

// The session bus has an owner of the name, or can start one.
bool sessionServiceReachable(const QString &service);

class SystemNotifier {
public:
    virtual ~SystemNotifier() = default;

    // The process-wide notifier.
    static SystemNotifier &shared();

    // A notification server runs, or the bus can start one.
    virtual bool available() const;
    // Unavailable: false at once, no log line. Otherwise asks the server for
    // its identity; an answer grants, an error does not; logs the outcome.
    virtual QCoro::Task<bool> requestPermission();

    // The preference, absent counting as on.
    static bool wanted(const Preferences &preferences);
};

} // namespace DuzaZiver
