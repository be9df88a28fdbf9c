// The screenshot harness's window capture on the main thread: the main
// window over the demo mailbox with "Thursday's review" open in the reader,
// captured with its page drawn in, against a plain grab of the same window.
// Offscreen by default; QT_QPA_PLATFORM chooses another display.

#include "WindowBench.h"

#include "MainWindow/MainWindow.h"
#include "Shell/WindowViews.h"
#include "Model/AppModel.h"
#include "Reading/AssistantService.h"
#include "Reading/MailWebView.h"
#include "Reading/ReaderView.h"
#include "Snapshot/Snapshot.h"

#include "Store/DemoData.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>

using namespace DuzaZiver;

// Times the window capture against a plain grab on the main thread. The demo mailbox goes into the
// rig's store, the main window is shown at 1280x800, and the thread whose subject holds
// "Thursday's review" is selected so the reader loads its page. Each of thirty rounds times one
// Snapshot::capture and one window.grab, and checks the capture with Snapshot::showsContent over
// the web view's rectangle in window coordinates. The exit status is 1 when any round failed that
// check.
int main(int argc, char *argv[])
{
    // QT_QPA_PLATFORM is read when the application object is built, so the offscreen default has
    // to be set before QApplication exists.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    MailWebView::prepareEngine();
    QApplication app(argc, argv);
    WindowBench::Rig rig(QStringLiteral("bench-snapshot"));
    Velk::DemoData::install(*rig.store, QDateTime::currentDateTime());
    AppModel model(rig.store, rig.makeEngine(), true, rig.preferences);
    MainWindow window(model);
    installSheetsAndTour(window);
    window.setReaderFactory([](AppModel &m, QWidget *parent) {
        return new ReaderView(m, AssistantService::unavailable(), parent);
    });
    window.resize(1280, 800);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        std::fprintf(stderr, "the window never came on screen\n");
    auto *web = window.findChild<MailWebView *>();
    // The spy exists before the selection changes, so a loadFinished emitted while the thread is
    // being selected is still counted.
    QSignalSpy loaded(web, &QWebEngineView::loadFinished);
    for (const Velk::ThreadSummary &thread : model.threads()) {
        if (thread.message.subject.contains(u"Thursday's review")) {
            model.setSelection({thread.id()});
            model.selectionChanged();
            break;
        }
    }
    if (!loaded.wait(30000))
        std::fprintf(stderr, "the page never loaded\n");
    QTest::qWait(300);

    constexpr int rounds = 30;
    std::vector<double> captures;
    std::vector<double> grabs;
    bool shown = true;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        const std::optional<QImage> image = Snapshot::capture(&window);
        captures.push_back(WindowBench::elapsedMs(timer));
        // One round without an image, or without content in the web view's area, leaves shown
        // false for good.
        shown = shown && image && Snapshot::showsContent(*image, QRect(web->mapTo(&window, QPoint(0, 0)), web->size()));
        timer.restart();
        const QPixmap plain = window.grab();
        grabs.push_back(WindowBench::elapsedMs(timer));
        QCoreApplication::processEvents();
    }
    const double median = WindowBench::percentile(captures, 0.5);
    const double reference = WindowBench::percentile(grabs, 0.5);
    // The ratio divides by at least 0.001 ms, so a grab median of zero cannot divide by zero.
    std::printf("bench_snapshot: capture of a 1280x800 window with its reader page: median %.1f ms, p95 %.1f ms, "
                "max %.1f ms (target max <= 250 ms %s); plain grab median %.1f ms, ratio %.2f; page drawn in: %s\n",
                median, WindowBench::percentile(captures, 0.95), WindowBench::percentile(captures, 1.0),
                WindowBench::percentile(captures, 1.0) <= 250 ? "\u2713" : "\u2717", reference,
                median / std::max(reference, 0.001), shown ? "yes" : "NO");
    return shown ? 0 : 1;
}
