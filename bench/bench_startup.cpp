// Start-up as the user meets it: from the start of the process to the first
// paint of the conversation list with rows, and to the first key handled (a
// key posted at that paint, as one pressed then), on the demo mailbox and on
// the shared store of 1,000,000 messages (BenchCache.h; the first argument
// changes the count) with the engine on, as a returning user (the welcome
// tour done), then on a first start for reference;
// and a second launch's "mailto:" link, from starting the second copy to the
// compose window in the first. Targets: 400 ms for a start and its first
// key, the key within 50 ms of the paint, 300 ms for a link.
//
// Every start is a process of its own: this program starts itself with
// "--child", which runs the program's own launch and reports when the list
// has painted and the key was handled. The reference is a bare Qt program in
// the same way: a process, an application object and an empty window.
// Everything runs on a display (Xvfb) and a session bus of their own, in a
// throw-away home; QT_QPA_PLATFORM set beforehand chooses another display.

#include "BenchCache.h"

#include "MainWindow/MainWindow.h"
#include "MainWindow/ThreadListView.h"
#include "Model/ThreadListModel.h"
#include "Shell/App.h"
#include "Shell/Launch.h"

#include "Model/Preferences.h"

#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLocale>
#include <QListView>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

double monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// Prints the time of the window's first paint once it has been drawn.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(QWidget *window) { window->installEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, [] {
                std::printf("painted %.3f\n", monotonicMs());
                std::fflush(stdout);
            });
        }
        return false;
    }
};

// Prints the time the list has painted rows for the first time, then posts
// a key, as pressed at that moment, and prints the time it was handled.
class ListPainted final : public QObject {
public:
    ListPainted(QWidget *viewport, QAbstractItemModel *rows) : m_viewport(viewport), m_rows(rows)
    {
        viewport->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_viewport && event->type() == QEvent::Paint && m_rows->rowCount() > 0) {
            // Delivered here, so the time is taken once it is drawn.
            m_viewport->removeEventFilter(this);
            QCoreApplication::sendEvent(m_viewport, event);
            std::printf("painted %.3f\n", monotonicMs());
            std::fflush(stdout);
            QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : m_viewport->window();
            m_key = new QKeyEvent(QEvent::KeyPress, Qt::Key_J, Qt::NoModifier, QStringLiteral("j"));
            qApp->installEventFilter(this);
            QCoreApplication::postEvent(target, m_key);
            return true;
        }
        if (event == m_key) {
            qApp->removeEventFilter(this);
            m_key = nullptr;
            QCoreApplication::sendEvent(watched, event);
            std::printf("key %.3f\n", monotonicMs());
            std::fflush(stdout);
            return true;
        }
        return false;
    }

private:
    QWidget *m_viewport;
    QAbstractItemModel *m_rows;
    QEvent *m_key = nullptr;
};

// Prints the time each compose window shows.
class ComposeShown final : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->objectName() == u"compose") {
            std::printf("compose %.3f\n", monotonicMs());
            std::fflush(stdout);
        }
        return false;
    }
};

int child(int argc, char *argv[], const QString &mode)
{
    if (mode == u"bare") {
        QApplication app(argc, argv);
        QMainWindow window;
        window.resize(1240, 780);
        FirstPaint paint(&window);
        window.show();
        return app.exec();
    }
    std::unique_ptr<ListPainted> painted;
    ComposeShown compose;
    return DuzaZiver::launch(argc, argv, [&](DuzaZiver::App &app) {
        DuzaZiver::ThreadListView *list = app.mainWindow()->threadList();
        painted = std::make_unique<ListPainted>(list->list()->viewport(), list->rows());
        qApp->installEventFilter(&compose);
    });
}

struct Figures {
    double median = 0;
    double max = 0;
};

Figures summary(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

QProcess *startChild(const QString &mode, const QProcessEnvironment &env)
{
    auto *process = new QProcess;
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), mode});
    return process;
}

// The number after `word` on the next line the process prints, or -1.
double readStamp(QProcess &process, const char *word)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 120000) {
        if (!process.canReadLine() && !process.waitForReadyRead(1000)) {
            if (process.state() == QProcess::NotRunning)
                return -1;
            continue;
        }
        const QByteArray line = process.readLine().trimmed();
        if (line.startsWith(word))
            return line.mid(qstrlen(word) + 1).toDouble();
    }
    return -1;
}

void stop(QProcess *process)
{
    process->terminate();
    if (!process->waitForFinished(30000))
        process->kill();
    delete process;
}

struct Starts {
    Figures painted;
    Figures key; // from the start
    Figures keyAfterPaint;
};

// `runs` starts; the application's also time their first key.
Starts timeStarts(const QString &mode, const QProcessEnvironment &env, int runs)
{
    std::vector<double> painted, key, gap;
    for (int i = 0; i < runs; ++i) {
        const double start = monotonicMs();
        QProcess *process = startChild(mode, env);
        const double paint = readStamp(*process, "painted");
        const double handled = paint < 0 || mode == u"bare" ? paint : readStamp(*process, "key");
        stop(process);
        if (paint < 0 || handled < 0) {
            std::fprintf(stderr, "bench_startup: the %s start did not %s\n", qPrintable(mode),
                         paint < 0 ? "paint" : "handle its key");
            std::exit(1);
        }
        painted.push_back(paint - start);
        key.push_back(handled - start);
        gap.push_back(handled - paint);
    }
    return {summary(painted), summary(key), summary(gap)};
}

