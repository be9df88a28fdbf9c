// Times two engine operations over many rows: staging an archive of 500
// conversations, and waking 10,000 snoozed messages. What counts is the time
// the main thread is busy with them; both should stay well under 100 ms. The
// wake-up does its store work on a pool thread, so its figure is the main
// thread's busy time until the wake-up is announced (wall time minus the
// time the event loop slept), and its whole duration is shown beside it. Each is also compared with
// a reference run of the bare store calls it is made of, to show what the
// engine adds. The mailbox is a real database file in a temporary folder.
// BENCH_ENGINE_PARTS=1 also times the store calls one by one and prints the
// plan of the thread-copies query.

#include "Engine/Engine.h"
#include "Store/Store.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Velk;

namespace {

// A server that answers at once, so only the engine's own work is timed.
class InstantSession final : public SessionInterface {
public:
    void shareSignIn(std::shared_ptr<SignInGate>) override {}
    QCoro::Task<> verify() override { co_return; }
    QCoro::Task<> disconnect() override { co_return; }
    QCoro::Task<> startWatchingInbox(std::function<void()>, std::function<void()>) override { co_return; }
    QCoro::Task<QList<Folder>> refreshFolders() override { co_return {}; }
    QCoro::Task<SyncOutcome> sync(qint64, int, bool, std::function<void(const QList<MessageRecord> &)>) override
    {
        co_return {};
    }
    QCoro::Task<int> backfill(qint64, int) override { co_return 0; }
    QCoro::Task<int> fetchBodies(qint64, int) override { co_return 0; }
    QCoro::Task<> ensureBody(qint64) override { co_return; }
    QCoro::Task<bool> ensureInvite(qint64) override { co_return false; }
    QCoro::Task<QHash<QString, QString>> inlineImages(qint64) override { co_return {}; }
    QCoro::Task<QByteArray> attachmentData(qint64, QString) override { co_return {}; }
    QCoro::Task<> saveAttachment(qint64, QString, QString) override { co_return; }
    QCoro::Task<> setFlag(SystemFlag, QList<qint64>, QString, bool, qint64) override { co_return; }
    QCoro::Task<> move(QList<qint64>, QString, QString, qint64) override { co_return; }
    QCoro::Task<Folder> archiveFolder() override { co_return {}; }
    QCoro::Task<Folder> ensuredFolder(FolderRole) override { co_return {}; }
    QCoro::Task<> appendToSent(QByteArray, QDateTime) override { co_return; }
};

struct Figures {
    double p50 = 0;
    double max = 0;
};

Figures measure(int runs, const std::function<void()> &prepare, const std::function<void()> &body)
{
    std::vector<double> ms;
    for (int run = 0; run < runs + 1; ++run) {
        prepare();
        QElapsedTimer timer;
        timer.start();
        body();
        if (run > 0) // the first run warms the caches
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

// The main thread's busy time of an operation that finishes asynchronously:
// wall time until `done` holds, less the time the event loop was blocked.
struct BusyFigures {
    Figures busy;
    Figures wall;
};

BusyFigures measureBusy(int runs, const std::function<void()> &prepare, const std::function<void()> &start,
                        const std::function<bool()> &done)
{
    auto *dispatcher = QAbstractEventDispatcher::instance();
    QElapsedTimer blockedSince;
    qint64 blockedNs = 0;
    const auto toBlock = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                          [&] { blockedSince.start(); });
    const auto awake = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] {
        if (blockedSince.isValid()) {
            blockedNs += blockedSince.nsecsElapsed();
            blockedSince.invalidate();
        }
    });
    std::vector<double> busy, wall;
    for (int run = 0; run < runs + 1; ++run) {
        prepare();
        blockedNs = 0;
        QElapsedTimer timer;
        timer.start();
        start();
        while (!done())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const qint64 total = timer.nsecsElapsed();
        if (run > 0) {
            busy.push_back(double(total - blockedNs) / 1e6);
            wall.push_back(double(total) / 1e6);
        }
    }
    QObject::disconnect(toBlock);
    QObject::disconnect(awake);
    std::sort(busy.begin(), busy.end());
    std::sort(wall.begin(), wall.end());
    return {{busy[busy.size() / 2], busy.back()}, {wall[wall.size() / 2], wall.back()}};
}

