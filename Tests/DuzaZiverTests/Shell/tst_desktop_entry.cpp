// The desktop file and the autostart file: quoting of the program's path,
// what desktop-file-validate says of them, and the login switch's layer.

#include "Desktop/DesktopEntry.h"
#include "Desktop/LoginItem.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace DuzaZiver;

namespace {

// Runs desktop-file-validate on the file and waits up to 30 seconds. It returns an empty string
// for a pass, so a failing QCOMPARE prints the validator's own messages. A run that never finishes
// yields a fixed message, which fails the comparison too.
QString validate(const QString &path)
{
    QProcess process;
    process.start(QStringLiteral("desktop-file-validate"), {path});
    if (!process.waitForFinished(30000))
        return QStringLiteral("desktop-file-validate did not run");
    const QString output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    // A pass needs exit code 0 and no "error" anywhere in the merged output, so warnings and hints
    // alone still pass.
    return process.exitCode() == 0 && !output.contains(u"error") ? QString() : output;
}

// True only if the file opens for writing and the UTF-8 bytes go out; QFile::write returns -1 on
// failure.
bool write(const QString &path, const QString &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0;
}

QString read(const QString &path)
{
    QFile file(path);
    // An unopenable or missing file reads as an empty string, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class DesktopEntryTest : public QObject {
    Q_OBJECT
private slots:
    void execLine_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/usr/bin/duzaziver" << R"("/usr/bin/duzaziver" %u)";
        QTest::newRow("blank") << "/home/ann/My Apps/duzaziver" << R"("/home/ann/My Apps/duzaziver" %u)";
        // "%" starts a field code in Exec, so a literal one in the path is doubled.
        QTest::newRow("percent") << "/opt/100%/duzaziver" << R"("/opt/100%%/duzaziver" %u)";
        // Quoting escapes these with a backslash, and the value's own
        // escaping doubles every backslash.
        QTest::newRow("dollar, quote, backquote") << R"(/opt/$x/"q"/`b`/duzaziver)"
                                                  << R"("/opt/\\$x/\\"q\\"/\\`b\\`/duzaziver" %u)";
        // The quoting turns one backslash into two, and the value's escaping doubles those again,
        // giving four.
        QTest::newRow("backslash") << R"(/opt/a\b/duzaziver)" << R"("/opt/a\\\\b/duzaziver" %u)";
    }

    void execLine()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        // With true the line ends in " %u" for the link. With false it is the same line minus
        // those three characters, which chopped(3) removes.
        QCOMPARE(DesktopEntry::execLine(program, true), exec);
        QCOMPARE(DesktopEntry::execLine(program, false), exec.chopped(3));
    }

    void applicationId()
    {
        QCOMPARE(DesktopEntry::applicationId(), u"rov.azuvovevi.zir.ivuv"_qs);
        // The demo flag only appends ".Demo" to the same id.
        QCOMPARE(DesktopEntry::applicationId(true), u"rov.azuvovevi.zir.ivuv.Demo"_qs);
    }

    void filesPassTheValidator_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("plain") << "/usr/bin/duzaziver";
        QTest::newRow("blank and percent") << "/home/ann/My 100% Apps/duzaziver";
        QTest::newRow("dollar and quote") << R"(/opt/$x "q"/duzaziver)";
    }

    void filesPassTheValidator()
    {
        QFETCH(QString, program);
        QTemporaryDir dir;
        // Both files share this name; the autostart copy goes in an "autostart" subfolder of the
        // same temporary folder.
        const QString name = DesktopEntry::applicationId() + QStringLiteral(".desktop");
        const QString application = dir.filePath(name);
        QVERIFY(write(application, DesktopEntry::applicationFile(program)));
        QCOMPARE(validate(application), QString());
        QVERIFY(QDir(dir.path()).mkdir(u"autostart"_qs));
        const QString autostart = dir.filePath(u"autostart/"_qs + name);
        QVERIFY(write(autostart, DesktopEntry::autostartFile(program)));
        QCOMPARE(validate(autostart), QString());

        const QString text = read(application);
        QVERIFY(text.contains(u"\nMimeType=x-scheme-handler/mailto;\n"));
        QVERIFY(text.contains(u"\nStartupWMClass=DuzaZiver\n"));
        QVERIFY(text.contains(u"\nIcon=rov.azuvovevi.zir.ivuv\n"));
        // The autostart file is started without a link, so it carries no %u field code.
        QVERIFY(!read(autostart).contains(u"%u"));
    }

    void loginItem()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"config/autostart"_qs);
        // The folder does not exist yet, so registerItem has to create "config/autostart" itself.
        LoginItem item(u"/home/ann/My 100% Apps/duzaziver"_qs, folder);
        QVERIFY(!item.isEnabled());
        // Unregistering with no file present must not throw.
        item.unregisterItem(); // nothing there: nothing to do
        item.registerItem();
        QVERIFY(item.isEnabled());
        // What gets registered is exactly autostartFile for the same program path.
        QCOMPARE(read(item.filePath()), DesktopEntry::autostartFile(u"/home/ann/My 100% Apps/duzaziver"_qs));
        item.unregisterItem();
        QVERIFY(!QFile::exists(item.filePath()));

        // A file of that name we did not write (the user's own) stays.
        const QString theirs = u"[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/true\n"_qs;
        QVERIFY(write(item.filePath(), theirs));
        // A file of that name exists but is not ours, so isEnabled must look at the file's
        // contents, not only at whether it exists.
        QVERIFY(!item.isEnabled());
        item.unregisterItem();
        QCOMPARE(read(item.filePath()), theirs);
        // Switching on writes ours over it.
        item.registerItem();
        QVERIFY(item.isEnabled());
    }

    void loginItemFailures()
    {
        QTemporaryDir dir;
        // The folder's place is taken by a file.
        QVERIFY(write(dir.filePath(u"autostart"_qs), u"x"_qs));
        LoginItem blocked(u"/usr/bin/duzaziver"_qs, dir.filePath(u"autostart"_qs));
        // A plain file where the folder belongs makes registerItem throw std::runtime_error and
        // leaves the item switched off.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, blocked.registerItem());
        QVERIFY(!blocked.isEnabled());
    }

    void defaultFolderFollowsXdg()
    {
        qputenv("XDG_CONFIG_HOME", "/tmp/some config");
        // An absolute XDG_CONFIG_HOME, blanks included, is used as is, with "/autostart" appended.
        QCOMPARE(LoginItem::defaultFolder(), u"/tmp/some config/autostart"_qs);
        qputenv("XDG_CONFIG_HOME", "relative");
        // A relative value is ignored in favour of ~/.config/autostart.
        QCOMPARE(LoginItem::defaultFolder(), QDir::homePath() + u"/.config/autostart"_qs);
        // Unset so the variable does not leak into later tests.
        qunsetenv("XDG_CONFIG_HOME");
    }
};

QTEST_GUILESS_MAIN(DesktopEntryTest)
#include "tst_desktop_entry.moc"
