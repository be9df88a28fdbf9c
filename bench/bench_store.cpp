// Times the store's lists, counts, search, retrieval and writes on large
// synthetic mailboxes. Sizes come from the arguments (default 100000 and
// 1000000); BENCH_STORE_DIR chooses where the databases are built, and
// BENCH_STORE_PLANS=1 prints the query plans of the slowest statements.

#include "Store/Records.h"
#include "Store/SearchQuery.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Velk;

namespace {

const QString benchAccount = QStringLiteral("bench");
constexpr int pageSize = 50;

double nowSeconds()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

struct Figures {
    double p50 = 0;
    double p95 = 0;
    int runs = 0;
};

Figures summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), int(ms.size())};
}

// Runs the body after two warm-up calls, 40 times or for about 4 seconds.
Figures measure(const std::function<void()> &body)
{
    body();
    body();
    std::vector<double> ms;
    QElapsedTimer total;
    total.start();
    while (ms.size() < 40 && (ms.size() < 5 || total.elapsed() < 4000)) {
        QElapsedTimer t;
        t.start();
        body();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return summarise(ms);
}

void print(const QString &name, const Figures &f, const QString &note = QString())
{
    std::printf("  %-52s p50 %9.2f ms   p95 %9.2f ms  (n=%d)%s\n", name.toUtf8().constData(), f.p50, f.p95, f.runs,
                note.isEmpty() ? "" : ("  " + note).toUtf8().constData());
    std::fflush(stdout);
}

qint64 scalar(Store &store, const QString &sql)
{
    return store.db().read([&](Sql::Connection &db) {
        auto select = db.prepare(sql);
        return select.step() ? select.int64(0) : qint64(0);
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
        db.executeScript(QStringLiteral("ANALYZE"));
    });
}

QList<MessageRecord> headerBatch(qint64 folderId, qint64 firstUid, int count)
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
        m.date = nowSeconds() + i;
        m.snippet = QStringLiteral("Here are the notes from the meeting about the schedule, the budget and the "
                                   "delivery of the samples; please review them before Thursday.");
        batch.append(m);
    }
    return batch;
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
        {QStringLiteral("inbox, all accounts"), MailboxScope::ofRole(FolderRole::inbox), std::nullopt},
        {QStringLiteral("inbox, category updates"), MailboxScope::ofRole(FolderRole::inbox), QStringLiteral("updates")},
        {QStringLiteral("needsReply"), MailboxScope::needsReply(), std::nullopt},
        {QStringLiteral("waiting"), MailboxScope::waiting(), std::nullopt},
        {QStringLiteral("snoozed"), MailboxScope::snoozed(), std::nullopt},
        {QStringLiteral("flagged"), MailboxScope::flagged(), std::nullopt},
        {QStringLiteral("folder INBOX"), MailboxScope::ofFolder(inbox), std::nullopt},
    };
    std::printf(" threads(in:), %d per page\n", pageSize);
    for (const Scope &s : scopes) {
        int rows = 0;
        Figures f = measure([&] { rows = int(store.threads(s.scope, s.category, pageSize, 0).size()); });
        print(QStringLiteral("first page: ") + s.name, f, QStringLiteral("%1 rows").arg(rows));
        f = measure([&] { rows = int(store.threads(s.scope, s.category, pageSize, 20 * pageSize).size()); });
        print(QStringLiteral("page 20: ") + s.name, f, QStringLiteral("%1 rows").arg(rows));
    }
    std::printf(" counts\n");
    const QList<Scope> smart = {
        {QStringLiteral("All Inboxes"), MailboxScope::ofRole(FolderRole::inbox), std::nullopt},
        {QStringLiteral("needsReply"), MailboxScope::needsReply(), std::nullopt},
        {QStringLiteral("waiting"), MailboxScope::waiting(), std::nullopt},
        {QStringLiteral("snoozed"), MailboxScope::snoozed(), std::nullopt},
        {QStringLiteral("flagged"), MailboxScope::flagged(), std::nullopt},
    };
    for (const Scope &s : smart) {
        qint64 n = 0;
        const Figures f = measure([&] { n = store.count(s.scope); });
        print(QStringLiteral("count(in:) ") + s.name, f, QStringLiteral("= %1").arg(n));
    }
    qint64 total = 0;
    const Figures unread = measure([&] { total = store.unreadCounts().inboxTotal; });
    print(QStringLiteral("unreadCounts()"), unread, QStringLiteral("= %1").arg(total));
    print(QStringLiteral("unreadByCategory"), measure([&] { store.unreadByCategory(); }));
}