// `judged`: the line's longest run is held to 100 ms.
void report(const char *name, const Figures &engine, const Figures &reference, bool judged = false)
{
    std::printf("%-34s p50 %7.2f ms  max %7.2f ms  (%.0f%% of 100 ms)  reference p50 %7.2f ms  ratio %.2f%s\n", name,
                engine.p50, engine.max, engine.p50, reference.p50, engine.p50 / std::max(reference.p50, 1e-6),
                !judged ? "" : engine.max <= 100 ? "  target max <= 100 ms \u2713" : "  target max <= 100 ms \u2717");
}

} // namespace

int main(int argc, char **argv)
{
    // The plain event dispatcher reports waking right after its wait, so the
    // busy time below is exact; the glib one reports it late.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    auto store = std::make_shared<Store>(dir.filePath(QStringLiteral("mail.sqlite")));

    Account account;
    account.id = QStringLiteral("bench");
    account.email = QStringLiteral("bench@example.org");
    account.provider = QStringLiteral("imap");
    store->save(account);
    const Folder inbox = store->upsertFolder(account.id, QStringLiteral("INBOX"), QStringLiteral("Inbox"), FolderRole::inbox);
    const Folder sent = store->upsertFolder(account.id, QStringLiteral("Sent"), QStringLiteral("Sent"), FolderRole::sent);

    // 500 conversations of two inbox messages and a sent reply, and 10,000
    // further inbox messages to snooze.
    constexpr int conversations = 500;
    constexpr int snoozedCount = 10'000;
    QList<MessageRecord> rows;
    QStringList threadIds;
    qint64 uid = 1;
    auto header = [&](const Folder &folder, const QString &threadId) {
        MessageRecord record(account.id, *folder.id, uid++);
        record.messageId = QStringLiteral("<%1@bench>").arg(record.uid);
        record.threadId = threadId;
        record.subject = QStringLiteral("Subject %1").arg(record.uid);
        record.fromAddress = QStringLiteral("someone@example.net");
        record.date = 1'700'000'000 + double(record.uid);
        record.size = 4000;
        return record;
    };
    for (int i = 0; i < conversations; ++i) {
        const QString threadId = QStringLiteral("thread-%1").arg(i);
        threadIds.append(threadId);
        rows.append(header(inbox, threadId));
        rows.append(header(inbox, threadId));
        rows.append(header(sent, threadId));
    }
    QList<MessageRecord> inboxRows;
    for (const MessageRecord &row : rows)
        if (row.folderId == *inbox.id)
            inboxRows.append(row);
    QList<MessageRecord> sentRows;
    for (const MessageRecord &row : rows)
        if (row.folderId == *sent.id)
            sentRows.append(row);
    store->insertHeaders(inboxRows, FolderRole::inbox);
    store->insertHeaders(sentRows, FolderRole::sent);
    QList<MessageRecord> sleepers;
    for (int i = 0; i < snoozedCount; ++i) {
        MessageRecord record = header(inbox, QStringLiteral("snoozed-%1").arg(i));
        record.isRead = true;
        sleepers.append(record);
    }
    QList<qint64> sleeperIds;
    for (const MessageRecord &row : store->insertHeaders(sleepers, FolderRole::inbox))
        sleeperIds.append(*row.id);

    auto clock = std::make_shared<ManualClock>();
    KeychainAccess noKeychain{[](const QString &) { return std::optional<QString>(); },
                              [](const QString &, const QString &) {}, [](const QString &) {}};
    MailEngine engine(
        store, false,
        [](const Account &, std::shared_ptr<Store>, PasswordProvider) { return std::make_shared<InstantSession>(); },
        noKeychain, clock);

    constexpr int runs = 15;
    const Figures archive = measure(
        runs, [] {},
        [&] {
            if (!engine.archive(threadIds))
                std::abort();
            engine.undoLast(); // outside the figure would be fairer, but undo is as cheap
        });
    const Figures archiveReference = measure(
        runs, [] {},
        [&] {
            QList<qint64> ids;
            for (const QString &threadId : std::as_const(threadIds))
                for (const MessageRecord &copy : store->copies(threadId, FolderRole::inbox))
                    ids.append(*copy.id);
            store->update(ids, QStringLiteral("hidden"), Store::ColumnValue(true));
            store->update(ids, QStringLiteral("hidden"), Store::ColumnValue(false));
        });
    report("archive 500 conversations (+undo)", archive, archiveReference);
    if (qEnvironmentVariableIsSet("BENCH_ENGINE_PARTS")) {
        QList<qint64> ids;
        const Figures reads = measure(runs, [&] { ids.clear(); }, [&] {
            for (const QString &threadId : std::as_const(threadIds))
                for (const MessageRecord &copy : store->copies(threadId, FolderRole::inbox))
                    ids.append(*copy.id);
        });
        const Figures writes = measure(runs, [] {}, [&] { store->update(ids, QStringLiteral("hidden"), Store::ColumnValue(false)); });
        report("  500 copies() reads", reads, reads);
        report("  one update of 1000 rows", writes, writes);
        // The same reads steered to the thread index, for comparison.
        const Figures steered = measure(runs, [] {}, [&] {
            for (const QString &threadId : std::as_const(threadIds))
                store->db().read([&](Sql::Connection &db) {
                    auto select = db.prepare("SELECT id FROM message WHERE threadId = ? AND +role = ? AND hidden = 0");
                    select.bind(1, threadId).bind(2, QStringLiteral("inbox"));
                    while (select.step()) {
                    }
                });
        });
        report("  500 reads by the thread index", steered, steered);
        store->db().read([&](Sql::Connection &db) {
            auto plan = db.prepare("EXPLAIN QUERY PLAN SELECT id FROM message WHERE threadId = ? AND role = ? AND hidden = 0");
            plan.bind(1, threadIds.first()).bind(2, QStringLiteral("inbox"));
            while (plan.step())
                std::printf("  plan: %s\n", qPrintable(plan.text(3)));
        });
    }

    auto snoozeAll = [&] {
        store->update(sleeperIds, QStringLiteral("snoozedUntil"), Store::ColumnValue(clock->now() - 1));
        store->update(sleeperIds, QStringLiteral("isRead"), Store::ColumnValue(true));
    };
    int woken = 0;
    QObject::connect(&MailNotifications::shared(), &MailNotifications::newMail, [&] { ++woken; });
    int expected = 0;
    const BusyFigures wakeBusy = measureBusy(
        runs, snoozeAll,
        [&] {
            expected = woken + 1;
            engine.wakeSnoozed();
        },
        [&] { return woken >= expected; });
    const Figures wake = wakeBusy.busy;
    const Figures wakeReference = measure(runs, snoozeAll, [&] {
        const QList<MessageRecord> due = store->dueSnoozed(clock->now());
        QList<qint64> ids;
        for (const MessageRecord &row : due)
            ids.append(*row.id);
        store->update(ids, QStringLiteral("snoozedUntil"), Store::ColumnValue(0.0));
        store->update(ids, QStringLiteral("isRead"), Store::ColumnValue(false));
    });
    report("wake 10,000 snoozed messages", wake, wakeReference, true);
    report("  the whole wake-up, off the main thread too", wakeBusy.wall, wakeReference, true);
    if (qEnvironmentVariableIsSet("BENCH_ENGINE_PARTS")) {
        const Figures due = measure(runs, snoozeAll, [&] { store->dueSnoozed(clock->now()); });
        const Figures write = measure(runs, [] {}, [&] {
            store->update(sleeperIds, QStringLiteral("snoozedUntil"), Store::ColumnValue(0.0));
        });
        report("  dueSnoozed() of 10,000", due, due);
        report("  one update of 10,000 rows", write, write);
    }
    return 0;
}
