// Times every list, count, search, statistic and completion the interface
// runs, on a synthetic mailbox (default 1,000,000 messages), each against its
// target. The mailbox is built once and kept in a cache file named after the
// generator's seed, the size and the schema version (BENCH_STORE_CACHE, else
// a "cache" folder beside this program, inside the build folder), so a
// re-run takes minutes. Writes, the upgrade of an older file and the size go
// to a copy of it. BENCH_STORE_PLANS=1 prints the plans of the queries.

#include "BenchCache.h"

#include "Store/Records.h"
#include "Store/Stats.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

using namespace Velk;

namespace {

const QString benchAccount = QStringLiteral("bench");
constexpr int pageSize = 50;

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Figures {
    double p50 = 0;
    double p95 = 0;
    double cpu50 = 0;
    int runs = 0;
};

double at(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(q * double(values.size() - 1) + 0.5))];
}

// Two warm-up calls, then 40 runs or as many as fit in about 3 seconds (at
// least 5); a call slower than 2 seconds is run 3 times.
Figures measure(const std::function<void()> &body)
{
    QElapsedTimer first;
    first.start();
    body();
    const bool slow = first.elapsed() > 2000;
    if (!slow)
        body();
    std::vector<double> wall, cpu;
    QElapsedTimer total;
    total.start();
    const size_t most = slow ? 3 : 40;
    while (wall.size() < most && (wall.size() < (slow ? 3u : 5u) || total.elapsed() < 3000)) {
        QElapsedTimer t;
        const double c0 = threadCpuMs();
        t.start();
        body();
        wall.push_back(double(t.nsecsElapsed()) / 1e6);
        cpu.push_back(threadCpuMs() - c0);
    }
    return {at(wall, 0.5), at(wall, 0.95), at(cpu, 0.5), int(wall.size())};
}

int missed = 0;

// One line per figure: p50 and p95 of wall time, the thread's CPU time at
// p50 (the machine may be shared), the target on p95 and the verdict.
void report(const QString &name, const Figures &f, double targetMs, const QString &note = QString())
{
    const bool ok = f.p95 <= targetMs;
    missed += ok ? 0 : 1;
    std::printf("  %-46s p50 %9.2f  p95 %9.2f  cpu %9.2f ms  target <= %6.0f ms  %s%s\n", name.toUtf8().constData(),
                f.p50, f.p95, f.cpu50, targetMs, ok ? "\u2713" : "\u2717",
                note.isEmpty() ? "" : ("  " + note).toUtf8().constData());
    std::fflush(stdout);
}

void reportAtLeast(const QString &name, double value, double target, const char *unit, const QString &note = QString())
{
    const bool ok = value >= target;
    missed += ok ? 0 : 1;
    std::printf("  %-46s %12.0f %s   target >= %.0f %s  %s%s\n", name.toUtf8().constData(), value, unit, target, unit,
                ok ? "\u2713" : "\u2717", note.isEmpty() ? "" : ("  " + note).toUtf8().constData());
    std::fflush(stdout);
}

void reportAtMost(const QString &name, double value, double target, const char *unit, const QString &note = QString())
{
    const bool ok = value <= target;
    missed += ok ? 0 : 1;
    std::printf("  %-46s %12.2f %s   target <= %.2f %s  %s%s\n", name.toUtf8().constData(), value, unit, target, unit,
                ok ? "\u2713" : "\u2717", note.isEmpty() ? "" : ("  " + note).toUtf8().constData());
    std::fflush(stdout);
}

qint64 scalar(Store &store, const char *sql)
{
    return store.db().read([&](Sql::Connection &db) {
        auto select = db.prepare(sql);
        return select.step() && !select.isNull(0) ? select.int64(0) : qint64(0);
    });
}