void runSearch(Store &store)
{
    const qint64 rows = scalar(store, QStringLiteral("SELECT COUNT(*) FROM message"));
    auto share = [&](const QString &word) {
        const qint64 hits = store.db().read([&](Sql::Connection &db) {
            auto select = db.prepare("SELECT COUNT(*) FROM message_fts WHERE message_fts MATCH ?");
            select.bind(1, SearchQuery(word).ftsExpression.value_or(QString()));
            select.step();
            return select.int64(0);
        });
        return QStringLiteral("%1 rows match (%2 %)").arg(hits).arg(100.0 * double(hits) / double(rows), 0, 'f', 2);
    };
    std::printf(" search, limit %d\n", pageSize);
    struct Query {
        QString name;
        QString text;
        QString note;
    };
    const QList<Query> queries = {
        // Every search term is a prefix: "w200" also finds w2000-w2009 and
        // w20000-w20099, which together are in about a third of the rows.
        {QStringLiteral("rare word"), QStringLiteral("w29990"), share(QStringLiteral("w29990"))},
        {QStringLiteral("word in about a third of rows"), QStringLiteral("w200"), share(QStringLiteral("w200"))},
        {QStringLiteral("from: a sender"), QStringLiteral("from:sender1234"), share(QStringLiteral("from:sender1234"))},
        {QStringLiteral("two-letter prefix"), QStringLiteral("w2"), share(QStringLiteral("w2"))},
        {QStringLiteral("is:unread alone"), QStringLiteral("is:unread"), QString()},
    };
    for (const Query &q : queries) {
        int n = 0;
        const Figures f = measure([&] { n = int(store.search(q.text, pageSize).size()); });
        print(QStringLiteral("search ") + q.name, f, QStringLiteral("%1 rows; ").arg(n) + q.note);
    }
    const QString question = QStringLiteral("What about the invoice, meeting, proposal, contract, delivery, schedule, "
                                            "budget, northwind, lisbon, brochure, w17 and w230 this quarter?");
    int n = 0;
    const Figures f = measure([&] { n = int(store.relevant(question, 12).size()); });
    print(QStringLiteral("relevant, 12 keywords, limit 12"), f, QStringLiteral("%1 rows").arg(n));
}

