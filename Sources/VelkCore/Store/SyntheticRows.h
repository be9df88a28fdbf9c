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
// and then their full-text rows, the index merged once at the end. The same count and account give the
// same rows, but for dates, which end at the time of the call. A failure in
// the rows leaves none of them.
void installSynthetic(Store &store, int count, const QString &accountId);

} // namespace DemoData
} // namespace Velk
