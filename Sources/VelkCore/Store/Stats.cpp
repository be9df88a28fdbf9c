#include "Store/Stats.h"

#include <QHashFunctions>
#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <numeric>
#include <ctime>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Velk {

namespace {

// Every row of the window but trash and junk, from the covering date index:
// one walk does the work of the received, sent, hour, weekday and
// longest-thread figures.
const char *const windowSql =
    "SELECT id, date, role, isBulk, threadId, fromAddress, accountId, messageId FROM message INDEXED BY message_date\n"
    "WHERE role NOT IN ('trash', 'junk') AND date BETWEEN ? AND ?";

const char *const ownAddressesSql = "SELECT lower(email) FROM account";

const char *const replyDelaysSql =
    "SELECT s.date - o.date FROM message s\n"
    "JOIN message o ON o.accountId = s.accountId AND o.messageId = s.inReplyTo AND o.role != 'sent'\n"
    "WHERE s.role = 'sent' AND s.inReplyTo != '' AND s.date BETWEEN ? AND ? AND s.date > o.date\n"
    "GROUP BY s.accountId, s.messageId";

const char *const activitySql =
    "SELECT kind, SUM(amount) AS a, SUM(bytes) AS b FROM activity WHERE date BETWEEN ? AND ? GROUP BY kind";

// The kept unread counts hold the visible unread inbox rows, snoozed or not.
const char *const unreadNowSql = "SELECT IFNULL(SUM(n), 0) FROM mailbox_count WHERE name = 'unread'";

// Ranked over the kept counts of each sender (ties by address); the name
// and the newest date are read from the sender's own rows, for the listed
// senders only.
const char *const bulkSendersSql =
    "SELECT address, n, unread, bytes FROM bulk_sender WHERE n >= 2\n"
    "ORDER BY (CAST(unread AS REAL) / n) DESC, n DESC, address LIMIT ?";
const char *const bulkSenderNewestSql =
    "SELECT MAX(fromName), MAX(date) FROM message INDEXED BY message_bulk_inbox\n"
    "WHERE lower(fromAddress) = ? AND isBulk = 1 AND role = 'inbox' AND hidden = 0";

// Prefers a message that can be unsubscribed from, then the newest; hidden
// rows may serve as the sample.
const char *const bulkSampleSql =
    "SELECT id, listUnsubscribe, listUnsubscribePost FROM message INDEXED BY message_bulk_inbox\n"
    "WHERE lower(fromAddress) = ? AND isBulk = 1 AND role = 'inbox' ORDER BY (listUnsubscribe != '') DESC, date DESC "
    "LIMIT 1";

// Both sides folded by the database's lower(), which changes ASCII letters
// only: an address from bulkSenders() must find its own rows again, also
// when it holds a capital letter outside ASCII. Bulk rows come from their
// own index. The sender's other rows are found through the full-text
// sender column, whose tokens fold more than lower() does, so its matches
// hold every such row; when they do not add up to the kept count of the
// sender's personal mail, every row is walked instead.
const char *const inboxBulkThreadsSql =
    "SELECT DISTINCT threadId FROM message INDEXED BY message_bulk_inbox\n"
    "WHERE lower(fromAddress) = lower(?) AND isBulk = 1 AND role = 'inbox' AND hidden = 0";
const char *const personalMailCountSql = "SELECT IFNULL(SUM(n), 0) FROM contact WHERE lower(fromAddress) = lower(?)";
const char *const personalMailSql =
    "SELECT m.threadId, m.role = 'inbox' AND m.hidden = 0 FROM message_fts f JOIN message m ON m.id = f.rowid\n"
    "WHERE message_fts MATCH ? AND lower(m.fromAddress) = lower(?) AND m.isBulk = 0";
const char *const inboxPersonalThreadsSql =
    "SELECT DISTINCT threadId FROM message INDEXED BY message_date\n"
    "WHERE lower(fromAddress) = lower(?) AND isBulk = 0 AND role = 'inbox' AND hidden = 0\n"
    "AND role NOT IN ('trash', 'junk')";

// Over the kept senders of personal mail, one row per address and name as
// stored: the same rows pass the name conditions as in the message table,
// and their counts add up to the same numbers.
const char *const contactsSql =
    "SELECT fromAddress AS address, MAX(fromName) AS name, SUM(n) AS c FROM contact\n"
    "WHERE lower(fromAddress) LIKE ? OR lower(fromName) LIKE ? OR lower(fromName) LIKE ?\n"
    "GROUP BY lower(fromAddress) ORDER BY c DESC LIMIT ?";


qint64 sumOrZero(const Sql::Statement &row, int column)
{
    return row.isNull(column) ? 0 : row.int64(column);
}


// SQLite's lower(): ASCII letters only.
void asciiLower(std::string_view text, std::string &into)
{
    into.assign(text);
    for (char &c : into) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
}

// Local hour (0-23) and weekday (1 = Sunday) of a date, exactly as
// strftime('%H' / '%w', date, 'unixepoch', 'localtime') reads it. The zone's
// offset is looked up once per quarter hour; dates outside the years the C
// library handles, and quarters that hold a change of offset, ask SQLite.
class LocalClock {
public:
    explicit LocalClock(Sql::Connection &db) : m_db(db) {}

