// New mail reaching the user: from "VelkNewMail" to the alert card painted
// and to the first Notify at a notification server on the bus, and one
// batch of 100 new messages (one card, five notifications, the longest
// main-thread stall while they go out). Over the demo mailbox, on a virtual
// X server and a private session bus: the program runs itself again under
// xvfb-run and dbus-run-session.

#include "WindowBench.h"

#include "Model/AppModel.h"
#include "Model/Preferences.h"
#include "Notifications/Notch.h"
#include "Desktop/SystemNotifier.h"

#include "../Tests/Support/FakeNotificationServer.h"

#include "Engine/Engine.h"
#include "Engine/MailNotifications.h"
#include "Sessions/MailSession.h"
#include "Store/DemoData.h"
#include "Store/Store.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace Velk;
using namespace DuzaZiver;

namespace {

using WindowBench::percentile;

// Prints the median and 99th percentile of the samples from the shared percentile helper, with a
// check mark when p99 is within the target; the flush makes each line appear at once even when
// stdout is a pipe, as it is under xvfb-run.
void report(const char *name, const std::vector<double> &ms, double target)
{
    const double p50 = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
    std::printf("  %-46s p50 %7.2f ms  p99 %7.2f ms  (n=%zu)  target p99 <= %.0f ms %s\n", name, p50, p99, ms.size(),
                target, p99 <= target ? "\u2713" : "\u2717");
    std::fflush(stdout);
}

// Notes the first paint of an alert card after it is armed.
struct PaintWatch final : QObject {
    // Must be set before the filter is installed, since every qualifying paint event dereferences
    // it.
    QElapsedTimer *clock = nullptr;
    // Below zero means no card has painted since the last reset, so only the first paint after
    // each reset is kept.
    double paintedAt = -1;
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && paintedAt < 0 && qobject_cast<NotchCard *>(object))
            paintedAt = double(clock->nsecsElapsed()) / 1e6;
        // Returning false lets the paint reach the card, so the filter only watches.
        return false;
    }
};

