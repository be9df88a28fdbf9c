#include "Store/Relevance.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <queue>
#include <unordered_map>
#include <vector>

namespace Velk::Relevance {

namespace {

// bm25's constants, and its scores computed with the same operations in
// the same order, so that equal inputs give the very same doubles.
constexpr double k1 = 1.2;
constexpr double b = 0.75;
// A frequency this high, or not whole, is kept aside at its exact value.
constexpr unsigned char keptAside = 255;

// Every phrase's weighted frequency in every row of the id span, one byte
// per row and phrase, each phrase's rows side by side (threads reading
// different phrases write far apart).
struct Frequencies {
    sqlite3_int64 lowest = 0;
    sqlite3_int64 span = 0;
    size_t phrases = 0;
    // The workspace's, zeroed for this call.
    unsigned char *codes = nullptr;
    std::unordered_map<size_t, double> aside;
    // Guards `aside` and the readings' folding.
    std::mutex lock;
    std::vector<sqlite3_int64> hits;
    bool outOfSpan = false;
    sqlite3_int64 rows = -1;
    sqlite3_int64 tokens = 0;

    size_t placeOf(size_t row, size_t phrase) const { return phrase * size_t(span) + row; }
    double at(size_t row, size_t phrase) const
    {
        const size_t place = placeOf(row, phrase);
        const unsigned char code = codes[place];
        return code == keptAside ? aside.at(place) : double(code);
    }
};

// One thread's reading of one phrase over a range of ids, folded into the
// shared frequencies when it ends.
struct Reading {
    Frequencies *into = nullptr;
    size_t phrase = 0;
    // The phrase is read in parts that may meet on one row at once: its
    // frequency there is their sum.
    bool summed = false;
    // Only the frequency on the row asked for, into `frequency`.
    bool oneRow = false;
    double frequency = 0.0;
    sqlite3_int64 hits = 0;
    std::unordered_map<size_t, double> aside;
    bool outOfSpan = false;
    sqlite3_int64 rows = -1;
    sqlite3_int64 tokens = 0;
};

double weightOf(int column)
{
    return column >= 0 && column < int(std::size(columnWeights)) ? columnWeights[column] : 1.0;
}

bool fitsCode(double frequency)
{
    return frequency < keptAside && frequency == double((unsigned char)frequency);
}

// Adds a part's frequency on a row that other parts of the phrase may be
// adding to at the same time; true for the first part that met the row.
bool add(Frequencies &into, size_t place, double frequency)
{
    std::atomic_ref<unsigned char> code(into.codes[place]);
    unsigned char was = code.load(std::memory_order_relaxed);
    while (was != keptAside && fitsCode(double(was) + frequency)) {
        if (code.compare_exchange_weak(was, (unsigned char)(double(was) + frequency), std::memory_order_relaxed))
            return was == 0;
    }
    // Past a byte: only here, under the lock, does a code become keptAside.
    std::lock_guard lock(into.lock);
    was = code.load(std::memory_order_relaxed);
    while (was != keptAside) {
        if (code.compare_exchange_weak(was, keptAside, std::memory_order_relaxed)) {
            into.aside[place] = double(was) + frequency;
            return was == 0;
        }
    }
    into.aside[place] += frequency;
    return false;
}

// One matching row of the phrase a reading reads: notes its weighted
// frequency there.
int readRow(const Fts5ExtensionApi *api, Fts5Context *fts, void *user)
{
    auto *reading = static_cast<Reading *>(user);
    Fts5PhraseIter it;
    int column = -1;
    int offset = 0;
    const int rc = api->xPhraseFirst(fts, 0, &it, &column, &offset);
    if (rc != SQLITE_OK)
        return rc;
    double frequency = 0.0;
    while (column >= 0) {
        frequency += weightOf(column);
        api->xPhraseNext(fts, &it, &column, &offset);
    }
    Frequencies &into = *reading->into;
    const sqlite3_int64 row = api->xRowid(fts) - into.lowest;
    if (row < 0 || row >= into.span) {
        reading->outOfSpan = true;
        return SQLITE_OK;
    }
    const size_t place = into.placeOf(size_t(row), reading->phrase);
    try {
        if (reading->summed) {
            if (add(into, place, frequency))
                ++reading->hits;
            return SQLITE_OK;
        }
        ++reading->hits;
        if (fitsCode(frequency)) {
            into.codes[place] = (unsigned char)frequency;
        } else {
            into.codes[place] = keptAside;
            reading->aside[place] = frequency;
        }
    } catch (const std::bad_alloc &) {
        return SQLITE_NOMEM;
    }
    return SQLITE_OK;
}

// What the statement this thread steps reads into, set around its step.
thread_local Reading *currentReading = nullptr;

// velk_phrase_frequency(message_fts), asked of one row that matches the
// query's one phrase: reads every row of that phrase, as bm25 does to
// count them, without a step of the statement per row; or only that row.
void phraseFrequency(const Fts5ExtensionApi *api, Fts5Context *fts, sqlite3_context *context, int count,
                     sqlite3_value ** /*values*/)
{
    Reading *reading = count == 0 ? currentReading : nullptr;
    if (!reading) {
        sqlite3_result_error(context, "velk_phrase_frequency needs a place for its frequencies", -1);
        return;
    }
    int rc = SQLITE_OK;
    if (reading->oneRow) {
        Fts5PhraseIter it;
        int column = -1;
        int offset = 0;
        rc = api->xPhraseFirst(fts, 0, &it, &column, &offset);
        while (rc == SQLITE_OK && column >= 0) {
            reading->frequency += weightOf(column);
            api->xPhraseNext(fts, &it, &column, &offset);
        }
    } else {
        rc = api->xRowCount(fts, &reading->rows);
        if (rc == SQLITE_OK)
            rc = api->xColumnTotalSize(fts, -1, &reading->tokens);
        if (rc == SQLITE_OK)
            rc = api->xQueryPhrase(fts, 0, reading, readRow);
    }
    if (rc != SQLITE_OK)
        sqlite3_result_error_code(context, rc);
}

using StatementHandle = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)>;

StatementHandle prepared(Sql::Connection &db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        db.fail(rc);
    return StatementHandle(stmt, sqlite3_finalize);
}

// Steps `select`, a query of velk_phrase_frequency bound to its phrase,
// reading into `reading`.
void readInto(Sql::Connection &connection, sqlite3_stmt *select, Reading &reading)
{
    currentReading = &reading;
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
    }
    currentReading = nullptr;
    sqlite3_reset(select);
    if (rc != SQLITE_DONE)
        connection.fail(rc);
}