// `target` 0: a figure for reference, judged on nothing.
void print(const char *what, Figures figures, double reference, double target)
{
    std::printf("  %-50s median %7.1f ms  max %7.1f ms  (%.1fx the bare start", what, figures.median, figures.max,
                figures.median / reference);
    if (target > 0)
        std::printf("; target max <= %.0f ms %s", target, figures.max <= target ? "\u2713" : "\u2717");
    std::printf(")\n");
}

void print(const char *what, const Starts &starts, double reference, bool judged = true)
{
    const auto line = [&](const char *figure) {
        return QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(figure)).toLocal8Bit();
    };
    print(line("list painted with rows").constData(), starts.painted, reference, judged ? 400 : 0);
    print(line("first key handled").constData(), starts.key, reference, judged ? 400 : 0);
    std::printf("  %-50s median %7.1f ms  max %7.1f ms", line("the key after the paint").constData(),
                starts.keyAfterPaint.median, starts.keyAfterPaint.max);
    if (judged)
        std::printf("  (target max <= 50 ms %s)", starts.keyAfterPaint.max <= 50 ? "\u2713" : "\u2717");
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0)
        return child(argc, argv, QString::fromLocal8Bit(argv[2]));

    // A bus of our own: on the desktop's bus a running copy takes the launch.
    // And a display of our own, as the user's is one.
    if (!qEnvironmentVariableIsSet("BENCH_STARTUP_BUS")) {
        setenv("BENCH_STARTUP_BUS", "1", 1);
        std::vector<char *> args;
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            for (const char *word : {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24"})
                args.push_back(const_cast<char *>(word));
        }
        args.push_back(const_cast<char *>("dbus-run-session"));
        args.push_back(const_cast<char *>("--"));
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::perror(args[0]);
        return 1;
    }

    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString folder = home.filePath(QString::fromLatin1(name));
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QString::fromLatin1(name), folder);
    }
    // The reader's web engine refuses its sandbox to root.
    if (geteuid() == 0)
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    env.remove(QStringLiteral("DUZAZIVER_DEMO"));
    env.remove(QStringLiteral("DUZAZIVER_SNAPSHOT"));
    env.remove(QStringLiteral("DUZAZIVER_ONBOARDING"));
    // Someone with a million messages has long finished the welcome tour:
    // the starts are a returning user's, whose settings say so.
    const QString settingsFile = home.filePath(QStringLiteral("XDG_CONFIG_HOME/DuzaZiver/DuzaZiver.conf"));
    DuzaZiver::Preferences(settingsFile).setValue(QString::fromLatin1(DuzaZiver::PreferenceKey::onboardingDone), true);

    std::printf("start to the first paint of the list with rows, and to the first key handled (%s)\n",
                qPrintable(env.value(QStringLiteral("QT_QPA_PLATFORM"))));
    const Figures bare = timeStarts(QStringLiteral("bare"), env, 7).painted;
    std::printf("  %-50s median %7.1f ms  max %7.1f ms  (reference)\n", "a bare Qt window painted", bare.median,
                bare.max);
    std::fflush(stdout);

    QProcessEnvironment demo = env;
    demo.insert(QStringLiteral("DUZAZIVER_DEMO"), QStringLiteral("1"));
    print("the demo mailbox", timeStarts(QStringLiteral("app"), demo, 7), bare.median);

    // The shared mailbox sits where the program looks for its store, and the
    // engine starts as for any user: its account's server is not found.
    const QString storePath = home.filePath(QStringLiteral("XDG_DATA_HOME/DuzaZiver/mail.sqlite"));
    QDir().mkpath(QFileInfo(storePath).absolutePath());
    const int count = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 1'000'000;
    if (!BenchCache::copyTo(BenchCache::inbox(count).path, storePath)) {
        std::fprintf(stderr, "bench_startup: no copy of the shared mailbox could be made (no room?)\n");
        return 1;
    }
    // A returning user's store has had the planner's statistics brought up
    // to date at an earlier start; the kept file never has.
    Velk::Store(storePath).optimize();
    const QString big = QStringLiteral("a store of %1 messages").arg(QLocale(QLocale::English).toString(count));
    print(qPrintable(big), timeStarts(QStringLiteral("app"), env, 5), bare.median);
    // The same store on a first start, the tour over the window: for
    // reference (the tour takes the key).
    QProcessEnvironment firstStart = env;
    firstStart.insert(QStringLiteral("DUZAZIVER_ONBOARDING"), QStringLiteral("1"));
    print(qPrintable(big + QStringLiteral(", first start")), timeStarts(QStringLiteral("app"), firstStart, 3),
          bare.median, false);

    std::printf("a second launch's link to its compose window in the first\n");
    QProcess *first = startChild(QStringLiteral("app"), demo);
    if (readStamp(*first, "painted") < 0) {
        std::fprintf(stderr, "bench_startup: the first copy did not start\n");
        return 1;
    }
    std::vector<double> links;
    for (int i = 0; i < 7; ++i) {
        QProcess second;
        second.setProcessEnvironment(demo);
        const double start = monotonicMs();
        second.start(QStringLiteral(DUZAZIVER_BINARY), {QStringLiteral("mailto:ann@example.com?subject=Bench%20") + QString::number(i)});
        const double shown = readStamp(*first, "compose");
        second.waitForFinished(30000);
        if (shown < 0 || second.exitCode() != 0) {
            std::fprintf(stderr, "bench_startup: the link did not arrive\n");
            return 1;
        }
        links.push_back(shown - start);
    }
    stop(first);
    print("mailto: link through a second copy", summary(links), bare.median, 300);
    std::fflush(stdout);
    return 0;
}