    std::pair<int, int> hourAndWeekday(double date)
    {
        // SQLite's reading: milliseconds of the Julian day, rounded; then the
        // whole seconds since 1970 when the date lies in 1970-2038.
        const double ms = date * 1000.0 + 210866760000000.0;
        if (!(ms >= 0.0 && ms < 464269060800000.0))
            return fromSqlite(date);
        const qint64 julianMs = qint64(ms + 0.5);
        if (julianMs < 210866760000000 || julianMs > 213014145600000)
            return fromSqlite(date);
        const qint64 t = julianMs / 1000 - qint64(210866760000);
        const qint64 quarter = t / 900;
        if (quarter != m_quarter) {
            m_quarter = quarter;
            const auto start = offsetAt(quarter * 900);
            m_steady = start && start == offsetAt(quarter * 900 + 899) && *start % 900 == 0;
            m_offset = start.value_or(0);
        }
        if (!m_steady)
            return fromSqlite(date);
        const qint64 local = t + m_offset;
        const qint64 days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
        const qint64 hour = (local - days * 86400) / 3600;
        const qint64 weekday = ((days + 4) % 7 + 7) % 7; // 1970-01-01 was a Thursday
        return {int(hour), int(weekday) + 1};
    }

private:
    static std::optional<qint64> offsetAt(qint64 t)
    {
        const time_t seconds = time_t(t);
        struct tm local {};
        if (!localtime_r(&seconds, &local))
            return std::nullopt;
        return qint64(local.tm_gmtoff);
    }

    std::pair<int, int> fromSqlite(double date)
    {
        auto select = m_db.prepare("SELECT CAST(strftime('%H', ?1, 'unixepoch', 'localtime') AS INTEGER), "
                                   "CAST(strftime('%w', ?1, 'unixepoch', 'localtime') AS INTEGER) + 1");
        select.bind(1, date);
        if (!select.step() || select.isNull(0) || select.isNull(1))
            return {-1, -1};
        return {int(select.int64(0)), int(select.int64(1))};
    }

    Sql::Connection &m_db;
    qint64 m_quarter = std::numeric_limits<qint64>::min();
    bool m_steady = false; // one offset, a whole number of quarter hours, over the quarter
    qint64 m_offset = 0;
};

// Distinct texts numbered in order of first appearance. The texts are kept
// in large blocks, each after its number, and found through one flat table
// probed in a line whose slots point at them: a year of mail costs no
// allocation per message. A lookup costs two cache misses (the slot, then
// the text it points at); a caller that knows its next texts fetches both
// ahead, so that the misses of many lookups overlap.
class Numbering {
public:
    Numbering() { m_slots.resize(1 << 8); }

    int size() const { return m_count; }

    static quint64 hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

    // The slot a lookup of `hash` reads first, into the cache.
    void fetchSlot(quint64 hash) const { __builtin_prefetch(&m_slots[hash & (m_slots.size() - 1)]); }

    // The text that slot points at, once the slot is in the cache.
    void fetchText(quint64 hash) const
    {
        if (const char *text = m_slots[hash & (m_slots.size() - 1)].text)
            __builtin_prefetch(text);
    }