void runWrites(Store &store)
{
    std::printf(" writes\n");
    const Folder target = store.upsertFolder(benchAccount, QStringLiteral("Archive"), QStringLiteral("Archive"),
                                             FolderRole::archive);
    qint64 uid = 1;
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        const auto batch = headerBatch(*target.id, uid, 150);
        uid += 150;
        QElapsedTimer t;
        t.start();
        store.insertHeaders(batch, FolderRole::archive);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    const Figures batches = summarise(ms);
    print(QStringLiteral("insertHeaders, batch of 150 with full-text rows"), batches,
          QStringLiteral("%1 messages/s at p50").arg(int(150.0 / (batches.p50 / 1000.0))));

    // 25 bodies of 20 KB, each its own write as the body fetch stores them.
    QString body;
    while (body.size() < 20 * 1024)
        body += QStringLiteral("The delivery of the printed samples moves to Thursday; w%1 review. ").arg(body.size());
    body.truncate(20 * 1024);
    const auto heads = store.db().read([](Sql::Connection &db) {
        QList<qint64> ids;
        auto select = db.prepare("SELECT id FROM message WHERE role = 'inbox' ORDER BY id DESC LIMIT 25");
        while (select.step())
            ids.append(select.int64(0));
        return ids;
    });
    ms.clear();
    std::vector<double> rounds;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer all;
        all.start();
        for (qint64 id : heads) {
            QElapsedTimer t;
            t.start();
            store.setBody(id, body, QString(), body.left(160), QString(), false, 1);
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        rounds.push_back(double(all.nsecsElapsed()) / 1e6);
    }
    print(QStringLiteral("setBody, one 20 KB body"), summarise(ms));
    print(QStringLiteral("setBody, 25 bodies of 20 KB"), summarise(rounds));

    // The header sync's bounded reconcile: the 3,001 newest UIDs of the inbox,
    // every one still on the server, a few flags changed each time.
    const qint64 inbox = *store.folder(benchAccount, FolderRole::inbox)->id;
    const qint64 high = *store.uidOfNthNewest(inbox, 0);
    const qint64 low = store.uidOfNthNewest(inbox, 3000).value_or(1);
    QHash<qint64, ServerFlags> server;
    for (qint64 u = low; u <= high; ++u)
        server.insert(u, {true, false, false});
    int flip = 0;
    print(QStringLiteral("reconcile over 3,001 UIDs"), measure([&] {
              for (qint64 u = low + (flip % 7); u <= high; u += 97)
                  server[u].isFlagged = !server[u].isFlagged;
              ++flip;
              store.reconcile(inbox, server, {low, high});
          }));
}

// The plans of the statements that carry most of the time, for the report
// on statements that miss their targets. The texts are the store's own.
void printPlans(Store &store)
{
    const QString light = QStringLiteral("m.id, m.date");
    const QList<std::pair<const char *, QString>> statements = {
        {"threads(in:) flagged",
         QStringLiteral("SELECT %1 FROM message m\nWHERE m.isFlagged = 1 AND m.hidden = 0 AND m.role NOT IN ('trash', "
                        "'junk')\n  AND NOT EXISTS (\n    SELECT 1 FROM message n WHERE n.threadId = m.threadId AND "
                        "n.isFlagged = 1 AND n.hidden = 0 AND n.role NOT IN ('trash', 'junk')\n      AND (n.date > "
                        "m.date OR (n.date = m.date AND n.id > m.id)))\nORDER BY m.date DESC, m.id DESC LIMIT 50 "
                        "OFFSET 0")
             .arg(light)},
        {"threads(in:) needsReply",
         QStringLiteral("SELECT %1 FROM message m\nWHERE m.role = 'inbox' AND m.hidden = 0 AND m.asksQuestion = 1 AND "
                        "m.isBulk = 0 AND m.isAnswered = 0\nAND m.date > 0 AND NOT EXISTS (SELECT 1 FROM message s "
                        "WHERE s.threadId = m.threadId AND s.role = 'sent' AND s.date > m.date)\n  AND NOT EXISTS "
                        "(SELECT 1 FROM message n WHERE n.threadId = m.threadId AND n.role = 'inbox' AND n.hidden = 0 "
                        "AND n.asksQuestion = 1 AND n.isBulk = 0 AND n.isAnswered = 0 AND n.date > 0 AND (n.date > "
                        "m.date OR (n.date = m.date AND n.id > m.id)))\nORDER BY m.date DESC, m.id DESC LIMIT 50 "
                        "OFFSET 1000")
             .arg(light)},
        {"count(in:) All Inboxes",
         QStringLiteral("SELECT COUNT(DISTINCT m.threadId) FROM message m WHERE m.role = 'inbox' AND m.hidden = 0 AND "
                        "m.snoozedUntil <= 1e12")},
        {"count(in:) flagged",
         QStringLiteral("SELECT COUNT(DISTINCT m.threadId) FROM message m WHERE m.isFlagged = 1 AND m.hidden = 0 AND "
                        "m.role NOT IN ('trash', 'junk')")},
        {"search, one word",
         QStringLiteral("SELECT %1 FROM message m WHERE m.id IN (\n  SELECT m.id FROM message_fts f JOIN message m ON "
                        "m.id = f.rowid WHERE message_fts MATCH '\"w1\"*' AND m.hidden = 0 AND m.role NOT IN "
                        "('trash', 'junk') ORDER BY m.date DESC LIMIT 100)\nORDER BY m.date DESC, m.id DESC")
             .arg(light)},
        {"search is:unread alone",
         QStringLiteral("SELECT %1 FROM message m WHERE m.id IN (\n  SELECT m.id FROM message m WHERE m.hidden = 0 AND "
                        "m.role NOT IN ('trash', 'junk') AND m.isRead = 0 ORDER BY m.date DESC LIMIT 100)\nORDER BY "
                        "m.date DESC, m.id DESC")
             .arg(light)},
        {"relevant",
         QStringLiteral("SELECT m.* FROM message_fts f JOIN message m ON m.id = f.rowid\nWHERE message_fts MATCH "
                        "'\"invoice\"* OR \"w17\"*' AND m.hidden = 0 AND m.role NOT IN ('trash', 'junk', "
                        "'drafts')\nORDER BY bm25(message_fts, 4.0, 2.0, 1.0, 1.0) LIMIT 36")},
    };
    std::printf(" query plans\n");
    for (const auto &[name, sql] : statements) {
        std::printf("  -- %s\n", name);
        store.db().read([&](Sql::Connection &db) {
            auto plan = db.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
            while (plan.step())
                std::printf("     %s\n", plan.text(3).toUtf8().constData());
        });
    }
    std::fflush(stdout);
}

