#include "Store/Relevance.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <queue>
#include <vector>

namespace Velk::Relevance {

namespace {

// bm25's constants, and its scores computed with the same operations in
// the same order, so that equal inputs give the very same doubles.
constexpr double k1 = 1.2;
constexpr double b = 0.75;
constexpr const char *matchesType = "velk_phrase_matches";

struct PhraseMatches {
    std::vector<sqlite3_int64> rowids; // ascending
    std::vector<float> frequency;      // sums of small whole weights: exact in a float
};

struct Matches {
    bool read = false;
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    std::vector<PhraseMatches> phrases;
};

double weightOf(int column)
{
    return column >= 0 && column < int(std::size(columnWeights)) ? columnWeights[column] : 1.0;
}

int collectMatch(const Fts5ExtensionApi *api, Fts5Context *fts, void *user)
{
    auto *phrase = static_cast<PhraseMatches *>(user);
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
    try {
        phrase->rowids.push_back(api->xRowid(fts));
        phrase->frequency.push_back(float(frequency));
    } catch (const std::bad_alloc &) {
        return SQLITE_NOMEM;
    }
    return SQLITE_OK;
}

// velk_phrase_matches(message_fts, matches): on the first row of a query,
// the table's row and token counts and every phrase's matches.
void phraseMatches(const Fts5ExtensionApi *api, Fts5Context *fts, sqlite3_context *context, int count,
                   sqlite3_value **values)
{
    auto *matches = count == 1 ? static_cast<Matches *>(sqlite3_value_pointer(values[0], matchesType)) : nullptr;
    if (!matches) {
        sqlite3_result_error(context, "velk_phrase_matches needs a place for its matches", -1);
        return;
    }
    sqlite3_result_null(context);
    if (matches->read)
        return;
    matches->read = true;
    int rc = api->xRowCount(fts, &matches->rows);
    if (rc == SQLITE_OK)
        rc = api->xColumnTotalSize(fts, -1, &matches->tokens);
    const int phrases = api->xPhraseCount(fts);
    try {
        matches->phrases.resize(size_t(std::max(phrases, 0)));
    } catch (const std::bad_alloc &) {
        rc = SQLITE_NOMEM;
    }
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i)
        rc = api->xQueryPhrase(fts, i, &matches->phrases[size_t(i)], collectMatch);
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

Matches readMatches(Sql::Connection &db, const QString &expression)
{
    Matches matches;
    auto select = prepared(db, "SELECT velk_phrase_matches(message_fts, ?2) FROM message_fts WHERE message_fts MATCH ?1 "
                               "LIMIT 1");
    const QByteArray text = expression.toUtf8();
    sqlite3_bind_text64(select.get(), 1, text.constData(), sqlite3_uint64(text.size()), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_pointer(select.get(), 2, &matches, matchesType, nullptr);
    const int rc = sqlite3_step(select.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        db.fail(rc);
    return matches;
}

// SQLite's variable-length integer, as FTS5 stores the column sizes.
int readVarint(const unsigned char *data, int size, int &at, quint64 &value)
{
    value = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= size)
            return -1;
        const unsigned char byte = data[at++];
        if (i == 8) {
            value = (value << 8) | byte;
            return 0;
        }
        value = (value << 7) | (byte & 0x7f);
        if (!(byte & 0x80))
            return 0;
    }
    return 0;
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
            whole = readVarint(blob, size, at, value) == 0;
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
    const int rc = api->xCreateFunction(api, "velk_phrase_matches", nullptr, phraseMatches, nullptr);
    if (rc != SQLITE_OK)
        db.fail(rc);
}

std::optional<QList<qint64>> bestMatches(Sql::Connection &db, const QString &expression, int count)
{
    if (count <= 0)
        return QList<qint64>();
    const Matches matches = readMatches(db, expression);
    if (!matches.read)
        return QList<qint64>();
    if (matches.rows <= 0)
        return std::nullopt;

    const size_t phrases = matches.phrases.size();
    const double avgdl = double(matches.tokens) / double(matches.rows);
    std::vector<double> idf(phrases);
    sqlite3_int64 lowest = std::numeric_limits<sqlite3_int64>::max();
    sqlite3_int64 highest = std::numeric_limits<sqlite3_int64>::min();
    for (size_t i = 0; i < phrases; ++i) {
        const PhraseMatches &phrase = matches.phrases[i];
        const sqlite3_int64 hits = sqlite3_int64(phrase.rowids.size());
        double value = std::log((matches.rows - hits + 0.5) / (hits + 0.5));
        if (value <= 0.0)
            value = 1e-6;
        idf[i] = value;
        if (hits > 0) {
            lowest = std::min(lowest, phrase.rowids.front());
            highest = std::max(highest, phrase.rowids.back());
        }
    }
    if (lowest > highest)
        return QList<qint64>();
    // A bound per row, over the span of matching ids; ids far apart are
    // left to the plain statement.
    const quint64 span = quint64(highest - lowest) + 1;
    if (span > quint64(1) << 26)
        return std::nullopt;
    // Without a length the denominator is smallest: a row's score is below
    // the sum of its phrases' scores at length 0.
    std::vector<double> bound(span, 0.0);
    for (size_t i = 0; i < phrases; ++i) {
        const PhraseMatches &phrase = matches.phrases[i];
        for (size_t j = 0; j < phrase.rowids.size(); ++j) {
            const double f = phrase.frequency[j];
            bound[size_t(phrase.rowids[j] - lowest)] += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b)));
        }
    }
    const double top = *std::max_element(bound.begin(), bound.end());
    if (!(top > 0.0))
        return std::nullopt;

    // Rows are taken in batches of the highest bounds: buckets of the bound
    // from the top down.
    constexpr int buckets = 4096;
    auto bucketOf = [&](double value) { return std::min(buckets - 1, int(value / top * buckets)); };
    std::vector<qint64> perBucket(buckets, 0);
    qint64 matched = 0;
    for (double value : bound) {
        if (value > 0.0) {
            ++perBucket[size_t(bucketOf(value))];
            ++matched;
        }
    }
    const qint64 lookups = matched / 4;

    auto docsize = prepared(db, "SELECT sz FROM message_fts_docsize WHERE id = ?");
    auto visible = prepared(db, "SELECT 1 FROM message INDEXED BY message_search_cover WHERE id = ? AND hidden = 0 AND "
                                "role NOT IN ('trash', 'junk', 'drafts')");
    const int columns = int(std::size(columnWeights));

    using Entry = std::pair<double, sqlite3_int64>; // bm25's value (lower is better), id
    std::priority_queue<Entry> best;                // the worst kept entry on top
    std::vector<double> frequency(phrases);
    qint64 scored = 0;
    int below = buckets;
    qint64 batch = std::max<qint64>(qint64(count) * 8, 1024);
    bool done = false;
    while (!done && below > 0) {
        // The next buckets down, holding at least `batch` rows.
        int from = below;
        qint64 taken = 0;
        while (from > 0 && taken < batch)
            taken += perBucket[size_t(--from)];
        std::vector<std::pair<double, sqlite3_int64>> rows;
        rows.reserve(size_t(taken));
        for (size_t k = 0; k < span; ++k) {
            const double value = bound[k];
            if (value > 0.0) {
                const int bucket = bucketOf(value);
                if (bucket >= from && bucket < below)
                    rows.emplace_back(value, sqlite3_int64(k) + lowest);
            }
        }
        below = from;
        batch *= 2;
        std::sort(rows.begin(), rows.end(), [](const auto &x, const auto &y) { return x.first > y.first; });
        for (const auto &[ceiling, rowid] : rows) {
            // No row left can score above the worst kept one (an equal
            // score may still win by its id).
            if (qint64(best.size()) == count && ceiling < -best.top().first) {
                done = true;
                break;
            }
            if (++scored > lookups)
                return std::nullopt;
            for (size_t i = 0; i < phrases; ++i) {
                const auto &ids = matches.phrases[i].rowids;
                const auto at = std::lower_bound(ids.begin(), ids.end(), rowid);
                frequency[i] = at != ids.end() && *at == rowid ? double(matches.phrases[i].frequency[size_t(at - ids.begin())]) : 0.0;
            }
            const std::optional<int> length = rowLength(docsize.get(), rowid, columns);
            if (!length)
                return std::nullopt; // the plain statement reports the damage
            const double D = double(*length);
            double score = 0.0;
            for (size_t i = 0; i < phrases; ++i)
                score += idf[i] * ((frequency[i] * (k1 + 1.0)) / (frequency[i] + k1 * (1 - b + b * D / avgdl)));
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
    }
    QList<qint64> result(qsizetype(best.size()));
    for (qsizetype i = result.size() - 1; i >= 0; --i) {
        result[i] = best.top().second;
        best.pop();
    }
    return result;
}

} // namespace Velk::Relevance
