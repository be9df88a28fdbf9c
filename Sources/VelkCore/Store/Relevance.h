#pragma once
// The ranking behind Store::relevant(): the visible matches of an OR of
// phrases that FTS5's bm25 ranks best, with bm25's very scores.
//
// Each phrase's matches are read once, as bm25 itself reads them to count
// them, keeping every row's weighted frequency (a byte per row and
// phrase), side by side with the rows' lengths; every matching row is then
// scored, and each stretch of rows keeps its best. A phrase in at least
// half the rows weighs next to nothing in bm25: it is only counted, and
// only the rows that come close to the best look it up.

#include "Store/Database.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>
#include <vector>

namespace Velk::Relevance {

// bm25's column weights in relevant(): subject, sender, recipients, body.
inline constexpr double columnWeights[] = {4.0, 2.0, 1.0, 1.0};

// message_fts keeps the prefixes of up to this many characters whole; a
// longer prefix is merged from all its terms, every posting of each, by
// each query that asks for it.
inline constexpr qsizetype indexedPrefix = 3;

// The index's terms that begin with `word`, in byte order, from the
// connection's view of its vocabulary; nullopt unless the word and every
// such term are plain lower-case letters and digits, the words the
// tokenizer keeps exactly as written (so a term can be named by its text).
// `rows`, when given, gets the sum over the terms of the rows holding each.
std::optional<QList<QByteArray>> termsStartingWith(Sql::Connection &db, const QByteArray &word,
                                                   qint64 *rows = nullptr);

// Registers the auxiliary function that reads the phrases' matches; every
// connection of the store runs it once.
void registerFunctions(Sql::Connection &db);

// What bestMatches() keeps between the calls on one store: its buffers
// (fresh ones cost a page fault every few kilobytes), and the rows' lengths
// with the state of the index they were read at. One call at a time uses
// it; another meanwhile works on its own.
class Workspace {
private:
    friend std::optional<QList<qint64>> bestMatches(Sql::Database &, Sql::Connection &, const QStringList &, int,
                                                    Workspace *);
    std::mutex m_lock;
    std::vector<unsigned char> m_codes;
    std::vector<double> m_scores;
    std::vector<int> m_lengths;
    QByteArray m_lengthsState; // empty: none kept
    qint64 m_lengthsLowest = 0;
};

// The ids of the `count` best matches of the OR of `phrases` (FTS5 phrases,
// as SearchQuery::prefixPhrase gives them) in message_fts whose message row
// is visible (not hidden, not in trash, junk or drafts), in the order of
// bm25(message_fts, columnWeights), equal scores by lower id.
// Nullopt when the index holds what this reading does not expect (ids far
// apart, a damaged length): then the plain statement answers.
// `db` holds the read transaction; more of `database`'s readers may share
// the work.
// `workspace`, when given, is kept from one call to the next.
std::optional<QList<qint64>> bestMatches(Sql::Database &database, Sql::Connection &db, const QStringList &phrases,
                                         int count, Workspace *workspace = nullptr);

} // namespace Velk::Relevance