// The synthetic rows are all plain inbox mail; spread categories, questions,
// flags and snoozes over them and file some sent questions, so every smart
// mailbox has rows to find.
void decorate(Store &store, double now)
{
    const Folder sent = store.upsertFolder(benchAccount, QStringLiteral("Sent"), QStringLiteral("Sent"), FolderRole::sent);
    store.db().write([&](Sql::Connection &db) {
        db.executeScript(QStringLiteral(
            "UPDATE message SET category = CASE id % 4 WHEN 0 THEN 'primary' WHEN 1 THEN 'updates' "
            "WHEN 2 THEN 'promotions' ELSE 'social' END WHERE isBulk = 1"));
        db.executeScript(QStringLiteral("UPDATE message SET asksQuestion = 1 WHERE id % 10 = 0"));
        db.executeScript(QStringLiteral("UPDATE message SET isFlagged = 1 WHERE id % 50 = 7"));
        db.run("UPDATE message SET snoozedUntil = ? WHERE id % 200 = 3", now + 86400.0);
        // Every 50th thread gets a sent question of ours a minute after its row.
        db.run("INSERT INTO message(accountId, folderId, uid, role, messageId, threadId, subject, fromName, "
               "fromAddress, date, isRead, asksQuestion, bodyState)\n"
               "SELECT accountId, ?, uid, 'sent', '<s' || uid || '@bench>', threadId, 'Re: ' || subject, 'Bench', "
               "'bench@bench', date + 60, 1, 1, 1 FROM message WHERE role = 'inbox' AND id % 50 = 1",
               *sent.id);
        db.executeScript(QStringLiteral("INSERT INTO message_fts(rowid, subject, sender, recipients, body) "
                                        "SELECT id, subject, fromName || ' ' || fromAddress, '', '' FROM message "
                                        "WHERE role = 'sent'"));
    });
    store.db().writeWithoutTransaction([](Sql::Connection &db) { db.executeScript(QStringLiteral("ANALYZE")); });
}

void runLists(Store &store)
{
    const qint64 inbox = *store.folder(benchAccount, FolderRole::inbox)->id;
    struct Scope {
        QString name;
        MailboxScope scope;
        std::optional<QString> category;
    };
    const QList<Scope> scopes = {
        {QStringLiteral("All Inboxes"), MailboxScope::ofRole(FolderRole::inbox), std::nullopt},
        {QStringLiteral("inbox of the account"), MailboxScope::ofRole(FolderRole::inbox, benchAccount), std::nullopt},
        {QStringLiteral("inbox, category updates"), MailboxScope::ofRole(FolderRole::inbox), QStringLiteral("updates")},
        {QStringLiteral("Sent"), MailboxScope::ofRole(FolderRole::sent), std::nullopt},
        {QStringLiteral("folder INBOX"), MailboxScope::ofFolder(inbox), std::nullopt},
        {QStringLiteral("Needs Reply"), MailboxScope::needsReply(), std::nullopt},
        {QStringLiteral("Waiting"), MailboxScope::waiting(), std::nullopt},
        {QStringLiteral("Snoozed"), MailboxScope::snoozed(), std::nullopt},
        {QStringLiteral("Flagged"), MailboxScope::flagged(), std::nullopt},
    };
    std::printf(" lists, %d threads per page\n", pageSize);
    for (const Scope &s : scopes) {
        for (int page : {1, 20}) {
            int rows = 0;
            const Figures f = measure(
                [&] { rows = int(store.threads(s.scope, s.category, pageSize, (page - 1) * pageSize).size()); });
            report(QStringLiteral("%1, page %2").arg(s.name).arg(page), f, 10, QStringLiteral("%1 rows").arg(rows));
        }
    }
    std::printf(" counts\n");
    const QList<Scope> counted = {
        {QStringLiteral("All Inboxes"), MailboxScope::ofRole(FolderRole::inbox), std::nullopt},
        {QStringLiteral("inbox of the account"), MailboxScope::ofRole(FolderRole::inbox, benchAccount), std::nullopt},
        {QStringLiteral("Needs Reply"), MailboxScope::needsReply(), std::nullopt},
        {QStringLiteral("Waiting"), MailboxScope::waiting(), std::nullopt},
        {QStringLiteral("Snoozed"), MailboxScope::snoozed(), std::nullopt},
        {QStringLiteral("Flagged"), MailboxScope::flagged(), std::nullopt},
    };
    for (const Scope &s : counted) {
        qint64 n = 0;
        const Figures f = measure([&] { n = store.count(s.scope); });
        report(QStringLiteral("count ") + s.name, f, 10, QStringLiteral("= %1").arg(n));
    }
    qint64 total = 0;
    const Figures unread = measure([&] { total = store.unreadCounts().inboxTotal; });
    report(QStringLiteral("unread by account"), unread, 10, QStringLiteral("= %1").arg(total));
    qint64 categories = 0;
    const Figures byCategory = measure([&] { categories = store.unreadByCategory().size(); });
    report(QStringLiteral("unread by category"), byCategory, 10, QStringLiteral("%1 categories").arg(categories));
    report(QStringLiteral("unread by category of the account"), measure([&] { store.unreadByCategory(benchAccount); }),
           10);
}