// SQLite's variable-length integer, as FTS5 stores the column sizes.
bool readVarint(const unsigned char *data, int size, int &at, quint64 &value)
{
    value = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= size)
            return false;
        const unsigned char byte = data[at++];
        if (i == 8) {
            value = (value << 8) | byte;
            return true;
        }
        value = (value << 7) | (byte & 0x7f);
        if (!(byte & 0x80))
            return true;
    }
    return true;
}

// The row's length in tokens as bm25 reads it: the sum of its column sizes.
std::optional<int> lengthOf(const unsigned char *blob, int size)
{
    int at = 0;
    int total = 0;
    for (size_t i = 0; i < std::size(columnWeights); ++i) {
        quint64 value = 0;
        if (!readVarint(blob, size, at, value))
            return std::nullopt;
        total += int(quint32(value));
    }
    if (at != size)
        return std::nullopt;
    return total;
}

// The calling thread and one thread per lent reader, each running `job`
// with its connection and its place (the caller's is 0); the first error
// is thrown once all have ended. Jobs take their work from a shared queue,
// so a thread that could not be started leaves its share to the others.
template <typename Job>
void together(Sql::Connection &db, const std::vector<Sql::Connection *> &helpers, Job &&job)
{
    std::vector<std::exception_ptr> errors(helpers.size() + 1);
    std::vector<std::thread> threads;
    threads.reserve(helpers.size());
    for (size_t i = 0; i < helpers.size(); ++i) {
        try {
            threads.emplace_back([&, i] {
                try {
                    job(*helpers[i], i + 1);
                } catch (...) {
                    errors[i + 1] = std::current_exception();
                }
            });
        } catch (const std::system_error &) {
            break;
        }
    }
    try {
        job(db, 0);
    } catch (...) {
        errors[0] = std::current_exception();
    }
    for (std::thread &thread : threads)
        thread.join();
    for (const std::exception_ptr &error : errors) {
        if (error)
            std::rethrow_exception(error);
    }
}

