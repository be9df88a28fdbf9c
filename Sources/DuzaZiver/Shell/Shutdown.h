#pragma once
// The one way out of the program. Quit from the menu, the tray, or a
// SIGTERM, SIGINT or SIGHUP: staged changes still waiting out their undo
// window are committed first and the waiting read and flag changes sent,
// for the engine's quitSeconds at the most, and a message the SMTP server
// is taking right now is let finish (the core notes it sent only when its
// delivery resumes on the event loop; cut off, it would go out again at the
// next start).
// While it waits, waitingForDelivery() says for how many messages, and
// quitNow() ends the connection and the program at once: the message then
// goes out at the next start. A request made while one waits joins it.

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>

namespace Velk {
class MailEngine;
}

namespace DuzaZiver {

class Shutdown final : public QObject {
    Q_OBJECT
public:
    // `engine` gives the running engine, or null when there is none yet;
    // `quit` ends the event loop (QCoreApplication::exit with the exit code
    // by default).
    explicit Shutdown(std::function<Velk::MailEngine *()> engine, std::function<void()> quit = {},
                      QObject *parent = nullptr);

    void request();
    // The same, ending the process with that code: a failure reported this
    // way is never lost to a later request for 0.
    void request(int exitCode);
    int exitCode() const { return m_exitCode; }
    bool isRunning() const { return m_running; }
    // The program was told to end.
    bool isFinished() const { return m_finished; }
    // Ends now, without waiting for the server (the user's "Quit Now").
    void quitNow();

    // SIGTERM, SIGINT and SIGHUP become request() on this object, through
    // the event loop (on the latest object that asked).
    void catchTerminationSignals();
    // Such a signal came, though the event loop may not have run its
    // request() yet.
    static bool terminationSignalled();

signals:
    // The quit has begun: the windows go, and a new start is a program of
    // its own. What the engine still sends goes on meanwhile.
    void begun();
    // The quit waits for the server to take `count` messages.
    void waitingForDelivery(int count);

private:
    QCoro::Task<> run();
    void finish();

    std::function<Velk::MailEngine *()> m_engine;
    std::function<void()> m_quit;
    bool m_running = false;
    bool m_finished = false;
    int m_exitCode = 0;
};

} // namespace DuzaZiver
