// The screenshot harness's capture, offscreen: web views found in the
// window's tree, their pages drawn into the window's image, the icon art,
// and the click step when the window is not in front.

#include "../MainWindow/WindowRig.h"

#include "../Assistant/AssistantTesting.h"

#include "Assistant/Assistant.h"
#include "Reading/AssistantService.h"
#include "Reading/MailWebView.h"
#include "Reading/ReaderView.h"
#include "Snapshot/Snapshot.h"
#include "Snapshot/SnapshotRun.h"
#include "Shell/App.h"

#include "Records/Log.h"
#include "Store/DemoData.h"
#include "Store/Store.h"

#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <qcoro/qcorotask.h>

#include <algorithm>

using namespace DuzaZiver;
using DuzaZiver::Testing::WindowRig;

namespace {

// Exact colours: the page's CSS box uses #1E90FF and the window's palette fill is this yellow, and
// pixel checks compare QColor values for equality, so these must match byte for byte.
const QColor blue(0x1E, 0x90, 0xFF);
const QColor yellow(0xFF, 0xEE, 0x00);

// Blue box at 30,30 (200 by 120) with a white square 20,20 into it; the
// rest of the page is clear.
const char testPage[] = R"(<!doctype html><html><head><style>
html, body { margin: 0; background: transparent; }
#box { position: absolute; left: 30px; top: 30px; width: 200px; height: 120px; background: #1E90FF; }
#square { position: absolute; left: 20px; top: 20px; width: 40px; height: 40px; background: #FFFFFF; }
</style></head><body><div id="box"><div id="square"></div></div></body></html>)";

// The load, then the page's frames until the capture shows it: a load
// ends before the page's compositor hands over its first frame.
bool waitForPage(QWidget &window, QWebEngineView &view, QSignalSpy &loaded)
{
    // If the spy has already recorded loadFinished, no wait is needed. Otherwise it waits up to 30
    // s, and a load that never ends returns false.
    if (loaded.isEmpty() && !loaded.wait(30000))
        return false;
    // The view's rectangle in window coordinates, taken once. Each poll asks showsContent about
    // this region of a fresh capture.
    const QRect place(view.mapTo(&window, QPoint(0, 0)), view.size());
    // Polls with a new capture each time until the view's region shows content or 30 s pass. A
    // capture that fails, an empty optional, counts as not yet.
    return QTest::qWaitFor(
        [&] {
            const std::optional<QImage> image = Snapshot::capture(&window);
            return image && Snapshot::showsContent(*image, place);
        },
        30000);
}

// Points are logical and image pixels are scaled by the image's ratio. For example, at ratio 2 the
// point (35,35) reads pixel (70,70). Images loaded from a file need setDevicePixelRatio first, or
// the lookup is unscaled.
QColor pixelAt(const QImage &image, QPoint point)
{
    const qreal ratio = image.devicePixelRatio();
    return image.pixelColor(QPoint(qRound(point.x() * ratio), qRound(point.y() * ratio)));
}

} // namespace

class SnapshotTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before any test function.
    void initTestCase() { Testing::useEnglish(); }

    // Pre-order, visible views only: a hidden view, and views inside a
    // hidden widget, are still children but not on screen.
    void webViewsInTreeOrder()
    {
        // Tree: root holds outer, with inner inside it; hiddenBox with an unnamed view;
        // hiddenView; and box → plain widget → deep. The visible views in pre-order are outer,
        // inner, deep.
        QWidget root;
        auto *outer = new QWebEngineView(&root);
        auto *inner = new QWebEngineView(outer);
        auto *hiddenBox = new QWidget(&root);
        new QWebEngineView(hiddenBox);
        auto *hiddenView = new QWebEngineView(&root);
        auto *box = new QWidget(&root);
        auto *deep = new QWebEngineView(new QWidget(box));
        // Every child is shown first, so the only hidden widgets are the two hidden next. The view
        // under hiddenBox is then not visible, though it was never hidden itself.
        for (QWidget *widget : root.findChildren<QWidget *>())
            widget->show();
        hiddenBox->hide();
        hiddenView->hide();
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));

        const QList<QWebEngineView *> expected = {outer, inner, deep};
        QCOMPARE(Snapshot::webViews(&root), expected);
        // Called on a view, the result contains that view, so the starting widget is searched too.
        QCOMPARE(Snapshot::webViews(inner), QList<QWebEngineView *>{inner});
    }

    // The page comes from the view's own frame buffer, laid over the grab:
    // its colours at their places, the window through its clear margin,
    // the label as the grab drew it.
    void captureDrawsThePageIn()
    {
        QWidget window;
        // Yellow fill behind the view, so wherever the page is transparent the capture must show
        // yellow.
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, yellow);
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        auto *row = new QHBoxLayout(&window);
        row->setContentsMargins(10, 10, 10, 10);
        auto *view = new QWebEngineView(&window);
        view->setFixedSize(300, 200);
        // A transparent page background lets the page's empty margins show the window instead of
        // the engine's own fill.
        view->page()->setBackgroundColor(Qt::transparent);
        auto *label = new QLabel(QStringLiteral("Beside the page"), &window);
        row->addWidget(view);
        row->addWidget(label);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const QRect place(view->mapTo(&window, QPoint(0, 0)), view->size());
        const std::optional<QImage> before = Snapshot::capture(&window);
        QVERIFY(before);
        // Before any page loads, the view's region must count as blank. Without this, the later
        // positive check would prove nothing.
        QVERIFY2(!Snapshot::showsContent(*before, place), "a view without its page counts as blank");

        QSignalSpy loaded(view, &QWebEngineView::loadFinished);
        view->setHtml(QString::fromLatin1(testPage));
        QVERIFY(waitForPage(window, *view, loaded));
        // A widget over the page, as the palette lies over the reader.
        auto *cover = new QWidget(&window);
        cover->setAutoFillBackground(true);
        QPalette red = cover->palette();
        red.setColor(QPalette::Window, Qt::red);
        cover->setPalette(red);
        // The cover spans view points (180,60) to (210,90), inside the blue box's 30–230 × 30–150.
        // So (195,75) must come out red: widgets above the page stay above it in the image.
        cover->setGeometry(QRect(place.topLeft() + QPoint(180, 60), QSize(30, 30)));
        cover->show();
        cover->raise();

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("window.png"));
        // save is a coroutine. waitFor runs the event loop until it ends and returns its bool.
        QVERIFY(QCoro::waitFor(Snapshot::save(&window, path)));
        QImage image(path);
        QVERIFY(!image.isNull());
        // A PNG reads back with ratio 1. Setting the window's ratio lets pixelAt and showsContent
        // work in logical points.
        image.setDevicePixelRatio(window.devicePixelRatioF());
        QCOMPARE(image.size(), window.size() * window.devicePixelRatioF());

        const QPoint origin = place.topLeft();
        // From the page: (35,35) and (225,145) lie just inside the box's corners. The square
        // covers 50–90, so (55,55) and (85,85) are white. (10,10) and (280,180) are outside the
        // box, where the window's yellow shows.
        QCOMPARE(pixelAt(image, origin + QPoint(35, 35)), blue);
        QCOMPARE(pixelAt(image, origin + QPoint(225, 145)), blue);
        QCOMPARE(pixelAt(image, origin + QPoint(55, 55)), QColor(Qt::white));
        QCOMPARE(pixelAt(image, origin + QPoint(85, 85)), QColor(Qt::white));
        QCOMPARE(pixelAt(image, origin + QPoint(10, 10)), yellow);
        QCOMPARE(pixelAt(image, origin + QPoint(280, 180)), yellow);
        QCOMPARE(pixelAt(image, origin + QPoint(195, 75)), QColor(Qt::red));
        QVERIFY(Snapshot::showsContent(image, place));

        const QRect labelPlace(label->mapTo(&window, QPoint(0, 0)), label->size());
        // The label region must equal a plain widget grab, so drawing the page in leaves the other
        // widgets untouched. Both images are converted to ARGB32 so formats cannot differ.
        const QImage grabbed = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const qreal ratio = window.devicePixelRatioF();
        // Logical label rectangle scaled to device pixels, to crop both images alike.
        const QRect pixels(labelPlace.topLeft() * ratio, labelPlace.size() * ratio);
        QCOMPARE(image.convertToFormat(QImage::Format_ARGB32).copy(pixels), grabbed.copy(pixels));
    }

    // A sheet is a window of its own: its image is the sheet alone.
    void sheetGivesItsOwnImage()
    {
        QWidget window;
        window.resize(800, 600);
        window.show();
        // A window-modal child dialog. Its capture must be its own 420×300, not the 800×600
        // parent.
        QDialog sheet(&window);
        sheet.setWindowModality(Qt::WindowModal);
        sheet.setFixedSize(420, 300);
        sheet.open();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        const std::optional<QImage> image = Snapshot::capture(&sheet);
        QVERIFY(image);
        QCOMPARE(image->size(), QSize(420, 300) * sheet.devicePixelRatioF());
    }

    // The reader's page in the real main window is in the image, light
    // and dark.
    void readerPageIsNeverBlank_data()
    {
        // Each row runs readerPageIsNeverBlank once, with the dark palette off or on.
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void readerPageIsNeverBlank()
    {
        QFETCH(bool, dark);
        // Applied before the window is built, so the window and reader start in the chosen
        // palette.
        AppearanceMode::applyPalette(dark);
        WindowRig rig;
        MainWindow &window = rig.makeWindow(false);
        // The reader gets the unavailable assistant service, so no assistant takes part in this
        // page.
        window.setReaderFactory([](AppModel &model, QWidget *parent) {
            return new ReaderView(model, AssistantService::unavailable(), parent);
        });
        window.resize(1280, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *web = window.findChild<MailWebView *>();
        QVERIFY(web);
        // The spy exists before the selection, so a load that finishes at once is still counted.
        QSignalSpy loaded(web, &QWebEngineView::loadFinished);
        // Finds the demo thread whose subject contains "Thursday's review". The check below fails
        // the test if the demo data lacks it.
        const auto thread = std::find_if(rig.model->threads().cbegin(), rig.model->threads().cend(),
                                         [](const Velk::ThreadSummary &summary) {
                                             return summary.message.subject.contains(u"Thursday's review");
                                         });
        QVERIFY(thread != rig.model->threads().cend());
        // The selection is set, then selectionChanged is invoked as a separate step.
        rig.model->setSelection({thread->id()});
        rig.model->selectionChanged();
        QVERIFY(waitForPage(window, *web, loaded));

        const QList<QWebEngineView *> views = Snapshot::webViews(&window);
        // The main window must hold exactly one visible web view, the reader's.
        QCOMPARE(views, QList<QWebEngineView *>{web});
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("reader.png"));
        QVERIFY(QCoro::waitFor(Snapshot::save(&window, path)));
        QImage image(path);
        image.setDevicePixelRatio(window.devicePixelRatioF());
        QVERIFY(Snapshot::showsContent(image, QRect(web->mapTo(&window, QPoint(0, 0)), web->size())));
        // Back to the light palette for the test functions that follow.
        AppearanceMode::applyPalette(false);
    }

    // Clear corners, the shadow below, and the drawn mark in the accent.
    void iconArt()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("icon.png"));
        const QColor accent = AccentTheme::color(AccentTheme::blue);
        QVERIFY(Snapshot::writeIcon(path, accent));
        const QImage icon = QImage(path).convertToFormat(QImage::Format_ARGB32);
        // The icon art is 1024×1024 pixels, with no ratio scaling.
        QCOMPARE(icon.size(), QSize(1024, 1024));
        for (const QPoint corner : {QPoint(0, 0), QPoint(1023, 0), QPoint(0, 1023), QPoint(1023, 1023)})
            QCOMPARE(qAlpha(icon.pixel(corner)), 0);
        // Sums alpha over a 624×100 band: columns 200–823 and rows top to top+99.
        const auto shade = [&](int top) {
            qint64 sum = 0;
            for (int y = top; y < top + 100; ++y)
                for (int x = 200; x < 824; ++x)
                    sum += qAlpha(icon.pixel(x, y));
            return sum;
        };
        // The bottom band, rows 924–1023, must carry over twice the alpha of the top band, rows
        // 0–99. The next check rules out both being zero.
        QVERIFY2(shade(924) > 2 * shade(0), "the shadow falls below the mark");
        QVERIFY(shade(924) > 0);
        QCOMPARE(icon.pixelColor(512, 512), accent);
        // At (150,512), left of centre, the art has this fixed dark colour, not the accent.
        QCOMPARE(icon.pixelColor(150, 512), QColor(0x1D, 0x1D, 0x1F));

        // Treats the icon just written as a folder. writeIcon must fail and create nothing there.
        const QString underFile = path + QStringLiteral("/icon.png");
        QVERIFY(!Snapshot::writeIcon(underFile, accent));
        QVERIFY(!QFile::exists(underFile));
    }

    // With an assistant that can answer (a local model, never the real
    // service) the whole run, its waits shortened, adds the Ask sheet's
    // image to the light run's 24.
    void runWithTheAssistant()
    {
        // The log, state and settings all go inside the temporary home, so the run touches nothing
        // outside it.
        QTemporaryDir home;
        Velk::VelkLog::setURL(home.filePath(QStringLiteral("run.log")));
        qputenv("XDG_STATE_HOME", home.filePath(QStringLiteral("state")).toUtf8());
        qputenv("DUZAZIVER_SEND_TEST", "1");
        auto store = std::make_shared<Velk::Store>();
        Velk::DemoData::install(*store, QDateTime::currentDateTime());
        App app(store, true, home.filePath(QStringLiteral("settings.conf")));
        app.preferences().setValue(QStringLiteral("onboardingDone"), true);
        app.finishLaunching();
        // A scripted on-device model with a fixed answer. Its call count, checked at the end,
        // shows the run really asked it.
        auto model = std::make_shared<Testing::ScriptedOnDeviceModel>();
        model->answer = QStringLiteral("Tuesday at 7:40 [1].");
        Assistant::setUp(&app.preferences(), model);
        QVERIFY(Assistant::isAvailable());

        const QString folder = home.filePath(QStringLiteral("shots"));
        QDir().mkpath(folder);
        std::optional<int> exitCode;
        // The hooks stand in for shell actions. quit records the exit code instead of ending the
        // test process.
        Snapshot::ShellHooks hooks;
        hooks.holdAppearance = [&](bool dark) { app.holdAppearance(dark); };
        hooks.showMainWindow = [&] { app.showMainWindow(); };
        hooks.quit = [&](int code) { exitCode = code; };
        QStringList out;
        QStringList errors;
        Snapshot::Run run(*App::model(), folder, false, hooks,
                          {[&](const QString &line) { out.append(line); },
                           [&](const QString &line) { errors.append(line); }});
        // Scales the run's waits down to a twentieth.
        run.setTimeScale(0.05);
        QCoro::waitFor(run.script());

        QVERIFY(exitCode && *exitCode == 0);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
        const QStringList files = QDir(folder).entryList(QDir::Files);
        // 25 files: the light run's 24 plus 15-ask.png.
        QCOMPARE(files.size(), 25);
        QVERIFY(files.contains(QStringLiteral("15-ask.png")));
        QVERIFY(out.contains(QStringLiteral("INVITE after undo, answer is none")));
        QVERIFY(model->calls > 0);
    }

    // Another window in front: the click is not sent, the line says so and
    // no picture is taken.
    void clickSkippedWhenNotInFront()
    {
        WindowRig rig;
        // The layout preference is set before the window is made, so the window starts in that
        // layout.
        rig.preferences.setValue(QStringLiteral("windowLayout"), QStringLiteral("focus"));
        MainWindow &window = rig.makeWindow();
        // A second window takes activation, so the main window is not in front.
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!window.isActiveWindow());

        QTemporaryDir dir;
        QStringList out;
        QStringList errors;
        // Empty hooks: this test only calls clickIntoList and never runs the script.
        Snapshot::Run run(*rig.model, dir.path(), false, {},
                          {[&](const QString &line) { out.append(line); },
                           [&](const QString &line) { errors.append(line); }});
        // clickIntoList needs the window set on the run beforehand.
        run.setWindow(&window);
        QCoro::waitFor(run.clickIntoList());
        QCOMPARE(out, QStringList{QStringLiteral("LAYOUT click check skipped: the window is not in front")});
        QVERIFY(errors.isEmpty());
        QVERIFY(!run.failed());
        // No image was written, and the model did not switch to focused reading, so no click
        // reached the list.
        QVERIFY(QDir(dir.path()).isEmpty());
        QVERIFY(!rig.model->focusReading());
    }
};

// A hand-written main, because the engine must be prepared before QApplication exists.
int main(int argc, char *argv[])
{
    // Before the application, or the reader's scheme bypasses its policy.
    MailWebView::prepareEngine();
    QApplication app(argc, argv);
    SnapshotTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_snapshot.moc"
