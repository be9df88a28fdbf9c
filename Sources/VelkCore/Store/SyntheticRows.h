#pragma once
// Synthetic inbox rows for measuring the store on large mailboxes. Only
// code written against the core calls it; the application never does.

#include <QString>
#include <QStringList>

namespace Velk {

class Store;

namespace DemoData {

// The invented domain of the benchmark account, its senders and message ids.
inline constexpr const char *benchmarkDomain = "bench.velk.test";

// The forty words that now and then stand in place of a numbered word.
const QStringList &syntheticWords();

// Saves the benchmark account and its inbox, then writes `count` (at least
// 1) seeded rows with their full-text entries in one write transaction,
// bypassing the per-message operations: batch by batch, the message rows
// and then their full-text rows, the index merged once at the end. The same
// count and account give the same rows, but for dates, which end at the time
// of the call. A failure in the rows leaves none of them.
//
// When the count is more than a batch and the store's index holds no rows,
// the full-text rows are indexed on worker threads, each into an index of its
// own, joined into the store's once all are in: the same index, entry for
// entry, as one writer makes.
struct SyntheticIndexing {
    // Worker threads; 0 for all cores but one, 1 for none: the rows written
    // into the store's index one by one.
    int workers = 0;
    int batchRows = 16384;
    // What a worker's index holds before it writes a segment.
    qint64 shardHashBytes = 33554432;
    // The rows a worker's index takes before it is joined into the store's
    // (while the rest go in) and the worker begins another.
    int shardRows = 65536;
};
void installSynthetic(Store &store, int count, const QString &accountId, const SyntheticIndexing &indexing = {});

} // namespace DemoData
} // namespace Velk
