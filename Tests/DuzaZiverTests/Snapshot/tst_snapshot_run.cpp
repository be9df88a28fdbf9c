// The real program photographing the demo mailbox on a virtual X server:
// the exact file sets of the light, dark and tour runs, their sizes and
// looks, the lines the run prints, and the user's settings left as they
// were. The dark run writes into the light run's folder.

#include "../Shell/ThrowAwayHome.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Returns empty bytes if the file cannot be opened, so a later comparison fails instead of
// crashing.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Lists every file, sorted by name, not only PNGs. Any stray file in the folder makes the exact
// comparison fail.
QStringList pngs(const QString &folder)
{
    QStringList names = QDir(folder).entryList({QStringLiteral("*")}, QDir::Files, QDir::Name);
    return names;
}

// Appends ".png" to each name and sorts, to compare with pngs' sorted listing.
QStringList withPng(QStringList names)
{
    for (QString &name : names)
        name += QStringLiteral(".png");
    names.sort();
    return names;
}

// Mean Rec. 709 luma scaled to 0–1. An all-white image gives 255·(0.2126+0.7152+0.0722)/255 = 1;
// all black gives 0.
double meanLuminance(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            sum += 0.2126 * qRed(row[x]) + 0.7152 * qGreen(row[x]) + 0.0722 * qBlue(row[x]);
    }
    return sum / (255.0 * rgb.width() * rgb.height());
}

// Window-sized images. The dark run writes them again with "-dark".
const QStringList windowImages = {
    QStringLiteral("01-inbox"),      QStringLiteral("02-newsletter"), QStringLiteral("03-thread"),
    QStringLiteral("04-code"),       QStringLiteral("05-search"),     QStringLiteral("06-undo"),
    QStringLiteral("07-palette"),    QStringLiteral("08-needs-reply"), QStringLiteral("17-invite"),
};
// Sheet images, likewise written by both runs.
const QStringList sheetImages = {QStringLiteral("09-wrapped"), QStringLiteral("10-cleanup"),
                                 QStringLiteral("11-add-account")};
// Written only by the light run: 9 + 3 + 12 = 24 files in all.
const QStringList lightOnly = {
    QStringLiteral("12-notch-mail"),       QStringLiteral("13-notch-code"),
    QStringLiteral("14-menubar"),          QStringLiteral("18-invite-accepted"),
    QStringLiteral("19-layout-stacked"),   QStringLiteral("20-layout-list"),
    QStringLiteral("21-layout-list-open"), QStringLiteral("22-layout-picker"),
    QStringLiteral("card-coral"),          QStringLiteral("card-paper"),
    QStringLiteral("card-ink"),            QStringLiteral("card-receipt"),
};

// A throw-away home whose settings file the test writes first.
struct Home {
    // Deleted with everything in it when the Home goes out of scope.
    QTemporaryDir dir;
    QString settingsPath() const { return dir.filePath(QStringLiteral("config/DuzaZiver/DuzaZiver.conf")); }

    QProcessEnvironment environment() const { return DuzaZiver::Testing::throwAwayHome(dir); }

    // Returns the text it was given, so the test can compare the file's bytes after a run. If the
    // open fails, nothing is written but the text is still returned.
    QByteArray writeSettings(const QByteArray &text) const
    {
        QDir().mkpath(QFileInfo(settingsPath()).absolutePath());
        QFile file(settingsPath());
        if (file.open(QIODevice::WriteOnly))
            file.write(text);
        return text;
    }
};

// An exitCode of −1 marks a crash or a kill.
struct Outcome {
    int exitCode = -1;
    QByteArray out;
    QByteArray error;
    qint64 milliseconds = 0;
};

// A run takes half a minute on a quiet machine and over three minutes on a
// busy one under the sanitizers; the limit is for a run that hangs.
constexpr int runLimit = 600000;