// Words the tokenizer keeps exactly as written, so a term can be named by
// its text and a prefix's terms found by their bytes.
bool plain(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// A prefix the index keeps whole, so that a range of ids is read alone.
bool shortPrefix(const QByteArray &text)
{
    return text.size() >= 3 && text.startsWith('"') && text.endsWith("\"*") && text.size() - 3 <= indexedPrefix;
}

QByteArray quoted(QByteArrayView word, bool prefix)
{
    return '"' + word.toByteArray() + (prefix ? "\"*" : "\"");
}

// A long prefix is merged from all its terms by every query that names it
// (twice over here: by the statement and by the reading it asks for), and
// all its rows are read by the one thread that asked. It is read instead as
// the word itself and, for each character that follows the word in some
// term, the prefix one character longer: fewer terms merged at a time, on
// threads side by side. The frequencies of the parts add up to the
// prefix's: each token is one term. The vocabulary reads every posting of
// each term it steps on, so it is asked for one term past each character
// found. Nullopt when the phrase is read as it stands (the word, or a
// character after it, is not a plain letter or digit).
std::optional<QList<QByteArray>> partsOf(Sql::Connection &db, const QByteArray &text)
{
    const bool prefix = text.size() > 3 && text.startsWith('"') && text.endsWith("\"*");
    const QByteArray word = prefix ? text.mid(1, text.size() - 3) : QByteArray();
    if (!prefix || word.size() <= indexedPrefix || !plain(word))
        return std::nullopt;
    QByteArray past = word;
    ++past.back(); // a letter or digit, so still below 0x7f
    auto first = prepared(db, "SELECT term FROM temp.velk_terms WHERE term >= ?1 AND term < ?2 LIMIT 1");
    sqlite3_bind_text64(first.get(), 2, past.constData(), sqlite3_uint64(past.size()), SQLITE_STATIC, SQLITE_UTF8);
    // Not a term, the word itself is found nowhere, as the prefix's own
    // reading would find it.
    QList<QByteArray> parts = {quoted(word, false)};
    QByteArray from = word + '\x01'; // past the word itself
    for (;;) {
        sqlite3_bind_text64(first.get(), 1, from.constData(), sqlite3_uint64(from.size()), SQLITE_STATIC,
                            SQLITE_UTF8);
        const int rc = sqlite3_step(first.get());
        if (rc != SQLITE_ROW) {
            sqlite3_reset(first.get());
            if (rc != SQLITE_DONE)
                db.fail(rc);
            return parts;
        }
        const QByteArrayView term(static_cast<const char *>(sqlite3_column_blob(first.get(), 0)),
                                  sqlite3_column_bytes(first.get(), 0));
        const QByteArray longer = term.startsWith(word) && term.size() > word.size()
                                      ? word + term[word.size()]
                                      : QByteArray();
        sqlite3_reset(first.get());
        if (!plain(longer))
            return std::nullopt;
        parts.append(quoted(longer, true));
        from = word + char(longer.back() + 1); // past every term under the longer prefix
    }
}

} // namespace

