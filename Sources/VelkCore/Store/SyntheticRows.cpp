#include "Store/SyntheticRows.h"

#include "Analysis/Detection.h"
#include "Records/SeededGenerator.h"
#include "Store/Records.h"
#include "Store/Store.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QThread>

#include <sqlite3.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace Velk::DemoData {

namespace {

// n words, one space apart, appended to `text`: mostly numbered ones whose
// small numbers are far more frequent than large ones, so some words are
// common and most are rare. Written in place rather than word by word: the
// words of a million rows are most of what making them costs.
void appendWords(SeededGenerator &random, int n, QString &text)
{
    for (int i = 0; i < n; ++i) {
        if (i)
            text.append(QLatin1Char(' '));
        if (random.next(100) >= 3) {
            const double u = random.nextUnit();
            char word[24] = {'w'};
            const char *end = std::to_chars(word + 1, word + sizeof word, qint64(u * u * 30000)).ptr;
            text.append(QLatin1String(word, end - word));
        } else {
            text.append(syntheticWords().at(int(random.next(40))));
        }
    }
}

// Every word's first letter in upper case (the words are lower case ASCII).
QString capitalised(const QString &words)
{
    QString result = words;
    for (qsizetype i = 0; i < result.size(); ++i) {
        if (i == 0 || result.at(i - 1) == QLatin1Char(' '))
            result[i] = result.at(i).toUpper();
    }
    return result;
}

// One message's full-text row, in the store's index or a worker's.
constexpr const char *textInsert =
    "INSERT INTO message_fts(rowid, subject, sender, recipients, body) VALUES (?, ?, ?, '', ?)";

// One message's full-text columns.
struct TextRow {
    qint64 id = 0;
    QString subject;
    QString sender;
    QString body;
};
using TextBatch = std::shared_ptr<std::vector<TextRow>>;

// FTS5's varints are SQLite's: seven bits a byte, the high bit for "more";
// its records here hold nothing near the ninth byte's range.
quint64 readVarint(std::string_view record, size_t &at)
{
    quint64 value = 0;
    for (int i = 0; i < 8 && at < record.size(); ++i) {
        const auto byte = quint8(record[at++]);
        value = (value << 7) | (byte & 0x7f);
        if (!(byte & 0x80))
            return value;
    }
    throw Sql::Error(SQLITE_CORRUPT, QStringLiteral("a full-text record holds a varint past 56 bits"));
}

void appendVarint(QByteArray &record, quint64 value)
{
    if (value >> 56)
        throw Sql::Error(SQLITE_RANGE, QStringLiteral("a full-text record value past 56 bits"));
    char bytes[8];
    int n = 0;
    do {
        bytes[n++] = char(value & 0x7f);
        value >>= 7;
    } while (value);
    for (int i = n - 1; i >= 0; --i)
        record.append(char(bytes[i] | (i ? 0x80 : 0)));
}

// A segment as the structure record (row 10 of the _data table) lists it, in
// its second form, that of an index with contentless_delete: each segment
// with the range of "origins" its rows were written under, which a later
// delete looks up in the _docsize table to find the segments to mark.
struct TextSegment {
    quint64 id = 0;
    quint64 firstPage = 0;
    quint64 lastPage = 0;
    quint64 firstOrigin = 0;
    quint64 lastOrigin = 0;
    quint64 tombstonePages = 0;
    quint64 tombstones = 0;
    quint64 rows = 0;
};

constexpr std::string_view structureWithOrigins("\xFF\x00\x00\x01", 4);

struct TextStructure {
    QByteArray cookie;
    quint64 leavesWritten = 0;
    std::vector<TextSegment> segments;
};

TextStructure readStructure(std::string_view record)
{
    if (record.size() < 8 || record.substr(4, 4) != structureWithOrigins)
        throw Sql::Error(SQLITE_CORRUPT, QStringLiteral("a full-text structure record without origins"));
    TextStructure structure;
    structure.cookie = QByteArray(record.data(), 4);
    size_t at = 8;
    const quint64 levels = readVarint(record, at);
    const quint64 segments = readVarint(record, at);
    structure.leavesWritten = readVarint(record, at);
    for (quint64 level = 0; level < levels; ++level) {
        readVarint(record, at); // segments being merged
        const quint64 onLevel = readVarint(record, at);
        for (quint64 i = 0; i < onLevel; ++i) {
            TextSegment s;
            s.id = readVarint(record, at);
            s.firstPage = readVarint(record, at);
            s.lastPage = readVarint(record, at);
            s.firstOrigin = readVarint(record, at);
            s.lastOrigin = readVarint(record, at);
            s.tombstonePages = readVarint(record, at);
            s.tombstones = readVarint(record, at);
            s.rows = readVarint(record, at);
            structure.segments.push_back(s);
        }
    }
    if (structure.segments.size() != segments)
        throw Sql::Error(SQLITE_CORRUPT, QStringLiteral("a full-text structure record that lists too few segments"));
    return structure;
}

// All segments on one level (the first unless told), none being merged,
// oldest first; the levels below it empty.
QByteArray writeStructure(const TextStructure &structure, int level = 0)
{
    QByteArray record = structure.cookie;
    record.append(structureWithOrigins.data(), qsizetype(structureWithOrigins.size()));
    appendVarint(record, quint64(level) + 1);
    appendVarint(record, structure.segments.size());
    appendVarint(record, structure.leavesWritten);
    for (int below = 0; below < level; ++below) {
        appendVarint(record, 0);
        appendVarint(record, 0);
    }
    appendVarint(record, 0);
    appendVarint(record, structure.segments.size());
    for (const TextSegment &s : structure.segments) {
        for (const quint64 value : {s.id, s.firstPage, s.lastPage, s.firstOrigin, s.lastOrigin, s.tombstonePages,
                                    s.tombstones, s.rows})
            appendVarint(record, value);
    }
    return record;
}

// A _data row id: the segment in the bits from 37 up, the page (and the
// doclist-index flag and height) below. Segment ids past 16 bits are those
// of tombstone pages.
constexpr int segmentShift = 37;
constexpr quint64 largestSegment = 0xFFFF;
// The most segments a structure record may list.
constexpr size_t maxSegments = 2000;

std::string_view blob(sqlite3_stmt *statement, int column)
{
    const auto *data = static_cast<const char *>(sqlite3_column_blob(statement, column));
    return {data ? data : "", size_t(sqlite3_column_bytes(statement, column))};
}

// A statement of its own, for rows read from one connection while written to
// another.
struct RawStatement {
    RawStatement(Sql::Connection &db, const char *sql) : db(db)
    {
        const int rc = sqlite3_prepare_v2(db.handle(), sql, -1, &handle, nullptr);
        if (rc != SQLITE_OK)
            db.fail(rc);
    }
    ~RawStatement() { sqlite3_finalize(handle); }
    RawStatement(const RawStatement &) = delete;
    RawStatement &operator=(const RawStatement &) = delete;