Outcome runProgram(const QProcessEnvironment &env)
{
    QProcess app;
    // The child sees only this environment, not the test's own.
    app.setProcessEnvironment(env);
    app.setProgram(QStringLiteral(DUZAZIVER_BINARY));
    QElapsedTimer clock;
    clock.start();
    app.start();
    Outcome outcome;
    // Waits up to runLimit, 600 000 ms. A run still going is killed and waited for, so its output
    // can be read.
    const bool finished = app.waitForFinished(runLimit);
    if (!finished) {
        app.kill();
        app.waitForFinished();
    }
    outcome.milliseconds = clock.elapsed();
    // A crashed or killed process gives −1, never its exit code.
    outcome.exitCode = app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -1;
    outcome.out = app.readAllStandardOutput();
    outcome.error = app.readAllStandardError();
    if (!finished)
        outcome.error.prepend(QByteArray("the run had not ended after ") + QByteArray::number(runLimit / 1000) + " s\n");
    return outcome;
}

// DUZAZIVER_SNAPSHOT names the output folder. The extra variables are inserted after it, replacing
// any with the same name.
Outcome snapshotRun(const Home &home, const QString &folder, const QHash<QString, QString> &extra = {})
{
    QProcessEnvironment env = home.environment();
    env.insert(QStringLiteral("DUZAZIVER_SNAPSHOT"), folder);
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        env.insert(it.key(), it.value());
    return runProgram(env);
}

// Maps each file name to its modification time. darkRun compares two such maps to find which files
// a run wrote.
QHash<QString, QDateTime> modified(const QString &folder)
{
    QHash<QString, QDateTime> times;
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files))
        times.insert(info.fileName(), info.fileTime(QFileDevice::FileModificationTime));
    return times;
}

// Expected pixels are points times ratio. For example, 360×450 at ratio 3 gives 1080×1350.
void checkSize(const QString &folder, const QString &name, QSize points, qreal ratio)
{
    const QImage image(QDir(folder).filePath(name));
    QVERIFY2(!image.isNull(), qPrintable(name));
    QCOMPARE(image.size(), points * ratio);
}

} // namespace

class SnapshotRunTest : public QObject {
    Q_OBJECT
private slots:
    // The user's settings hold another layout and accent; the run switches
    // layouts on its copy only.
    void lightRun()
    {
        // A fixed folder shared with darkRun. It is cleared first so only this run's files are
        // present.
        const QString folder = QStringLiteral(SNAPSHOT_DIR);
        QDir(folder).removeRecursively();
        Home home;
        // These settings are compared byte for byte after the run, to prove it changed only its
        // own copy.
        const QByteArray settings = home.writeSettings(
            "[General]\nthemeAccent=blue\nwindowLayout=stacked\nonboardingDone=true\n");

        const Outcome run = snapshotRun(home, folder);
        qInfo("light run: %.1f s", run.milliseconds / 1000.0);
        qInfo("%s", run.out.constData());
        QVERIFY2(run.exitCode == 0, run.error.constData());

        QStringList expected = withPng(windowImages + sheetImages + lightOnly);
        QCOMPARE(pngs(folder), expected);
        QVERIFY(run.out.contains("INVITE after undo, answer is none\n"));
        // The trailing space demands text after "true". The next check rejects that text being
        // "none".
        QVERIFY2(run.out.contains("LAYOUT click opened a conversation: true "), run.out.constData());
        QVERIFY(!run.out.contains("LAYOUT click opened a conversation: true none"));
        QCOMPARE(readAll(home.settingsPath()), settings);
        QVERIFY2(!QFile::exists(home.dir.filePath(QStringLiteral("state/DuzaZiver/window.conf"))),
                 "the window's size for the images is not kept as the user's");

        // The ratio comes from the inbox image's width over 1280 points. For example, 2560 pixels
        // gives 2.
        const qreal ratio = QImage(QDir(folder).filePath(QStringLiteral("01-inbox.png"))).width() / 1280.0;
        QVERIFY(ratio >= 1);
        for (const QString &name : windowImages + QStringList{QStringLiteral("18-invite-accepted"),
                                                              QStringLiteral("19-layout-stacked"),
                                                              QStringLiteral("20-layout-list"),
                                                              QStringLiteral("21-layout-list-open")})
            checkSize(folder, name + QStringLiteral(".png"), {1280, 800}, ratio);
        // Cards are checked at a fixed ratio of 3, whatever the screen's ratio.
        for (const char *card : {"card-coral.png", "card-paper.png", "card-ink.png"})
            checkSize(folder, QString::fromLatin1(card), {360, 450}, 3);
        checkSize(folder, QStringLiteral("card-receipt.png"), {300, 330}, 3);
        // The light inbox must average above 0.6 luminance.
        QVERIFY(meanLuminance(QImage(QDir(folder).filePath(QStringLiteral("01-inbox.png")))) > 0.6);
    }

