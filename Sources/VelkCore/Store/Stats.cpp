#include "Store/Stats.h"

#include <QHashFunctions>

#include <algorithm>

namespace Velk {

namespace {

// Copies of one message in several folders of an account count once; a
// message without a Message-ID counts by its row.
#define MESSAGE_KEY "CASE WHEN messageId = '' THEN CAST(id AS TEXT) ELSE accountId || messageId END"

// Mail the user received in the window. The user's own addresses come from
// the account table inside the statement, never spliced into its text: an
// address is outside input and may hold quotes. With no account the list
// is empty and every sender counts.
#define RECEIVED                                                                                                      \
    "role IN ('inbox', 'archive', 'all', 'other') AND lower(fromAddress) NOT IN (SELECT lower(email) FROM account) "  \
    "AND date BETWEEN ? AND ?"

const char *const totalsSql = "SELECT COUNT(DISTINCT " MESSAGE_KEY ") AS total,\n"
                              "       COUNT(DISTINCT CASE WHEN isBulk = 1 THEN " MESSAGE_KEY " END) AS bulk,\n"
                              "       COUNT(DISTINCT lower(fromAddress)) AS senders,\n"
                              "       COUNT(DISTINCT threadId) AS threads\n"
                              "FROM message WHERE " RECEIVED;

const char *const sentSql = "SELECT COUNT(DISTINCT " MESSAGE_KEY ") FROM message WHERE role = 'sent' AND date BETWEEN ? AND ?";

const char *const hoursSql = "SELECT CAST(strftime('%H', date, 'unixepoch', 'localtime') AS INTEGER) AS h, "
                             "COUNT(DISTINCT " MESSAGE_KEY ") AS c\n"
                             "FROM message WHERE " RECEIVED " GROUP BY h";

// Counts rows, not messages: every copy weighs in the weekday choice.
const char *const weekdaySql = "SELECT CAST(strftime('%w', date, 'unixepoch', 'localtime') AS INTEGER) + 1 AS d\n"
                               "FROM message WHERE " RECEIVED " GROUP BY d ORDER BY COUNT(*) DESC LIMIT 1";

const char *const replyDelaysSql =
    "SELECT s.date - o.date FROM message s\n"
    "JOIN message o ON o.accountId = s.accountId AND o.messageId = s.inReplyTo AND o.role != 'sent'\n"
    "WHERE s.role = 'sent' AND s.inReplyTo != '' AND s.date BETWEEN ? AND ? AND s.date > o.date\n"
    "GROUP BY s.accountId, s.messageId";

const char *const longestThreadSql = "SELECT COUNT(DISTINCT " MESSAGE_KEY ") AS c FROM message\n"
                                     "WHERE date BETWEEN ? AND ? AND role NOT IN ('trash', 'junk', 'drafts') "
                                     "GROUP BY threadId ORDER BY c DESC LIMIT 1";

const char *const activitySql =
    "SELECT kind, SUM(amount) AS a, SUM(bytes) AS b FROM activity WHERE date BETWEEN ? AND ? GROUP BY kind";

const char *const unreadNowSql = "SELECT COUNT(*) FROM message WHERE role = 'inbox' AND isRead = 0 AND hidden = 0";

const char *const bulkSendersSql =
    "SELECT lower(fromAddress) AS address, MAX(fromName) AS name, COUNT(*) AS c,\n"
    "       SUM(CASE WHEN isRead = 0 THEN 1 ELSE 0 END) AS unread, SUM(size) AS bytes, MAX(date) AS lastDate\n"
    "FROM message WHERE isBulk = 1 AND role = 'inbox' AND hidden = 0 AND fromAddress != ''\n"
    "GROUP BY lower(fromAddress) HAVING c >= 2\n"
    "ORDER BY (CAST(unread AS REAL) / c) DESC, c DESC LIMIT ?";

// Prefers a message that can be unsubscribed from, then the newest; hidden
// rows may serve as the sample.
const char *const bulkSampleSql =
    "SELECT id, listUnsubscribe, listUnsubscribePost FROM message\n"
    "WHERE lower(fromAddress) = ? AND isBulk = 1 AND role = 'inbox' ORDER BY (listUnsubscribe != '') DESC, date DESC "
    "LIMIT 1";

// Both sides folded by the database's lower(), which changes ASCII letters
// only: an address from bulkSenders() must find its own rows again, also
// when it holds a capital letter outside ASCII.
const char *const inboxThreadsSql =
    "SELECT DISTINCT threadId FROM message WHERE lower(fromAddress) = lower(?) AND role = 'inbox' AND hidden = 0";

const char *const contactsSql =
    "SELECT fromAddress AS address, MAX(fromName) AS name, COUNT(*) AS c FROM message\n"
    "WHERE isBulk = 0 AND fromAddress != '' AND (lower(fromAddress) LIKE ? OR lower(fromName) LIKE ? OR "
    "lower(fromName) LIKE ?)\n"
    "GROUP BY lower(fromAddress) ORDER BY c DESC LIMIT ?";

#undef RECEIVED
#undef MESSAGE_KEY

qint64 sumOrZero(const Sql::Statement &row, int column)
{
    return row.isNull(column) ? 0 : row.int64(column);
}

} // namespace

InboxStats Store::stats(int days, const QDateTime &now) const
{
    const double upper = secondsFromDate(now);
    const double lower = upper - double(days) * 86400.0;

    return m_db->read([&](Sql::Connection &db) {
        InboxStats result(days);

        auto totals = db.prepare(totalsSql);
        totals.bindAll(lower, upper);
        if (totals.step()) {
            result.received = totals.int64(0);
            result.automated = totals.int64(1);
            result.fromPeople = result.received - result.automated;
            result.uniqueSenders = totals.int64(2);
            result.conversations = totals.int64(3);
        }

        auto sent = db.prepare(sentSql);
        sent.bindAll(lower, upper);
        if (sent.step())
            result.sent = sent.int64(0);

        auto hours = db.prepare(hoursSql);
        hours.bindAll(lower, upper);
        while (hours.step()) {
            if (hours.isNull(0))
                continue;
            const qint64 hour = hours.int64(0);
            if (hour >= 0 && hour < 24)
                result.hourHistogram[hour] = hours.int64(1);
        }
        const auto top = std::max_element(result.hourHistogram.cbegin(), result.hourHistogram.cend());
        if (*top > 0)
            result.busiestHour = int(top - result.hourHistogram.cbegin()); // the first of equals: the earlier hour

        auto weekday = db.prepare(weekdaySql);
        weekday.bindAll(lower, upper);
        if (weekday.step() && !weekday.isNull(0))
            result.busiestWeekday = int(weekday.int64(0));

        auto replies = db.prepare(replyDelaysSql);
        replies.bindAll(lower, upper);
        QList<double> delays;
        while (replies.step())
            delays.append(replies.real(0));
        std::sort(delays.begin(), delays.end());
        result.repliesMeasured = delays.size();
        if (!delays.isEmpty()) {
            const qsizetype middle = delays.size() / 2;
            const double median =
                delays.size() % 2 == 1 ? delays[middle] : (delays[middle - 1] + delays[middle]) / 2.0;
            result.medianReplyMinutes = median / 60.0;
        }

        auto longest = db.prepare(longestThreadSql);
        longest.bindAll(lower, upper);
        if (longest.step())
            result.longestThread = longest.int64(0);

        auto activity = db.prepare(activitySql);
        activity.bindAll(lower, upper);
        while (activity.step()) {
            const QString kind = activity.text(0);
            const qint64 amount = sumOrZero(activity, 1);
            const qint64 bytes = sumOrZero(activity, 2);
            if (kind == QLatin1String("archived")) {
                result.archived = amount;
                result.bytesFreed += bytes;
            } else if (kind == QLatin1String("trashed")) {
                result.trashed = amount;
                result.bytesFreed += bytes;
            } else if (kind == QLatin1String("unsubscribed")) {
                result.unsubscribed = amount;
            }
        }

        auto unread = db.prepare(unreadNowSql);
        if (unread.step())
            result.unreadNow = unread.int64(0);

        return result;
    });
}

QList<BulkSender> Store::bulkSenders(int limit) const
{
    return m_db->read([&](Sql::Connection &db) {
        struct Row {
            QString address;
            QString name;
            qint64 count;
            qint64 unread;
            qint64 bytes;
            double lastDate;
        };
        QList<Row> rows;
        {
            auto senders = db.prepare(bulkSendersSql);
            senders.bindAll(limit);
            while (senders.step()) {
                rows.append({senders.text(0), senders.isNull(1) ? QString() : senders.text(1), senders.int64(2),
                             sumOrZero(senders, 3), sumOrZero(senders, 4), senders.real(5)});
            }
        }

        QList<BulkSender> result;
        result.reserve(rows.size());
        for (const Row &row : rows) {
            auto sample = db.prepare(bulkSampleSql);
            sample.bindAll(row.address);
            if (!sample.step())
                continue;
            BulkSender sender;
            sender.address = row.address;
            sender.name = row.name;
            sender.count = row.count;
            sender.unread = row.unread;
            sender.bytes = row.bytes;
            sender.lastDate = row.lastDate;
            sender.sampleId = sample.int64(0);
            sender.oneClick = sample.text(2).toLower().contains(QLatin1String("one-click"));
            result.append(sender);
        }
        return result;
    });
}

QStringList Store::inboxThreads(const QString &fromAddress) const
{
    return m_db->read([&](Sql::Connection &db) {
        QStringList result;
        auto threads = db.prepare(inboxThreadsSql);
        threads.bindAll(fromAddress);
        while (threads.step())
            result.append(threads.text(0));
        return result;
    });
}

QList<MailAddress> Store::contacts(const QString &matching, int limit) const
{
    // "%" and "_" would act as LIKE wildcards: typed, they match as if absent.
    QString text = matching.toLower();
    text.remove(QLatin1Char('%'));
    text.remove(QLatin1Char('_'));
    if (text.isEmpty())
        return {};

    return m_db->read([&](Sql::Connection &db) {
        QList<MailAddress> result;
        const QString starts = text + QLatin1Char('%');
        const QString laterWord = QLatin1String("% ") + text + QLatin1Char('%');
        auto rows = db.prepare(contactsSql);
        rows.bindAll(starts, starts, laterWord, limit);
        while (rows.step())
            result.append({rows.isNull(1) ? QString() : rows.text(1), rows.text(0)});
        return result;
    });
}

size_t qHash(const BulkSender &sender, size_t seed)
{
    return qHashMulti(seed, sender.address, sender.name, sender.count, sender.unread, sender.bytes, sender.lastDate,
                      sender.sampleId, sender.oneClick);
}

} // namespace Velk