    // The number of `text`, whose hashOf() is `hash`.
    int number(std::string_view text, quint64 hash)
    {
        const quint32 tag = quint32(hash);
        if (size_t(m_count + 1) * 4 > m_slots.size() * 3)
            grow();
        const size_t mask = m_slots.size() - 1;
        for (size_t i = tag & mask;; i = (i + 1) & mask) {
            Slot &slot = m_slots[i];
            if (!slot.text) {
                slot = {tag, quint32(text.size()), keep(text, m_count)};
                return m_count++;
            }
            if (slot.tag == tag && slot.length == text.size() && std::equal(text.begin(), text.end(), slot.text))
                return numberOf(slot);
        }
    }

private:
    // Small, so that the table stays in the cache; the text is compared
    // only when the hash's low half and the length match.
    struct Slot {
        quint32 tag = 0;
        quint32 length = 0;
        const char *text = nullptr; // after its number
    };

    static int numberOf(const Slot &slot)
    {
        int n;
        std::memcpy(&n, slot.text - sizeof n, sizeof n);
        return n;
    }

    void grow()
    {
        std::vector<Slot> old(m_slots.size() * 2);
        old.swap(m_slots);
        const size_t mask = m_slots.size() - 1;
        for (const Slot &slot : old) {
            if (!slot.text)
                continue;
            size_t i = slot.tag & mask;
            while (m_slots[i].text)
                i = (i + 1) & mask;
            m_slots[i] = slot;
        }
    }

    // Where the copy of `text` begins, its number just before it.
    const char *keep(std::string_view text, int n)
    {
        constexpr size_t blockSize = 1 << 20;
        const size_t needed = sizeof n + text.size();
        if (m_blocks.empty() || m_used + needed > m_blockSize) {
            m_blockSize = std::max(blockSize, needed);
            m_blocks.push_back(std::make_unique<char[]>(m_blockSize));
            m_used = 0;
        }
        char *at = m_blocks.back().get() + m_used;
        std::memcpy(at, &n, sizeof n);
        std::copy(text.begin(), text.end(), at + sizeof n);
        m_used += needed;
        return at + sizeof n;
    }

    std::vector<std::unique_ptr<char[]>> m_blocks;
    size_t m_blockSize = 0;
    size_t m_used = 0;
    std::vector<Slot> m_slots;
    int m_count = 0;
};

// The received, sent, hour, weekday and longest-thread figures of the
// window, as the statements over the message table define them: received
// mail is in inbox, archive, all or other, from none of the user's own
// addresses; copies of one message (same account and Message-ID) count
// once, a message without Message-ID by its row; the weekday counts rows.
//
// The rows are read in batches: the texts of a batch are copied out and
// hashed, their slots and texts fetched ahead, and only then numbered, so
// that a year of mail does not wait on the memory one lookup at a time.
void windowFigures(Sql::Connection &db, double lower, double upper, InboxStats &result)
{
    // A handful of addresses: compared one by one, faster than hashed.
    std::vector<std::string> own;
    {
        auto select = db.prepare(ownAddressesSql);
        while (select.step()) {
            if (!select.isNull(0))
                own.emplace_back(select.bytes(0));
        }
    }

    Numbering keys, senders, threads;
    struct KeyFacts {
        bool received = false;
        bool bulk = false;
        bool sent = false;
        quint32 hours = 0;
    };
    std::vector<KeyFacts> facts;
    std::vector<std::pair<int, int>> threadKeys; // (thread, key) of every role but drafts
    std::vector<char> senderSeen, threadSeen;
    std::array<qint64, 8> weekdayRows{};
    LocalClock clock(db);

    // Read through SQLite's own calls: a year of mail is a third of a
    // million rows of eight columns, and every column is declared NOT NULL.
    sqlite3_stmt *select = nullptr;
    if (const int rc = sqlite3_prepare_v3(db.handle(), windowSql, -1, 0, &select, nullptr); rc != SQLITE_OK)
        db.fail(rc);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> owned(select, sqlite3_finalize);
    sqlite3_bind_double(select, 1, lower);
    sqlite3_bind_double(select, 2, upper);
    const auto bytes = [select](int column) {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(select, column));
        return std::string_view(data ? data : "", size_t(sqlite3_column_bytes(select, column)));
    };

