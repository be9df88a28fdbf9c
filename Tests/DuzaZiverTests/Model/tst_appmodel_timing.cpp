// When the model reloads and counts, on the engine's manual clock: the
// throttle after engine notices, the pause after typing, one count run at a
// time with one more for the requests made meanwhile, and a model that goes
// while its counts run.

#include "ModelRig.h"

#include "Engine/MailNotifications.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {

// Holds the counts' one pool thread until released.
struct PoolGate {
    QSemaphore entered;
    QSemaphore gate;
    PoolGate()
    {
        AppModel::countsPool().start([this] {
            entered.release();
            gate.acquire();
        });
        entered.acquire();
    }
    ~PoolGate() { release(); }
    void release()
    {
        if (gate.available() == 0)
            gate.release();
    }
};

} // namespace

class AppModelTimingTest : public QObject {
    Q_OBJECT
private slots:
    void tenNoticesIn20MsGiveOneReloadAt60Ms()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        QSignalSpy reloads(&model, &AppModel::reloaded);
        for (int i = 0; i < 10; ++i) {
            MailNotifications::shared().postMailChanged();
            ModelRig::settle();
            rig.clock().advance(0.002);
        }
        rig.clock().advance(0.0399); // 59.9 ms after the first
        ModelRig::settle();
        QCOMPARE(reloads.size(), 0);
        rig.clock().advance(0.0001);
        QCOMPARE(reloads.size(), 1);
        rig.clock().advance(1);
        ModelRig::settle();
        QCOMPARE(reloads.size(), 1);
        // The next burst schedules the next reload.
        MailNotifications::shared().postMailChanged();
        rig.reloadAfterNotices();
        QCOMPARE(reloads.size(), 2);
    }

    // A throttle, not a restarted timer: notices every 10 ms for 200 ms still
    // reload every 60 ms.
    void steadyNoticesStillReload()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        QSignalSpy reloads(&model, &AppModel::reloaded);
        for (int i = 0; i < 20; ++i) {
            MailNotifications::shared().postMailChanged();
            ModelRig::settle();
            rig.clock().advance(0.010);
        }
        QCOMPARE(reloads.size(), 3);
    }

    void fiveKeys10MsApartReloadOnce40MsAfterTheFifth()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        model.setSelection({model.threads().first().id()});
        model.selectionChanged();
        QVERIFY(!model.conversation().isEmpty());
        QSignalSpy reloads(&model, &AppModel::reloaded);
        const QString word = QStringLiteral("planning");
        for (int i = 1; i <= 5; ++i) {
            model.setSearchText(word.left(i));
            if (i < 5)
                rig.clock().advance(0.010);
        }
        rig.clock().advance(0.0399);
        QCOMPARE(reloads.size(), 0);
        QCOMPARE(model.selection().size(), 1);
        rig.clock().advance(0.0001);
        QCOMPARE(reloads.size(), 1);
        QVERIFY(model.selection().isEmpty());
        QVERIFY(model.conversation().isEmpty());
        QCOMPARE(model.scopeTitle(), QStringLiteral("Search"));
        rig.clock().advance(1);
        QCOMPARE(reloads.size(), 1);
    }

    // The same text again is no change; searchNow() runs a pending step at
    // once and leaves nothing behind to clear a selection made after it.
    void repeatsAndSearchNow()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        QSignalSpy reloads(&model, &AppModel::reloaded);
        model.setSearchText(QString());
        rig.clock().advance(0.05);
        QCOMPARE(reloads.size(), 0);
        model.setSearchText(QStringLiteral("planning"));
        model.searchNow();
        QCOMPARE(reloads.size(), 1);
        QVERIFY(!model.threads().isEmpty());
        model.setSelection({model.threads().first().id()});
        rig.clock().advance(0.05);
        QCOMPARE(reloads.size(), 1);
        QCOMPARE(model.selection().size(), 1);
        model.searchNow(); // nothing pending
        QCOMPARE(reloads.size(), 1);
    }

    void threeReloadsDuringACountRunGiveExactlyOneMore()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        const qsizetype before = rig.badge.shown.size();
        {
            PoolGate gate;
            model.reload(); // this run waits for the pool
            model.reload();
            model.reload();
            model.reload();
            QCoreApplication::processEvents(); // nothing can finish while the gate holds
            QCOMPARE(rig.badge.shown.size(), before);
        }
        ModelRig::settle();
        QCOMPARE(rig.badge.shown.size(), before + 2);
        ModelRig::settle();
        QCOMPARE(rig.badge.shown.size(), before + 2);
    }

    // Under the sanitizers: the run finishes after the model is gone and its
    // result is dropped.
    void modelDestroyedWhileCountsRun()
    {
        ModelRig rig;
        rig.makeModel();
        const qsizetype before = rig.badge.shown.size();
        {
            PoolGate gate;
            rig.model->reload();
            rig.model.reset();
        }
        ModelRig::settle();
        QCOMPARE(rig.badge.shown.size(), before);
    }

    // Destroying the model ends its waits on the clock: nothing is left
    // sleeping (the sanitizers' leak check sees the frames freed).
    void modelDestroyedWhileWaiting()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        const int sleepers = rig.clock().sleepers();
        MailNotifications::shared().postMailChanged();
        ModelRig::settle();
        model.setSearchText(QStringLiteral("x"));
        model.show(Toast(QStringLiteral("Hi"), Toast::Action::none(), 5));
        QCOMPARE(rig.clock().sleepers(), sleepers + 3);
        rig.model.reset();
        QCOMPARE(rig.clock().sleepers(), sleepers);
        rig.clock().advance(10);
    }

    void badgeFollowsTheUnreadTotal()
    {
        ModelRig rig(false);
        const Account account = rig.engineRig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.engineRig.folder(account.id, FolderRole::inbox);
        AppModel &model = rig.makeModel();
        QCOMPARE(rig.badge.shown.last(), std::nullopt);
        QList<MessageRecord> records;
        for (int i = 0; i < 12345; ++i) {
            MessageRecord m(account.id, *inbox.id, i + 1);
            m.threadId = QStringLiteral("t%1").arg(i);
            m.messageId = QStringLiteral("<%1@x>").arg(i);
            m.date = 1000 + i;
            records.append(m);
        }
        rig.store().insertHeaders(records, FolderRole::inbox);
        model.reload();
        ModelRig::settle();
        QCOMPARE(model.unreadTotal(), 12345);
        QCOMPARE(rig.badge.shown.last(), std::optional<qint64>(12345));
    }
};

QTEST_MAIN(AppModelTimingTest)
#include "tst_appmodel_timing.moc"