std::optional<QList<QByteArray>> termsStartingWith(Sql::Connection &db, const QByteArray &word, qint64 *rows)
{
    if (!plain(word))
        return std::nullopt;
    QByteArray past = word;
    ++past.back(); // a letter or digit, so still below 0x7f
    // The vocabulary reads every posting of a term whether or not doc is asked for.
    auto terms = prepared(db, "SELECT term, doc FROM temp.velk_terms WHERE term >= ?1 AND term < ?2");
    sqlite3_bind_text64(terms.get(), 1, word.constData(), sqlite3_uint64(word.size()), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(terms.get(), 2, past.constData(), sqlite3_uint64(past.size()), SQLITE_STATIC, SQLITE_UTF8);
    QList<QByteArray> found;
    int rc;
    while ((rc = sqlite3_step(terms.get())) == SQLITE_ROW) {
        const QByteArrayView term(static_cast<const char *>(sqlite3_column_blob(terms.get(), 0)),
                                  sqlite3_column_bytes(terms.get(), 0));
        if (!term.startsWith(word) || !plain(term))
            return std::nullopt;
        found.append(term.toByteArray());
        if (rows)
            *rows += sqlite3_column_int64(terms.get(), 1);
    }
    if (rc != SQLITE_DONE)
        db.fail(rc);
    return found;
}

void registerFunctions(Sql::Connection &db)
{
    fts5_api *api = nullptr;
    {
        auto select = prepared(db, "SELECT fts5(?1)");
        sqlite3_bind_pointer(select.get(), 1, static_cast<void *>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(select.get());
    }
    if (!api || api->iVersion < 2)
        throw Sql::Error(SQLITE_ERROR, QStringLiteral("the full-text engine offers no auxiliary functions"));
    const int rc = api->xCreateFunction(api, "velk_phrase_frequency", nullptr, phraseFrequency, nullptr);
    if (rc != SQLITE_OK)
        db.fail(rc);
    // The index's terms, for the words behind a long prefix; a connection's
    // own, read before any change is made to the file.
    db.executeScript(QStringLiteral("CREATE VIRTUAL TABLE temp.velk_terms USING fts5vocab(main, message_fts, row)"));
}

std::optional<QList<qint64>> bestMatches(Sql::Database &database, Sql::Connection &db, const QStringList &phrases,
                                         int count, Workspace *workspace)
{
    if (count <= 0 || phrases.isEmpty())
        return QList<qint64>();
    Frequencies frequencies;
    {
        // Apart, each is one seek; together they walk every row.
        auto ends = prepared(db, "SELECT (SELECT min(id) FROM message_fts_docsize), "
                                 "(SELECT max(id) FROM message_fts_docsize)");
        if (sqlite3_step(ends.get()) != SQLITE_ROW || sqlite3_column_type(ends.get(), 0) == SQLITE_NULL)
            return QList<qint64>();
        frequencies.lowest = sqlite3_column_int64(ends.get(), 0);
        frequencies.span = sqlite3_column_int64(ends.get(), 1) - frequencies.lowest + 1;
    }
    frequencies.phrases = size_t(phrases.size());
    // Ids far apart are left to the plain statement.
    if (frequencies.span <= 0 || quint64(frequencies.span) * frequencies.phrases > (quint64(1) << 26))
        return std::nullopt;
    // Another call on the store's workspace leaves this one its own.
    std::unique_lock<std::mutex> usingWorkspace;
    std::unique_ptr<Workspace> own;
    if (workspace)
        usingWorkspace = std::unique_lock(workspace->m_lock, std::try_to_lock);
    if (!usingWorkspace.owns_lock()) {
        own = std::make_unique<Workspace>();
        workspace = own.get();
    }
    Workspace &kept = *workspace;
    {
        const size_t size = size_t(frequencies.span) * frequencies.phrases;
        if (kept.m_codes.size() < size)
            kept.m_codes.resize(size);
        std::memset(kept.m_codes.data(), 0, size);
        frequencies.codes = kept.m_codes.data();
    }
    frequencies.hits.assign(frequencies.phrases, 0);

    // The posting lists are read side by side on readers of this very
    // snapshot, as many as the pool can spare and the machine can run.
    const int spare = int(std::min(5u, std::max(1u, std::thread::hardware_concurrency()) - 1));
    const Sql::Database::LentReaders lent = database.lendReaders(db, spare);
    const std::vector<Sql::Connection *> &helpers = lent.connections();
    const size_t workers = helpers.size() + 1;

    // Reads one FTS5 phrase for phrase `phrase` of the question.
    auto read = [&](Sql::Connection &connection, StatementHandle &select, size_t phrase, const QByteArray &text,
                    bool summed) {
        if (!select)
            select = prepared(connection, "SELECT velk_phrase_frequency(message_fts) FROM message_fts "
                                          "WHERE message_fts MATCH ?1 LIMIT 1");
        Reading reading;
        reading.into = &frequencies;
        reading.phrase = phrase;
        reading.summed = summed;
        sqlite3_bind_text64(select.get(), 1, text.constData(), sqlite3_uint64(text.size()), SQLITE_STATIC,
                            SQLITE_UTF8);
        readInto(connection, select.get(), reading);
        std::lock_guard lock(frequencies.lock);
        frequencies.hits[phrase] += reading.hits;
        frequencies.aside.merge(reading.aside);
        frequencies.outOfSpan = frequencies.outOfSpan || reading.outOfSpan;
        if (reading.rows >= 0) {
            frequencies.rows = reading.rows;
            frequencies.tokens = reading.tokens;
        }
    };

    // The phrases, short prefixes first (they match the most rows and are
    // read by one thread each); a long prefix's words, once looked up, join
    // the queue behind them.
    std::vector<QByteArray> texts;
    for (const QString &phrase : phrases)
        texts.push_back(phrase.toUtf8());
    std::vector<std::optional<QList<QByteArray>>> parts(frequencies.phrases);
    // Every row's length, read in ranges of ids behind the phrases; -1 for
    // none, -2 for one that cannot be read.
    const size_t span = size_t(frequencies.span);
    // They stay as they were read while the index does: its structure and
    // totals change with every committed change of a row that has words
    // (an empty row matches nothing). A write transaction may hold changes
    // the index does not show yet.
    QByteArray indexState;
    if (sqlite3_txn_state(db.handle(), "main") != SQLITE_TXN_WRITE) {
        // FTS5's totals (row 1) and structure (row 10) records.
        auto state = prepared(db, "SELECT id, block FROM message_fts_data WHERE id IN (1, 10) ORDER BY id");
        while (sqlite3_step(state.get()) == SQLITE_ROW) {
            const QByteArrayView block(static_cast<const char *>(sqlite3_column_blob(state.get(), 1)),
                                       sqlite3_column_bytes(state.get(), 1));
            indexState += QByteArray::number(sqlite3_column_int64(state.get(), 0)) + ':' +
                          QByteArray::number(block.size()) + ':';
            indexState += block;
        }
        if (sqlite3_reset(state.get()) != SQLITE_OK)
            db.fail(sqlite3_errcode(db.handle()));
    }
    const bool lengthsKept = !indexState.isEmpty() && kept.m_lengthsState == indexState &&
                             kept.m_lengthsLowest == frequencies.lowest && kept.m_lengths.size() == span;
    kept.m_lengthsState.clear();
    if (!lengthsKept)
        kept.m_lengths.assign(span, -1);
    std::vector<int> &lengths = kept.m_lengths;
    // The id span in ranges, as many as keep every thread busy to the end.
    const sqlite3_int64 ranges = sqlite3_int64(workers) * 2;
    auto rangeFrom = [&](sqlite3_int64 range) { return frequencies.lowest + frequencies.span * range / ranges; };
    auto readLengths = [&](Sql::Connection &connection, StatementHandle &select, size_t range) {
        if (!select)
            select = prepared(connection, "SELECT id, sz FROM message_fts_docsize WHERE id BETWEEN ?1 AND ?2");
        sqlite3_bind_int64(select.get(), 1, rangeFrom(sqlite3_int64(range)));
        sqlite3_bind_int64(select.get(), 2, rangeFrom(sqlite3_int64(range) + 1) - 1);
        int rc;
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            const size_t row = size_t(sqlite3_column_int64(select.get(), 0) - frequencies.lowest);
            const auto *blob = static_cast<const unsigned char *>(sqlite3_column_blob(select.get(), 1));
            lengths[row] = lengthOf(blob, sqlite3_column_bytes(select.get(), 1)).value_or(-2);
        }
        sqlite3_reset(select.get());
        if (rc != SQLITE_DONE)
            connection.fail(rc);
    };
    // A phrase in at least half the rows has the smallest weight bm25 gives
    // (its idf is cut to 1e-6), whatever its exact count: a short prefix
    // counted that far by id ranges is not read, and only the rows that
    // come close to the best look up their frequency of it.
    std::vector<char> common(frequencies.phrases, 0);
    std::vector<std::atomic<sqlite3_int64>> counted(frequencies.phrases);
    std::vector<std::atomic<sqlite3_int64>> countsLeft(frequencies.phrases);
    auto countRange = [&](Sql::Connection &connection, StatementHandle &select, size_t phrase, sqlite3_int64 range) {
        if (!select)
            select = prepared(connection, "SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1 "
                                          "AND rowid BETWEEN ?2 AND ?3");
        const QByteArray &text = texts[phrase];
        sqlite3_bind_text64(select.get(), 1, text.constData(), sqlite3_uint64(text.size()), SQLITE_STATIC,
                            SQLITE_UTF8);
        sqlite3_bind_int64(select.get(), 2, rangeFrom(range));
        sqlite3_bind_int64(select.get(), 3, rangeFrom(range + 1) - 1);
        const int rc = sqlite3_step(select.get());
        const sqlite3_int64 found = rc == SQLITE_ROW ? sqlite3_column_int64(select.get(), 0) : 0;
        sqlite3_reset(select.get());
        if (rc != SQLITE_ROW)
            connection.fail(rc);
        return counted[phrase] += found;
    };
    {
        struct Task {
            size_t phrase; // `frequencies.phrases` for a range of lengths
            qsizetype part; // of parts[phrase]; -1 for the phrase itself
            sqlite3_int64 range = -1; // counting the phrase's rows in this range of ids
        };
        std::deque<Task> queue;
        for (size_t i = 0; i < frequencies.phrases; ++i)
            queue.push_back({i, -1});
        std::stable_sort(queue.begin(), queue.end(),
                         [&](const Task &a, const Task &b) { return texts[a.phrase].size() < texts[b.phrase].size(); });
        for (size_t range = 0; range < size_t(ranges) && !lengthsKept; ++range)
            queue.push_back({frequencies.phrases, qsizetype(range)});
        size_t lookingUp = frequencies.phrases;
        std::mutex queueLock;
        std::condition_variable queued;
        together(db, helpers, [&](Sql::Connection &connection, size_t) {
            StatementHandle select(nullptr, sqlite3_finalize);
            StatementHandle docsize(nullptr, sqlite3_finalize);
            StatementHandle count(nullptr, sqlite3_finalize);
            for (;;) {
                std::unique_lock lock(queueLock);
                queued.wait(lock, [&] { return !queue.empty() || lookingUp == 0; });
                if (queue.empty())
                    return;
                const Task task = queue.front();
                queue.pop_front();
                lock.unlock();
                try {
                    const size_t i = task.phrase;
                    if (i == frequencies.phrases) {
                        readLengths(connection, docsize, size_t(task.part));
                        continue;
                    }
                    if (task.range >= 0) {
                        if (counted[i] * 2 < frequencies.span) // no need once past half
                            countRange(connection, count, i, task.range);
                        if (--countsLeft[i] > 0)
                            continue;
                        // The last range decides.
                        common[i] = counted[i] * 2 >= frequencies.span;
                        if (!common[i])
                            read(connection, select, i, texts[i], false);
                        lock.lock();
                        --lookingUp;
                    } else if (task.part >= 0) {
                        read(connection, select, i, (*parts[i])[task.part], parts[i]->size() > 1);
                        continue;
                    } else {
                        parts[i] = partsOf(connection, texts[i]);
                        // A short prefix found in most of the first range is counted on.
                        const bool counting = !parts[i] && shortPrefix(texts[i]) && ranges > 1 &&
                                              countRange(connection, count, i, 0) * 2 * ranges >= frequencies.span;
                        if (!parts[i] && !counting)
                            read(connection, select, i, texts[i], false);
                        lock.lock();
                        if (parts[i]) {
                            for (qsizetype p = 0; p < parts[i]->size(); ++p)
                                queue.push_front({i, p});
                        }
                        if (counting) {
                            countsLeft[i] = ranges - 1;
                            for (sqlite3_int64 range = 1; range < ranges; ++range)
                                queue.push_front({i, -1, range});
                        } else {
                            --lookingUp;
                        }
                    }
                } catch (...) {
                    // The others stop at their next task.
                    if (!lock.owns_lock())
                        lock.lock();
                    queue.clear();
                    lookingUp = 0;
                    lock.unlock();
                    queued.notify_all();
                    throw;
                }
                lock.unlock();
                queued.notify_all();
            }
        });
    }
    kept.m_lengthsState = indexState;
    kept.m_lengthsLowest = frequencies.lowest;
    // The common phrases are read after all where they decide the order:
    // when nothing else matched, or too few rows matched anything else.
    auto readCommon = [&] {
        std::vector<size_t> which;
        for (size_t i = 0; i < frequencies.phrases; ++i) {
            if (common[i])
                which.push_back(i);
        }
        std::atomic<size_t> next{0};
        together(db, helpers, [&](Sql::Connection &connection, size_t) {
            StatementHandle select(nullptr, sqlite3_finalize);
            for (size_t k = next++; k < which.size(); k = next++)
                read(connection, select, which[k], texts[which[k]], false);
        });
        std::fill(common.begin(), common.end(), 0);
    };
    if (frequencies.rows < 0 && std::find(common.begin(), common.end(), 1) != common.end())
        readCommon();
    if (frequencies.outOfSpan || frequencies.rows <= 0)
        return frequencies.rows < 0 ? std::optional<QList<qint64>>(QList<qint64>()) : std::nullopt;

    const size_t n = frequencies.phrases;
    using Entry = std::pair<double, sqlite3_int64>; // bm25's value (lower is better), id
    std::vector<Entry> taken;
    std::vector<double> idf(n);
    double avgdl = 0.0;
    double commonShare = 0.0; // what the common phrases can add to a row's score at most
    auto visible = prepared(db, "SELECT 1 FROM message INDEXED BY message_search_cover WHERE id = ? AND hidden = 0 AND "
                                "role NOT IN ('trash', 'junk', 'drafts')");
    for (;;) {
        avgdl = double(frequencies.tokens) / double(frequencies.rows);
        for (size_t i = 0; i < n; ++i) {
            const sqlite3_int64 hits = frequencies.hits[i];
            double value = std::log((frequencies.rows - hits + 0.5) / (hits + 0.5));
            if (value <= 0.0 || common[i])
                value = 1e-6;
            idf[i] = value;
        }
        // What the common phrases can add, and the rounding between a score
        // summed without them and with them.
        commonShare = 0.0;
        for (size_t i = 0; i < n; ++i) {
            if (common[i])
                commonShare += idf[i] * (k1 + 1.0);
        }
        auto slack = [&](double score) { return commonShare + score * 1e-12; };
        // Every matching row's score, side by side in stretches of rows.
        std::vector<double> &scores = kept.m_scores;
        scores.resize(span); // every row written below
        constexpr size_t stretch = 1 << 16;
        const size_t stretches = (span + stretch - 1) / stretch;
        std::atomic<bool> damaged{false};
        {
            std::atomic<size_t> next{0};
            together(db, helpers, [&](Sql::Connection &, size_t) {
                for (size_t part = next++; part < stretches; part = next++) {
                    const size_t end = std::min(span, (part + 1) * stretch);
                    for (size_t row = part * stretch; row < end; ++row) {
                        double score = 0.0;
                        bool any = false;
                        double D = 0.0;
                        for (size_t i = 0; i < n; ++i) {
                            if (frequencies.codes[i * span + row] == 0)
                                continue; // adds nothing
                            if (!any) {
                                any = true;
                                if (lengths[row] < 0) {
                                    damaged = true; // the plain statement reports it
                                    break;
                                }
                                D = double(lengths[row]);
                            }
                            const double f = frequencies.at(row, i);
                            score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / avgdl)));
                        }
                        scores[row] = any ? score : 0.0;
                    }
                }
            });
        }
        if (damaged)
            return std::nullopt;

        // Each stretch keeps its best rows; merged, they are in bm25's order as
        // far as the least good row kept by a stretch that left rows out. Rows
        // that may not be shown are skipped there, and a stretch keeps more
        // when those leave too few. Without the common phrases, the rows that
        // come within their share of the last one taken are scored whole.
        for (size_t keep = size_t(count) * 2 + 16;; keep *= 4) {
            std::vector<std::vector<Entry>> kept(stretches);
            std::vector<char> full(stretches, 0);
            std::atomic<size_t> next{0};
            together(db, helpers, [&](Sql::Connection &, size_t) {
                for (size_t part = next++; part < stretches; part = next++) {
                    std::priority_queue<Entry> best; // the worst kept entry on top
                    size_t matched = 0;
                    const size_t end = std::min(span, (part + 1) * stretch);
                    for (size_t row = part * stretch; row < end; ++row) {
                        if (scores[row] == 0.0)
                            continue;
                        ++matched;
                        const Entry entry{-1.0 * scores[row], sqlite3_int64(row) + frequencies.lowest};
                        if (best.size() == keep && !(entry < best.top()))
                            continue;
                        best.push(entry);
                        if (best.size() > keep)
                            best.pop();
                    }
                    full[part] = matched > keep;
                    kept[part].resize(best.size());
                    for (size_t k = best.size(); k-- > 0; best.pop())
                        kept[part][k] = best.top();
                }
            });
            std::optional<Entry> cutoff;
            std::vector<Entry> merged;
            for (size_t part = 0; part < stretches; ++part) {
                if (full[part] && (!cutoff || kept[part].back() < *cutoff))
                    cutoff = kept[part].back();
                merged.insert(merged.end(), kept[part].begin(), kept[part].end());
            }
            std::sort(merged.begin(), merged.end());
            taken.clear();
            std::optional<double> last; // the score of the count-th shown row
            bool complete = !cutoff;
            for (const Entry &entry : merged) {
                const double score = -entry.first;
                if (last && score < *last - 2 * slack(*last)) {
                    complete = true;
                    break;
                }
                if (cutoff && *cutoff < entry)
                    break;
                sqlite3_bind_int64(visible.get(), 1, entry.second);
                const bool shown = sqlite3_step(visible.get()) == SQLITE_ROW;
                sqlite3_reset(visible.get());
                if (!shown)
                    continue;
                taken.push_back(entry);
                if (!last && qsizetype(taken.size()) == count)
                    last = score;
            }
            if (complete)
                break;
        }
        // Rows of the common phrases alone may come before the last one.
        const double lastScore = qsizetype(taken.size()) >= count ? -taken[size_t(count) - 1].first : 0.0;
        if (commonShare > 0.0 && lastScore <= 2 * slack(lastScore)) {
            readCommon();
            continue;
        }
        break;
    }

    if (commonShare > 0.0) {
        // The close rows, scored with their frequencies of the common phrases.
        auto select = prepared(db, "SELECT velk_phrase_frequency(message_fts) FROM message_fts "
                                   "WHERE message_fts MATCH ?1 AND rowid = ?2");
        for (Entry &entry : taken) {
            const size_t row = size_t(entry.second - frequencies.lowest);
            const double D = double(lengths[row]);
            double score = 0.0;
            for (size_t i = 0; i < n; ++i) {
                double f = 0.0;
                if (common[i]) {
                    Reading reading;
                    reading.oneRow = true;
                    sqlite3_bind_text64(select.get(), 1, texts[i].constData(), sqlite3_uint64(texts[i].size()),
                                        SQLITE_STATIC, SQLITE_UTF8);
                    sqlite3_bind_int64(select.get(), 2, entry.second);
                    readInto(db, select.get(), reading);
                    f = reading.frequency;
                } else if (frequencies.codes[i * span + row] != 0) {
                    f = frequencies.at(row, i);
                }
                if (f != 0.0)
                    score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / avgdl)));
            }
            entry.first = -1.0 * score;
        }
        std::sort(taken.begin(), taken.end());
    }
    QList<qint64> result;
    for (size_t k = 0; k < taken.size() && result.size() < count; ++k)
        result.append(taken[k].second);
    return result;
}

} // namespace Velk::Relevance