    enum class Kind : quint8 { Draft, Sent, Received, Other };
    struct Text {
        size_t at = 0;
        size_t size = 0;
        quint64 hash = 0;
    };
    struct Row {
        Text key, thread, sender; // sender: of received mail only
        double date = 0;
        Kind kind = Kind::Other;
        bool bulk = false;
    };
    constexpr size_t batchSize = 64;
    std::array<Row, batchSize> batch;
    size_t filled = 0;
    std::string texts; // the batch's texts, side by side
    std::string sender;
    char idText[24];
    const auto append = [&texts](std::string_view first, std::string_view second = {}) {
        Text text{texts.size(), first.size() + second.size(), 0};
        texts.append(first);
        texts.append(second);
        return text;
    };
    const auto view = [&texts](const Text &text) { return std::string_view(texts).substr(text.at, text.size); };

    const auto numberBatch = [&] {
        for (size_t i = 0; i < filled; ++i) {
            Row &row = batch[i];
            row.key.hash = Numbering::hashOf(view(row.key));
            keys.fetchSlot(row.key.hash);
            if (row.kind == Kind::Draft)
                continue;
            row.thread.hash = Numbering::hashOf(view(row.thread));
            threads.fetchSlot(row.thread.hash);
            if (row.kind == Kind::Received) {
                row.sender.hash = Numbering::hashOf(view(row.sender));
                senders.fetchSlot(row.sender.hash);
            }
        }
        for (size_t i = 0; i < filled; ++i) {
            const Row &row = batch[i];
            keys.fetchText(row.key.hash);
            if (row.kind == Kind::Draft)
                continue;
            threads.fetchText(row.thread.hash);
            if (row.kind == Kind::Received)
                senders.fetchText(row.sender.hash);
        }
        for (size_t i = 0; i < filled; ++i) {
            const Row &row = batch[i];
            const int key = keys.number(view(row.key), row.key.hash);
            if (key >= int(facts.size()))
                facts.resize(key + 1);
            KeyFacts &fact = facts[key];
            if (row.kind == Kind::Sent)
                fact.sent = true;
            if (row.kind == Kind::Draft)
                continue;
            const int thread = threads.number(view(row.thread), row.thread.hash);
            threadKeys.emplace_back(thread, key);
            if (row.kind != Kind::Received)
                continue;
            fact.received = true;
            if (row.bulk)
                fact.bulk = true;
            const int senderNumber = senders.number(view(row.sender), row.sender.hash);
            if (senderNumber >= int(senderSeen.size()))
                senderSeen.resize(senderNumber + 1, 0);
            senderSeen[senderNumber] = 1;
            if (thread >= int(threadSeen.size()))
                threadSeen.resize(thread + 1, 0);
            threadSeen[thread] = 1;
            const auto [hour, weekday] = clock.hourAndWeekday(row.date);
            if (hour >= 0 && hour < 24)
                fact.hours |= quint32(1) << hour;
            if (weekday >= 1 && weekday <= 7)
                ++weekdayRows[weekday];
        }
        filled = 0;
        texts.clear();
    };

    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        Row &row = batch[filled];
        const std::string_view role = bytes(2);
        const std::string_view messageId = bytes(7);
        if (messageId.empty()) {
            const auto end = std::to_chars(idText, idText + sizeof idText, sqlite3_column_int64(select, 0)).ptr;
            row.key = append(std::string_view(idText, size_t(end - idText)));
        } else {
            row.key = append(bytes(6), messageId);
        }
        if (role == "drafts") {
            row.kind = Kind::Draft;
        } else {
            row.kind = role == "sent" ? Kind::Sent : Kind::Other;
            row.thread = append(bytes(4));
            if (role == "inbox" || role == "archive" || role == "all" || role == "other") {
                asciiLower(bytes(5), sender);
                if (std::find(own.begin(), own.end(), sender) == own.end()) {
                    row.kind = Kind::Received;
                    row.sender = append(sender);
                    row.bulk = sqlite3_column_int64(select, 3) == 1;
                    row.date = sqlite3_column_double(select, 1);
                }
            }
        }
        if (++filled == batchSize)
            numberBatch();
    }
    if (rc != SQLITE_DONE)
        db.fail(rc);
    numberBatch();

    for (const KeyFacts &fact : facts) {
        result.received += fact.received;
        result.automated += fact.received && fact.bulk;
        result.sent += fact.sent;
        if (fact.received) {
            for (int hour = 0; hour < 24; ++hour)
                result.hourHistogram[hour] += (fact.hours >> hour) & 1;
        }
    }
    result.fromPeople = result.received - result.automated;
    result.uniqueSenders = std::count(senderSeen.begin(), senderSeen.end(), 1);
    result.conversations = std::count(threadSeen.begin(), threadSeen.end(), 1);
    const auto top = std::max_element(result.hourHistogram.cbegin(), result.hourHistogram.cend());
    if (*top > 0)
        result.busiestHour = int(top - result.hourHistogram.cbegin()); // the first of equals: the earlier hour
    // Of weekdays with equal counts the first wins.
    const auto busiest = std::max_element(weekdayRows.cbegin() + 1, weekdayRows.cend());
    if (*busiest > 0)
        result.busiestWeekday = int(busiest - weekdayRows.cbegin());

    // The keys of each thread side by side (threads are numbered densely),
    // then the distinct ones counted in each: a thread holds few rows.
    std::vector<int> threadStart(size_t(threads.size()) + 1, 0);
    for (const auto &[thread, key] : threadKeys)
        ++threadStart[size_t(thread) + 1];
    std::partial_sum(threadStart.begin(), threadStart.end(), threadStart.begin());
    std::vector<int> keysByThread(threadKeys.size());
    {
        std::vector<int> next(threadStart.begin(), threadStart.end() - 1);
        for (const auto &[thread, key] : threadKeys)
            keysByThread[size_t(next[size_t(thread)]++)] = key;
    }
    for (size_t thread = 0; thread + 1 < threadStart.size(); ++thread) {
        const auto first = keysByThread.begin() + threadStart[thread];
        const auto last = keysByThread.begin() + threadStart[thread + 1];
        std::sort(first, last);
        result.longestThread = std::max<qint64>(result.longestThread, qint64(std::unique(first, last) - first));
    }
}
} // namespace

