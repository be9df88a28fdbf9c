// Thread lists of every mailbox scope and the counts behind the badges.
// The head of each thread is picked inside SQL, so one row per listed
// thread reaches the program and bodies are never read.

#include "Store/Records.h"
#include "Store/Store.h"

#include <QHash>

namespace Velk {

namespace {

constexpr double needsReplyWindow = 1814400; // 21 days
constexpr double waitingOldest = 2592000;     // 30 days
constexpr double waitingNewest = 172800;      // 2 days
constexpr int countChunk = 400;

const char *const lightColumns[] = {
    "id", "accountId", "folderId", "uid", "role", "messageId", "inReplyTo", "refs", "threadId",
    "subject", "fromName", "fromAddress", "toList", "ccList", "date", "isRead", "isFlagged", "isAnswered",
    "isDraft", "hasAttachments", "size", "snippet", "listUnsubscribe", "listUnsubscribePost", "listId", "isBulk",
    "otpCode", "asksQuestion", "category", "invite", "bodyState", "attachments", "snoozedUntil", "hidden"};

// The partial index that holds exactly the candidate rows of a smart
// mailbox, in date order; the other scopes keep the planner's choice.
QString indexFor(MailboxScope::Kind kind)
{
    switch (kind) {
    case MailboxScope::Kind::flagged:
        return QStringLiteral(" INDEXED BY message_flagged");
    case MailboxScope::Kind::needsReply:
    case MailboxScope::Kind::waiting:
        return QStringLiteral(" INDEXED BY message_question");
    case MailboxScope::Kind::snoozed:
        return QStringLiteral(" INDEXED BY message_snoozed_date");
    default:
        return {};
    }
}

qint64 countOrZero(Sql::Statement &select)
{
    return select.step() && !select.isNull(0) ? select.int64(0) : 0;
}

} // namespace

QString Store::light(const QString &alias)
{
    QStringList columns;
    for (const char *column : lightColumns)
        columns.append(alias + QLatin1Char('.') + QLatin1String(column));
    return columns.join(QLatin1String(", ")) + QLatin1String(", '' AS bodyText, '' AS bodyHTML");
}

Store::Condition Store::filter(const MailboxScope &scope, const QString &a, double now)
{
    Condition c;
    switch (scope.kind()) {
    case MailboxScope::Kind::role:
        c.sql = a + ".role = ? AND " + a + ".hidden = 0";
        c.values.append(FolderRoles::rawValue(scope.role()));
        if (scope.role() == FolderRole::inbox) {
            c.sql += " AND " + a + ".snoozedUntil <= ?";
            c.values.append(now);
        }
        if (scope.accountId()) {
            c.sql += " AND " + a + ".accountId = ?";
            c.values.append(*scope.accountId());
        }
        break;
    case MailboxScope::Kind::folder:
        c.sql = a + ".folderId = ? AND " + a + ".hidden = 0";
        c.values.append(scope.folderId());
        break;
    case MailboxScope::Kind::search:
        c.sql = QStringLiteral("0");
        break;
    case MailboxScope::Kind::needsReply:
        c.sql = a + ".role = 'inbox' AND " + a + ".hidden = 0" + " AND " + a + ".asksQuestion = 1 AND " + a +
                ".isBulk = 0 AND " + a + ".isAnswered = 0\nAND " + a +
                ".date > ? AND NOT EXISTS (SELECT 1 FROM message s INDEXED BY message_sent_thread WHERE s.threadId = " + a +
                ".threadId AND s.role = 'sent' AND s.date > " + a + ".date)";
        c.values.append(now - needsReplyWindow);
        break;
    case MailboxScope::Kind::waiting:
        c.sql = a + ".role = 'sent' AND " + a + ".hidden = 0" + " AND " + a + ".asksQuestion = 1 AND " + a +
                ".date BETWEEN ? AND ?\nAND NOT EXISTS (SELECT 1 FROM message s WHERE s.threadId = " + a +
                ".threadId AND s.role != 'sent' AND s.role != 'drafts' AND s.date > " + a + ".date)";
        c.values.append(now - waitingOldest);
        c.values.append(now - waitingNewest);
        break;
    case MailboxScope::Kind::snoozed:
        c.sql = a + ".snoozedUntil > 0 AND " + a + ".snoozedUntil > ? AND " + a + ".hidden = 0";
        c.values.append(now);
        break;
    case MailboxScope::Kind::flagged:
        c.sql = a + ".isFlagged = 1 AND " + a + ".hidden = 0" + " AND " + a + ".role NOT IN ('trash', 'junk')";
        break;
    }
    return c;
}

void Store::bindValues(Sql::Statement &statement, int first, const QList<std::variant<QString, qint64, double>> &values)
{
    int index = first;
    for (const auto &value : values) {
        std::visit([&](const auto &v) { statement.bind(index, v); }, value);
        ++index;
    }
}

QList<ThreadSummary> Store::summaries(Sql::Connection &db, const QList<MessageRecord> &heads)
{
    if (heads.isEmpty())
        return {};
    struct Pair {
        qint64 count;
        qint64 unread;
    };
    QHash<QString, Pair> pairs;
    for (qsizetype start = 0; start < heads.size(); start += countChunk) {
        const qsizetype end = std::min<qsizetype>(start + countChunk, heads.size());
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
        while (select.step())
            pairs.insert(select.text(0), {select.int64(1), select.isNull(2) ? 0 : select.int64(2)});
    }
    QList<ThreadSummary> result;
    result.reserve(heads.size());
    for (const MessageRecord &head : heads) {
        ThreadSummary row{head, 1, head.isRead ? 0 : 1};
        if (const auto pair = pairs.constFind(head.threadId); pair != pairs.constEnd()) {
            row.count = std::max<qint64>(pair->count, 1);
            row.unread = head.isRead ? pair->unread : std::max<qint64>(pair->unread, 1);
        }
        result.append(std::move(row));
    }
    return result;
}

QList<ThreadSummary> Store::threads(const MailboxScope &scope, const std::optional<QString> &category, int limit,
                                    int offset) const
{
    if (scope.kind() == MailboxScope::Kind::search)
        return search(scope.searchText(), limit);
    const double stamp = now();
    Condition outer = filter(scope, QStringLiteral("m"), stamp);
    Condition inner = filter(scope, QStringLiteral("n"), stamp);
    if (category) {
        outer.sql += QStringLiteral(" AND m.category = ?");
        outer.values.append(*category);
        inner.sql += QStringLiteral(" AND n.category = ?");
        inner.values.append(*category);
    }
    // The heads are picked by id first, so that the rows skipped by the
    // offset are never read whole; only the page's rows are.
    const QString sql = QStringLiteral("SELECT ") + light(QStringLiteral("m")) +
                        QStringLiteral(" FROM message m WHERE m.id IN (\nSELECT m.id FROM message m") +
                        indexFor(scope.kind()) + QStringLiteral("\nWHERE ") + outer.sql +
                        QStringLiteral("\n  AND NOT EXISTS (\n    SELECT 1 FROM message n WHERE n.threadId = m.threadId AND ") +
                        inner.sql +
                        QStringLiteral("\n      AND (n.date > m.date OR (n.date = m.date AND n.id > m.id)))\n"
                                       "ORDER BY m.date DESC, m.id DESC LIMIT ? OFFSET ?)\n"
                                       "ORDER BY m.date DESC, m.id DESC");
    return m_db->read([&](Sql::Connection &db) {
        QList<MessageRecord> heads;
        {
            auto select = db.prepare(sql);
            bindValues(select, 1, outer.values);
            bindValues(select, int(outer.values.size()) + 1, inner.values);
            const int next = int(outer.values.size() + inner.values.size()) + 1;
            select.bind(next, limit).bind(next + 1, offset);
            Records::MessageColumns columns(select);
            while (select.step())
                heads.append(columns.read(select));
        }
        return summaries(db, heads);
    });
}

qint64 Store::count(const MailboxScope &scope) const
{
    const double stamp = now();
    if (scope.kind() == MailboxScope::Kind::snoozed) {
        return m_db->read([&](Sql::Connection &db) -> qint64 {
            auto select = db.prepare("SELECT COUNT(DISTINCT threadId) FROM message INDEXED BY message_snoozed WHERE "
                                     "snoozedUntil > 0 AND snoozedUntil > ? AND hidden = 0");
            select.bind(1, stamp);
            return countOrZero(select);
        });
    }
    if (scope.kind() == MailboxScope::Kind::role && scope.role() == FolderRole::inbox && stamp >= 0)
        return inboxThreadCount(scope.accountId(), stamp);
    if (scope.kind() == MailboxScope::Kind::flagged) {
        return m_db->read([&](Sql::Connection &db) -> qint64 {
            auto select = db.prepare("SELECT n FROM mailbox_count WHERE name = 'flagged threads' AND accountId = '' AND "
                                     "category = ''");
            return countOrZero(select);
        });
    }
    const Condition condition = filter(scope, QStringLiteral("m"), stamp);
    const QString sql = QStringLiteral("SELECT COUNT(DISTINCT m.threadId) FROM message m") + indexFor(scope.kind()) +
                        QStringLiteral(" WHERE ") + condition.sql;
    return m_db->read([&](Sql::Connection &db) -> qint64 {
        auto select = db.prepare(sql);
        bindValues(select, 1, condition.values);
        return countOrZero(select);
    });
}

// The kept number of threads with a visible inbox row, less the kept
// threads whose visible inbox rows all sleep past `now` (a time not before
// 1970, so that "snoozed" means snoozedUntil > 0).
qint64 Store::inboxThreadCount(const std::optional<QString> &accountId, double now) const
{
    return m_db->read([&](Sql::Connection &db) -> qint64 {
        if (accountId) {
            auto select = db.prepare(
                "SELECT IFNULL((SELECT n FROM mailbox_count WHERE name = 'inbox threads' AND accountId = ? AND "
                "category = ''), 0) - (SELECT COUNT(*) FROM sleeping_account_thread WHERE accountId = ? AND wakeAt > ?)");
            select.bindAll(*accountId, *accountId, now);
            return countOrZero(select);
        }
        auto select = db.prepare(
            "SELECT IFNULL((SELECT n FROM mailbox_count WHERE name = 'inbox threads of all accounts' AND accountId = '' "
            "AND category = ''), 0) - (SELECT COUNT(*) FROM sleeping_thread WHERE wakeAt > ?)");
        select.bind(1, now);
        return countOrZero(select);
    });
}

// Unread visible inbox rows come from the kept counts; rows snoozed past
// `now` are taken back out, and a count that reaches 0 has no entry. The
// clock is never before 1970, so "snoozed past now" implies snoozedUntil > 0.
UnreadCounts Store::unreadCounts() const
{
    const double stamp = now();
    return m_db->read([&](Sql::Connection &db) {
        UnreadCounts counts;
        auto select = db.prepare(
            "SELECT accountId, SUM(n) AS c FROM (\n"
            "  SELECT accountId, n FROM mailbox_count WHERE name = 'unread'\n"
            "  UNION ALL SELECT accountId, -COUNT(*) FROM message INDEXED BY message_snoozed_date\n"
            "  WHERE snoozedUntil > 0 AND snoozedUntil > ? AND role = 'inbox' AND isRead = 0 AND hidden = 0\n"
            "  GROUP BY accountId)\n"
            "GROUP BY accountId HAVING SUM(n) > 0");
        select.bind(1, stamp);
        while (select.step()) {
            const qint64 c = select.int64(1);
            counts.byAccount.insert(select.text(0), c);
            counts.inboxTotal += c;
        }
        return counts;
    });
}

QHash<QString, qint64> Store::unreadByCategory(const std::optional<QString> &accountId) const
{
    const double stamp = now();
    return m_db->read([&](Sql::Connection &db) {
        QHash<QString, qint64> counts;
        const char *sql = accountId
            ? "SELECT category, SUM(n) AS c FROM (\n"
              "  SELECT category, n FROM mailbox_count WHERE name = 'unread' AND accountId = ?\n"
              "  UNION ALL SELECT category, -COUNT(*) FROM message INDEXED BY message_snoozed_date\n"
              "  WHERE snoozedUntil > 0 AND snoozedUntil > ? AND role = 'inbox' AND isRead = 0 AND hidden = 0\n"
              "    AND accountId = ? GROUP BY category)\n"
              "GROUP BY category HAVING SUM(n) > 0"
            : "SELECT category, SUM(n) AS c FROM (\n"
              "  SELECT category, n FROM mailbox_count WHERE name = 'unread'\n"
              "  UNION ALL SELECT category, -COUNT(*) FROM message INDEXED BY message_snoozed_date\n"
              "  WHERE snoozedUntil > 0 AND snoozedUntil > ? AND role = 'inbox' AND isRead = 0 AND hidden = 0\n"
              "  GROUP BY category)\n"
              "GROUP BY category HAVING SUM(n) > 0";
        auto select = db.prepare(sql);
        if (accountId)
            select.bindAll(*accountId, stamp, *accountId);
        else
            select.bind(1, stamp);
        while (select.step())
            counts.insert(select.text(0), select.int64(1));
        return counts;
    });
}

qint64 Store::totalMessages() const
{
    return m_db->read([](Sql::Connection &db) -> qint64 {
        auto select = db.prepare("SELECT COUNT(*) FROM message");
        return select.step() && !select.isNull(0) ? select.int64(0) : 0;
    });
}

} // namespace Velk