// Checks done before each pass, so it returns true at once if already done; otherwise it runs
// events for up to 1 ms a pass and returns false once more than ms milliseconds have passed.
template<typename F>
bool waitFor(F done, int ms = 5000)
{
    QElapsedTimer limit;
    limit.start();
    while (!done()) {
        if (limit.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // A display and a bus of its own, so the figures are the same anywhere.
    if (!qEnvironmentVariableIsSet("BENCH_NEWMAIL_INNER")) {
        qputenv("BENCH_NEWMAIL_INNER", "1");
        qputenv("QT_QPA_PLATFORM", "xcb");
        // execlp replaces this process; the copy run under Xvfb finds BENCH_NEWMAIL_INNER set and
        // skips this branch, so it does not re-exec again; -a picks a free display number.
        execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--", argv[0],
               static_cast<char *>(nullptr));
        // Reached only when execlp could not start xvfb-run.
        std::perror("xvfb-run");
        return 1;
    }
    QApplication app(argc, argv);
    QTemporaryDir dir;
    Preferences preferences(dir.filePath(QStringLiteral("DuzaZiver.conf")));
    auto store = std::make_shared<Store>();
    DemoData::install(*store, QDateTime::currentDateTime());
    MailEngine engine(store, true, MailSession::factory());
    AppModel model(store, engine, true, preferences);

    // Its notified list grows with each Notify received on the private bus, which is how the
    // rounds detect delivery.
    Testing::FakeNotificationServer server;
    server.capabilities << QStringLiteral("inline-reply") << QStringLiteral("body-markup");
    NotchController::Hooks notchHooks;
    notchHooks.model = [&] { return &model; };
    // Short fades between rounds; what is measured happens before them.
    NotchController notch(notchHooks, {220, 1, 60000, 60000, 60000, 50});
    notch.start();
    SystemNotifier notifier;
    SystemNotifier::Hooks hooks;
    hooks.model = [&] { return &model; };
    hooks.appId = QStringLiteral("bench.DuzaZiver");
    notifier.start(hooks);

    QList<MessageRecord> inbox;
    for (const ThreadSummary &thread : store->threads(MailboxScope::ofRole(FolderRole::inbox), std::nullopt, 100, 0)) {
        MessageRecord message = thread.message;
        message.isBulk = false;
        inbox.append(message);
    }
    std::printf("bench_newmail: demo mailbox, %lld inbox conversations, Xvfb, private bus (machine shared)\n",
                static_cast<long long>(inbox.size()));

    QElapsedTimer clock;
    clock.start();
    PaintWatch watch;
    watch.clock = &clock;
    app.installEventFilter(&watch);

    std::vector<double> painted, notified;
    for (int round = 0; round < 30; ++round) {
        const MessageRecord message = inbox.at(round % inbox.size());
        // Only Notify calls after this count belong to this round.
        const qsizetype before = server.notified.size();
        // Resets the watch so the paint of an earlier round's card cannot end this round.
        watch.paintedAt = -1;
        const double start = double(clock.nsecsElapsed()) / 1e6;
        double notifiedAt = -1;
        MailNotifications::shared().postNewMail(NewMail{{message}, false});
        // The notification time is taken inside the predicate, so it is accurate to one pass of
        // waitFor, about a millisecond.
        const bool done = waitFor([&] {
            if (notifiedAt < 0 && server.notified.size() > before)
                notifiedAt = double(clock.nsecsElapsed()) / 1e6;
            return watch.paintedAt >= 0 && notifiedAt >= 0;
        });
        // A round that times out after five seconds ends the whole run with status 1, so no
        // partial figures are printed.
        if (!done) {
            std::printf("  round %d: no card or no notification\n", round);
            return 1;
        }
        painted.push_back(watch.paintedAt - start);
        notified.push_back(notifiedAt - start);
        // Dismissing and waiting until no card is current makes the next round arm a fresh card
        // whose first paint is watched.
        notch.dismiss();
        waitFor([&] { return !notch.current(); });
    }
    report("VelkNewMail -> card painted", painted, 100);
    report("VelkNewMail -> first Notify at the server", notified, 250);

    // 100 at once: the stall is the longest gap between ticks of a 1 ms timer.
    QList<MessageRecord> hundred;
    for (int i = 0; i < 100; ++i) {
        MessageRecord message = inbox.at(i % inbox.size());
        // Gives each of the hundred its own id even where i % inbox.size() repeats the same source
        // message.
        message.id = 1000000 + i;
        hundred.append(message);
    }
    int cards = 0;
    QObject::connect(&notch, &NotchController::cardShown, [&] { ++cards; });
    const qsizetype before = server.notified.size();
    // last starts at the current time, so the first tick measures from just before the timer
    // starts.
    double longest = 0, last = double(clock.nsecsElapsed()) / 1e6;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    // A main-thread block delays every tick behind it, so the largest gap between consecutive
    // ticks is the longest stall.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double now = double(clock.nsecsElapsed()) / 1e6;
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start(1);
    MailNotifications::shared().postNewMail(NewMail{hundred, false});
    QElapsedTimer settle;
    settle.start();
    // Runs events for a full second whatever happens, so cards and notifications that arrive late
    // are still counted.
    while (settle.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    tick.stop();
    // Counts only the Notify calls made for the hundred.
    const qsizetype posted = server.notified.size() - before;
    // The waiting figure is the size of the notch queue, cards not yet shown after the second.
    std::printf("  %-46s %d card%s, %lld notifications, %lld waiting  target 1 card, 5 notifications %s\n",
                "100 new messages", cards, cards == 1 ? "" : "s", static_cast<long long>(posted),
                static_cast<long long>(notch.queue().size()), cards == 1 && posted == 5 ? "\u2713" : "\u2717");
    std::printf("  %-46s %7.2f ms  target <= 16 ms %s\n", "longest main-thread stall", longest,
                longest <= 16 ? "\u2713" : "\u2717");
    return 0;
}
