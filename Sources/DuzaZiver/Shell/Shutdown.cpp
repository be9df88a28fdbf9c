#include "Shell/Shutdown.h"

#include "Engine/Engine.h"
#include "Engine/MailNotifications.h"
#include "Store/Store.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace DuzaZiver {

namespace {

int signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t signalled = 0;

void onTerminationSignal(int number)
{
    signalled = 1;
    const char byte = char(number);
    // Only async-signal-safe work here; a full pipe already carries a wish.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

int sendingCount(Velk::MailEngine &engine)
{
    try {
        return int(engine.store().outbox(QStringLiteral("sending")).size());
    } catch (...) {
        return 0; // an unreadable store holds nothing we could wait for
    }
}

} // namespace

Shutdown::Shutdown(std::function<Velk::MailEngine *()> engine, std::function<void()> quit, QObject *parent)
    : QObject(parent), m_engine(std::move(engine)), m_quit(std::move(quit))
{
    if (!m_quit)
        m_quit = [this] { QCoreApplication::exit(m_exitCode); };
}

void Shutdown::request(int exitCode)
{
    m_exitCode = std::max(m_exitCode, exitCode);
    request();
}

void Shutdown::request()
{
    if (m_running)
        return;
    m_running = true;
    run();
}

QCoro::Task<> Shutdown::run()
{
    QPointer<Shutdown> self(this);
    emit begun();
    if (!self)
        co_return;
    if (Velk::MailEngine *engine = m_engine()) {
        if (!engine->pending().isEmpty() || engine->hasUnsentFlags()) {
            // Bounded on the engine's clock: a hung server holds the quit
            // for quitSeconds, not for its time-outs.
            auto flushing = engine->flush(); // named: g++ 12 destroys a temporary awaiter twice
            co_await flushing;
            if (!self)
                co_return;
        }
        using namespace std::chrono_literals;
        int announced = 0;
        while (!m_finished && (engine = m_engine())) {
            const int sending = sendingCount(*engine);
            if (sending == 0)
                break;
            if (sending != announced)
                emit waitingForDelivery(announced = sending);
            // A delivery pass posts a change when it ends; the time limit
            // only guards against a post we did not see.
            auto change = qCoro(&Velk::MailNotifications::shared(), &Velk::MailNotifications::mailChanged, 250ms);
            co_await change;
            if (!self)
                co_return;
        }
    }
    finish();
}

void Shutdown::quitNow()
{
    if (Velk::MailEngine *engine = m_engine())
        engine->abortDeliveries();
    finish();
}

void Shutdown::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_quit();
}

bool Shutdown::terminationSignalled()
{
    return signalled != 0;
}

void Shutdown::catchTerminationSignals()
{
    // The pipe and the handlers once per process; the object that asks
    // last is the one the signals reach.
    static const bool ready = [] {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
            return false;
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int number : {SIGTERM, SIGINT, SIGHUP})
            sigaction(number, &action, nullptr);
        return true;
    }();
    if (!ready)
        return;
    static QPointer<QSocketNotifier> current;
    delete current;
    current = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(current, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        request();
    });
}

} // namespace DuzaZiver
