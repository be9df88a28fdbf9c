// The welcome tour: its pure pieces as tables, then the tour over the demo
// mailbox with both clocks moved by hand (Qt's animation clock and the
// engine's), and pictures of the eight settled steps for looking at.

#include "../MainWindow/WindowRig.h"
#include "../Setup/SetupRig.h"
#include "DovecotServer.h"
#include "FakeNotificationServer.h"

#include "Onboarding/AIStep.h"
#include "Onboarding/AccountsStep.h"
#include "Onboarding/AlertsStep.h"
#include "Onboarding/DoneStep.h"
#include "Onboarding/KeysStep.h"
#include "Onboarding/OnboardingView.h"
#include "Onboarding/PrivacyStep.h"
#include "Onboarding/SplitStep.h"
#include "Setup/SettingsView.h"
#include "Shell/WindowViews.h"
#include "Assistant/Assistant.h"
#include "Assistant/ClaudeClient.h"
#include "Setup/AddAccountSheet.h"

#include "Analysis/Detection.h"
#include "Analysis/Providers.h"
#include "Engine/Engine.h"
#include "Records/Log.h"
#include "Sessions/MailSession.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QToolBar>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;

namespace {

ManualAnimationDriver *driver = nullptr;

// Both clocks forward together, in frames.
void pass(WindowRig &rig, double seconds)
{
    // Frames of 16 ms on both clocks; the engine clock to the exact end, or
    // sums of frames fall short of it.
    const double end = rig.clock().now() + seconds + 1e-6;
    for (int left = int(std::lround(seconds * 1000)); left > 0; left -= 16) {
        rig.clock().advance(std::max(0.0, std::min(std::min(left, 16) / 1000.0, end - rig.clock().now())));
        driver->advanceBy(std::min(left, 16));
    }
    if (end > rig.clock().now())
        rig.clock().advance(end - rig.clock().now());
    QCoreApplication::processEvents();
}

void press(QWidget *view, int key, const QString &text = {}, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(view, &event);
}

Velk::Account account(const QString &id)
{
    Velk::Account a;
    a.id = id;
    a.email = id + QStringLiteral("@example.org");
    return a;
}

OnboardingView *tourOf(MainWindow &window) { return qobject_cast<OnboardingView *>(window.tourView()); }

// The window with its tour, moved to step n.
template <class Step>
Step *stepOn(WindowRig &rig, int n)
{
    MainWindow &window = rig.makeWindow();
    rig.model->setOnboardingStep(n);
    return qobject_cast<Step *>(tourOf(window)->step());
}

} // namespace

Q_DECLARE_METATYPE(DuzaZiver::StatusMap)
Q_DECLARE_METATYPE(DuzaZiver::StatusMark)

class OnboardingTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qunsetenv("DUZAZIVER_ONBOARDING");
        driver = new ManualAnimationDriver(this);
        driver->install();
    }

    // ---- pure functions

    void contentScale_data()
    {
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<qreal>("scale");
        QTest::newRow("small") << QSizeF(800, 500) << 1.0;
        QTest::newRow("900 by 600") << QSizeF(900, 600) << 1.0;
        QTest::newRow("narrow and tall") << QSizeF(900, 2000) << 1.0;
        QTest::newRow("1240 by 780") << QSizeF(1240, 780) << 1.3;
        QTest::newRow("1800 by 700") << QSizeF(1800, 700) << 700.0 / 600;
        QTest::newRow("initial 1100 by 700") << QSizeF(1100, 700) << 700.0 / 600;
        QTest::newRow("1350 by 900") << QSizeF(1350, 900) << 1.5;
        QTest::newRow("huge") << QSizeF(4000, 3000) << 1.5;
    }
    void contentScale()
    {
        QFETCH(QSizeF, size);
        QFETCH(qreal, scale);
        QCOMPARE(DuzaZiver::contentScale(size), scale);
    }

    void blobs_data()
    {
        QTest::addColumn<double>("step");
        QTest::addColumn<QList<QPointF>>("centres");
        // At t = 0 on a 1000 by 1000 canvas.
        const auto base = [](double x0, double shift, double phase, double y0) {
            return QPointF(1000 * (x0 + shift + 0.07 * std::sin(phase)), 1000 * (y0 + 0.06 * std::cos(phase)));
        };
        QTest::newRow("step 0") << 0.0
                                << QList<QPointF>{base(0.30, 0, 0, 0.22), base(0.74, 0, 2.1, 0.30), base(0.52, 0, 4.0, 0.86)};
        QTest::newRow("step 7") << 7.0
                                << QList<QPointF>{base(0.30, 0.42, 0, 0.22), base(0.74, -0.21, 2.1, 0.30),
                                                  base(0.52, -0.21, 4.0, 0.86)};
    }
    void blobs()
    {
        QFETCH(double, step);
        QFETCH(QList<QPointF>, centres);
        const auto got = blobCentres(QSizeF(1000, 1000), step, 0);
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(std::abs(got[i].x() - centres[i].x()) < 1e-9, qPrintable(QString::number(i)));
            QVERIFY(std::abs(got[i].y() - centres[i].y()) < 1e-9);
        }
        // Step 0 at its base: the accent blob at x0 = 0.30 exactly.
        if (step == 0)
            QCOMPARE(got[0].x(), 300.0);
    }

    void envelopes_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QPointF>("offset");
        QTest::addColumn<qreal>("rotation");
        QTest::addColumn<qreal>("opacity");
        QTest::addColumn<QSizeF>("size");
        QTest::newRow("0") << 0 << QPointF(108, 0) << 0.0 << 0.75 << QSizeF(30, 20.4);
        QTest::newRow("1") << 1 << QPointF(115.77, 34.67) << 0.185 << 0.837 << QSizeF(35.95, 24.45);
        QTest::newRow("2") << 2 << QPointF(88.38, 69.05) << 0.2 << 0.907 << QSizeF(28.47, 19.36);
    }
    void envelopes()
    {
        QFETCH(int, index);
        QFETCH(QPointF, offset);
        QFETCH(qreal, rotation);
        QFETCH(qreal, opacity);
        QFETCH(QSizeF, size);
        const QPointF centre(280, 125);
        const Envelope e = envelopeAt(index, 0, centre, 1);
        const auto near = [](qreal a, qreal b) { return std::abs(a - b) < 0.01; };
        QVERIFY2(near(e.centre.x() - centre.x(), offset.x()) && near(e.centre.y() - centre.y(), offset.y()),
                 qPrintable(QStringLiteral("%1, %2").arg(e.centre.x() - centre.x()).arg(e.centre.y() - centre.y())));
        QVERIFY2(near(e.rotation, rotation), qPrintable(QString::number(e.rotation)));
        QVERIFY2(near(e.opacity, opacity), qPrintable(QString::number(e.opacity)));
        QVERIFY2(near(e.size.width(), size.width()) && near(e.size.height(), size.height()),
                 qPrintable(QStringLiteral("%1 x %2").arg(e.size.width()).arg(e.size.height())));
        // Before arrival the ring lies 3.4 times as far out.
        const Envelope spread = envelopeAt(index, 0, centre, 3.4);
        QVERIFY(std::abs(spread.centre.x() - centre.x() - 3.4 * offset.x()) < 0.05);
        // The palette repeats after six.
        QCOMPARE(envelopeAt(index + 6, 0, centre, 1).dot, e.dot);
    }

    void flowDots_data()
    {
        QTest::addColumn<double>("t");
        QTest::addColumn<QList<qreal>>("xs");
        const qreal run = 520 - 192;
        QTest::newRow("start") << 0.0 << QList<qreal>{96, 96 + run / 3, 96 + 2 * run / 3};
        // Half a crossing on: the third dot has wrapped back.
        QTest::newRow("half") << 0.5 / 0.42 << QList<qreal>{96 + run / 2, 96 + run * (0.5 + 1.0 / 3), 96 + run * (1.0 / 6)};
    }
    void flowDots()
    {
        QFETCH(double, t);
        QFETCH(QList<qreal>, xs);
        const auto got = DuzaZiver::flowDots(t, 520);
        for (int i = 0; i < 3; ++i)
            QVERIFY2(std::abs(got[i] - xs[i]) < 1e-6, qPrintable(QStringLiteral("%1: %2").arg(i).arg(got[i])));
    }

    void statusLines_data()
    {
        QTest::addColumn<StatusMap>("statuses");
        QTest::addColumn<QString>("line");
        QTest::addColumn<StatusMark>("mark");
        const QString longError = QString(200, QLatin1Char('x'));
        Velk::AccountStatus syncing;
        syncing.syncing = true;
        Velk::AccountStatus checking = syncing;
        checking.progress = QStringLiteral("Checking Archive");
        Velk::AccountStatus failed = syncing;
        failed.error = longError;
        Velk::AccountStatus shortFailure;
        shortFailure.error = QStringLiteral("Login failed");
        const auto ok = StatusMark::connected;
        QTest::newRow("no statuses") << StatusMap{} << "Connected" << ok;
        QTest::newRow("another account") << StatusMap{{QStringLiteral("b"), syncing}} << "Connected" << ok;
        QTest::newRow("idle") << StatusMap{{QStringLiteral("a"), Velk::AccountStatus{}}} << "Connected" << ok;
        QTest::newRow("syncing") << StatusMap{{QStringLiteral("a"), syncing}} << "Connecting" << StatusMark::syncing;
        QTest::newRow("progress") << StatusMap{{QStringLiteral("a"), checking}} << "Checking Archive" << StatusMark::syncing;
        QTest::newRow("error wins, cut at 80") << StatusMap{{QStringLiteral("a"), failed}} << longError.left(80)
                                               << StatusMark::failed;
        QTest::newRow("short error whole") << StatusMap{{QStringLiteral("a"), shortFailure}} << "Login failed"
                                           << StatusMark::failed;
    }
    void statusLines()
    {
        QFETCH(StatusMap, statuses);
        QFETCH(QString, line);
        QFETCH(StatusMark, mark);
        QCOMPARE(statusLine(account(QStringLiteral("a")), statuses), line);
        QCOMPARE(statusMark(account(QStringLiteral("a")), statuses), mark);
    }

    void orderedRows()
    {
        const auto ids = [](const QList<DemoRow> &rows) {
            QList<int> list;
            for (const DemoRow &r : rows)
                list.append(r.id);
            return list;
        };
        QCOMPARE(ids(ordered(false)), (QList<int>{1, 2, 3, 4, 5}));
        QCOMPARE(ids(ordered(true)), (QList<int>{1, 3, 5, 2, 4}));
    }

    void countTexts_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("done");
        const QString tail = QStringLiteral("Press Ctrl+K any time to find every command.");
        const QString more = QStringLiteral(" messages are already on this computer, and the rest keep arriving. ");
        QTest::newRow("0") << qint64(0) << "0 messages on this computer" << tail;
        QTest::newRow("1") << qint64(1) << "1 messages on this computer" << "1" + more + tail;
        QTest::newRow("12345") << qint64(12345) << "12,345 messages on this computer" << "12,345" + more + tail;
    }
    void countTexts()
    {
        QFETCH(qint64, count);
        QFETCH(QString, stored);
        QFETCH(QString, done);
        QCOMPARE(storedText(count), stored);
        QCOMPARE(doneSubtitle(count), done);
    }

    // Keys pressed in order; the rows, the selection and the notice after.
    void keysState_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<bool>("user");
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<int>("selected");
        QTest::addColumn<QString>("note");
        QTest::newRow("script cycle") << QStringList{"j", "e", "j", "h", "k", "e"} << false << QList<int>{1, 5} << 5
                                      << "Archived   Ctrl+Z to undo";
        QTest::newRow("j on the last row stays") << QStringList{"j", "j", "j", "j", "j", "j"} << false
                                                 << QList<int>{1, 2, 3, 4, 5} << 5 << QString();
        QTest::newRow("k on the first row stays") << QStringList{"k"} << false << QList<int>{1, 2, 3, 4, 5} << 1 << QString();
        QTest::newRow("removing the last row selects the one before")
            << QStringList{"j", "j", "j", "j", "h"} << false << QList<int>{1, 2, 3, 4} << 4 << "Back tomorrow at 9:00";
        QTest::newRow("the only row leaves nothing selected")
            << QStringList{"e", "e", "e", "e", "e"} << false << QList<int>{} << -1 << "Archived   Ctrl+Z to undo";
        QTest::newRow("inbox zero waits for the user")
            << QStringList{"e", "e", "e", "e", "e", "j"} << false << QList<int>{} << -1 << "Archived   Ctrl+Z to undo";
        QTest::newRow("the user's key on inbox zero restores")
            << QStringList{"e", "e", "e", "e", "e", "k"} << true << QList<int>{1, 2, 3, 4, 5} << 1 << "Archived   Ctrl+Z to undo";
    }
    void keysState()
    {
        QFETCH(QStringList, keys);
        QFETCH(bool, user);
        QFETCH(QList<int>, rows);
        QFETCH(int, selected);
        QFETCH(QString, note);
        KeysState state;
        for (qsizetype i = 0; i < keys.size(); ++i) {
            state.userDriving = user && i == keys.size() - 1;
            state.perform(keys[i]);
        }
        QList<int> ids;
        for (const DemoRow &r : std::as_const(state.rows))
            ids.append(r.id);
        QCOMPARE(ids, rows);
        QCOMPARE(state.selected, selected);
        QCOMPARE(state.note.value_or(QString()), note);
        QCOMPARE(state.pressed, std::optional<QString>(keys.last()));
    }

    // A newer notice outlives the older one's timer; a key's release only
    // lifts that key.
    void keysTimers()
    {
        KeysState state;
        const auto archived = state.perform(QStringLiteral("e"));
        const auto snoozed = state.perform(QStringLiteral("h"));
        state.clearNote(*archived);
        QCOMPARE(state.note, snoozed);
        state.release(QStringLiteral("e"));
        QCOMPARE(state.pressed, std::optional<QString>(QStringLiteral("h")));
        state.clearNote(*snoozed);
        state.release(QStringLiteral("h"));
        QVERIFY(!state.note && !state.pressed);
    }

    void spring()
    {
        // An underdamped spring overshoots, then settles and stops.
        SpringAnimation spring(0.5, 0.6);
        spring.setRange(0, 100);
        qreal highest = 0;
        connect(&spring, &SpringAnimation::valueChanged, this, [&](qreal v) { highest = std::max(highest, v); });
        spring.start();
        driver->advanceBy(3000);
        QCOMPARE(spring.state(), QAbstractAnimation::Stopped);
        QCOMPARE(spring.value(), 100.0);
        QVERIFY(highest > 100.5);
        // Critically damped: never past the end.
        for (double t = 0; t < 2; t += 0.01)
            QVERIFY(SpringAnimation::progress(0.5, 1.0, t) <= 1.0);
        QVERIFY(!SpringAnimation::settled(0.5, 0.86, 0.3));
        QVERIFY(SpringAnimation::settled(0.5, 0.86, 1.0));
    }

    void checkTrim()
    {
        const QPainterPath check = checkShape(QRectF(0, 0, 40, 30));
        QVERIFY(trimmed(check, 0).isEmpty());
        QCOMPARE(trimmed(check, 1).currentPosition(), QPointF(40, 0));
        // The short stroke first: its end at 36 % across the bottom.
        const qreal first = QLineF(QPointF(0, 15), QPointF(14.4, 30)).length();
        const QPointF corner = trimmed(check, first / check.length()).currentPosition();
        QVERIFY(std::abs(corner.x() - 14.4) < 1e-6 && std::abs(corner.y() - 30) < 1e-6);
    }

    // A drawing is kept as a picture at its resting scale: a motion on top
    // (an entrance, a press) draws the picture scaled, a new drawing or a
    // new resting scale makes it again, and at rest it is pixel for pixel
    // the drawing itself. Past a frame's budget, only an item still fading
    // in waits.
    void keptPictures()
    {
        QGraphicsScene scene(0, 0, 200, 120);
        int drawn = 0;
        auto *item = new PaintedItem(QSizeF(80, 40), [&drawn](QPainter &p, const QRectF &r) {
            ++drawn;
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0x30, 0xB1, 0x58));
            p.drawRoundedRect(r.adjusted(2, 2, -2, -2), 9, 9);
            p.setPen(Qt::white);
            p.setFont(Tour::font(13, QFont::DemiBold));
            p.drawText(r, Qt::AlignCenter, QStringLiteral("Kept"));
        });
        scene.addItem(item);
        item->setPos(30.5, 20.25);
        const auto frame = [&scene] {
            QImage image(200, 120, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::black);
            QPainter p(&image);
            scene.render(&p, QRectF(0, 0, 200, 120), scene.sceneRect());
            return image;
        };
        item->setScaleInMotion(1.5, 1);
        const QImage rest = frame();
        QCOMPARE(drawn, 1);
        for (const qreal motion : {0.97, 0.98, 0.995, 1.01}) {
            item->setScaleInMotion(1.5, motion);
            frame();
        }
        QCOMPARE(drawn, 1);
        item->setScaleInMotion(1.5, 1);
        QCOMPARE(frame(), rest);
        QCOMPARE(drawn, 1);
        item->update();
        frame();
        QCOMPARE(drawn, 2);
        item->setScaleInMotion(1.25, 1);
        frame();
        QCOMPARE(drawn, 3);
        item->setScaleInMotion(1.5, 1);
        item->setLive(true);
        QCOMPARE(frame(), rest);

        item->setLive(false);
        const int before = drawn;
        item->setOpacity(0.3);
        PaintedItem::startFrame(0);
        frame();
        QVERIFY(PaintedItem::endFrame());
        QCOMPARE(drawn, before);
        item->setOpacity(1);
        PaintedItem::startFrame(0);
        frame();
        QVERIFY(!PaintedItem::endFrame());
        QCOMPARE(drawn, before + 1);
    }

    // ---- the tour over the window

    void throughTheSteps()
    {
        WindowRig rig(true, false);
        MainWindow &window = rig.makeWindow();
        auto *tour = tourOf(window);
        QVERIFY(tour);
        QCOMPARE(tour->step()->step(), 0);
        QVERIFY(!tour->backShown());
        QCOMPARE(tour->buttonTitle(), QStringLiteral("Get Started"));
        press(tour, Qt::Key_Left);
        QCOMPARE(rig.model->onboardingStep(), 0);

        const QStringList titles = {"Every inbox. One calm place.", "Your mail is coming in.", "Nothing in between.",
                                    "People first?", "Two keys do most of it.", "AI that stays on your computer.",
                                    "New mail finds you.", "You are set."};
        for (int n = 1; n <= 7; ++n) {
            StepItem *before = tour->step();
            press(tour, n % 2 ? Qt::Key_Right : Qt::Key_Return);
            QCOMPARE(rig.model->onboardingStep(), n);
            driver->advanceBy(32);
            // The new step comes from the right, the old one leaves left.
            QVERIFY(tour->step()->slide > 0);
            QVERIFY(before->leaving() && before->slide < 0);
            QCOMPARE(tour->step()->heading()->title(), titles[n]);
            QVERIFY(tour->backShown());
        }
        QCOMPARE(tour->buttonTitle(), QStringLiteral("Open My Inbox"));
        pass(rig, 1.0);
        QVERIFY(tour->leavingSteps().isEmpty());

        // Back to Alerts and forward again: the other way, then this way.
        press(tour, Qt::Key_Left);
        driver->advanceBy(32);
        QCOMPARE(rig.model->onboardingStep(), 6);
        QVERIFY(tour->step()->slide < 0);
        QVERIFY(tour->leavingSteps().first()->slide > 0);
        // Right pressed fast: several leave at once, each gone at its end.
        press(tour, Qt::Key_Right);
        driver->advanceBy(100);
        press(tour, Qt::Key_Left);
        QCOMPARE(tour->leavingSteps().size(), 3);
        pass(rig, 1.0);
        QVERIFY(tour->leavingSteps().isEmpty());
        QCOMPARE(tour->step()->step(), 6);
    }

    void accountsWithoutAccount()
    {
        WindowRig rig(false, false);
        MainWindow &window = rig.makeWindow();
        auto *tour = tourOf(window);
        press(tour, Qt::Key_Return);
        auto *step = qobject_cast<AccountsStep *>(tour->step());
        QVERIFY(step);
        QCOMPARE(step->heading()->title(), QStringLiteral("Bring your mail."));
        QVERIFY(!tour->primaryButton()->isEnabled());
        QCOMPARE(tour->primaryButton()->opacity(), 0.35);
        // The keys open the sheet instead; the step stays.
        for (int key : {Qt::Key_Return, Qt::Key_Right}) {
            rig.model->setShowAddAccount(false);
            press(tour, key);
            QVERIFY(rig.model->showAddAccount());
            QCOMPARE(rig.model->onboardingStep(), 1);
        }
        // Every provider opens the sheet too.
        QCOMPARE(step->providerButtons().size(), 6);
        for (ButtonItem *button : step->providerButtons()) {
            rig.model->setShowAddAccount(false);
            button->click();
            QVERIFY(rig.model->showAddAccount());
        }
    }

    // The heading makes its entrance once: a change of the accounts, or new
    // texts for it, shows in place.
    void accountsHeadingEntersOnce()
    {
        WindowRig rig(true, false);
        auto *step = stepOn<AccountsStep>(rig, 1);
        QVERIFY(step);
        StepTitle *heading = step->heading();
        QVERIFY(heading->words().first()->opacity() < 0.01);
        pass(rig, 1.5);
        QCOMPARE(heading->words().first()->opacity(), 1.0);
        emit rig.model->accountsChanged();
        driver->advanceBy(16);
        QCOMPARE(heading->words().first()->opacity(), 1.0);
        QCOMPARE(heading->subtitleItem()->opacity(), 1.0);
        heading->setTexts(QStringLiteral("Bring your mail."), QStringLiteral("Add one account."));
        driver->advanceBy(16);
        for (TextItem *word : heading->words())
            QCOMPARE(word->opacity(), 1.0);
        QCOMPARE(heading->subtitleItem()->opacity(), 1.0);
    }

    // A count still waiting for its thread when the window and the store go
    // keeps the store it reads until it has run.
    void aCountOutlivesItsWindow()
    {
        QSemaphore gate;
        {
            WindowRig rig(true, false);
            rig.makeModel();
            AppModel::countsPool().start([&gate] { gate.acquire(); });
            QVERIFY(stepOn<AccountsStep>(rig, 1));
            pass(rig, 1.5);
        }
        gate.release();
        AppModel::countsPool().waitForDone();
    }

    // Counted off the main thread once a second; the count includes every copy.
    void accountsCount()
    {
        useEnglish();
        WindowRig rig(true, false);
        MainWindow &window = rig.makeWindow();
        auto *tour = tourOf(window);
        press(tour, Qt::Key_Return);
        auto *step = qobject_cast<AccountsStep *>(tour->step());
        QVERIFY(step);
        const qint64 total = rig.store().totalMessages();
        QVERIFY(total > 0);
        QTRY_COMPARE_WITH_TIMEOUT(step->stored(), total, 30000);
        QCOMPARE(step->countText(), storedText(total));
        // The digits roll to the new figure over 0.5 s of the animation clock.
        QVERIFY(step->countRoll() < 0.01);
        driver->advanceBy(250);
        QVERIFY(step->countRoll() > 0.5 && step->countRoll() < 1);
        driver->advanceBy(260);
        QCOMPARE(step->countRoll(), 1.0);
        QCOMPARE(step->rowTexts().size(), rig.model->accounts().size());
        QVERIFY(step->rowTexts().first().endsWith(QStringLiteral(" | Connected")) || !rig.model->statuses().isEmpty());
    }

    void privacyPhases()
    {
        WindowRig rig(true, false);
        auto *step = stepOn<PrivacyStep>(rig, 2);
        QVERIFY(step);
        pass(rig, 0.5);
        QCOMPARE(step->phase(), 0);
        pass(rig, 0.5);
        QCOMPARE(step->phase(), 1);
        pass(rig, 0.41);
        QCOMPARE(step->phase(), 2);
    }

    void keysScript()
    {
        WindowRig rig(true, false);
        MainWindow &window = rig.makeWindow();
        auto *tour = tourOf(window);
        rig.model->setOnboardingStep(4);
        auto *step = qobject_cast<KeysStep *>(tour->step());
        QVERIFY(step);
        struct Moment {
            double at;
            QList<int> rows;
            int selected;
        };
        const QList<Moment> moments = {
            {1.3, {1, 2, 3, 4, 5}, 2}, {2.55, {1, 3, 4, 5}, 3}, {3.8, {1, 3, 4, 5}, 4}, {5.05, {1, 3, 5}, 5},
            {6.3, {1, 3, 5}, 3},       {7.55, {1, 5}, 5},       {8.95, {1, 2, 3, 4, 5}, 1}, {10.2, {1, 2, 3, 4, 5}, 2},
        };
        double now = 0;
        for (const Moment &m : moments) {
            // Just before, nothing has happened yet; at the moment, it has.
            pass(rig, m.at - now - 0.02);
            const int before = step->state().selected;
            pass(rig, 0.02);
            now = m.at;
            QList<int> ids;
            for (const DemoRow &r : step->state().rows)
                ids.append(r.id);
            QVERIFY2(ids == m.rows, qPrintable(QString::number(m.at)));
            QCOMPARE(step->state().selected, m.selected);
            QVERIFY(before != m.selected || m.at == 8.95);
        }
        // The notice of the E at 7.55 went 1.1 s later.
        QVERIFY(!step->state().note);
        // The user takes over: Shift+E archives too, the script stops.
        press(tour, Qt::Key_E, QStringLiteral("E"), Qt::ShiftModifier);
        QVERIFY(step->state().userDriving);
        QCOMPARE(step->state().rows.size(), 4);
        pass(rig, 20);
        QCOMPARE(step->state().rows.size(), 4);
        // Other letters pass on.
        QKeyEvent other(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QCoreApplication::sendEvent(tour, &other);
        QVERIFY(!other.isAccepted());
    }

    // The user's E: the row slides out to the right while fading and the
    // rows below move up; the notice rises from the card's edge and sinks
    // back 1.1 s later. The last row gone, "Inbox zero" grows in; a key
    // then brings the rows back, fading in.
    void keysMotion()
    {
        WindowRig rig(true, false);
        auto *step = stepOn<KeysStep>(rig, 4);
        QVERIFY(step);
        OnboardingView *tour = tourOf(*rig.window);
        const auto shown = [step](int id) {
            for (const KeysStep::ShownRow &row : step->shownRows())
                if (row.row.id == id)
                    return std::optional<KeysStep::ShownRow>(row);
            return std::optional<KeysStep::ShownRow>();
        };
        press(tour, Qt::Key_E, QStringLiteral("e"));
        pass(rig, 0.1);
        const auto leaving = shown(1);
        QVERIFY(leaving && leaving->leaving);
        QVERIFY(leaving->now.slide > 20 && leaving->now.slide < 260);
        QVERIFY(leaving->now.opacity > 0 && leaving->now.opacity < 1);
        QVERIFY(shown(2)->now.top > 8 && shown(2)->now.top < 50);
        QVERIFY(step->notePresence() > 0 && step->notePresence() < 1);
        pass(rig, 0.9);
        QVERIFY(!shown(1));
        QCOMPARE(shown(2)->now.top, 8.0);
        QCOMPARE(shown(2)->now.selected, 1.0);
        QCOMPARE(step->notePresence(), 1.0);
        pass(rig, 0.2);
        QVERIFY(!step->state().note);
        QVERIFY(step->notePresence() > 0 && step->notePresence() < 1);
        pass(rig, 0.2);
        QCOMPARE(step->notePresence(), 0.0);

        for (int i = 0; i < 4; ++i)
            press(tour, Qt::Key_E, QStringLiteral("e"));
        QVERIFY(step->emptyPresence() < 0.01);
        pass(rig, 1.0);
        QVERIFY(step->shownRows().isEmpty());
        QCOMPARE(step->emptyPresence(), 1.0);
        press(tour, Qt::Key_J, QStringLiteral("j"));
        pass(rig, 0.05);
        QVERIFY(step->emptyPresence() > 0 && step->emptyPresence() < 1);
        QCOMPARE(step->shownRows().size(), 5);
        QVERIFY(shown(3)->now.opacity > 0 && shown(3)->now.opacity < 1);
        pass(rig, 1.5);
        QCOMPARE(step->emptyPresence(), 0.0);
        for (const KeysStep::ShownRow &row : step->shownRows())
            QCOMPARE(row.now.opacity, 1.0);
        QCOMPARE(shown(5)->now.top, 8 + 4 * 42.0);
    }

    // Switching desktop notifications on asks the notification server: one
    // that answers allows, none refuses; the switch and the stored value
    // stay on either way.
    void alertsPermission_data()
    {
        QTest::addColumn<bool>("server");
        QTest::addColumn<QString>("hint");
        QTest::newRow("a server answers") << true << "Allowed.";
        QTest::newRow("no server") << false
                                   << "This desktop does not show notifications for DuzaZiver. Turn them on in its "
                                      "notification settings.";
    }
    void alertsPermission()
    {
        QFETCH(bool, server);
        QFETCH(QString, hint);
        std::optional<Velk::Testing::FakeNotificationServer> notifications;
        if (server)
            notifications.emplace();
        WindowRig rig(true, false);
        rig.preferences.setValue(QString::fromLatin1(PreferenceKey::systemNotifications), false);
        auto *step = stepOn<AlertsStep>(rig, 6);
        QVERIFY(step);
        QVERIFY(!step->systemSwitch()->isOn());
        step->systemSwitch()->click();
        QTRY_COMPARE_WITH_TIMEOUT(step->systemHint(), hint, 30000);
        QVERIFY(step->systemSwitch()->isOn());
        QVERIFY(rig.preferences.systemNotifications());
    }

    // Step 1 over a real account: the sheet that Return opens adds it
    // against the test Dovecot, the provider grid gives way to the list,
    // and the row follows the engine's status, a failed sync included.
    void accountsWithDovecot()
    {
        QTemporaryDir dir;
        Velk::VelkLog::setURL(dir.filePath(QStringLiteral("velk.log")));
        Velk::Keychain::setStore(std::make_shared<Velk::MemorySecretStore>());
        const QString password = QStringLiteral("tour-pass-9");
        Velk::Test::DovecotServer dovecot({{QStringLiteral("alice"), password}});
        QString error;
        QVERIFY2(dovecot.start(&error), qPrintable(error));
        auto store = std::make_shared<Velk::Store>(dir.filePath(QStringLiteral("mail.sqlite")));
        Preferences preferences(dir.filePath(QStringLiteral("DuzaZiver.conf")));
        Velk::MailEngine engine(store, false, Velk::MailSession::factory());
        AppModel model(store, engine, false, preferences);
        MainWindow window(model);
        installSheetsAndTour(window);
        QPointer<AddAccountSheet> sheet;
        window.setSheetFactory(MainWindow::Sheet::addAccount, [&](AppModel &m, QWidget *parent) -> QDialog * {
            sheet = AddAccountSheet::present(m, parent, AddAccountOptions{std::make_shared<FakeResolver>(), 0, 0});
            return sheet;
        });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *tour = tourOf(window);
        QVERIFY(tour);
        press(tour, Qt::Key_Return);
        press(tour, Qt::Key_Return);
        auto *step = qobject_cast<AccountsStep *>(tour->step());
        QVERIFY(step);
        QCOMPARE(step->providerButtons().size(), 6);
        QVERIFY(sheet);
        const auto set = [&](const char *name, const QString &text) {
            sheet->findChild<QLineEdit *>(QString::fromLatin1(name))->setText(text);
        };
        set("email", QStringLiteral("alice@example.org"));
        set("imapHost", QStringLiteral("127.0.0.1"));
        set("imapPort", QString::number(dovecot.plainPort()));
        set("smtpHost", QStringLiteral("127.0.0.1"));
        set("smtpPort", QStringLiteral("2525"));
        set("username", QStringLiteral("alice"));
        set("password", password);
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->looking(), 30000);
        sheet->findChild<QPushButton *>(QStringLiteral("connect"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(model.accounts().size(), 1, 30000);
        QCOMPARE(step->heading()->title(), QStringLiteral("Your mail is coming in."));
        QVERIFY(step->providerButtons().isEmpty());
        QVERIFY(step->addAnother());
        QTRY_COMPARE_WITH_TIMEOUT(step->rowTexts(), QStringList{QStringLiteral("alice@example.org | Connected")}, 30000);
        const auto mark = [&] { return statusMark(model.accounts().first(), model.statuses()); };
        QCOMPARE(mark(), StatusMark::connected);
        QVERIFY(tour->primaryButton()->isEnabled());

        dovecot.stop();
        const QString id = model.accounts().first().id;
        engine.sync(id, false);
        QTRY_VERIFY_WITH_TIMEOUT(model.statuses().value(id).error.has_value(), 30000);
        const QString line = statusLine(model.accounts().first(), model.statuses());
        QCOMPARE(line, Velk::Detection::firstCharacters(*model.statuses().value(id).error, 80));
        QCOMPARE(step->rowTexts(), QStringList{QStringLiteral("alice@example.org | ") + line});
        QCOMPARE(mark(), StatusMark::failed);
        window.close();
    }

    // The switch when a model can answer (a saved Claude key, Claude
    // chosen), storing the choice at once; the information otherwise.
    void aiStepSwitch()
    {
        WindowRig rig(true, false);
        auto *step = stepOn<AIStep>(rig, 5);
        QVERIFY(step);
        QVERIFY(!step->offersSwitch());

        auto keyring = std::make_shared<Velk::MemorySecretStore>();
        Velk::Keychain::setStore(keyring);
        const auto restore = qScopeGuard([] { Assistant::setUp(nullptr); });
        keyring->write(QString::fromUtf16(ClaudeClient::keyAccount), QStringLiteral("sk-ant-test"));
        rig.preferences.setValue(QString::fromLatin1(PreferenceKey::aiProvider), QStringLiteral("claude"));
        Assistant::setUp(&rig.preferences);
        QTRY_VERIFY_WITH_TIMEOUT(step->offersSwitch(), 30000);
        QVERIFY(step->aiSwitch()->isOn());
        step->aiSwitch()->click();
        QVERIFY(!rig.preferences.aiEnabled());
        QVERIFY(step->offersSwitch()); // off, but a model could still answer
        step->aiSwitch()->click();
        QVERIFY(rig.preferences.aiEnabled());

        // Stored off elsewhere: the switch follows.
        rig.preferences.setValue(QString::fromLatin1(PreferenceKey::aiEnabled), false);
        QVERIFY(!step->aiSwitch()->isOn());
    }

    void aiTyping()
    {
        WindowRig rig(true, false);
        auto *step = stepOn<AIStep>(rig, 5);
        QVERIFY(step);
        QCOMPARE(AIStep::summary().size(), 113);
        pass(rig, 0.69);
        QVERIFY(step->typed().isEmpty());
        pass(rig, 0.02);
        QCOMPARE(step->typed(), QStringLiteral("M"));
        pass(rig, 4);
        QCOMPARE(step->typed(), AIStep::summary());
    }

    void alertsLoop()
    {
        WindowRig rig(true, false);
        auto *step = stepOn<AlertsStep>(rig, 6);
        QVERIFY(step);
        QVERIFY(step->systemSwitch()->isOn()); // as stored: absent is on
        QVERIFY(!step->bulkSwitch()->isOn());
        const QList<std::tuple<double, bool, bool>> moments = {
            {0.69, false, true}, {0.71, true, true}, {3.29, true, true}, {3.31, false, false},
            {4.01, true, false}, {7.31, true, true},
        };
        double now = 0;
        for (const auto &[at, showing, code] : moments) {
            pass(rig, at - now);
            now = at;
            QVERIFY2(step->showing() == showing && step->code() == code, qPrintable(QString::number(at)));
        }
    }

    // The login switch writes our autostart file; a folder it cannot write
    // leaves the switch off with the note.
    void alertsSwitches()
    {
        QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        WindowRig rig(true, false);
        auto *step = stepOn<AlertsStep>(rig, 6);
        QVERIFY(step);
        QVERIFY(!step->loginSwitch()->isOn());
        step->loginSwitch()->click();
        QVERIFY(step->loginSwitch()->isOn());
        QCOMPARE(step->loginHint(), QStringLiteral("Mail only arrives while the app is running."));
        QVERIFY(QFile::exists(config.filePath(QStringLiteral("autostart"))));
        step->loginSwitch()->click();
        QVERIFY(!step->loginSwitch()->isOn());

        step->bulkSwitch()->click();
        QVERIFY(rig.preferences.notifyBulk());

        // A configuration folder that cannot hold one (a plain file: root
        // writes anywhere), seen by the step made on the next visit.
        QFile blocker(config.filePath(QStringLiteral("blocked")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("XDG_CONFIG_HOME", blocker.fileName().toUtf8());
        rig.model->setOnboardingStep(5);
        rig.model->setOnboardingStep(6);
        step = qobject_cast<AlertsStep *>(tourOf(*rig.window)->step());
        step->loginSwitch()->click();
        QVERIFY(!step->loginSwitch()->isOn());
        QCOMPARE(step->loginHint(), QStringLiteral("The desktop did not allow that. You can add DuzaZiver to the startup "
                                                   "applications in its settings."));
        qunsetenv("XDG_CONFIG_HOME");

        // The switch shows the stored value: absent is on, as new mail is
        // announced then. Off stores false, keeps the default hint, and the
        // next visit shows it off.
        QVERIFY(step->systemSwitch()->isOn());
        step->systemSwitch()->click();
        QVERIFY(!rig.preferences.systemNotifications());
        QCOMPARE(step->systemHint(), QStringLiteral("Your desktop shows them with its other notifications."));
        rig.model->setOnboardingStep(5);
        rig.model->setOnboardingStep(6);
        step = qobject_cast<AlertsStep *>(tourOf(*rig.window)->step());
        QVERIFY(!step->systemSwitch()->isOn());
    }

    void splitChoice()
    {
        WindowRig rig(true, false);
        auto *step = stepOn<SplitStep>(rig, 3);
        QVERIFY(step);
        // Absent: shown as people first, stored nothing.
        QVERIFY(!rig.preferences.contains(QStringLiteral("peopleFirst")));
        QCOMPARE(step->shownOrder(), (QList<int>{1, 3, 5, 0, 2, 4}));
        QCOMPARE(step->choiceOn(0), 1.0);
        QCOMPARE(step->bulkDim(), 1.0);
        step->oneListChoice()->click();
        QCOMPARE(rig.preferences.value(QStringLiteral("peopleFirst")).toString(), QStringLiteral("false"));
        QCOMPARE(step->shownOrder(), (QList<int>{1, 2, 3, 4, 5}));
        // The choices and the dimming move by their springs, not at once.
        driver->advanceBy(64);
        QVERIFY(step->choiceOn(0) > 0 && step->choiceOn(0) < 1);
        QVERIFY(step->choiceOn(1) > 0 && step->choiceOn(1) < 1);
        QVERIFY(step->bulkDim() > 0 && step->bulkDim() < 1);
        driver->advanceBy(1500);
        QCOMPARE(step->choiceOn(0), 0.0);
        QCOMPARE(step->choiceOn(1), 1.0);
        QCOMPARE(step->bulkDim(), 0.0);
        // Tapping the choice that is on changes nothing.
        step->oneListChoice()->click();
        driver->advanceBy(64);
        QCOMPARE(step->choiceOn(1), 1.0);
        step->peopleFirstChoice()->click();
        QVERIFY(rig.preferences.peopleFirst());
    }

    void doneCelebration()
    {
        WindowRig rig(true, false);
        auto *step = stepOn<DoneStep>(rig, 7);
        QVERIFY(step);
        QCOMPARE(step->stored(), rig.store().totalMessages());
        pass(rig, 0.69);
        QVERIFY(step->checkDrawn() < 1);
        pass(rig, 0.02);
        QCOMPARE(step->checkDrawn(), 1.0);
        QVERIFY(step->raysOut() < 1);
        pass(rig, 0.55);
        QCOMPARE(step->raysOut(), 1.0);
        // Out of range steps show Done too.
        rig.model->setOnboardingStep(-3);
        QVERIFY(qobject_cast<DoneStep *>(tourOf(*rig.window)->step()));
    }

    // Outside 0 to 7 the Done step shows, but the buttons and keys follow
    // the number: Continue; below 0 no Back and a forward step; past 7 a
    // finish forward and a step back that stays on Done.
    void stepsOutOfRange_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("back");
        QTest::addColumn<int>("afterRight");
        QTest::addColumn<int>("afterLeft");
        QTest::newRow("below") << -2 << false << -1 << -2;
        QTest::newRow("past") << 9 << true << 9 << 8;
        QTest::newRow("just past") << 8 << true << 8 << 7;
    }
    void stepsOutOfRange()
    {
        QFETCH(int, step);
        QFETCH(bool, back);
        QFETCH(int, afterRight);
        QFETCH(int, afterLeft);
        WindowRig rig(true, false);
        MainWindow &window = rig.makeWindow();
        auto *tour = tourOf(window);
        rig.model->setOnboardingStep(step);
        QVERIFY(qobject_cast<DoneStep *>(tour->step()));
        QCOMPARE(tour->buttonTitle(), QStringLiteral("Continue"));
        QCOMPARE(tour->backShown(), back);
        press(tour, Qt::Key_Right);
        QCOMPARE(rig.model->onboardingStep(), afterRight);
        QCOMPARE(rig.preferences.onboardingDone(), step > 6);
        rig.model->setOnboardingStep(step);
        press(tour, Qt::Key_Left);
        QCOMPARE(rig.model->onboardingStep(), afterLeft);
        QVERIFY(qobject_cast<DoneStep *>(tour->step()));
        rig.model->setOnboardingStep(7);
        QCOMPARE(tour->buttonTitle(), QStringLiteral("Open My Inbox"));
    }

    // Finish: stored, the people-first filter, the tour gone 0.85 s later;
    // a second finish meanwhile repeats it.
    void finish()
    {
        WindowRig rig(true, false);
        MainWindow &window = rig.makeWindow();
        auto *tour = tourOf(window);
        rig.model->setOnboardingStep(3);
        qobject_cast<SplitStep *>(tour->step())->peopleFirstChoice()->click();
        rig.model->setOnboardingStep(7);
        rig.model->setFilter(ListFilter::unread());
        press(tour, Qt::Key_Return);
        QVERIFY(rig.preferences.onboardingDone());
        QCOMPARE(rig.model->filter(), ListFilter::primary());
        QCOMPARE(rig.model->onboardingStep(), 7);
        pass(rig, 0.4);
        QVERIFY(window.reveal() > 0 && window.reveal() < 3600);
        // The inbox through the hole, for looking at.
        QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
        window.grab().save(QStringLiteral(SCREENSHOT_DIR "/tour-reveal.png"));
        tour->primaryButton()->click();
        QVERIFY(rig.preferences.onboardingDone());
        pass(rig, 0.44);
        QVERIFY(rig.model->onboardingActive());
        pass(rig, 0.02);
        QVERIFY(!rig.model->onboardingActive());
        QCOMPARE(window.reveal(), 0.0);
        QTRY_VERIFY_WITH_TIMEOUT(!window.tourView(), 30000);
    }

    // A new look chosen in Settings makes the window's content anew under
    // the tour; the tour goes on where it was, with what was done in it, and
    // only its colours follow.
    void aNewLookKeepsTheStep()
    {
        WindowRig rig(true, false);
        MainWindow &window = rig.makeWindow();
        OnboardingView *tour = tourOf(window);
        QVERIFY(tour);
        rig.model->setOnboardingStep(3);
        qobject_cast<SplitStep *>(tour->step())->oneListChoice()->click();
        press(tour, Qt::Key_Right);
        auto *keys = qobject_cast<KeysStep *>(tour->step());
        QVERIFY(keys);
        press(tour, Qt::Key_E, QStringLiteral("e"));
        pass(rig, 1.5);
        QVERIFY(keys->state().userDriving);
        QCOMPARE(keys->state().rows.size(), 4);
        QTRY_VERIFY_WITH_TIMEOUT(tour->hasFocus(), 30000);

        // The current dot, the fifth: 4 dots of 8 and 4 gaps of 6 in from
        // the row's left edge, the row 124 wide and 34 below the top.
        const auto currentDot = [tour] {
            const QImage shot = tour->grab().toImage();
            return shot.pixelColor((shot.width() - 124) / 2 + 4 * 8 + 4 * 6 + 13, 36);
        };
        QCOMPARE(currentDot(), AccentTheme::color(AccentTheme::coral));

        SettingsView settings(*rig.model);
        struct Change {
            QString button;
            bool dark;
            AccentTheme::Case accent;
        };
        const QList<Change> changes = {
            {QStringLiteral("segment-dark"), true, AccentTheme::coral},
            {QStringLiteral("accent-blue"), true, AccentTheme::blue},
            {QStringLiteral("segment-light"), false, AccentTheme::blue},
        };
        for (const auto &[button, dark, accent] : changes) {
            QPointer<QWidget> content = window.content();
            settings.findChild<QAbstractButton *>(button)->click();
            QTRY_VERIFY2_WITH_TIMEOUT(!content, qPrintable(button), 30000);
            QCOMPARE(rig.model->onboardingStep(), 4);
            QVERIFY2(tourOf(window) == tour && tour->step() == keys, qPrintable(button));
            QCOMPARE(tour->parentWidget(), window.content());
            QTRY_VERIFY_WITH_TIMEOUT(tour->isVisible(), 30000);
            QCOMPARE(tour->geometry(), window.content()->rect());
            QVERIFY(!window.toolbar()->isVisible());
            QVERIFY(keys->state().userDriving);
            QCOMPARE(keys->state().rows.size(), 4);
            QVERIFY(!rig.preferences.peopleFirst());
            QTRY_VERIFY_WITH_TIMEOUT(tour->hasFocus(), 30000);
            QCOMPARE(window.content()->palette().color(QPalette::Window).lightness() < 128, dark);
            QCOMPARE(currentDot(), AccentTheme::color(accent));
        }
        press(tour, Qt::Key_Right);
        QCOMPARE(rig.model->onboardingStep(), 5);
    }

    // The eight settled steps at 1240 by 780, for looking at.
    void pictures()
    {
        WindowRig rig(true, false);
        rig.makeModel();
        auto tour = std::make_unique<OnboardingView>(*rig.model, [] {});
        tour->resize(1240, 780);
        tour->show();
        QVERIFY(QTest::qWaitForWindowExposed(tour.get()));
        const QString folder = QStringLiteral(SCREENSHOT_DIR);
        QDir().mkpath(folder);
        for (int n = 0; n < 8; ++n) {
            rig.model->setOnboardingStep(n);
            pass(rig, n == 4 ? 2.7 : n == 6 ? 1.5 : 3);
            // The backdrop's pictures are made on a worker thread.
            QTRY_VERIFY_WITH_TIMEOUT(tour->backdropSettled(), 30000);
            QVERIFY(tour->grab().save(folder + QStringLiteral("/tour-%1.png").arg(n)));
        }
    }
};

int main(int argc, char *argv[])
{
    useEnglish();
    QApplication app(argc, argv);
    OnboardingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_onboarding.moc"
