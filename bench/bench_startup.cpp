// Start-up: from the start of the process to the first paint of the main
// window, on the demo mailbox and on a store of 1,000,000 messages; and a
// second launch's "mailto:" link, from starting the second copy to the
// compose window in the first. Target: 400 ms for a start, 300 ms for a link.
//
// Every start is a process of its own: this program starts itself with
// "--child", which runs the program's own launch and reports when the main
// window has painted. The reference is a bare Qt program in the same way:
// a process, an application object and an empty window. Everything runs on
// a session bus of its own (dbus-run-session), offscreen, in a throw-away
// home.

#include "MainWindow/MainWindow.h"
#include "Shell/App.h"
#include "Shell/Launch.h"

#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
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
    FirstPaint *paint = nullptr;
    ComposeShown compose;
    return DuzaZiver::launch(argc, argv, [&](DuzaZiver::App &app) {
        paint = new FirstPaint(app.mainWindow());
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

Figures timeStarts(const QString &mode, const QProcessEnvironment &env, int runs)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const double start = monotonicMs();
        QProcess *process = startChild(mode, env);
        const double painted = readStamp(*process, "painted");
        stop(process);
        if (painted < 0) {
            std::fprintf(stderr, "bench_startup: the %s start did not paint\n", qPrintable(mode));
            std::exit(1);
        }
        ms.push_back(painted - start);
    }
    return summary(ms);
}

void print(const char *what, Figures figures, double reference, double target)
{
    std::printf("  %-44s median %7.1f ms  max %7.1f ms  (%.1fx the bare start; target %.0f ms: %s)\n", what,
                figures.median, figures.max, figures.median / reference, target,
                figures.max <= target ? "met" : "MISSED");
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0)
        return child(argc, argv, QString::fromLocal8Bit(argv[2]));

    // A bus of our own: on the desktop's bus a running copy takes the launch.
    if (!qEnvironmentVariableIsSet("BENCH_STARTUP_BUS")) {
        setenv("BENCH_STARTUP_BUS", "1", 1);
        std::vector<char *> args{const_cast<char *>("dbus-run-session"), const_cast<char *>("--")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("dbus-run-session", args.data());
        std::perror("bench_startup: dbus-run-session");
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
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The reader's web engine refuses its sandbox to root.
    if (geteuid() == 0)
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    env.remove(QStringLiteral("DUZAZIVER_DEMO"));
    env.remove(QStringLiteral("DUZAZIVER_SNAPSHOT"));

    std::printf("start to the first paint of the main window (%s)\n", qPrintable(env.value(QStringLiteral("QT_QPA_PLATFORM"))));
    const Figures bare = timeStarts(QStringLiteral("bare"), env, 7);
    std::printf("  %-44s median %7.1f ms  max %7.1f ms  (reference)\n", "a bare Qt window", bare.median, bare.max);
    std::fflush(stdout);

    QProcessEnvironment demo = env;
    demo.insert(QStringLiteral("DUZAZIVER_DEMO"), QStringLiteral("1"));
    print("the demo mailbox", timeStarts(QStringLiteral("app"), demo, 7), bare.median, 400);
    std::fflush(stdout);

    // The synthetic mailbox sits where the program looks for its store; the
    // engine is left unstarted, as its account has no server.
    const QString storePath = home.filePath(QStringLiteral("XDG_DATA_HOME/DuzaZiver/mail.sqlite"));
    QDir().mkpath(QFileInfo(storePath).absolutePath());
    {
        QElapsedTimer built;
        built.start();
        Velk::Store store(storePath);
        Velk::DemoData::installSynthetic(store, 1'000'000, QStringLiteral("bench"));
        std::printf("  (1,000,000 messages written in %.1f s)\n", double(built.elapsed()) / 1000.0);
    }
    QProcessEnvironment big = env;
    big.insert(QStringLiteral("DUZAZIVER_SEND_TEST"), QStringLiteral("1"));
    print("a store of 1,000,000 messages", timeStarts(QStringLiteral("app"), big, 5), bare.median, 400);
    std::fflush(stdout);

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
    return 0;
}
