#include "Store/SyntheticRows.h"

#include "Analysis/Detection.h"
#include "Records/SeededGenerator.h"
#include "Store/Records.h"
#include "Store/Store.h"

#include <QDateTime>
#include <QScopeGuard>

#include <sqlite3.h>

#include <future>

namespace Velk::DemoData {

namespace {

// n words; mostly numbered ones whose small numbers are far more frequent
// than large ones, so some words are common and most are rare.
QStringList words(SeededGenerator &random, int n)
{
    QStringList result;
    result.reserve(n);
    for (int i = 0; i < n; ++i) {
        if (random.next(100) >= 3) {
            const double u = random.nextUnit();
            result.append(QLatin1Char('w') + QString::number(qint64(u * u * 30000)));
        } else {
            result.append(syntheticWords().at(int(random.next(40))));
        }
    }
    return result;
}

QString capitalised(const QStringList &words)
{
    QStringList result;
    result.reserve(words.size());
    for (const QString &word : words)
        result.append(word.left(1).toUpper() + word.mid(1).toLower());
    return result.join(QLatin1Char(' '));
}

} // namespace

const QStringList &syntheticWords()
{
    static const QStringList list = {
        QStringLiteral("invoice"),  QStringLiteral("meeting"),   QStringLiteral("proposal"), QStringLiteral("contract"),
        QStringLiteral("delivery"), QStringLiteral("schedule"),  QStringLiteral("budget"),   QStringLiteral("review"),
        QStringLiteral("launch"),   QStringLiteral("design"),    QStringLiteral("payment"),  QStringLiteral("ticket"),
        QStringLiteral("flight"),   QStringLiteral("hotel"),     QStringLiteral("update"),   QStringLiteral("report"),
        QStringLiteral("quarter"),  QStringLiteral("planning"),  QStringLiteral("feedback"), QStringLiteral("draft"),
        QStringLiteral("northwind"), QStringLiteral("lisbon"),   QStringLiteral("brochure"), QStringLiteral("sample"),
        QStringLiteral("printer"),  QStringLiteral("release"),   QStringLiteral("summary"),  QStringLiteral("agenda"),
        QStringLiteral("offer"),    QStringLiteral("receipt"),   QStringLiteral("account"),  QStringLiteral("security"),
        QStringLiteral("welcome"),  QStringLiteral("renewal"),   QStringLiteral("shipping"), QStringLiteral("order"),
        QStringLiteral("confirm"),  QStringLiteral("reminder"),  QStringLiteral("project"),  QStringLiteral("timeline"),
    };
    return list;
}

void installSynthetic(Store &store, int count, const QString &accountId)
{
    const QString domain = QString::fromLatin1(benchmarkDomain);
    const QString email = QStringLiteral("bench@") + domain;
    Account account;
    account.id = accountId;
    account.email = email;
    account.name = QStringLiteral("Bench");
    account.displayName = QStringLiteral("Bench");
    account.colorHex = QStringLiteral("#6E6E73");
    account.provider = QStringLiteral("imap");
    account.imapHost = QStringLiteral("imap.") + domain;
    account.imapPort = 993;
    account.smtpHost = QStringLiteral("smtp.") + domain;
    account.smtpPort = 465;
    account.username = email;
    account.sortOrder = 0;
    account.createdAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    store.save(account);

    const Folder inbox = store.upsertFolder(accountId, QStringLiteral("INBOX"), QStringLiteral("Inbox"), FolderRole::inbox);
    if (!inbox.id)
        return;
    const qint64 folderId = *inbox.id;

    SeededGenerator random(SeededGenerator::syntheticSeed);
    const double t0 = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    struct Batch {
        QList<MessageRecord> rows;
        QStringList indexedSubjects;
    };
    // The rows from `first` on, in the generator's order.
    const auto generate = [&](qint64 first, qint64 size) {
        Batch batch;
        batch.rows.reserve(size);
        batch.indexedSubjects.reserve(size);
        for (qint64 b = first; b < first + size && b <= count; ++b) {
            const QString sender = QStringLiteral("sender") + QString::number(random.next(4000));
            const QStringList subjectWords = words(random, int(random.next(5)) + 3);
            const QString body = words(random, int(random.next(121)) + 80).join(QLatin1Char(' ')) +
                                 QStringLiteral(" regards");
            qint64 threadRow = b;
            if (random.next(4) == 0) {
                const qint64 j = qint64(random.next(40));
                threadRow = std::max<qint64>(b - (j + 1), 1);
            }
            MessageRecord m(accountId, folderId, b);
            m.role = QStringLiteral("inbox");
            m.messageId = QStringLiteral("<b%1@%2>").arg(b).arg(domain);
            m.threadId = accountId + QStringLiteral(":b") + QString::number(threadRow);
            m.subject = capitalised(subjectWords);
            m.fromName = sender;
            m.fromAddress = sender + QLatin1Char('@') + domain;
            m.date = t0 - double(count - b) * 97;
            m.isRead = random.next(5) != 0;
            m.isBulk = random.next(2) == 0;
            m.size = qint64(random.next(87001)) + 3000;
            m.snippet = Detection::firstCharacters(body, 160);
            m.bodyState = 1;
            m.bodyText = body;
            batch.rows.append(std::move(m));
            batch.indexedSubjects.append(subjectWords.join(QLatin1Char(' ')));
        }
        return batch;
    };

    // A batch's message rows go in first, then its full-text rows: a
    // full-text row written between two statements with triggers is flushed
    // as a segment of its own, and the index then spends its time merging a
    // million tiny segments. The next batch is made meanwhile on another
    // thread.
    //
    // The index merges nothing while the rows go in, and everything once at
    // the end: merged level by level as they come, its segments would be
    // rewritten once per level. The settings that allow it are kept in the
    // index itself; those the file had come back before the commit, so it
    // ends with the settings its store version gives it.
    constexpr qint64 batchSize = 16384;
    store.db().write([&](Sql::Connection &db) {
        // The message indexes of a million rows, most of them written all
        // over, stay in memory rather than spill into the log again and again.
        const QByteArray usualCache = [&] {
            auto select = db.prepare("PRAGMA cache_size");
            select.step();
            return "PRAGMA cache_size = " + QByteArray::number(select.int64(0));
        }();
        db.executeScript(QStringLiteral("PRAGMA cache_size = -262144"));
        const auto restoreCache = qScopeGuard(
            [&] { sqlite3_exec(db.handle(), usualCache.constData(), nullptr, nullptr, nullptr); });
        // The index's own defaults for the settings a file does not hold.
        QList<std::pair<QString, qint64>> settings = {
            {QStringLiteral("hashsize"), 1048576}, {QStringLiteral("automerge"), 4}, {QStringLiteral("crisismerge"), 16}};
        QStringList stored;
        for (auto &[key, value] : settings) {
            auto select = db.prepare("SELECT v FROM message_fts_config WHERE k = ?");
            select.bind(1, key);
            if (select.step()) {
                value = select.int64(0);
                stored.append(key);
            }
        }
        // Fewer and larger segments; a merge only past a thousand of them.
        db.executeScript(QStringLiteral("INSERT INTO message_fts(message_fts, rank) VALUES ('hashsize', 8388608);"
                                        "INSERT INTO message_fts(message_fts, rank) VALUES ('automerge', 0);"
                                        "INSERT INTO message_fts(message_fts, rank) VALUES ('crisismerge', 1000)"));
        auto insertText = db.prepare(
            "INSERT INTO message_fts(rowid, subject, sender, recipients, body) VALUES (?, ?, ?, '', ?)");
        std::future<Batch> next = std::async(std::launch::async, generate, 1, batchSize);
        for (qint64 first = 1; first <= count; first += batchSize) {
            Batch batch = next.get();
            if (first + batchSize <= count)
                next = std::async(std::launch::async, generate, first + batchSize, batchSize);
            for (MessageRecord &m : batch.rows)
                Records::insert(db, m);
            for (qsizetype i = 0; i < batch.rows.size(); ++i) {
                const MessageRecord &m = batch.rows[i];
                insertText.bindAll(*m.id, batch.indexedSubjects[i], m.fromName + QLatin1Char(' ') + m.fromAddress,
                                   m.bodyText);
                insertText.execute();
            }
        }
        // The settings as they were (defaults set again for this connection's
        // sake), then no rows for those the file did not hold.
        db.executeScript(QStringLiteral("INSERT INTO message_fts(message_fts) VALUES ('optimize')"));
        for (const auto &[key, value] : std::as_const(settings)) {
            db.run("INSERT INTO message_fts(message_fts, rank) VALUES (?, ?)", key, value);
            if (!stored.contains(key))
                db.run("DELETE FROM message_fts_config WHERE k = ?", key);
        }
    });
}

} // namespace Velk::DemoData
