// `make install` into temporary XDG folders, then "mailto:" links opened
// the way the desktop opens them (xdg-open): a compose window comes up
// whether DuzaZiver runs or not. Windows are read off the virtual X server.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

const QString id = QStringLiteral("rov.azuvovevi.zir.ivuv");

QString run(const QString &program, const QStringList &arguments, const QProcessEnvironment &env, int *exitCode = nullptr)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000))
        return QStringLiteral("timed out");
    if (exitCode)
        *exitCode = process.exitCode();
    return QString::fromUtf8(process.readAll());
}

// Opens a link as the desktop would. The program it starts outlives the
// opener: it writes to /dev/null, not to a pipe that closes (SIGPIPE).
int open(const QString &opener, const QString &link, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QStringList arguments{link};
    if (opener == u"gio")
        arguments.prepend(QStringLiteral("open"));
    process.start(opener, arguments);
    return process.waitForFinished(60000) ? process.exitCode() : -1;
}

// Top-level windows with this title on the display (a compose window is
// titled by its subject).
int windowsTitled(const QString &title, const QProcessEnvironment &env)
{
    return int(run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")}, env)
                   .count(QLatin1Char('"') + title + QLatin1Char('"')));
}

// The processes running that program: only this test starts it, from its
// own temporary folder.
QList<qint64> processesOf(const QString &program)
{
    QList<qint64> ids;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 id = entry.toLongLong(&number);
        if (number && QFileInfo(QStringLiteral("/proc/%1/exe").arg(id)).symLinkTarget() == program)
            ids.append(id);
    }
    return ids;
}

} // namespace

class InstallTest : public QObject {
    Q_OBJECT
private slots:
    void linksReachTheInstalledProgram()
    {
        QTemporaryDir dir;
        // No blank or "%" here: xdg-utils splits its folder lists at blanks,
        // and GLib looks for the program without undoing "%%". The desktop
        // file's quoting of such paths is checked with desktop-file-validate.
        const QString prefix = dir.filePath(QStringLiteral("prefix"));
        int code = -1;
        const QString installed = run(QStringLiteral("cmake"),
                                      {QStringLiteral("--install"), QStringLiteral(BUILD_DIR), QStringLiteral("--prefix"), prefix},
                                      QProcessEnvironment::systemEnvironment(), &code);
        QVERIFY2(code == 0, qPrintable(installed));
        const QString desktopFile = prefix + QStringLiteral("/share/applications/") + id + QStringLiteral(".desktop");
        QVERIFY(QFile::exists(desktopFile));
        QVERIFY(QFile::exists(prefix + QStringLiteral("/share/icons/hicolor/scalable/apps/") + id + QStringLiteral(".svg")));
        QCOMPARE(run(QStringLiteral("desktop-file-validate"), {desktopFile}, QProcessEnvironment::systemEnvironment()),
                 QString());

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), prefix + QStringLiteral("/share"));
        env.insert(QStringLiteral("XDG_DATA_DIRS"), prefix + QStringLiteral("/share:/usr/share"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        env.remove(QStringLiteral("DUZAZIVER_DEMO"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("config"))));
        // xdg-open hands links to gio on this desktop; its own fallback
        // splits Exec= at blanks.
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        // The user's choice, which the program never makes for itself.
        run(QStringLiteral("xdg-mime"), {QStringLiteral("default"), id + QStringLiteral(".desktop"),
                                         QStringLiteral("x-scheme-handler/mailto")}, env);
        QCOMPARE(run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                                  QStringLiteral("x-scheme-handler/mailto")}, env).trimmed(),
                 id + QStringLiteral(".desktop"));

        // A copy the test left running (a check that failed) goes with it.
        const QString program = prefix + QStringLiteral("/bin/duzaziver");
        const auto killLeftOvers = qScopeGuard([&] {
            for (const qint64 id : processesOf(program))
                ::kill(pid_t(id), SIGKILL);
        });

        // Not running: the link starts it.
        QCOMPARE(windowsTitled(QStringLiteral("First"), env), 0);
        QCOMPARE(open(QStringLiteral("xdg-open"), QStringLiteral("mailto:ann@example.com?subject=First"), env), 0);
        QTRY_COMPARE_WITH_TIMEOUT(windowsTitled(QStringLiteral("First"), env), 1, 30000);
        const QList<qint64> running = processesOf(program);
        QCOMPARE(running.size(), 1);

        // Running: the next link goes to it, and the new copy ends.
        QCOMPARE(open(QStringLiteral("gio"), QStringLiteral("mailto:bob@example.com?subject=Second"), env), 0);
        QTRY_COMPARE_WITH_TIMEOUT(windowsTitled(QStringLiteral("Second"), env), 1, 30000);
        QCOMPARE(windowsTitled(QStringLiteral("First"), env), 1);
        QTRY_COMPARE_WITH_TIMEOUT(processesOf(program), running, 60000);

        ::kill(pid_t(running.first()), SIGTERM);
        QTRY_VERIFY2_WITH_TIMEOUT(processesOf(program).isEmpty(), "the program's end after SIGTERM", 60000);
    }
};

QTEST_GUILESS_MAIN(InstallTest)
#include "tst_install.moc"
