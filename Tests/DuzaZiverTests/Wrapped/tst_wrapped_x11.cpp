// A copied card on a real X server: another process finds a PNG image on
// the clipboard, at three pixels per point.

#include "SheetRig.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QProcess>
#include <QTextStream>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;

class WrappedX11Test : public QObject {
    Q_OBJECT
private slots:
    void anotherProcessReadsTheImage()
    {
        SheetRig rig;
        Velk::InboxStats stats(30);
        stats.received = 42;
        WrappedCard card(stats, CardStyle::paper, rig.preferences);
        // This process now owns the clipboard and must answer any request for its data.
        QVERIFY(CardExport::copy(card));

        QProcess reader;
        // Starts this same binary with --read, as a separate process that reads the clipboard.
        reader.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--read")});
        QVERIFY(reader.waitForStarted());
        // The clipboard's owner answers from its event loop.
        QTRY_VERIFY_WITH_TIMEOUT(reader.state() == QProcess::NotRunning, 30000);
        const QString said = QString::fromUtf8(reader.readAllStandardOutput());
        QVERIFY2(said.contains(u"image/png"), qPrintable(said));
        // 1080 × 1350 is the 360 × 450 point card at three pixels per point.
        QVERIFY2(said.contains(u"1080x1350"), qPrintable(said));
    }
};

// A hand-written main lets one binary act both as the test and as the clipboard reader it starts.
int main(int argc, char *argv[])
{
    // In reader mode it prints the clipboard's formats, joined by commas, and the image's size on
    // a second line, then exits.
    if (argc > 1 && qstrcmp(argv[1], "--read") == 0) {
        QGuiApplication app(argc, argv);
        QClipboard *clipboard = QGuiApplication::clipboard();
        QTextStream out(stdout);
        out << clipboard->mimeData()->formats().join(QLatin1Char(',')) << '\n';
        const QImage image = clipboard->image();
        out << image.width() << 'x' << image.height() << '\n';
        return 0;
    }
    // The test itself needs QApplication because WrappedCard is a widget.
    QApplication app(argc, argv);
    WrappedX11Test test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wrapped_x11.moc"