    bool step()
    {
        const int rc = sqlite3_step(handle);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            db.fail(rc);
        return false;
    }
    // Runs the insert bound, ready for the next.
    void execute()
    {
        step();
        sqlite3_reset(handle);
    }

    Sql::Connection &db;
    sqlite3_stmt *handle = nullptr;
};

// The structure record of the connection's index.
TextStructure storedStructure(Sql::Connection &db)
{
    RawStatement read(db, "SELECT block FROM message_fts_data WHERE id = 10");
    if (!read.step())
        throw Sql::Error(SQLITE_CORRUPT, QStringLiteral("the full-text index has no structure record"));
    return readStructure(blob(read.handle, 0));
}

// The connection's index keeps the structure it last read until a rollback:
// one to a savepoint taken now undoes nothing and makes it read the records
// written since.
void rereadStructure(Sql::Connection &db)
{
    db.executeScript(QStringLiteral("SAVEPOINT structure_written; ROLLBACK TO structure_written; "
                                    "RELEASE structure_written"));
}

// The full-text rows indexed in shards, each an in-memory database of its own
// with the same table, on worker threads; a worker hands a shard over once it
// holds `shardRows` rows and begins another. The store's connection joins the
// shards handed over into its index as the rows go in (joinDone), the rest at
// the end (joinInto). Rows must come in rising ids.
//
// The join copies a shard's segments page by page under new segment ids
// (pages hold no segment id; their row ids and the _idx rows do), lists them
// in one structure record, oldest first, with the shard's origins after those
// of the shards before it (its _docsize rows moved with them), and adds up the
// totals (row 1). The store's own merge then makes one segment of them, as of
// one writer's segments.
class TextShards {
public:
    TextShards(Sql::Connection &store, int workers, const SyntheticIndexing &indexing)
        : m_store(store), m_hashBytes(indexing.shardHashBytes), m_shardRows(std::max(1, indexing.shardRows))
    {
        auto select = store.prepare("SELECT sql FROM sqlite_master WHERE name = 'message_fts'");
        select.step();
        m_table = select.text(0);
        // An empty structure record (its cookie kept) and totals.
        store.executeScript(QStringLiteral("INSERT INTO message_fts(message_fts) VALUES ('delete-all')"));
        m_joined = storedStructure(store);
        if (!m_joined.segments.empty())
            throw Sql::Error(SQLITE_CORRUPT, QStringLiteral("the emptied full-text index holds segments"));
        for (int i = 0; i < workers; ++i)
            m_threads.emplace_back([this] { index(); });
    }