void runSearch(Store &store)
{
    const qint64 rows = scalar(store, "SELECT MAX(id) FROM message");
    auto share = [&](const QString &expression) {
        const qint64 hits = store.db().read([&](Sql::Connection &db) {
            auto select = db.prepare("SELECT COUNT(*) FROM message_fts WHERE message_fts MATCH ?");
            select.bind(1, expression);
            select.step();
            return select.int64(0);
        });
        return QStringLiteral("matches %1 % of rows").arg(100.0 * double(hits) / double(rows), 0, 'f', 2);
    };
    std::printf(" search, %d results\n", pageSize);
    struct Query {
        QString name;
        QString text;
        double target;
        QString expression;
    };
    // Every term is a prefix: "w200" also finds w2000-w2009 and w20000-w20099,
    // together in about a third of the rows.
    const QList<Query> queries = {
        {QStringLiteral("rare word"), QStringLiteral("w29990"), 4, QStringLiteral("\"w29990\"*")},
        {QStringLiteral("common word (a third of rows)"), QStringLiteral("w200"), 86, QStringLiteral("\"w200\"*")},
        {QStringLiteral("from: a sender"), QStringLiteral("from:sender1234"), 13,
         QStringLiteral("sender : \"sender1234\"*")},
        {QStringLiteral("two-letter prefix"), QStringLiteral("w2"), 74, QStringLiteral("\"w2\"*")},
        {QStringLiteral("is:unread"), QStringLiteral("is:unread"), 10, QString()},
    };
    for (const Query &q : queries) {
        int n = 0;
        const Figures f = measure([&] { n = int(store.search(q.text, pageSize).size()); });
        report(QStringLiteral("search ") + q.name, f, q.target,
               QStringLiteral("%1 rows%2").arg(n).arg(q.expression.isEmpty() ? QString() : "; " + share(q.expression)));
    }
    const QString question = QStringLiteral("What about the invoice, meeting, proposal, contract, delivery, schedule, "
                                            "budget, northwind, lisbon, brochure, w17 and w230 this quarter?");
    int n = 0;
    const Figures relevant = measure([&] { n = int(store.relevant(question, 12).size()); });
    report(QStringLiteral("relevant, 12 keywords"), relevant, 100, QStringLiteral("%1 rows").arg(n));
}

void runStatistics(Store &store, double now)
{
    std::printf(" statistics and completion (off the main thread)\n");
    const QDateTime at = dateFromSeconds(now);
    for (const auto &[days, target] : {std::pair{7, 50.0}, std::pair{30, 100.0}, std::pair{365, 500.0}}) {
        InboxStats s;
        const Figures f = measure([&] { s = store.stats(days, at); });
        report(QStringLiteral("stats over %1 days").arg(days), f, target, QStringLiteral("received %1").arg(s.received));
    }
    QList<BulkSender> senders;
    const Figures bulk = measure([&] { senders = store.bulkSenders(200); });
    report(QStringLiteral("clean-up sender list (200)"), bulk, 200, QStringLiteral("%1 senders").arg(senders.size()));
    std::printf(" address completion, per keystroke\n");
    const QString typed = QStringLiteral("sender12@bench");
    for (int length = 2; length <= typed.size(); length += 2) {
        const QString text = typed.left(length);
        int found = 0;
        const Figures f = measure([&] { found = int(store.contacts(text, 6).size()); });
        report(QStringLiteral("contacts(\"%1\", 6)").arg(text), f, 10, QStringLiteral("%1 found").arg(found));
    }
}

QList<MessageRecord> headerBatch(qint64 folderId, qint64 firstUid, int count, double now)
{
    QList<MessageRecord> batch;
    for (int i = 0; i < count; ++i) {
        MessageRecord m(benchAccount, folderId, firstUid + i);
        m.messageId = QStringLiteral("<new%1@bench>").arg(firstUid + i);
        m.threadId = benchAccount + QStringLiteral(":new") + QString::number(firstUid + i);
        m.subject = QStringLiteral("Quarterly planning notes %1 for the northwind launch").arg(firstUid + i);
        m.fromName = QStringLiteral("Sender %1").arg(i);
        m.fromAddress = QStringLiteral("sender%1@bench.example").arg(i);
        m.toList = MessageRecord::encodeAddresses({{QStringLiteral("Bench"), QStringLiteral("bench@bench.example")}});
        m.date = now + i;
        m.snippet = QStringLiteral("Here are the notes from the meeting about the schedule, the budget and the "
                                   "delivery of the samples; please review them before Thursday.");
        batch.append(m);
    }
    return batch;
}

