#include "Store/Relevance.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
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
    // From calloc: fresh pages come zeroed, and most stay untouched.
    std::unique_ptr<unsigned char[], decltype(&std::free)> codes{nullptr, &std::free};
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
// count them, without a step of the statement per row.
void phraseFrequency(const Fts5ExtensionApi *api, Fts5Context *fts, sqlite3_context *context, int count,
                     sqlite3_value ** /*values*/)
{
    Reading *reading = count == 0 ? currentReading : nullptr;
    if (!reading) {
        sqlite3_result_error(context, "velk_phrase_frequency needs a place for its frequencies", -1);
        return;
    }
    int rc = api->xRowCount(fts, &reading->rows);
    if (rc == SQLITE_OK)
        rc = api->xColumnTotalSize(fts, -1, &reading->tokens);
    if (rc == SQLITE_OK)
        rc = api->xQueryPhrase(fts, 0, reading, readRow);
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
std::optional<int> rowLength(sqlite3_stmt *docsize, sqlite3_int64 rowid, int columns)
{
    sqlite3_bind_int64(docsize, 1, rowid);
    std::optional<int> length;
    if (sqlite3_step(docsize) == SQLITE_ROW) {
        const auto *blob = static_cast<const unsigned char *>(sqlite3_column_blob(docsize, 0));
        const int size = sqlite3_column_bytes(docsize, 0);
        int at = 0;
        int total = 0;
        bool whole = true;
        for (int i = 0; i < columns && whole; ++i) {
            quint64 value = 0;
            whole = readVarint(blob, size, at, value);
            total += int(quint32(value));
        }
        if (whole && at == size)
            length = total;
    }
    sqlite3_reset(docsize);
    return length;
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

// message_fts keeps the prefixes of up to this many characters whole; a
// longer prefix is merged from its terms by each query that asks for it.
constexpr qsizetype indexedPrefix = 3;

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

QByteArray quoted(QByteArrayView word, bool prefix)
{
    return '"' + word.toByteArray() + (prefix ? "\"*" : "\"");
}

// A long prefix is merged from all its terms by every query that names it
// (twice over here: by the statement and by the reading it asks for), and
// all its rows are read by the one thread that asked. Whether it needs
// merging at all, or how to split it, the index's vocabulary tells: a term
// alone is read as that word, the terms under one longer prefix are merged
// there, fewer at a time. The frequencies of the parts add up to the
// prefix's: each token is one term. Nullopt when the phrase is read as it
// stands.
std::optional<QList<QByteArray>> partsOf(Sql::Connection &db, const QByteArray &text)
{
    const bool prefix = text.size() > 3 && text.startsWith('"') && text.endsWith("\"*");
    const QByteArray word = prefix ? text.mid(1, text.size() - 3) : QByteArray();
    if (!prefix || word.size() <= indexedPrefix || !plain(word))
        return std::nullopt;
    QByteArray past = word;
    ++past.back(); // a letter or digit, so still below 0x7f
    auto terms = prepared(db, "SELECT term FROM temp.velk_terms WHERE term >= ?1 AND term < ?2");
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
    }
    if (rc != SQLITE_DONE)
        db.fail(rc);
    // In byte order, the terms under one next character lie together.
    QList<QByteArray> parts;
    for (qsizetype i = 0; i < found.size();) {
        if (found[i].size() == word.size()) {
            parts.append(quoted(found[i], false));
            ++i;
            continue;
        }
        const char next = found[i][word.size()];
        qsizetype end = i + 1;
        while (end < found.size() && found[end][word.size()] == next)
            ++end;
        parts.append(end - i == 1 ? quoted(found[i], false) : quoted(word + next, true));
        i = end;
    }
    return parts;
}

} // namespace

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
                                         int count)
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
    frequencies.codes.reset(static_cast<unsigned char *>(std::calloc(size_t(frequencies.span) * frequencies.phrases, 1)));
    if (!frequencies.codes)
        throw std::bad_alloc();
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
        currentReading = &reading;
        int rc;
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        }
        currentReading = nullptr;
        sqlite3_reset(select.get());
        if (rc != SQLITE_DONE)
            connection.fail(rc);
        std::lock_guard lock(frequencies.lock);
        frequencies.hits[phrase] += reading.hits;
        frequencies.aside.merge(reading.aside);
        frequencies.outOfSpan = frequencies.outOfSpan || reading.outOfSpan;
        if (reading.rows >= 0) {
            frequencies.rows = reading.rows;
            frequencies.tokens = reading.tokens;
        }
    };

    // First the phrases read as they stand, side by side with the look-ups
    // of the long prefixes' words; then those words.
    std::vector<QByteArray> texts;
    for (const QString &phrase : phrases)
        texts.push_back(phrase.toUtf8());
    std::vector<std::optional<QList<QByteArray>>> parts(frequencies.phrases);
    {
        std::vector<size_t> order(frequencies.phrases);
        std::iota(order.begin(), order.end(), size_t(0));
        // Short prefixes match the most rows, and cannot be split.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return texts[a].size() < texts[b].size(); });
        std::atomic<size_t> next{0};
        together(db, helpers, [&](Sql::Connection &connection, size_t) {
            StatementHandle select(nullptr, sqlite3_finalize);
            for (size_t k = next++; k < order.size(); k = next++) {
                const size_t i = order[k];
                parts[i] = partsOf(connection, texts[i]);
                if (!parts[i])
                    read(connection, select, i, texts[i], false);
            }
        });
    }
    {
        struct Task {
            size_t phrase;
            const QByteArray *text;
        };
        std::vector<Task> tasks;
        for (size_t i = 0; i < frequencies.phrases; ++i) {
            if (parts[i]) {
                for (const QByteArray &text : *parts[i])
                    tasks.push_back({i, &text});
            }
        }
        std::atomic<size_t> next{0};
        together(db, helpers, [&](Sql::Connection &connection, size_t) {
            StatementHandle select(nullptr, sqlite3_finalize);
            for (size_t t = next++; t < tasks.size(); t = next++)
                read(connection, select, tasks[t].phrase, *tasks[t].text, parts[tasks[t].phrase]->size() > 1);
        });
    }
    if (frequencies.outOfSpan || frequencies.rows <= 0)
        return frequencies.rows < 0 ? std::optional<QList<qint64>>(QList<qint64>()) : std::nullopt;

    const size_t n = frequencies.phrases;
    const double avgdl = double(frequencies.tokens) / double(frequencies.rows);
    std::vector<double> idf(n);
    for (size_t i = 0; i < n; ++i) {
        const sqlite3_int64 hits = frequencies.hits[i];
        double value = std::log((frequencies.rows - hits + 0.5) / (hits + 0.5));
        if (value <= 0.0)
            value = 1e-6;
        idf[i] = value;
    }
    // Without a length the denominator is smallest: a row's score is below
    // the sum of its phrases' scores at length 0. Whole frequencies below
    // 255 come from a table.
    std::vector<double> atLengthZero(n * keptAside);
    for (size_t i = 0; i < n; ++i) {
        for (int code = 0; code < keptAside; ++code) {
            const double f = code;
            atLengthZero[i * keptAside + size_t(code)] = idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b)));
        }
    }
    const size_t span = size_t(frequencies.span);
    std::vector<double> bound(span, 0.0);
    constexpr size_t stretch = 1 << 16;
    const size_t stretches = (span + stretch - 1) / stretch;
    std::vector<double> topOf(stretches, 0.0);
    std::vector<qint64> matchedIn(stretches, 0);
    {
        std::atomic<size_t> next{0};
        together(db, helpers, [&](Sql::Connection &, size_t) {
            for (size_t part = next++; part < stretches; part = next++) {
                const size_t end = std::min(span, (part + 1) * stretch);
                double top = 0.0;
                qint64 matched = 0;
                for (size_t row = part * stretch; row < end; ++row) {
                    double sum = 0.0;
                    bool any = false;
                    for (size_t i = 0; i < n; ++i) {
                        const unsigned char code = frequencies.codes[i * span + row];
                        if (code == 0)
                            continue;
                        any = true;
                        if (code != keptAside) {
                            sum += atLengthZero[i * keptAside + code];
                        } else {
                            const double f = frequencies.at(row, i);
                            sum += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b)));
                        }
                    }
                    if (!any)
                        continue;
                    bound[row] = sum;
                    top = std::max(top, sum);
                    ++matched;
                }
                topOf[part] = top;
                matchedIn[part] = matched;
            }
        });
    }
    const double top = *std::max_element(topOf.begin(), topOf.end());
    const qint64 matched = std::accumulate(matchedIn.begin(), matchedIn.end(), qint64(0));
    if (matched == 0)
        return QList<qint64>();
    if (!(top > 0.0))
        return std::nullopt;
    // Scoring more than a quarter of the matches one by one costs more than
    // bm25 over all of them.
    const qint64 lookups = matched / 4;

    // Rows are scored in batches of the highest bounds (buckets of the bound
    // from the top down), each batch in id order, which keeps the look-ups
    // of neighbouring rows on the same pages.
    constexpr int buckets = 4096;
    const double scale = double(buckets) / top;
    auto bucketOf = [&](double value) { return std::min(buckets - 1, int(value * scale)); };
    // The rows of each bucket, highest bucket first, in id order within one.
    std::vector<size_t> startOf(buckets + 1, 0);
    std::vector<double> highestIn(buckets, 0.0);
    for (double value : bound) {
        if (value > 0.0) {
            const int bucket = bucketOf(value);
            ++startOf[size_t(buckets - bucket)];
            highestIn[size_t(bucket)] = std::max(highestIn[size_t(bucket)], value);
        }
    }
    std::partial_sum(startOf.begin(), startOf.end(), startOf.begin());
    std::vector<quint32> ordered(static_cast<size_t>(matched));
    {
        std::vector<size_t> at(startOf.begin(), startOf.end() - 1);
        for (size_t row = 0; row < span; ++row) {
            if (bound[row] > 0.0)
                ordered[at[size_t(buckets - 1 - bucketOf(bound[row]))]++] = quint32(row);
        }
    }

    const int columns = int(std::size(columnWeights));
    std::vector<StatementHandle> docsizes;
    for (size_t w = 0; w < workers; ++w)
        docsizes.emplace_back(nullptr, sqlite3_finalize);
    auto visible = prepared(db, "SELECT 1 FROM message INDEXED BY message_search_cover WHERE id = ? AND hidden = 0 AND "
                                "role NOT IN ('trash', 'junk', 'drafts')");

    using Entry = std::pair<double, sqlite3_int64>; // bm25's value (lower is better), id
    std::priority_queue<Entry> best;                // the worst kept entry on top
    int below = buckets;
    size_t taken = 0; // rows of `ordered` scored so far
    qint64 batch = std::max<qint64>(qint64(count) * 4, 32);
    std::vector<int> lengths;
    while (below > 0) {
        int from = below;
        while (from > 0 && qint64(startOf[size_t(buckets - from)] - taken) < batch)
            --from;
        const size_t end = startOf[size_t(buckets - from)];
        double highestLeft = 0.0;
        for (int bucket = from - 1; bucket >= 0; --bucket) {
            if (highestIn[size_t(bucket)] > 0.0) {
                highestLeft = highestIn[size_t(bucket)];
                break;
            }
        }
        below = from;
        batch *= 2;
        if (qint64(end) > lookups)
            return std::nullopt;
        std::sort(ordered.begin() + qsizetype(taken), ordered.begin() + qsizetype(end));
        // The lengths, side by side in stretches of the batch.
        lengths.assign(end - taken, -1);
        {
            constexpr size_t piece = 256;
            std::atomic<size_t> next{taken};
            together(db, helpers, [&](Sql::Connection &connection, size_t worker) {
                StatementHandle &docsize = docsizes[worker];
                if (!docsize)
                    docsize = prepared(connection, "SELECT sz FROM message_fts_docsize WHERE id = ?");
                for (size_t at = next.fetch_add(piece); at < end; at = next.fetch_add(piece)) {
                    for (size_t k = at; k < std::min(end, at + piece); ++k) {
                        const sqlite3_int64 rowid = sqlite3_int64(ordered[k]) + frequencies.lowest;
                        lengths[k - taken] = rowLength(docsize.get(), rowid, columns).value_or(-1);
                    }
                }
            });
        }
        for (size_t k = taken; k < end; ++k) {
            const size_t row = ordered[k];
            const sqlite3_int64 rowid = sqlite3_int64(row) + frequencies.lowest;
            const int length = lengths[k - taken];
            if (length < 0)
                return std::nullopt; // the plain statement reports the damage
            const double D = double(length);
            double score = 0.0;
            for (size_t i = 0; i < n; ++i) {
                const double f = frequencies.at(row, i);
                score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / avgdl)));
            }
            const Entry entry{-1.0 * score, rowid};
            if (qint64(best.size()) == count && !(entry < best.top()))
                continue;
            sqlite3_bind_int64(visible.get(), 1, rowid);
            const bool shown = sqlite3_step(visible.get()) == SQLITE_ROW;
            sqlite3_reset(visible.get());
            if (!shown)
                continue;
            best.push(entry);
            if (qint64(best.size()) > count)
                best.pop();
        }
        taken = end;
        // No row left can score above the worst kept one (an equal score
        // may still win by its id).
        if (qint64(best.size()) == count && highestLeft < -best.top().first)
            break;
    }
    QList<qint64> result(qsizetype(best.size()));
    for (qsizetype i = result.size() - 1; i >= 0; --i) {
        result[i] = best.top().second;
        best.pop();
    }
    return result;
}

} // namespace Velk::Relevance
