#pragma once
// Read-only figures over the mail store: the statistics of a time window,
// the bulk senders worth cleaning up, and address completion. Totals only
// leave the statistics query: no name, address or subject.

#include "Store/Store.h"

#include <QList>
#include <QString>

#include <optional>

namespace Velk {

struct InboxStats {
    int days = 0;
    qint64 received = 0;
    qint64 sent = 0;
    qint64 fromPeople = 0;
    qint64 automated = 0;
    qint64 uniqueSenders = 0;
    qint64 conversations = 0;
    QList<qint64> hourHistogram = QList<qint64>(24, 0);
    std::optional<int> busiestHour;
    // 1 = Sunday to 7 = Saturday.
    std::optional<int> busiestWeekday;
    std::optional<double> medianReplyMinutes;
    qint64 repliesMeasured = 0;
    qint64 longestThread = 0;
    qint64 archived = 0;
    qint64 trashed = 0;
    qint64 unsubscribed = 0;
    qint64 bytesFreed = 0;
    qint64 unreadNow = 0;

    InboxStats() = default;
    // The empty statistics of a window: what is shown before a query and
    // when one fails.
    explicit InboxStats(int days) : days(days) {}

    double automatedShare() const { return received == 0 ? 0.0 : double(automated) / double(received); }
    bool operator==(const InboxStats &) const = default;
};

struct BulkSender {
    QString address; // lower-cased: the grouping key
    QString name;
    qint64 count = 0;
    qint64 unread = 0;
    qint64 bytes = 0;
    double lastDate = 0;
    qint64 sampleId = 0;
    bool oneClick = false;

    const QString &id() const { return address; }
    double openRate() const { return count == 0 ? 0.0 : double(count - unread) / double(count); }
    bool operator==(const BulkSender &) const = default;
};

size_t qHash(const BulkSender &sender, size_t seed = 0);

// What one clean-up run did.
struct CleanupReceipt {
    qint64 unsubscribed = 0;
    qint64 archived = 0;
    qint64 bytesFreed = 0;

    CleanupReceipt(qint64 unsubscribed, qint64 archived, qint64 bytesFreed)
        : unsubscribed(unsubscribed), archived(archived), bytesFreed(bytesFreed) {}
    bool operator==(const CleanupReceipt &) const = default;
};

} // namespace Velk