void runWrites(Store &store, double now)
{
    std::printf(" writes\n");
    const Folder target = store.upsertFolder(benchAccount, QStringLiteral("INBOX/New"), QStringLiteral("New"),
                                             FolderRole::inbox);
    qint64 uid = 1;
    std::vector<double> ms, cpu;
    for (int i = 0; i < 40; ++i) {
        const auto batch = headerBatch(*target.id, uid, 150, now);
        uid += 150;
        QElapsedTimer t;
        const double c0 = threadCpuMs();
        t.start();
        store.insertHeaders(batch, FolderRole::inbox);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        cpu.push_back(threadCpuMs() - c0);
    }
    const double p50 = at(ms, 0.5);
    reportAtLeast(QStringLiteral("insert headers with full-text rows"), 150.0 / (p50 / 1000.0), 20000, "msg/s",
                  QStringLiteral("batches of 150 into the inbox, p50 %1 ms, p95 %2 ms, cpu p50 %3 ms")
                      .arg(p50, 0, 'f', 2)
                      .arg(at(ms, 0.95), 0, 'f', 2)
                      .arg(at(cpu, 0.5), 0, 'f', 2));
}

// The file as the version before the kept rows left it: the same rows
// without what the migrations from v6-kept-counts on add. Returns the bytes
// that version used.
qint64 downgrade(const QString &path)
{
    Sql::Database database(path, {});
    qint64 before = 0;
    database.writeWithoutTransaction([&](Sql::Connection &db) {
        db.executeScript(QStringLiteral("BEGIN"));
        QStringList drops;
        {
            // Everything but the tables and the indexes of the versions before.
            auto select = db.prepare(
                "SELECT type, name FROM sqlite_master WHERE type IN ('index', 'table', 'trigger') AND sql IS NOT NULL "
                "AND name NOT LIKE 'sqlite_%' "
                "AND name NOT LIKE 'message_fts%' AND name NOT IN ('account', 'folder', 'message', 'outbox', "
                "'activity', 'velk_migrations', 'bench_meta', 'sqlite_stat1', 'message_role_date', "
                "'message_folder_date', 'message_thread_date', 'message_account_msgid', 'message_unread', "
                "'message_search_cover', 'message_body_todo', 'message_bulk_sender', 'activity_date', "
                "'message_role_category_date', 'message_unread_category', 'message_snoozed')");
            while (select.step())
                drops.append(QStringLiteral("DROP %1 IF EXISTS %2").arg(select.text(0), select.text(1)));
        }
        for (const QString &drop : drops)
            db.executeScript(drop);
        const QStringList names = Store::migrationNames();
        for (qsizetype i = names.indexOf(QStringLiteral("v6-kept-counts")); i >= 0 && i < names.size(); ++i)
            db.run("DELETE FROM velk_migrations WHERE identifier = ?", names[i]);
        db.executeScript(QStringLiteral("COMMIT"));
        {
            auto pages = db.prepare("SELECT (SELECT page_count FROM pragma_page_count) - (SELECT freelist_count FROM "
                                    "pragma_freelist_count), (SELECT page_size FROM pragma_page_size)");
            pages.step();
            before = pages.int64(0) * pages.int64(1);
        }
        db.executeScript(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    });
    return before;
}

qint64 usedBytes(Store &store)
{
    return store.db().read([](Sql::Connection &db) {
        auto pages = db.prepare("SELECT (SELECT page_count FROM pragma_page_count) - (SELECT freelist_count FROM "
                                "pragma_freelist_count), (SELECT page_size FROM pragma_page_size)");
        pages.step();
        return pages.int64(0) * pages.int64(1);
    });
}

void runUpgradeAndWrites(const QString &cached, double now)
{
    std::printf(" upgrade, size and writes (on a copy)\n");
    const QString copy = cached + QStringLiteral(".copy");
    if (!BenchCache::copyTo(cached, copy)) {
        std::printf("  no room for a copy of the mailbox\n");
        return;
    }
    const qint64 current = [&] {
        Store store(copy);
        return usedBytes(store);
    }();
    const qint64 previous = downgrade(copy);
    QElapsedTimer t;
    t.start();
    auto store = std::make_unique<Store>(copy);
    const double seconds = double(t.elapsed()) / 1000.0;
    reportAtMost(QStringLiteral("upgrade of the 1,000,000-message file"), seconds, 60, "s");
    reportAtMost(QStringLiteral("database size against the previous version"), double(current) / double(previous), 1.2,
                 "x", QStringLiteral("%1 MB against %2 MB").arg(current / 1000000).arg(previous / 1000000));
    store->setClock([now] { return now; });
    runWrites(*store, now);
    store.reset();
    BenchCache::remove(copy);
}

void printPlans(Store &store)
{
    std::printf(" query plans\n");
    const QList<std::pair<const char *, QString>> statements = {
        {"needs reply count",
         QStringLiteral("SELECT COUNT(DISTINCT m.threadId) FROM message m INDEXED BY message_question WHERE m.role = "
                        "'inbox' AND m.hidden = 0 AND m.asksQuestion = 1 AND m.isBulk = 0 AND m.isAnswered = 0 AND "
                        "m.date > 0 AND NOT EXISTS (SELECT 1 FROM message s INDEXED BY message_sent_thread WHERE "
                        "s.threadId = m.threadId AND s.role = 'sent' AND s.date > m.date)")},
        {"flagged list", QStringLiteral("SELECT m.id FROM message m INDEXED BY message_flagged WHERE m.isFlagged = 1 "
                                        "AND m.hidden = 0 AND m.role NOT IN ('trash', 'junk') ORDER BY m.date DESC, "
                                        "m.id DESC LIMIT 50")},
        {"search walk", QStringLiteral("SELECT m.id FROM message m INDEXED BY message_date WHERE m.hidden = 0 AND "
                                       "m.role NOT IN ('trash', 'junk') ORDER BY m.date DESC, m.id DESC")},
        {"search look-ups", QStringLiteral("SELECT m.id FROM message m NOT INDEXED WHERE m.id IN (SELECT value FROM "
                                           "json_each('[1,2]')) AND m.hidden = 0 ORDER BY m.date DESC, m.id DESC")},
        {"sender list", QStringLiteral("SELECT lower(fromAddress), COUNT(*) FROM message INDEXED BY message_bulk_inbox "
                                       "WHERE isBulk = 1 AND role = 'inbox' AND hidden = 0 AND fromAddress != '' "
                                       "GROUP BY lower(fromAddress)")},
    };
    for (const auto &[name, sql] : statements) {
        std::printf("  -- %s\n", name);
        store.db().read([&](Sql::Connection &db) {
            auto plan = db.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
            while (plan.step())
                std::printf("     %s\n", plan.text(3).toUtf8().constData());
        });
    }
}

void runSize(int count)
{
    std::printf("== %d synthetic messages\n", count);
    std::fflush(stdout);
    const QString path = BenchCache::file(QStringLiteral("synthetic"), count);
    const double now = BenchCache::mailbox(path, [count](Store &store, double builtAt) {
        DemoData::installSynthetic(store, count, benchAccount);
        decorate(store, builtAt);
    });
    std::vector<double> opens;
    std::unique_ptr<Store> store;
    for (int i = 0; i < 5; ++i) {
        store.reset();
        QElapsedTimer t;
        t.start();
        store = std::make_unique<Store>(path);
        opens.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::printf("  opening the database: p50 %.2f ms\n", at(opens, 0.5));
    store->setClock([now] { return now; });
    if (qEnvironmentVariableIsSet("BENCH_STORE_PLANS"))
        printPlans(*store);
    runLists(*store);
    runSearch(*store);
    runStatistics(*store, now);
    store.reset();
    if (!qEnvironmentVariableIsSet("BENCH_STORE_SKIP_COPY"))
        runUpgradeAndWrites(path, now);
    std::printf("== %d of the figures above missed their targets\n", missed);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.append(QString::fromLocal8Bit(argv[i]).toInt());
    if (sizes.isEmpty())
        sizes = {1000000};
    try {
        for (int count : sizes) {
            if (count >= 1)
                runSize(count);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_store failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