    ~TextShards() { finish(); }

    // Waits while the workers are behind; throws what failed in one of them.
    void add(TextBatch batch)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_failure || m_queue.size() < 2 * m_threads.size(); });
        if (m_failure)
            std::rethrow_exception(m_failure);
        m_queue.push_back(std::move(batch));
        m_changed.notify_all();
    }

    // Joins the shards handed over so far.
    void joinDone()
    {
        for (;;) {
            std::unique_ptr<Sql::Connection> shard;
            {
                std::lock_guard lock(m_mutex);
                if (m_done.empty())
                    return;
                shard = std::move(m_done.front());
                m_done.pop_front();
            }
            join(*shard);
        }
    }

    // Joins the rest, then writes the structure and totals records.
    void joinInto()
    {
        finish();
        if (m_failure)
            std::rethrow_exception(m_failure);
        joinDone();
        QByteArray totals;
        for (const quint64 total : m_totals)
            appendVarint(totals, total);
        RawStatement replace(m_store, "REPLACE INTO message_fts_data(id, block) VALUES (?, ?)");
        for (const auto &[id, record] : {std::pair{1, totals}, std::pair{10, writeStructure(m_joined)}}) {
            sqlite3_bind_int64(replace.handle, 1, id);
            sqlite3_bind_blob64(replace.handle, 2, record.constData(), sqlite3_uint64(record.size()), SQLITE_STATIC);
            replace.execute();
        }
        // The connection's index still holds the empty structure.
        rereadStructure(m_store);
    }

