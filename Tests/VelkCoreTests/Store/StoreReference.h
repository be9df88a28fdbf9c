/*
 * Rebuilds the store's mailbox lists, counts, search, relevance ranking, statistics, bulk senders
 * and contacts as direct SQL over the message table, so tests can compare the store's answers with
 * them. filter turns a MailboxScope into a WHERE fragment plus its values, and threads and count
 * wrap that fragment. light lists the message columns with empty body text, and onePerMessage
 * drops further copies of a message while stepping a statement. The query functions run their
 * statements through store.db().read. Values bind in the order their placeholders appear, so each
 * fragment appends its values in the same order it builds its text.
 */
#pragma once
// The store's lists, counts, search and statistics as single statements over
// the message table, exactly as they were before the store kept rows of its
// own and walked its newer indexes. Tests compare the store against them.

#include "Records/Models.h"
#include "Store/Records.h"
#include "Store/SearchQuery.h"
#include "Store/Stats.h"
#include "Store/Store.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <variant>

namespace Velk::Reference {

using Values = QList<std::variant<QString, qint64, double>>;

// Binds each value to consecutive 1-based placeholders starting at `first`, and std::visit sends a
// QString, qint64 or double to the matching bind overload. With first = 3 and three values, they
// land at 3, 4 and 5. An empty list binds nothing.
inline void bindValues(Sql::Statement &statement, int first, const Values &values)
{
    int index = first;
    for (const auto &value : values) {
        std::visit([&](const auto &v) { statement.bind(index, v); }, value);
        ++index;
    }
}

// Builds the WHERE fragment for one scope with every column prefixed by the alias `a`, and returns
// its values in placeholder order. threads builds it twice for the same scope and now, once per
// alias, so the result depends only on the arguments. The search kind yields the condition "0",
// which matches nothing: counting a search scope gives 0, and threads sends search scopes to
// search() instead.
inline std::pair<QString, Values> filter(const MailboxScope &scope, const QString &a, double now)
{
    QString sql;
    Values values;
    switch (scope.kind()) {
    case MailboxScope::Kind::role:
        sql = a + ".role = ? AND " + a + ".hidden = 0";
        values.append(FolderRoles::rawValue(scope.role()));
        // Only the inbox role excludes rows whose snoozedUntil lies after now. The order of
        // appends (role, then now, then account) follows the order of the placeholders in the
        // text.
        if (scope.role() == FolderRole::inbox) {
            sql += " AND " + a + ".snoozedUntil <= ?";
            values.append(now);
        }
        // Without an account, the role spans every account.
        if (scope.accountId()) {
            sql += " AND " + a + ".accountId = ?";
            values.append(*scope.accountId());
        }
        break;
    case MailboxScope::Kind::folder:
        sql = a + ".folderId = ? AND " + a + ".hidden = 0";
        values.append(scope.folderId());
        break;
    case MailboxScope::Kind::search:
        sql = QStringLiteral("0");
        break;
    case MailboxScope::Kind::needsReply:
        // Inbox questions that are not bulk or answered, dated after now - 1814400, with no sent
        // row in the same thread dated later. A later reply anywhere in the thread removes the
        // row. With now = 2,000,000 the bound value is 185,600. The embedded newline only breaks
        // the SQL text.
        sql = a + ".role = 'inbox' AND " + a + ".hidden = 0" + " AND " + a + ".asksQuestion = 1 AND " + a +
              ".isBulk = 0 AND " + a + ".isAnswered = 0\nAND " + a +
              ".date > ? AND NOT EXISTS (SELECT 1 FROM message s WHERE s.threadId = " + a +
              ".threadId AND s.role = 'sent' AND s.date > " + a + ".date)";
        values.append(now - 1814400);
        break;
    case MailboxScope::Kind::waiting:
        // Sent questions dated from now - 2592000 to now - 172800 inclusive, with no later row in
        // the thread outside sent and drafts. BETWEEN takes the smaller bound first, which is why
        // the older value is appended first.
        sql = a + ".role = 'sent' AND " + a + ".hidden = 0" + " AND " + a + ".asksQuestion = 1 AND " + a +
              ".date BETWEEN ? AND ?\nAND NOT EXISTS (SELECT 1 FROM message s WHERE s.threadId = " + a +
              ".threadId AND s.role != 'sent' AND s.role != 'drafts' AND s.date > " + a + ".date)";
        values.append(now - 2592000);
        values.append(now - 172800);
        break;
    case MailboxScope::Kind::snoozed:
        // The literal snoozedUntil > 0 repeats the WHERE of the partial index message_snoozed;
        // SQLite uses a partial index only when the query's terms imply its condition, and it
        // cannot infer that from a bound value.
        sql = a + ".snoozedUntil > 0 AND " + a + ".snoozedUntil > ? AND " + a + ".hidden = 0";
        values.append(now);
        break;
    case MailboxScope::Kind::flagged:
        // Flagged rows in any role except trash and junk; this scope has nothing to bind.
        sql = a + ".isFlagged = 1 AND " + a + ".hidden = 0" + " AND " + a + ".role NOT IN ('trash', 'junk')";
        break;
    }
    return {sql, values};
}

// Selects the message columns under the given alias for Records::readMessage, which reads by name
// and throws on a missing column, so bodyText and bodyHTML are supplied as empty text and list
// queries never load bodies. For alias "m" the list begins "m.id, m.accountId".
inline QString light(const QString &alias)
{
    static const char *const columns[] = {
        "id", "accountId", "folderId", "uid", "role", "messageId", "inReplyTo", "refs", "threadId",
        "subject", "fromName", "fromAddress", "toList", "ccList", "date", "isRead", "isFlagged", "isAnswered",
        "isDraft", "hasAttachments", "size", "snippet", "listUnsubscribe", "listUnsubscribePost", "listId", "isBulk",
        "otpCode", "asksQuestion", "category", "invite", "bodyState", "attachments", "snoozedUntil", "hidden"};
    QStringList list;
    for (const char *column : columns)
        list.append(alias + QLatin1Char('.') + QLatin1String(column));
    return list.join(QLatin1String(", ")) + QLatin1String(", '' AS bodyText, '' AS bodyHTML");
}

// Turns thread heads into ThreadSummary rows. For each head's thread it counts distinct messages
// (by Message-ID, or by the row id as text when the Message-ID is empty) and unread inbox rows,
// over visible rows outside trash, junk and drafts. Results are keyed by threadId, so heads
// sharing a thread share one entry.
inline QList<ThreadSummary> summaries(Sql::Connection &db, const QList<MessageRecord> &heads)
{
    QHash<QString, std::pair<qint64, qint64>> pairs;
    // Thread ids go in chunks of at most 400 placeholders: 1000 heads give [0,400), [400,800) and
    // [800,1000). An empty list runs no statement.
    for (qsizetype start = 0; start < heads.size(); start += 400) {
        const qsizetype end = std::min<qsizetype>(start + 400, heads.size());
        QString sql = QStringLiteral(
            "SELECT threadId, COUNT(DISTINCT CASE WHEN messageId = '' THEN CAST(id AS TEXT) ELSE messageId END) AS c,\n"
            "       SUM(CASE WHEN isRead = 0 AND role = 'inbox' THEN 1 ELSE 0 END) AS u\n"
            "FROM message WHERE threadId IN (");
        for (qsizetype i = start; i < end; ++i)
            sql += i == start ? QStringLiteral("?") : QStringLiteral(",?");
        sql += QStringLiteral(") AND hidden = 0 AND role NOT IN ('trash', 'junk', 'drafts') GROUP BY threadId");
        auto select = db.prepare(sql);
        for (qsizetype i = start; i < end; ++i)
            select.bind(int(i - start + 1), heads[i].threadId);
        // A NULL unread sum is read as 0.
        while (select.step())
            pairs.insert(select.text(0), {select.int64(1), select.isNull(2) ? 0 : select.int64(2)});
    }
    QList<ThreadSummary> result;
    for (const MessageRecord &head : heads) {
        // These defaults stand when the thread has no counted row, for example when every row of
        // the thread is in drafts: one message, unread if the head is.
        ThreadSummary row{head, 1, head.isRead ? 0 : 1};
        if (const auto pair = pairs.constFind(head.threadId); pair != pairs.constEnd()) {
            // The count never drops below 1. An unread head counts as at least one unread even
            // when it is not in the inbox and so is missing from u. A read head takes u as it is.
            row.count = std::max<qint64>(pair->first, 1);
            row.unread = head.isRead ? pair->second : std::max<qint64>(pair->second, 1);
        }
        result.append(row);
    }
    return result;
}

// The rows in order, the first of each message's copies (same account and
// Message-ID, or the row itself without one), at most `limit`.
inline QList<MessageRecord> onePerMessage(Sql::Statement &select, int limit)
{
    QList<MessageRecord> result;
    QSet<QString> seen;
    // Stops as soon as limit rows are kept, so callers step two or three times limit rows to leave
    // room for dropped copies. A limit of 0 steps nothing.
    while (result.size() < limit && select.step()) {
        MessageRecord row = Records::readMessage(select);
        // The key joins accountId and messageId, so the same Message-ID in two accounts stays
        // separate. A row without a Message-ID is keyed by its id and is never merged.
        const QString key = row.messageId.isEmpty() ? QString::number(*row.id) : row.accountId + row.messageId;
        if (seen.contains(key))
            continue;
        seen.insert(key);
        result.append(row);
    }
    return result;
}

// Answers the search scope: visible rows outside trash and junk, narrowed by the parsed query's
// full-text expression and its unread, starred and attachment flags, newest first. The inner
// SELECT takes the newest 2 × limit matching ids. The outer one reads their light columns and
// breaks date ties by id. onePerMessage then keeps the first copy of each message, up to limit,
// and each result counts as a one-message thread.
inline QList<ThreadSummary> search(Store &store, const QString &text, int limit)
{
    const SearchQuery query(text);
    if (query.isEmpty() || limit <= 0)
        return {};
    QStringList conditions = {QStringLiteral("m.hidden = 0"), QStringLiteral("m.role NOT IN ('trash', 'junk')")};
    QString source = QStringLiteral("message m");
    // The MATCH condition is put first and the source joins message_fts by rowid, so its
    // placeholder is the first one bound below.
    if (query.ftsExpression) {
        conditions.prepend(QStringLiteral("message_fts MATCH ?"));
        source = QStringLiteral("message_fts f JOIN message m ON m.id = f.rowid");
    }
    if (query.unreadOnly)
        conditions.append(QStringLiteral("m.isRead = 0"));
    if (query.starredOnly)
        conditions.append(QStringLiteral("m.isFlagged = 1"));
    if (query.attachmentOnly)
        conditions.append(QStringLiteral("m.hasAttachments = 1"));
    const QString sql = QStringLiteral("SELECT ") + light(QStringLiteral("m")) +
                        QStringLiteral(" FROM message m WHERE m.id IN (\n  SELECT m.id FROM ") + source +
                        QStringLiteral(" WHERE ") + conditions.join(QLatin1String(" AND ")) +
                        QStringLiteral(" ORDER BY m.date DESC LIMIT ?)\nORDER BY m.date DESC, m.id DESC");
    return store.db().read([&](Sql::Connection &db) {
        auto select = db.prepare(sql);
        int index = 1;
        if (query.ftsExpression)
            select.bind(index++, *query.ftsExpression);
        // With limit = 25 the inner query returns up to 50 rows, so up to 25 extra copies can be
        // dropped and 25 results still remain.
        select.bind(index, qint64(limit) * 2);
        QList<ThreadSummary> result;
        for (const MessageRecord &row : onePerMessage(select, limit))
            result.append({row, 1, row.isRead ? 0 : 1});
        return result;
    });
}

// relevant() as one statement. Equal scores come in no settled order from
// it; here, as in the store, the lower id first.
inline QList<MessageRecord> relevant(Store &store, const QString &question, int limit)
{
    // Only the first 12 keywords become prefix phrases. They are joined with OR, so a row matching
    // any one word qualifies.
    const QStringList words = Store::keywords(question);
    if (words.isEmpty() || limit <= 0)
        return {};
    QStringList terms;
    for (const QString &word : words.mid(0, 12))
        terms.append(SearchQuery::prefixPhrase(word));
    return store.db().read([&](Sql::Connection &db) {
        // bm25 weights the four indexed columns 4, 2, 1 and 1 in table order (subject, sender,
        // recipients, body, per freshStoreSchema). SQLite's bm25 is lower for better matches, so
        // ascending order puts the best first, and m.id settles ties.
        auto select = db.prepare("SELECT m.* FROM message_fts f JOIN message m ON m.id = f.rowid\n"
                                 "WHERE message_fts MATCH ? AND m.hidden = 0 AND m.role NOT IN ('trash', 'junk', "
                                 "'drafts')\n"
                                 "ORDER BY bm25(message_fts, 4.0, 2.0, 1.0, 1.0), m.id LIMIT ?");
        // Steps up to 3 × limit rows so that copies dropped by onePerMessage still leave up to
        // limit results.
        select.bind(1, terms.join(QLatin1String(" OR "))).bind(2, qint64(limit) * 3);
        return onePerMessage(select, limit);
    });
}

// Lists one head row per thread for a scope, newest first, paged by limit and offset. A row is a
// head when no other row of its thread that also passes the scope (and category) is newer, or
// equally dated with a higher id. That is why the same filter is built again under alias n for the
// NOT EXISTS. The heads are counted by summaries in the same read.
inline QList<ThreadSummary> threads(Store &store, const MailboxScope &scope, const std::optional<QString> &category,
                                    int limit, int offset)
{
    if (scope.kind() == MailboxScope::Kind::search)
        return search(store, scope.searchText(), limit);
    // One now for both aliases, so the outer and inner fragments compare against the same moment.
    const double now = store.now();
    auto [outer, outerValues] = filter(scope, QStringLiteral("m"), now);
    auto [inner, innerValues] = filter(scope, QStringLiteral("n"), now);
    // The category has to narrow both sides; otherwise a newer row of another category in the same
    // thread would hide this head.
    if (category) {
        outer += QStringLiteral(" AND m.category = ?");
        outerValues.append(*category);
        inner += QStringLiteral(" AND n.category = ?");
        innerValues.append(*category);
    }
    // Tie example: a thread with two rows dated 100, ids 7 and 9. Row 7 has a sibling with an
    // equal date and a higher id, so only 9 is the head.
    const QString sql = QStringLiteral("SELECT ") + light(QStringLiteral("m")) + QStringLiteral(" FROM message m\nWHERE ") +
                        outer +
                        QStringLiteral("\n  AND NOT EXISTS (\n    SELECT 1 FROM message n WHERE n.threadId = m.threadId AND ") +
                        inner +
                        QStringLiteral("\n      AND (n.date > m.date OR (n.date = m.date AND n.id > m.id)))\n"
                                       "ORDER BY m.date DESC, m.id DESC LIMIT ? OFFSET ?");
    return store.db().read([&, &outerValues = outerValues, &innerValues = innerValues](Sql::Connection &db) {
        QList<MessageRecord> heads;
        {
            auto select = db.prepare(sql);
            // Placeholders run in this order: outer values, inner values, then LIMIT and OFFSET.
            // With two outer and two inner values, LIMIT binds at 5 and OFFSET at 6.
            bindValues(select, 1, outerValues);
            bindValues(select, int(outerValues.size()) + 1, innerValues);
            const int next = int(outerValues.size() + innerValues.size()) + 1;
            select.bind(next, limit).bind(next + 1, offset);
            while (select.step())
                heads.append(Records::readMessage(select));
        }
        // The select above went out of scope with its block before summaries prepares its own
        // statements on the same connection.
        return summaries(db, heads);
    });
}

// Returns the first column of the first row as an integer, or 0 when there is no row or the value
// is NULL.
inline qint64 scalar(Store &store, const QString &sql, const Values &values)
{
    return store.db().read([&](Sql::Connection &db) -> qint64 {
        auto select = db.prepare(sql);
        bindValues(select, 1, values);
        return select.step() && !select.isNull(0) ? select.int64(0) : 0;
    });
}

// Counts distinct threads that have any row in the scope. The snoozed scope gets its own statement
// that names message_snoozed with INDEXED BY, which fails to prepare if the planner cannot use
// that index. Other scopes reuse filter, so a search scope counts 0.
inline qint64 count(Store &store, const MailboxScope &scope)
{
    const double now = store.now();
    if (scope.kind() == MailboxScope::Kind::snoozed) {
        return scalar(store,
                      QStringLiteral("SELECT COUNT(DISTINCT threadId) FROM message INDEXED BY message_snoozed WHERE "
                                     "snoozedUntil > 0 AND snoozedUntil > ? AND hidden = 0"),
                      {now});
    }
    const auto [sql, values] = filter(scope, QStringLiteral("m"), now);
    return scalar(store, QStringLiteral("SELECT COUNT(DISTINCT m.threadId) FROM message m WHERE ") + sql, values);
}

// Collects two-column rows into a hash from the first column's text to the second column's
// integer. A repeated key keeps the last row's value.
inline QHash<QString, qint64> grouped(Store &store, const QString &sql, const Values &values)
{
    return store.db().read([&](Sql::Connection &db) {
        QHash<QString, qint64> result;
        auto select = db.prepare(sql);
        bindValues(select, 1, values);
        while (select.step())
            result.insert(select.text(0), select.int64(1));
        return result;
    });
}

// Counts unread inbox rows per account as rows, not distinct messages. Hidden rows and rows
// snoozed past now are skipped.
inline QHash<QString, qint64> unreadByAccount(Store &store)
{
    return grouped(store,
                   QStringLiteral("SELECT accountId, COUNT(*) AS c FROM message\nWHERE role = 'inbox' AND isRead = 0 AND "
                                  "hidden = 0 AND snoozedUntil <= ? GROUP BY accountId"),
                   {store.now()});
}

// The same unread row count grouped by category and forced onto message_unread_category. The
// account condition goes before GROUP BY, so its placeholder follows now.
inline QHash<QString, qint64> unreadByCategory(Store &store, const std::optional<QString> &accountId)
{
    QString sql = QStringLiteral("SELECT category, COUNT(*) AS c FROM message INDEXED BY message_unread_category WHERE "
                                 "role = 'inbox' AND isRead = 0 AND hidden = 0 AND snoozedUntil <= ?");
    Values values{store.now()};
    if (accountId) {
        sql += QStringLiteral(" AND accountId = ?");
        values.append(*accountId);
    }
    return grouped(store, sql + QStringLiteral(" GROUP BY category"), values);
}

// Identifies a message the way onePerMessage does: account plus Message-ID, or the row id as text
// when the Message-ID is empty. Inside COUNT(DISTINCT ...), copies of one message in several
// folders count once.
#define REFERENCE_KEY "CASE WHEN messageId = '' THEN CAST(id AS TEXT) ELSE accountId || messageId END"

// The statistics with the sender condition as the store has it (the own
// addresses from the account table inside the statement).
inline InboxStats stats(Store &store, int days, double upper)
{
    // The window is the `days` days ending at upper, with both ends included by BETWEEN. For days
    // = 7 and upper = 1,000,000, lower is 395,200.
    const double lower = upper - double(days) * 86400.0;
    // Received mail: rows in the four listed roles, inside the window, whose lowercased sender
    // matches no account's lowercased email. Its two placeholders are the only ones in each
    // statement that uses it, so bindAll(lower, upper) fits each of them.
    const QString received = QStringLiteral("role IN ('inbox', 'archive', 'all', 'other') AND lower(fromAddress) NOT IN "
                                            "(SELECT lower(email) FROM account) AND date BETWEEN ? AND ?");
    return store.db().read([&](Sql::Connection &db) {
        InboxStats result(days);
        auto totals = db.prepare(QStringLiteral("SELECT COUNT(DISTINCT " REFERENCE_KEY ") AS total,\n"
                                                "       COUNT(DISTINCT CASE WHEN isBulk = 1 THEN " REFERENCE_KEY
                                                " END) AS bulk,\n"
                                                "       COUNT(DISTINCT lower(fromAddress)) AS senders,\n"
                                                "       COUNT(DISTINCT threadId) AS threads\nFROM message WHERE ") +
                                 received);
        totals.bindAll(lower, upper);
        if (totals.step()) {
            result.received = totals.int64(0);
            result.automated = totals.int64(1);
            // fromPeople is what remains after the distinct bulk messages.
            result.fromPeople = result.received - result.automated;
            result.uniqueSenders = totals.int64(2);
            result.conversations = totals.int64(3);
        }
        auto sent = db.prepare("SELECT COUNT(DISTINCT " REFERENCE_KEY
                               ") FROM message WHERE role = 'sent' AND date BETWEEN ? AND ?");
        sent.bindAll(lower, upper);
        if (sent.step())
            result.sent = sent.int64(0);
        auto hours = db.prepare(QStringLiteral("SELECT CAST(strftime('%H', date, 'unixepoch', 'localtime') AS INTEGER) "
                                               "AS h, COUNT(DISTINCT " REFERENCE_KEY ") AS c\nFROM message WHERE ") +
                                received + QStringLiteral(" GROUP BY h"));
        hours.bindAll(lower, upper);
        // Hours are taken in local time. Only 0 to 23 are stored, and busiestHour is assigned only
        // when some hour has a count above zero. On equal counts max_element keeps the earliest
        // hour.
        while (hours.step()) {
            if (!hours.isNull(0) && hours.int64(0) >= 0 && hours.int64(0) < 24)
                result.hourHistogram[hours.int64(0)] = hours.int64(1);
        }
        const auto top = std::max_element(result.hourHistogram.cbegin(), result.hourHistogram.cend());
        if (*top > 0)
            result.busiestHour = int(top - result.hourHistogram.cbegin());
        // strftime '%w' gives 0 for Sunday through 6, so d runs from 1 to 7. The day with the most
        // rows (rows, not distinct messages) wins, and equal counts come back in no settled order;
        // weekdayRows lets tests judge such ties.
        auto weekday = db.prepare(
            QStringLiteral("SELECT CAST(strftime('%w', date, 'unixepoch', 'localtime') AS INTEGER) + 1 AS d\n"
                           "FROM message WHERE ") +
            received + QStringLiteral(" GROUP BY d ORDER BY COUNT(*) DESC LIMIT 1"));
        weekday.bindAll(lower, upper);
        if (weekday.step() && !weekday.isNull(0))
            result.busiestWeekday = int(weekday.int64(0));
        // Reply delays: each sent row with an In-Reply-To is joined to a non-sent row of the same
        // account carrying that Message-ID, and only replies dated after the original count.
        // Grouping by the sent row's account and Message-ID keeps one delay per sent message.
        auto replies = db.prepare(
            "SELECT s.date - o.date FROM message s\n"
            "JOIN message o ON o.accountId = s.accountId AND o.messageId = s.inReplyTo AND o.role != 'sent'\n"
            "WHERE s.role = 'sent' AND s.inReplyTo != '' AND s.date BETWEEN ? AND ? AND s.date > o.date\n"
            "GROUP BY s.accountId, s.messageId");
        replies.bindAll(lower, upper);
        QList<double> delays;
        while (replies.step())
            delays.append(replies.real(0));
        std::sort(delays.begin(), delays.end());
        result.repliesMeasured = delays.size();
        if (!delays.isEmpty()) {
            // Median of the sorted delays. Four delays of 60, 120, 300 and 900 give (120 + 300) /
            // 2 = 210 seconds, stored as 3.5 minutes. An odd count takes the middle delay.
            const qsizetype middle = delays.size() / 2;
            const double median = delays.size() % 2 == 1 ? delays[middle] : (delays[middle - 1] + delays[middle]) / 2.0;
            result.medianReplyMinutes = median / 60.0;
        }
        // The most distinct messages in any one thread within the window, in either direction,
        // outside trash, junk and drafts. When no row matches, longestThread is not assigned.
        auto longest = db.prepare("SELECT COUNT(DISTINCT " REFERENCE_KEY ") AS c FROM message\n"
                                  "WHERE date BETWEEN ? AND ? AND role NOT IN ('trash', 'junk', 'drafts') "
                                  "GROUP BY threadId ORDER BY c DESC LIMIT 1");
        longest.bindAll(lower, upper);
        if (longest.step())
            result.longestThread = longest.int64(0);
        auto activity = db.prepare(
            "SELECT kind, SUM(amount) AS a, SUM(bytes) AS b FROM activity WHERE date BETWEEN ? AND ? GROUP BY kind");
        activity.bindAll(lower, upper);
        // Sums the activity log per kind. Archived and trashed both add to bytesFreed; the bytes
        // of unsubscribed rows and every other kind are ignored.
        while (activity.step()) {
            const QString kind = activity.text(0);
            const qint64 amount = activity.isNull(1) ? 0 : activity.int64(1);
            const qint64 bytes = activity.isNull(2) ? 0 : activity.int64(2);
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
        // unreadNow ignores both the window and snoozing: it counts every visible unread inbox
        // row.
        auto unread = db.prepare("SELECT COUNT(*) FROM message WHERE role = 'inbox' AND isRead = 0 AND hidden = 0");
        if (unread.step())
            result.unreadNow = unread.int64(0);
        return result;
    });
}

#undef REFERENCE_KEY

// Row counts per local weekday of the received mail, for judging ties.
inline QHash<int, qint64> weekdayRows(Store &store, int days, double upper)
{
    const double lower = upper - double(days) * 86400.0;
    QHash<int, qint64> result;
    const auto rows = grouped(store,
                              QStringLiteral("SELECT CAST(strftime('%w', date, 'unixepoch', 'localtime') AS INTEGER) + 1 "
                                             "AS d, COUNT(*) FROM message WHERE role IN ('inbox', 'archive', 'all', "
                                             "'other') AND lower(fromAddress) NOT IN (SELECT lower(email) FROM account) "
                                             "AND date BETWEEN ? AND ? GROUP BY d"),
                              {lower, upper});
    // grouped keys on the column's text, so the day arrives as "1" to "7" and is turned back into
    // an int here.
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        result.insert(it.key().toInt(), it.value());
    return result;
}

// Lists bulk inbox senders with at least two visible rows, ordered by their share of unread rows,
// then by count, then by address, up to limit. For each sender a second statement picks a sample
// row, preferring one with a List-Unsubscribe header and then the newest. oneClick is set when
// that row's List-Unsubscribe-Post text contains "one-click" in any case. A sender with no sample
// row is skipped.
inline QList<BulkSender> bulkSenders(Store &store, int limit)
{
    return store.db().read([&](Sql::Connection &db) {
        QList<BulkSender> result;
        // The CAST to REAL avoids integer division: 3 unread of 4 orders as 0.75 rather than 0.
        auto senders = db.prepare(
            "SELECT lower(fromAddress) AS address, MAX(fromName) AS name, COUNT(*) AS c,\n"
            "       SUM(CASE WHEN isRead = 0 THEN 1 ELSE 0 END) AS unread, SUM(size) AS bytes, MAX(date) AS lastDate\n"
            "FROM message WHERE isBulk = 1 AND role = 'inbox' AND hidden = 0 AND fromAddress != ''\n"
            "GROUP BY lower(fromAddress) HAVING c >= 2\n"
            "ORDER BY (CAST(unread AS REAL) / c) DESC, c DESC, address LIMIT ?");
        senders.bindAll(limit);
        while (senders.step()) {
            BulkSender sender;
            sender.address = senders.text(0);
            sender.name = senders.isNull(1) ? QString() : senders.text(1);
            sender.count = senders.int64(2);
            sender.unread = senders.isNull(3) ? 0 : senders.int64(3);
            sender.bytes = senders.isNull(4) ? 0 : senders.int64(4);
            sender.lastDate = senders.real(5);
            auto sample = db.prepare("SELECT id, listUnsubscribe, listUnsubscribePost FROM message\n"
                                     "WHERE lower(fromAddress) = ? AND isBulk = 1 AND role = 'inbox' ORDER BY "
                                     "(listUnsubscribe != '') DESC, date DESC LIMIT 1");
            sample.bindAll(sender.address);
            if (!sample.step())
                continue;
            sender.sampleId = sample.int64(0);
            sender.oneClick = sample.text(2).toLower().contains(QLatin1String("one-click"));
            result.append(sender);
        }
        return result;
    });
}

// One sender found by contacts(): an address from its group, a name taken by MAX, and the number
// of rows.
struct Contact {
    QString address;
    QString name;
    qint64 count = 0;
};

// Finds non-bulk senders whose lowercased address or name starts with the text, or whose name has
// a word after a space starting with it, most frequent first. Removing % and _ keeps the text from
// acting as a LIKE wildcard. If the text is empty, or becomes empty, the function returns nothing
// without running a query. For "Ann" the bound patterns are "ann%", "ann%" and "% ann%".
inline QList<Contact> contacts(Store &store, const QString &matching, int limit)
{
    QString text = matching.toLower();
    text.remove(QLatin1Char('%'));
    text.remove(QLatin1Char('_'));
    if (text.isEmpty())
        return {};
    return store.db().read([&](Sql::Connection &db) {
        QList<Contact> result;
        auto rows = db.prepare(
            "SELECT fromAddress AS address, MAX(fromName) AS name, COUNT(*) AS c FROM message\n"
            "WHERE isBulk = 0 AND fromAddress != '' AND (lower(fromAddress) LIKE ? OR lower(fromName) LIKE ? OR "
            "lower(fromName) LIKE ?)\n"
            "GROUP BY lower(fromAddress) ORDER BY c DESC LIMIT ?");
        rows.bindAll(text + QLatin1Char('%'), text + QLatin1Char('%'), QLatin1String("% ") + text + QLatin1Char('%'),
                     limit);
        while (rows.step())
            result.append({rows.text(0), rows.isNull(1) ? QString() : rows.text(1), rows.int64(2)});
        return result;
    });
}

} // namespace Velk::Reference