    // Into the light run's folder: the window and sheet images with
    // "-dark", and the two alert cards again under their own names.
    void darkRun()
    {
        const QString folder = QStringLiteral(SNAPSHOT_DIR);
        // This relies on lightRun having filled the same folder earlier in this process.
        const QHash<QString, QDateTime> before = modified(folder);
        QVERIFY2(before.size() == 24, "runs after the light run");
        Home home;
        const Outcome run = snapshotRun(home, folder, {{QStringLiteral("DUZAZIVER_DARK"), QStringLiteral("1")}});
        qInfo("dark run: %.1f s", run.milliseconds / 1000.0);
        QVERIFY2(run.exitCode == 0, run.error.constData());
        QVERIFY(!run.out.contains("INVITE"));
        QVERIFY(!run.out.contains("LAYOUT"));

        QStringList dark;
        for (const QString &name : windowImages + sheetImages)
            dark.append(name + QStringLiteral("-dark"));
        QStringList written;
        const QHash<QString, QDateTime> after = modified(folder);
        // A file counts as written if it is new or its time changed. So the rewritten 12 and 13
        // count even though their names already existed.
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            if (!before.contains(it.key()) || before.value(it.key()) != it.value())
                written.append(it.key());
        }
        written.sort();
        QCOMPARE(written, withPng(dark + QStringList{QStringLiteral("12-notch-mail"), QStringLiteral("13-notch-code")}));
        // 36 = 24 from the light run + 12 "-dark" files (9 window + 3 sheet).
        QCOMPARE(after.size(), 36);
        // The dark inbox must average below 0.35 luminance.
        QVERIFY(meanLuminance(QImage(QDir(folder).filePath(QStringLiteral("01-inbox-dark.png")))) < 0.35);
    }

    void tourRun()
    {
        QTemporaryDir folder;
        Home home;
        // A fresh home with no settings file. DUZAZIVER_ONBOARDING=1 selects the tour run.
        const Outcome run = snapshotRun(home, folder.path(), {{QStringLiteral("DUZAZIVER_ONBOARDING"), QStringLiteral("1")}});
        qInfo("tour run: %.1f s", run.milliseconds / 1000.0);
        QVERIFY2(run.exitCode == 0, run.error.constData());
        QStringList expected;
        // Eight tour images, onboarding-0 to onboarding-7.
        for (int step = 0; step < 8; ++step)
            expected.append(QStringLiteral("onboarding-%1").arg(step));
        QCOMPARE(pngs(folder.path()), withPng(expected));
        // The ratio comes from the first tour image, over 1180 points.
        const qreal ratio = QImage(folder.filePath(QStringLiteral("onboarding-0.png"))).width() / 1180.0;
        for (const QString &name : withPng(expected))
            checkSize(folder.path(), name, {1180, 760}, ratio);
    }

    // Offscreen and with no session bus; a path that cannot be written is
    // said on standard error and ends the program with 1.
    void iconExport_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("writable");
        QTest::newRow("a folder") << "icon.png" << true;
        QTest::newRow("under a file") << "blocker/icon.png" << false;
    }

    void iconExport()
    {
        QFETCH(QString, relative);
        QFETCH(bool, writable);
        Home home;
        // A plain file named blocker, so "blocker/icon.png" cannot be created.
        QFile blocker(home.dir.filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString path = home.dir.filePath(relative);
        QProcessEnvironment env = home.environment();
        // Offscreen, and with the session bus variable removed from the child's environment.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("DUZAZIVER_ICON"), path);
        const Outcome run = runProgram(env);
        // Exit 0 and a file when the path is writable; exit 1, no file, and the path on standard
        // error when it is not.
        QCOMPARE(run.exitCode, writable ? 0 : 1);
        QCOMPARE(QFile::exists(path), writable);
        if (writable)
            QCOMPARE(QImage(path).size(), QSize(1024, 1024));
        else
            QVERIFY2(run.error.contains(path.toUtf8()), run.error.constData());
    }
};

// No QApplication in the test process; the program under test runs in child processes.
QTEST_GUILESS_MAIN(SnapshotRunTest)
#include "tst_snapshot_run.moc"