private:
    std::unique_ptr<Sql::Connection> newShard() const
    {
        auto shard = std::make_unique<Sql::Connection>(QString(), true);
        shard->executeScript(m_table);
        shard->executeScript(QStringLiteral("INSERT INTO message_fts(message_fts, rank) VALUES ('hashsize', %1);"
                                            "INSERT INTO message_fts(message_fts, rank) VALUES ('automerge', 0);"
                                            "INSERT INTO message_fts(message_fts, rank) VALUES ('crisismerge', 1000);"
                                            "BEGIN")
                                 .arg(m_hashBytes));
        return shard;
    }

    void index()
    {
        // The store's connection is the one writer and the build's slowest
        // part: when the cores are all busy, the workers give way to it.
        setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 5);
        try {
            std::unique_ptr<Sql::Connection> shard;
            int rows = 0;
            const auto handOver = [&] {
                shard->executeScript(QStringLiteral("COMMIT"));
                std::lock_guard lock(m_mutex);
                m_done.push_back(std::move(shard));
            };
            for (;;) {
                TextBatch batch;
                {
                    std::unique_lock lock(m_mutex);
                    m_changed.wait(lock, [&] { return m_closed || m_failure || !m_queue.empty(); });
                    if (m_failure || m_queue.empty())
                        break;
                    batch = std::move(m_queue.front());
                    m_queue.pop_front();
                    m_changed.notify_all();
                }
                if (!shard) {
                    shard = newShard();
                    rows = 0;
                }
                {
                    auto insert = shard->prepare(textInsert);
                    for (const TextRow &row : *batch) {
                        insert.bindAll(row.id, row.subject, row.sender, row.body);
                        insert.execute();
                    }
                }
                rows += int(batch->size());
                if (rows >= m_shardRows)
                    handOver();
            }
            if (shard)
                handOver();
        } catch (...) {
            std::lock_guard lock(m_mutex);
            if (!m_failure)
                m_failure = std::current_exception();
            m_changed.notify_all();
        }
    }

    void join(Sql::Connection &shard)
    {
        RawStatement structureOf(shard, "SELECT block FROM message_fts_data WHERE id = 10");
        structureOf.step();
        TextStructure structure = readStructure(blob(structureOf.handle, 0));
        std::sort(structure.segments.begin(), structure.segments.end(),
                  [](const TextSegment &a, const TextSegment &b) { return a.firstOrigin < b.firstOrigin; });
        std::map<quint64, quint64> segmentIds;
        quint64 lastOrigin = 0;
        for (TextSegment s : structure.segments) {
            if (s.tombstonePages || s.tombstones || s.firstOrigin == 0)
                throw Sql::Error(SQLITE_CORRUPT, QStringLiteral("a full-text shard with deletes"));
            segmentIds[s.id] = m_nextSegment;
            s.id = m_nextSegment++;
            lastOrigin = std::max(lastOrigin, s.lastOrigin);
            s.firstOrigin += m_origins;
            s.lastOrigin += m_origins;
            m_joined.segments.push_back(s);
        }
        if (m_nextSegment - 1 > largestSegment || m_joined.segments.size() > maxSegments)
            throw Sql::Error(SQLITE_FULL, QStringLiteral("more full-text segments than the index can list"));
        m_joined.leavesWritten += structure.leavesWritten;
        const auto segmentFor = [&](quint64 id) {
            const auto found = segmentIds.find(id);
            if (found == segmentIds.end())
                throw Sql::Error(SQLITE_CORRUPT, QStringLiteral("a full-text page of no listed segment"));
            return found->second;
        };

        RawStatement pages(shard, "SELECT id, block FROM message_fts_data WHERE id > 10 ORDER BY id");
        RawStatement insertPage(m_store, "INSERT INTO message_fts_data(id, block) VALUES (?, ?)");
        while (pages.step()) {
            const auto id = quint64(sqlite3_column_int64(pages.handle, 0));
            const quint64 segment = segmentFor(id >> segmentShift);
            const quint64 page = id & ((quint64(1) << segmentShift) - 1);
            const std::string_view block = blob(pages.handle, 1);
            sqlite3_bind_int64(insertPage.handle, 1, sqlite3_int64((segment << segmentShift) | page));
            sqlite3_bind_blob64(insertPage.handle, 2, block.data(), block.size(), SQLITE_STATIC);
            insertPage.execute();
        }
        RawStatement terms(shard, "SELECT segid, term, pgno FROM message_fts_idx");
        RawStatement insertTerm(m_store, "INSERT INTO message_fts_idx(segid, term, pgno) VALUES (?, ?, ?)");
        while (terms.step()) {
            const std::string_view term = blob(terms.handle, 1);
            sqlite3_bind_int64(insertTerm.handle, 1,
                               sqlite3_int64(segmentFor(quint64(sqlite3_column_int64(terms.handle, 0)))));
            sqlite3_bind_blob64(insertTerm.handle, 2, term.data(), term.size(), SQLITE_STATIC);
            sqlite3_bind_int64(insertTerm.handle, 3, sqlite3_column_int64(terms.handle, 2));
            insertTerm.execute();
        }
        RawStatement sizes(shard, "SELECT id, sz, origin FROM message_fts_docsize");
        RawStatement insertSize(m_store, "INSERT INTO message_fts_docsize(id, sz, origin) VALUES (?, ?, ?)");
        while (sizes.step()) {
            const auto origin = quint64(sqlite3_column_int64(sizes.handle, 2));
            if (origin == 0 || origin > lastOrigin)
                throw Sql::Error(SQLITE_CORRUPT, QStringLiteral("a full-text row of no listed segment"));
            const std::string_view size = blob(sizes.handle, 1);
            sqlite3_bind_int64(insertSize.handle, 1, sqlite3_column_int64(sizes.handle, 0));
            sqlite3_bind_blob64(insertSize.handle, 2, size.data(), size.size(), SQLITE_STATIC);
            sqlite3_bind_int64(insertSize.handle, 3, sqlite3_int64(origin + m_origins));
            insertSize.execute();
        }
        // The totals: the number of rows, then each column's tokens.
        RawStatement totalsOf(shard, "SELECT block FROM message_fts_data WHERE id = 1");
        if (totalsOf.step()) {
            const std::string_view record = blob(totalsOf.handle, 0);
            for (size_t at = 0, i = 0; at < record.size(); ++i) {
                if (m_totals.size() <= i)
                    m_totals.push_back(0);
                m_totals[i] += readVarint(record, at);
            }
        }
        m_origins += lastOrigin;
    }

    void finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            m_changed.notify_all();
        }
        for (std::thread &thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }

    Sql::Connection &m_store;
    const qint64 m_hashBytes;
    const int m_shardRows;
    QString m_table;
    TextStructure m_joined;
    quint64 m_nextSegment = 1;
    quint64 m_origins = 0;
    std::vector<quint64> m_totals;

    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<TextBatch> m_queue;
    std::deque<std::unique_ptr<Sql::Connection>> m_done;
    bool m_closed = false;
    std::exception_ptr m_failure;
};

