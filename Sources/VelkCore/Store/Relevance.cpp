#include "Store/Relevance.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

namespace Velk::Relevance {

namespace {

// bm25's constants, and its scores computed with the same operations in
// the same order, so that equal inputs give the very same doubles.
constexpr double k1 = 1.2;
constexpr double b = 0.75;
constexpr const char *frequenciesType = "velk_phrase_frequencies";
// A frequency this high, or not whole, is kept aside at its exact value.
constexpr unsigned char keptAside = 255;

// Every phrase's weighted frequency in every row of the id span, one byte
// per row and phrase, rows side by side.
struct Frequencies {
    sqlite3_int64 lowest = 0;
    sqlite3_int64 span = 0;
    size_t phrases = 0;
    size_t phrase = 0; // the one being read
    std::unique_ptr<unsigned char[]> codes;
    std::unordered_map<size_t, double> aside;
    std::vector<sqlite3_int64> hits;
    bool outOfSpan = false;
    sqlite3_int64 rows = -1;
    sqlite3_int64 tokens = 0;

    double at(size_t row, size_t i) const
    {
        const size_t place = row * phrases + i;
        const unsigned char code = codes[place];
        return code == keptAside ? aside.at(place) : double(code);
    }
};

double weightOf(int column)
{
    return column >= 0 && column < int(std::size(columnWeights)) ? columnWeights[column] : 1.0;
}

// velk_phrase_frequency(message_fts, frequencies), called on each row that
// matches the one phrase of the query: notes the row's weighted frequency.
void phraseFrequency(const Fts5ExtensionApi *api, Fts5Context *fts, sqlite3_context *context, int count,
                     sqlite3_value **values)
{
    auto *into = count == 1 ? static_cast<Frequencies *>(sqlite3_value_pointer(values[0], frequenciesType)) : nullptr;
    if (!into) {
        sqlite3_result_error(context, "velk_phrase_frequency needs a place for its frequencies", -1);
        return;
    }
    int rc = SQLITE_OK;
    if (into->rows < 0) {
        rc = api->xRowCount(fts, &into->rows);
        if (rc == SQLITE_OK)
            rc = api->xColumnTotalSize(fts, -1, &into->tokens);
    }
    Fts5PhraseIter it;
    int column = -1;
    int offset = 0;
    if (rc == SQLITE_OK)
        rc = api->xPhraseFirst(fts, 0, &it, &column, &offset);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    double frequency = 0.0;
    while (column >= 0) {
        frequency += weightOf(column);
        api->xPhraseNext(fts, &it, &column, &offset);
    }
    const sqlite3_int64 row = api->xRowid(fts) - into->lowest;
    if (row < 0 || row >= into->span) {
        into->outOfSpan = true;
        return;
    }
    ++into->hits[into->phrase];
    const size_t place = size_t(row) * into->phrases + into->phrase;
    if (frequency < keptAside && frequency == double((unsigned char)frequency)) {
        into->codes[place] = (unsigned char)frequency;
    } else {
        into->codes[place] = keptAside;
        try {
            into->aside[place] = frequency;
        } catch (const std::bad_alloc &) {
            sqlite3_result_error_nomem(context);
        }
    }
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
}

std::optional<QList<qint64>> bestMatches(Sql::Connection &db, const QStringList &phrases, int count)
{
    if (count <= 0 || phrases.isEmpty())
        return QList<qint64>();
    Frequencies frequencies;
    {
        auto ends = prepared(db, "SELECT min(id), max(id) FROM message_fts_docsize");
        if (sqlite3_step(ends.get()) != SQLITE_ROW || sqlite3_column_type(ends.get(), 0) == SQLITE_NULL)
            return QList<qint64>();
        frequencies.lowest = sqlite3_column_int64(ends.get(), 0);
        frequencies.span = sqlite3_column_int64(ends.get(), 1) - frequencies.lowest + 1;
    }
    frequencies.phrases = size_t(phrases.size());
    // Ids far apart are left to the plain statement.
    if (frequencies.span <= 0 || quint64(frequencies.span) * frequencies.phrases > (quint64(1) << 26))
        return std::nullopt;
    frequencies.codes.reset(new unsigned char[size_t(frequencies.span) * frequencies.phrases]());
    frequencies.hits.assign(frequencies.phrases, 0);
    {
        // One phrase at a time: a prefix phrase without a prefix index is
        // merged from its terms once, for its own query.
        auto select = prepared(db, "SELECT velk_phrase_frequency(message_fts, ?2) FROM message_fts "
                                   "WHERE message_fts MATCH ?1");
        for (size_t i = 0; i < frequencies.phrases; ++i) {
            frequencies.phrase = i;
            const QByteArray text = phrases[qsizetype(i)].toUtf8();
            sqlite3_bind_text64(select.get(), 1, text.constData(), sqlite3_uint64(text.size()), SQLITE_TRANSIENT,
                                SQLITE_UTF8);
            sqlite3_bind_pointer(select.get(), 2, &frequencies, frequenciesType, nullptr);
            int rc;
            while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE)
                db.fail(rc);
            sqlite3_reset(select.get());
        }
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
    double top = 0.0;
    qint64 matched = 0;
    for (size_t row = 0; row < span; ++row) {
        const unsigned char *codes = &frequencies.codes[row * n];
        if (std::all_of(codes, codes + n, [](unsigned char c) { return c == 0; }))
            continue;
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) {
            if (codes[i] != keptAside) {
                sum += atLengthZero[i * keptAside + codes[i]];
            } else {
                const double f = frequencies.at(row, i);
                sum += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b)));
            }
        }
        bound[row] = sum;
        top = std::max(top, sum);
        ++matched;
    }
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
    std::vector<qint64> perBucket(buckets, 0);
    for (double value : bound) {
        if (value > 0.0)
            ++perBucket[size_t(bucketOf(value))];
    }

    auto docsize = prepared(db, "SELECT sz FROM message_fts_docsize WHERE id = ?");
    auto visible = prepared(db, "SELECT 1 FROM message INDEXED BY message_search_cover WHERE id = ? AND hidden = 0 AND "
                                "role NOT IN ('trash', 'junk', 'drafts')");
    const int columns = int(std::size(columnWeights));

    using Entry = std::pair<double, sqlite3_int64>; // bm25's value (lower is better), id
    std::priority_queue<Entry> best;                // the worst kept entry on top
    qint64 scored = 0;
    int below = buckets;
    qint64 batch = std::max<qint64>(qint64(count) * 4, 32);
    std::vector<size_t> rows;
    while (below > 0) {
        int from = below;
        qint64 taken = 0;
        while (from > 0 && taken < batch)
            taken += perBucket[size_t(--from)];
        rows.clear();
        double highestLeft = 0.0;
        for (size_t row = 0; row < span; ++row) {
            const double value = bound[row];
            if (value > 0.0) {
                const int bucket = bucketOf(value);
                if (bucket >= from && bucket < below)
                    rows.push_back(row);
                else if (bucket < from)
                    highestLeft = std::max(highestLeft, value);
            }
        }
        below = from;
        batch *= 2;
        scored += qint64(rows.size());
        if (scored > lookups)
            return std::nullopt;
        for (size_t row : rows) {
            const sqlite3_int64 rowid = sqlite3_int64(row) + frequencies.lowest;
            const std::optional<int> length = rowLength(docsize.get(), rowid, columns);
            if (!length)
                return std::nullopt; // the plain statement reports the damage
            const double D = double(*length);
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
