// The command palette and the notice over a synthetic mailbox of 1,000,000
// messages (first argument to change it) and twelve accounts of twenty
// folders: opening to the first painted frame, a keystroke of one character
// and of more (against the store's own search of six), an arrow key, and a
// frame of the notice's countdown ring, with the list's repaints counted.
// A keystroke or an arrow key is timed to the frame that paints what it
// marked dirty; a longer keystroke to the frame with its mail hits.
// Offscreen; the shared cached mailbox (BenchCache.h), on a copy in a scratch
// folder (BENCH_MODEL_DIR chooses where).

#include "MainWindow/CommandPalette.h"
#include "MainWindow/MainWindow.h"
#include "Shell/WindowViews.h"
#include "MainWindow/ThreadListView.h"
#include "Kit/ToastView.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"

#include "BenchCache.h"
#include "WindowBench.h"

#include "Engine/Engine.h"
#include "Sessions/SessionInterface.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Velk;
using namespace DuzaZiver;
using WindowBench::elapsedMs;
using WindowBench::percentile;

namespace {

double report(const char *name, const std::vector<double> &ms, double target)
{
    const double p50 = percentile(ms, 0.5), p95 = percentile(ms, 0.95);
    std::printf("  %-44s p50 %7.2f ms  p95 %7.2f ms  (n=%zu)  target p95 <= %.2f ms %s\n", name, p50, p95, ms.size(),
                target, p95 <= target ? "\u2713" : "\u2717");
    std::fflush(stdout);
    return p95;
}

// The next frame: pending layouts, then the paint of every dirty region.
void paintPending()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
}

class PaintCounter final : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 1'000'000;
    const BenchCache::Cached cached = BenchCache::inbox(count);
    WindowBench::Rig rig(QStringLiteral("bench-palette"), cached.path, cached.builtAt);
    auto store = rig.store;
    QElapsedTimer building;
    building.start();
    for (int a = 1; a <= 12; ++a) {
        Account account;
        account.id = QStringLiteral("acct%1").arg(a);
        account.email = account.id + QStringLiteral("@example.org");
        account.name = QStringLiteral("Account %1").arg(a);
        account.provider = QStringLiteral("imap");
        store->save(account);
        for (int f = 0; f < 20; ++f)
            store->upsertFolder(account.id, QStringLiteral("Folder %1").arg(f), QStringLiteral("Folder %1").arg(f),
                                f == 0 ? FolderRole::inbox : FolderRole::other);
    }
    std::printf("bench_palette: %d synthetic messages, and 12 accounts of 20 folders added in %.1f s\n", count,
                double(building.elapsed()) / 1000.0);

    MailEngine &engine = rig.makeEngine();
    Preferences &preferences = rig.preferences;
    AppModel model(store, engine, false, preferences);
    MainWindow window(model);
    installSheetsAndTour(window);
    window.resize(1240, 780);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    model.setSelection({model.threads().value(0).id()});
    model.selectionChanged();

    std::vector<double> opening;
    for (int i = 0; i < 30; ++i) {
        model.setShowPalette(false);
        QTest::qWait(150); // the fade-out ends and the old palette goes
        QElapsedTimer t;
        t.start();
        model.setShowPalette(true);
        window.paletteView()->repaint();
        opening.push_back(elapsedMs(t));
    }
    WindowBench::reportFrames("palette open to first frame", opening, 16);

    auto *palette = qobject_cast<CommandPalette *>(window.paletteView());
    QLineEdit *field = palette->field();
    QSignalSpy hitsShown(palette, &CommandPalette::mailHitsShown);
    const auto settle = [&] {
        while (!palette->searchSettled())
            hitsShown.wait(1000);
        paintPending();
    };
    const auto keystroke = [&](const QString &before, QChar key) {
        field->setText(before);
        settle();
        QElapsedTimer t;
        t.start();
        QTest::keyClick(field, key.toLatin1());
        settle();
        return elapsedMs(t);
    };
    std::vector<double> single;
    for (int i = 0; i < 40; ++i)
        single.push_back(keystroke(QString(), QChar(u"gmoaist"[i % 7])));
    report("one-character keystroke", single, 16);

    const QStringList longer{QStringLiteral("in"), QStringLiteral("inv"), QStringLiteral("mee"), QStringLiteral("rep"),
                             QStringLiteral("go t"), QStringLiteral("plan")};
    std::vector<double> searches;
    std::vector<double> typed;
    for (int i = 0; i < 40; ++i) {
        const QString query = longer[i % longer.size()];
        QElapsedTimer s;
        s.start();
        (void)store->search(query, 6);
        searches.push_back(elapsedMs(s));
        typed.push_back(keystroke(query.chopped(1), query.back()));
    }
    const double searchP95 = report("Store::search(_, 6) alone", searches, 1e9);
    report("longer keystroke", typed, searchP95 + 5);

    field->clear();
    settle();
    std::vector<double> arrows;
    for (int i = 0; i < 60; ++i) {
        QElapsedTimer t;
        t.start();
        QTest::keyClick(field, i % 20 < 10 ? Qt::Key_Down : Qt::Key_Up);
        paintPending();
        arrows.push_back(elapsedMs(t));
    }
    report("arrow key", arrows, 4);
    model.setShowPalette(false);
    QTest::qWait(150);

    model.show(Toast(QStringLiteral("Archived"), Toast::Action::undoChange(), 30));
    auto *toast = qobject_cast<ToastView *>(window.toastView());
    QTest::qWait(300); // the fade-in ends and its effect goes
    PaintCounter counter;
    QWidget *listViewport = window.threadList()->list()->viewport();
    listViewport->installEventFilter(&counter);
    QCoreApplication::processEvents();
    counter.paints = 0;
    std::vector<double> ring;
    for (int i = 0; i < 120; ++i) {
        QElapsedTimer t;
        t.start();
        toast->countdown().setCurrentTime(i * 250);
        QCoreApplication::sendPostedEvents();
        toast->ring()->repaint();
        QCoreApplication::processEvents();
        ring.push_back(elapsedMs(t));
    }
    report("toast ring frame", ring, 1);
    std::printf("  list repaints during the ring's frames: %d (target 0 %s)\n", counter.paints,
                counter.paints == 0 ? "\u2713" : "\u2717");
    AppModel::countsPool().waitForDone();
    return 0;
}