// The index as 'optimize' leaves it is one segment on its second level,
// where the segments of the next rows, merged four at a time, soon come:
// the next merge of that level rewrites the whole index, a million rows'
// worth in small steps beside every write and search that follow. An index
// grown by merging holds a segment of that size far up, on the level that
// rounds of 500 rows merged four at a time raise it to; it goes there.
void raiseMergedIndex(Sql::Connection &db, qint64 rows)
{
    int level = 1;
    for (qint64 rounds = rows / 500; rounds >= 4; rounds /= 4)
        ++level;
    const TextStructure structure = storedStructure(db);
    if (structure.segments.size() != 1)
        return;
    const QByteArray record = writeStructure(structure, level);
    RawStatement replace(db, "REPLACE INTO message_fts_data(id, block) VALUES (10, ?)");
    sqlite3_bind_blob64(replace.handle, 1, record.constData(), sqlite3_uint64(record.size()), SQLITE_STATIC);
    replace.execute();
    rereadStructure(db);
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

void installSynthetic(Store &store, int count, const QString &accountId, const SyntheticIndexing &indexing)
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
            QString subjectWords;
            subjectWords.reserve(64);
            appendWords(random, int(random.next(5)) + 3, subjectWords);
            QString body;
            body.reserve(1600);
            appendWords(random, int(random.next(121)) + 80, body);
            body.append(QStringLiteral(" regards"));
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
            batch.indexedSubjects.append(std::move(subjectWords));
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
    const qint64 batchSize = std::max(1, indexing.batchRows);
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
        // Shards are joined into an index that holds no rows yet only.
        const int workers = indexing.workers > 0 ? indexing.workers : std::max(1, QThread::idealThreadCount() - 1);
        const bool sharded = workers > 1 && count > batchSize && [&] {
            auto select = db.prepare("SELECT NOT EXISTS (SELECT 1 FROM message_fts_docsize)");
            select.step();
            return select.boolean(0);
        }();
        std::optional<TextShards> shards;
        if (sharded)
            shards.emplace(db, workers, indexing);
        std::future<Batch> next = std::async(std::launch::async, generate, 1, batchSize);
        for (qint64 first = 1; first <= count; first += batchSize) {
            Batch batch = next.get();
            if (first + batchSize <= count)
                next = std::async(std::launch::async, generate, first + batchSize, batchSize);
            for (MessageRecord &m : batch.rows)
                Records::insert(db, m);
            if (shards) {
                auto rows = std::make_shared<std::vector<TextRow>>();
                rows->reserve(size_t(batch.rows.size()));
                for (qsizetype i = 0; i < batch.rows.size(); ++i) {
                    MessageRecord &m = batch.rows[i];
                    rows->push_back({*m.id, std::move(batch.indexedSubjects[i]),
                                     m.fromName + QLatin1Char(' ') + m.fromAddress, std::move(m.bodyText)});
                }
                shards->add(std::move(rows));
                shards->joinDone();
                continue;
            }
            auto insertText = db.prepare(textInsert);
            for (qsizetype i = 0; i < batch.rows.size(); ++i) {
                const MessageRecord &m = batch.rows[i];
                insertText.bindAll(*m.id, batch.indexedSubjects[i], m.fromName + QLatin1Char(' ') + m.fromAddress,
                                   m.bodyText);
                insertText.execute();
            }
        }
        if (shards)
            shards->joinInto();
        // The settings as they were (defaults set again for this connection's
        // sake), then no rows for those the file did not hold.
        db.executeScript(QStringLiteral("INSERT INTO message_fts(message_fts) VALUES ('optimize')"));
        raiseMergedIndex(db, count);
        for (const auto &[key, value] : std::as_const(settings)) {
            db.run("INSERT INTO message_fts(message_fts, rank) VALUES (?, ?)", key, value);
            if (!stored.contains(key))
                db.run("DELETE FROM message_fts_config WHERE k = ?", key);
        }
    });
}

} // namespace Velk::DemoData
