// Times every list, count, search, statistic and completion the interface
// runs, on a synthetic mailbox (default 1,000,000 messages), each against its
// target, at the interface's page size. Every figure is taken in three runs
// and judged on the worst. The mailbox is the window benchmarks' shared one
// (BenchCache.h) with categories, questions, flags, snoozes and sent replies
// spread over it, built once and kept, so a re-run takes minutes. The upgrade
// starts from a copy of the shared mailbox as the previous version left it;
// the writes go to that upgraded copy, then the searches again on it, with
// the full-text segments the writes left and those left once the store has
// merged them (BENCH_STORE_ONLY=writes runs this alone, without building the
// decorated mailbox). BENCH_STORE_PLANS=1 prints the plans
// of the queries; BENCH_STORE_ONLY (lists, search, statistics or writes)
// runs one part alone. Before it, the searches of a smaller mailbox (100,000
// unless BENCH_STORE_BESIDE names others) are timed with bodies and with
// headers only, side by side.

#include "BenchCache.h"

#include "Store/Records.h"
#include "Store/Stats.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include <unistd.h>

using namespace Velk;

namespace {

const QString benchAccount = QStringLiteral("bench");
// The interface's (AppModel's list limit).
constexpr int pageSize = 100;
constexpr int runs = 3;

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
int run = 0;

// A figure's runs so far, in the order they were first taken.
struct Taken {
    QString name;
    std::vector<Figures> runs;
    double targetMs = 0;
    QString note;
    QString section;
};
std::vector<Taken> taken;
QString section;

// Keeps the run's figure; the lines are printed after the last run.
void report(const QString &name, const Figures &f, double targetMs, const QString &note = QString())
{
    auto found = std::find_if(taken.begin(), taken.end(), [&](const Taken &t) { return t.name == name; });
    if (found == taken.end()) {
        taken.push_back({name, {}, targetMs, note, section});
        found = taken.end() - 1;
    }
    found->runs.push_back(f);
    found->note = note;
}

void startSection(const char *title)
{
    section = QString::fromUtf8(title);
}

// One line per figure, judged on its worst run: p50 and p95 of wall time in
// that run, the thread's CPU time at p50 there (the machine may be shared),
// the p95 of every run, the target on p95 and the verdict.
void printTaken()
{
    QString printed;
    for (const Taken &t : taken) {
        if (t.section != printed) {
            std::printf(" %s\n", t.section.toUtf8().constData());
            printed = t.section;
        }
        const Figures worst =
            *std::max_element(t.runs.begin(), t.runs.end(), [](const Figures &a, const Figures &b) { return a.p95 < b.p95; });
        QStringList each;
        for (const Figures &f : t.runs)
            each.append(QString::number(f.p95, 'f', 2));
        const bool ok = worst.p95 <= t.targetMs;
        missed += ok ? 0 : 1;
        std::printf("  %-46s p50 %9.2f  p95 %9.2f  cpu %9.2f ms  target <= %6.0f ms  %s  (p95 of each run: %s)%s\n",
                    t.name.toUtf8().constData(), worst.p50, worst.p95, worst.cpu50, t.targetMs, ok ? "\u2713" : "\u2717",
                    each.join(QStringLiteral(", ")).toUtf8().constData(),
                    t.note.isEmpty() ? "" : ("  " + t.note).toUtf8().constData());
    }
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
    startSection("lists, 100 threads per page (the interface's)");
    for (const Scope &s : scopes) {
        // The first page, and the deepest one up to 20 that has rows.
        int last = 20;
        while (last > 1 && store.threads(s.scope, s.category, 1, (last - 1) * pageSize).isEmpty())
            --last;
        for (int page : last > 1 ? QList<int>{1, last} : QList<int>{1}) {
            int rows = 0;
            const Figures f = measure(
                [&] { rows = int(store.threads(s.scope, s.category, pageSize, (page - 1) * pageSize).size()); });
            report(QStringLiteral("%1, page %2").arg(s.name).arg(page), f, 10, QStringLiteral("%1 rows").arg(rows));
        }
    }
    startSection("counts");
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

void runSearch(Store &store, const char *title = "search, 100 results (the interface's)")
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
    startSection(title);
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

// The decorated mailbox with its bodies taken out: every message as its
// headers alone left it, full-text rows without a body.
void stripBodies(Store &store, double)
{
    store.db().write([](Sql::Connection &db) {
        db.executeScript(QStringLiteral("UPDATE message SET bodyText = '', bodyState = 0"));
        db.executeScript(QStringLiteral("INSERT INTO message_fts(message_fts) VALUES ('delete-all')"));
        db.executeScript(QStringLiteral("INSERT INTO message_fts(rowid, subject, sender, recipients, body) "
                                        "SELECT id, subject, fromName || ' ' || fromAddress, '', '' FROM message"));
    });
    store.db().writeWithoutTransaction([](Sql::Connection &db) { db.executeScript(QStringLiteral("ANALYZE")); });
}

// Every kind of search, on the mailbox with bodies and on the same mailbox
// with headers only, taken one after the other in each run: the ratio of
// the two is what the target judges, on its worst run.
void runBodiesBesideHeaders(int count, const QString &withBodies, double now)
{
    const QString headersPath = BenchCache::file(QStringLiteral("synthetic-headers"), count);
    BenchCache::mailbox(headersPath, stripBodies, QFile::exists(headersPath) ? QString() : withBodies);
    Store headers(headersPath);
    Store bodies(withBodies);
    headers.setClock([now] { return now; });
    bodies.setClock([now] { return now; });
    auto countOf = [](Store &store, const QString &expression) {
        return [&store, expression] {
            store.db().read([&](Sql::Connection &db) {
                auto select = db.prepare("SELECT COUNT(*) FROM message_fts WHERE message_fts MATCH ?");
                select.bind(1, expression);
                select.step();
                return select.int64(0);
            });
        };
    };
    auto searchOf = [](Store &store, const QString &text) {
        return [&store, text] { store.search(text, pageSize); };
    };
    struct Kind {
        QString name;
        std::function<void()> headers, bodies;
    };
    const QList<Kind> kinds = {
        {QStringLiteral("rare word"), searchOf(headers, QStringLiteral("w29990")), searchOf(bodies, QStringLiteral("w29990"))},
        {QStringLiteral("common word, newest 200"), searchOf(headers, QStringLiteral("w200")),
         searchOf(bodies, QStringLiteral("w200"))},
        {QStringLiteral("two-letter prefix"), searchOf(headers, QStringLiteral("w2")), searchOf(bodies, QStringLiteral("w2"))},
        {QStringLiteral("from: a sender"), searchOf(headers, QStringLiteral("from:sender1234")),
         searchOf(bodies, QStringLiteral("from:sender1234"))},
        {QStringLiteral("is:unread"), searchOf(headers, QStringLiteral("is:unread")),
         searchOf(bodies, QStringLiteral("is:unread"))},
        {QStringLiteral("count of a common word"), countOf(headers, QStringLiteral("\"w200\"*")),
         countOf(bodies, QStringLiteral("\"w200\"*"))},
    };
    struct Pair {
        std::vector<Figures> headers, bodies;
    };
    std::vector<Pair> pairs(size_t(kinds.size()));
    for (int r = 1; r <= runs; ++r) {
        std::printf("  run %d of %d\n", r, runs);
        std::fflush(stdout);
        for (qsizetype i = 0; i < kinds.size(); ++i) {
            pairs[size_t(i)].headers.push_back(measure(kinds[i].headers));
            pairs[size_t(i)].bodies.push_back(measure(kinds[i].bodies));
        }
    }
    std::printf(" search with bodies beside headers only (%d messages, 100 results)\n", count);
    for (qsizetype i = 0; i < kinds.size(); ++i) {
        const Pair &p = pairs[size_t(i)];
        double worst = 0;
        size_t at = 0;
        QStringList each;
        for (size_t r = 0; r < p.headers.size(); ++r) {
            const double ratio = p.bodies[r].p95 / std::max(0.001, p.headers[r].p95);
            each.append(QString::number(ratio, 'f', 2));
            if (ratio > worst) {
                worst = ratio;
                at = r;
            }
        }
        const bool ok = worst <= 1.5;
        missed += ok ? 0 : 1;
        std::printf("  %-30s headers p50 %7.2f p95 %7.2f  bodies p50 %7.2f p95 %7.2f ms  %5.2fx  target <= 1.5x  %s"
                    "  (ratio of each run: %s)\n",
                    kinds[i].name.toUtf8().constData(), p.headers[at].p50, p.headers[at].p95, p.bodies[at].p50,
                    p.bodies[at].p95, worst, ok ? "\u2713" : "\u2717", each.join(QStringLiteral(", ")).toUtf8().constData());
    }
    std::fflush(stdout);
}

void runStatistics(Store &store, double now)
{
    startSection("statistics and completion (off the main thread)");
    const QDateTime at = dateFromSeconds(now);
    for (const auto &[days, target] : {std::pair{7, 50.0}, std::pair{30, 100.0}, std::pair{365, 500.0}}) {
        InboxStats s;
        const Figures f = measure([&] { s = store.stats(days, at); });
        report(QStringLiteral("stats over %1 days").arg(days), f, target, QStringLiteral("received %1").arg(s.received));
    }
    QList<BulkSender> senders;
    const Figures bulk = measure([&] { senders = store.bulkSenders(200); });
    report(QStringLiteral("clean-up sender list (200)"), bulk, 200, QStringLiteral("%1 senders").arg(senders.size()));
    startSection("address completion, per keystroke");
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
        // A message a second, as new mail comes: batches that all took the
        // same 150 dates met every earlier batch's rows in the date indexes,
        // each batch writing more pages than the one before (156 to 812
        // over 120 batches), which no sync does.
        m.date = now + double(firstUid + i);
        m.snippet = QStringLiteral("Here are the notes from the meeting about the schedule, the budget and the "
                                   "delivery of the samples; please review them before Thursday.");
        batch.append(m);
    }
    return batch;
}

// Batches of 150 new inbox headers, as a sync stores them; the rate is that
// of the batch at p95 over every run's batches.
void runWrites(Store &store, double now)
{
    std::printf(" writes\n");
    const Folder target = store.upsertFolder(benchAccount, QStringLiteral("INBOX/New"), QStringLiteral("New"),
                                             FolderRole::inbox);
    qint64 uid = 1;
    std::vector<double> ms, cpu;
    // BENCH_STORE_WRITE_BATCHES: more batches, for a profile of the writes.
    const int asked = qEnvironmentVariableIntValue("BENCH_STORE_WRITE_BATCHES");
    const int batches = asked > 0 ? asked : runs * 40;
    for (int i = 0; i < batches; ++i) {
        const auto batch = headerBatch(*target.id, uid, 150, now);
        uid += 150;
        QElapsedTimer t;
        const double c0 = threadCpuMs();
        t.start();
        store.insertHeaders(batch, FolderRole::inbox);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        cpu.push_back(threadCpuMs() - c0);
    }
    // BENCH_STORE_BATCHES: each batch's time, to tell a slow batch's cause.
    if (qEnvironmentVariableIsSet("BENCH_STORE_BATCHES")) {
        for (size_t i = 0; i < ms.size(); ++i)
            std::printf("   batch %zu %.2f cpu %.2f\n", i, ms[i], cpu[i]);
    }
    const double p95 = at(ms, 0.95);
    reportAtLeast(QStringLiteral("insert headers with full-text rows"), 150.0 / (p95 / 1000.0), 20000, "msg/s",
                  QStringLiteral("batch at p95 of %1 batches of 150 into the inbox: %2 ms; p50 %3 ms, cpu p50 %4 ms")
                      .arg(ms.size())
                      .arg(p95, 0, 'f', 2)
                      .arg(at(ms, 0.5), 0, 'f', 2)
                      .arg(at(cpu, 0.5), 0, 'f', 2));
    // The segments the writes left unmerged; the searches read every one of
    // them, timed while the store merges them as its writer idles.
    std::printf("  full-text segments after the writes: %d\n", store.textIndexSegments());
    std::fflush(stdout);
    taken.clear();
    for (run = 1; run <= runs; ++run)
        runSearch(store, "search after the writes, 100 results");
    printTaken();
    QElapsedTimer merging;
    merging.start();
    int segments = store.textIndexSegments();
    for (int last = -1; segments != last && merging.elapsed() < 120000;) {
        last = segments;
        QThread::msleep(2000);
        segments = store.textIndexSegments();
    }
    reportAtMost(QStringLiteral("full-text segments once the writer idles"), segments, 16, "",
                 QStringLiteral("settled within %1 s").arg(double(merging.elapsed()) / 1000.0, 0, 'f', 0));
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

// The upgrade of a copy of the shared mailbox as the previous version left
// it, the size before and after, then the writes on the upgraded copy.
void runUpgradeAndWrites(int count, double now)
{
    std::printf(" upgrade from %s, size and writes (on a copy)\n", qPrintable(BenchCache::previousVersion));
    const QString previous = BenchCache::previousInbox(count);
    const QString copy = previous + QStringLiteral(".copy");
    if (!BenchCache::copyTo(previous, copy)) {
        std::printf("  no room for a copy of the mailbox\n");
        return;
    }
    const qint64 before = [&] {
        Store store(copy, BenchCache::previousVersion);
        return usedBytes(store);
    }();
    QElapsedTimer t;
    t.start();
    auto store = std::make_unique<Store>(copy);
    const double seconds = double(t.elapsed()) / 1000.0;
    const qint64 after = usedBytes(*store);
    reportAtMost(QStringLiteral("upgrade of the %1-message file").arg(QLocale(QLocale::English).toString(count)),
                 seconds, 60, "s");
    reportAtMost(QStringLiteral("database size against the previous version"), double(after) / double(before), 1.2,
                 "x", QStringLiteral("%1 MB against %2 MB").arg(after / 1000000).arg(before / 1000000));
    // The writes are timed as a sync meets them, not in the wake of the
    // copy and the upgrade: gigabytes the kernel still has to write back
    // stalled single batches by several milliseconds.
    store.reset();
    ::sync();
    store = std::make_unique<Store>(copy);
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

// The decorated mailbox of `count` messages; returns its "now".
double syntheticMailbox(int count, QString &path)
{
    path = BenchCache::file(QStringLiteral("synthetic"), count);
    return BenchCache::mailbox(path, decorate, QFile::exists(path) ? QString() : BenchCache::inbox(count).path);
}

void runBeside(int count)
{
    std::printf("== %d synthetic messages, with bodies and with headers only\n", count);
    std::fflush(stdout);
    QString path;
    const double now = syntheticMailbox(count, path);
    runBodiesBesideHeaders(count, path, now);
}

// Whether the part `name` runs: every part, unless BENCH_STORE_ONLY names one.
bool wanted(const char *name)
{
    const QByteArray only = qgetenv("BENCH_STORE_ONLY");
    return only.isEmpty() || only == name;
}

void runSize(int count)
{
    std::printf("== %d synthetic messages\n", count);
    std::fflush(stdout);
    if (qgetenv("BENCH_STORE_ONLY") == "writes") {
        runUpgradeAndWrites(count, BenchCache::builtAt(BenchCache::previousInbox(count)));
        std::printf("== %d of the figures above missed their targets\n", missed);
        return;
    }
    QString path;
    const double now = syntheticMailbox(count, path);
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
    for (run = 1; run <= runs; ++run) {
        std::printf("  run %d of %d\n", run, runs);
        std::fflush(stdout);
        if (wanted("lists"))
            runLists(*store);
        if (wanted("search"))
            runSearch(*store);
        if (wanted("statistics"))
            runStatistics(*store, now);
    }
    printTaken();
    store.reset();
    if (!qEnvironmentVariableIsSet("BENCH_STORE_SKIP_COPY") && wanted("writes"))
        runUpgradeAndWrites(count, now);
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
    // Sizes for search with bodies beside headers only (BENCH_STORE_BESIDE,
    // comma-separated; 0 for none).
    QList<int> beside;
    for (const QString &size : qEnvironmentVariable("BENCH_STORE_BESIDE", QStringLiteral("100000")).split(QLatin1Char(',')))
        beside.append(size.toInt());
    try {
        for (int count : beside) {
            if (count >= 1 && wanted("search"))
                runBeside(count);
        }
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