QString databasePath(const QString &dir, int count)
{
    return dir + QStringLiteral("/bench-%1.sqlite").arg(count);
}

void runSize(const QString &dir, int count)
{
    std::printf("== %d synthetic messages\n", count);
    const QString path = databasePath(dir, count);
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(path + suffix);
    {
        auto store = std::make_unique<Store>(path);
        QElapsedTimer t;
        t.start();
        DemoData::installSynthetic(*store, count, benchAccount);
        const double installed = double(t.elapsed()) / 1000.0;
        decorate(*store, nowSeconds());
        std::printf("  built in %.1f s (%.0f rows/s), decorated in %.1f s\n", installed, double(count) / installed,
                    double(t.elapsed()) / 1000.0 - installed);
        std::fflush(stdout);
    }
    // Opening the database as the program does at launch.
    std::vector<double> opens;
    std::unique_ptr<Store> store;
    for (int i = 0; i < 5; ++i) {
        store.reset();
        QElapsedTimer t;
        t.start();
        store = std::make_unique<Store>(path);
        opens.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    print(QStringLiteral("opening the database"), summarise(opens));

    if (qEnvironmentVariableIsSet("BENCH_STORE_PLANS"))
        printPlans(*store);
    runLists(*store);
    runSearch(*store);
    runWrites(*store);

    // Deleting an account of 100,000 rows: the bench account itself at that
    // size, else a second account of that size beside the big one.
    QString victim = benchAccount;
    if (count != 100000) {
        victim = QStringLiteral("removed");
        DemoData::installSynthetic(*store, 100000, victim);
    }
    QElapsedTimer t;
    t.start();
    store->deleteAccount(victim);
    print(QStringLiteral("deleteAccount of 100,000 rows"), {double(t.nsecsElapsed()) / 1e6, double(t.nsecsElapsed()) / 1e6, 1});
    store.reset();
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(path + suffix);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.append(QString::fromLocal8Bit(argv[i]).toInt());
    if (sizes.isEmpty())
        sizes = {100000, 1000000};
    const QString base = qEnvironmentVariable("BENCH_STORE_DIR");
    QTemporaryDir temporary(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench-store-XXXXXX")
                                           : base + QStringLiteral("/bench-store-XXXXXX"));
    if (!temporary.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    try {
        for (int count : sizes) {
            if (count >= 1)
                runSize(temporary.path(), count);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_store failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
