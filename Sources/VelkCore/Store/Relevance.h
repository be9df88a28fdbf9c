#pragma once
// The ranking behind Store::relevant(): the visible matches of an OR of
// phrases that FTS5's bm25 ranks best, found without scoring every match.
//
// Each phrase's matches are read once, as bm25 itself reads them to count
// them, keeping every row's weighted frequency (a byte per row and
// phrase). From the frequencies alone a row's score has an upper bound (its
// score at length 0), so rows are scored in batches of the highest bounds,
// until no bound left can beat the rows found. Only scored rows have their
// length and visibility looked up.

#include "Store/Database.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace Velk::Relevance {

// bm25's column weights in relevant(): subject, sender, recipients, body.
inline constexpr double columnWeights[] = {4.0, 2.0, 1.0, 1.0};

// Registers the auxiliary function that reads the phrases' matches; every
// connection of the store runs it once.
void registerFunctions(Sql::Connection &db);

// The ids of the `count` best matches of the OR of `phrases` (FTS5 phrases,
// as SearchQuery::prefixPhrase gives them) in message_fts whose message row
// is visible (not hidden, not in trash, junk or drafts), in the order of
// bm25(message_fts, columnWeights), equal scores by lower id.
// Nullopt when more than a quarter of the matches would have to be scored
// one by one: then bm25 over all of them is the quicker way.
// `db` holds the read transaction; more of `database`'s readers may share
// the work.
std::optional<QList<qint64>> bestMatches(Sql::Database &database, Sql::Connection &db, const QStringList &phrases,
                                         int count);

} // namespace Velk::Relevance