InboxStats Store::stats(int days, const QDateTime &now) const
{
    const double upper = secondsFromDate(now);
    const double lower = upper - double(days) * 86400.0;

    return m_db->read([&](Sql::Connection &db) {
        InboxStats result(days);

        windowFigures(db, lower, upper, result);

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
            while (senders.step())
                rows.append({senders.text(0), QString(), senders.int64(1), senders.int64(2), senders.int64(3), 0});
        }

        QList<BulkSender> result;
        result.reserve(rows.size());
        for (Row &row : rows) {
            {
                auto newest = db.prepare(bulkSenderNewestSql);
                newest.bindAll(row.address);
                if (!newest.step() || newest.isNull(1))
                    continue;
                row.name = newest.isNull(0) ? QString() : newest.text(0);
                row.lastDate = newest.real(1);
            }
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
        QSet<QString> found;
        const auto collect = [&](const char *sql) {
            auto threads = db.prepare(sql);
            threads.bindAll(fromAddress);
            while (threads.step())
                found.insert(threads.text(0));
        };
        collect(inboxBulkThreadsSql);
        // The kept senders leave out rows without an address.
        bool walk = fromAddress.isEmpty();
        if (!walk) {
            auto count = db.prepare(personalMailCountSql);
            count.bindAll(fromAddress);
            count.step();
            const qint64 personal = count.int64(0);
            if (personal > 0) {
                QString phrase = fromAddress;
                phrase.replace(QLatin1Char('"'), QLatin1String("\"\""));
                auto rows = db.prepare(personalMailSql);
                rows.bindAll(QLatin1String("sender : \"") + phrase + QLatin1Char('"'), fromAddress);
                qint64 matched = 0;
                QSet<QString> visible;
                while (rows.step()) {
                    ++matched;
                    if (rows.int64(1))
                        visible.insert(rows.text(0));
                }
                walk = matched != personal;
                if (!walk)
                    found.unite(visible);
            }
        }
        if (walk)
            collect(inboxPersonalThreadsSql);
        QStringList result(found.begin(), found.end());
        result.sort();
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
