// Stored headers, bodies and invitations; flags, reconciliation and UID
// bookkeeping; lookups of single messages, conversations and copies.
// Every path that deletes messages deletes their full-text rows first:
// the index is contentless, so a row left behind could never be found again.

#include "Store/Records.h"
#include "Store/Store.h"

#include "Analysis/Detection.h"

#include <sqlite3.h>

#include <QScopeGuard>
#include <QSet>
#include <QTextBoundaryFinder>

#include <thread>

namespace Velk {

namespace {

constexpr qsizetype ftsBodyLimit = 200000;

QString senderText(const QString &fromName, const QString &fromAddress)
{
    return fromName + QLatin1Char(' ') + fromAddress;
}

QString recipientsText(const QString &toList, const QString &ccList)
{
    return Store::addressText(toList) + QLatin1Char(' ') + Store::addressText(ccList);
}

// "3,17": the decimal ids joined by commas; only integers reach the SQL text.
QByteArray idList(const QList<qint64> &ids)
{
    QByteArray text;
    for (qint64 id : ids) {
        if (!text.isEmpty())
            text.append(',');
        text.append(QByteArray::number(id));
    }
    return text;
}

// Statements whose text carries an id list differ on every call; they are
// prepared for one use so the connection's statement cache does not grow.
void runOnce(Sql::Connection &db, const QByteArray &sql, const Store::ColumnValue *value)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db.handle(), sql.constData(), int(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK)
        db.fail(rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> owner(stmt, sqlite3_finalize);
    if (value) {
        rc = std::visit(
            [&](const auto &v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>)
                    return sqlite3_bind_int64(stmt, 1, v ? 1 : 0);
                else if constexpr (std::is_same_v<T, qint64>)
                    return sqlite3_bind_int64(stmt, 1, v);
                else if constexpr (std::is_same_v<T, double>)
                    return sqlite3_bind_double(stmt, 1, v);
                else {
                    const QByteArray utf8 = v.toUtf8();
                    return sqlite3_bind_text64(stmt, 1, utf8.constData(), sqlite3_uint64(utf8.size()),
                                               SQLITE_TRANSIENT, SQLITE_UTF8);
                }
            },
            *value);
        if (rc != SQLITE_OK)
            db.fail(rc);
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        db.fail(rc);
}

// `expected`: how many rows there will be, when known. A list grown row by
// row moves every record again each time it grows.
QList<MessageRecord> readAll(Sql::Statement &select, qsizetype expected = 0)
{
    QList<MessageRecord> result;
    result.reserve(expected);
    Records::MessageColumns columns(select);
    while (select.step())
        result.append(columns.read(select));
    return result;
}

} // namespace

QString Store::addressText(const QString &json)
{
    QStringList entries;
    for (const MailAddress &address : MessageRecord::decodeAddresses(json))
        entries.append(address.name + QLatin1Char(' ') + address.address);
    return entries.join(QLatin1Char(' '));
}

// ---- headers, bodies and invitations ----------------------------------------

QList<MessageRecord> Store::insertHeaders(QList<MessageRecord> records, FolderRole role)
{
    if (records.isEmpty())
        return {};
    const QString word = FolderRoles::rawValue(role);
    return m_db->write([&](Sql::Connection &db) {
        QList<MessageRecord> inserted;
        inserted.reserve(records.size());
        QSet<std::pair<qint64, qint64>> fresh;
        // Stored rows, and a message listed twice, only take the flags; the
        // later of two listings wins.
        struct Known {
            qsizetype index;
            std::optional<qint64> id; // none for a row this call inserts
            ServerFlags stored;
        };
        QList<Known> known;
        for (qsizetype i = 0; i < records.size(); ++i) {
            const MessageRecord &record = std::as_const(records)[i];
            if (fresh.contains({record.folderId, record.uid})) {
                known.append({i, std::nullopt, {}});
                continue;
            }
            auto select =
                db.prepare("SELECT id, isRead, isFlagged, isAnswered FROM message WHERE folderId = ? AND uid = ?");
            select.bind(1, record.folderId).bind(2, record.uid);
            if (select.step()) {
                known.append({i, select.int64(0), {select.boolean(1), select.boolean(2), select.boolean(3)}});
                continue;
            }
            fresh.insert({record.folderId, record.uid});
            // Moved, not copied: a first sync stores a hundred thousand of them.
            MessageRecord &row = inserted.emplace_back(std::move(records[i]));
            row.id.reset();
            row.role = word;
        }
        Records::insertAll(db, inserted);
        const HeldColumns held = known.isEmpty() ? HeldColumns() : heldColumns(db);
        for (const Known &row : std::as_const(known)) {
            const MessageRecord &record = std::as_const(records)[row.index];
            ServerFlags flags{record.isRead, record.isFlagged, record.isAnswered};
            if (row.id)
                flags = keepingHeld(held, *row.id, flags, row.stored);
            db.run("UPDATE message SET isRead = ?, isFlagged = ?, isAnswered = ? WHERE folderId = ? AND uid = ?",
                   flags.isRead, flags.isFlagged, flags.isAnswered, record.folderId, record.uid);
        }
        // The full-text rows go in after every message row: a statement with
        // triggers opens a savepoint, and each savepoint makes the index write
        // out what it holds, so interleaved inserts left one tiny segment per
        // message for the index to merge again and again.
        // Most rows of a folder name the same recipients (the owner): their
        // text is decoded from JSON once for a run of them.
        QString lastTo, lastCc, recipients;
        for (const MessageRecord &row : std::as_const(inserted)) {
            if (recipients.isNull() || row.toList != lastTo || row.ccList != lastCc) {
                lastTo = row.toList;
                lastCc = row.ccList;
                recipients = recipientsText(row.toList, row.ccList);
            }
            db.run("INSERT INTO message_fts(rowid, subject, sender, recipients, body) VALUES (?, ?, ?, ?, ?)", *row.id,
                   row.subject, senderText(row.fromName, row.fromAddress), recipients, row.snippet);
        }
        return inserted;
    });
}

void Store::setBody(qint64 id, const QString &text, const QString &html, const QString &snippet, const QString &otpCode,
                    bool asksQuestion, qint64 state)
{
    const QString indexed = Detection::firstCharacters(text, ftsBodyLimit);
    m_db->write([&](Sql::Connection &db) {
        db.run("UPDATE message SET bodyText = ?, bodyHTML = ?, snippet = ?, otpCode = ?, asksQuestion = ?, "
               "bodyState = ? WHERE id = ?",
               text, html, snippet, otpCode, asksQuestion, state, id);
        if (!otpCode.isEmpty())
            db.run("UPDATE message SET category = 'updates' WHERE id = ? AND isBulk = 1 AND category != 'social'", id);
        QString subject, sender, recipients;
        {
            auto select = db.prepare("SELECT subject, fromName, fromAddress, toList, ccList FROM message WHERE id = ?");
            select.bind(1, id);
            if (!select.step())
                return;
            subject = select.text(0);
            sender = senderText(select.text(1), select.text(2));
            recipients = recipientsText(select.text(3), select.text(4));
        }
        db.run("DELETE FROM message_fts WHERE rowid = ?", id);
        db.run("INSERT INTO message_fts(rowid, subject, sender, recipients, body) VALUES (?, ?, ?, ?, ?)", id, subject,
               sender, recipients, indexed);
    });
}

void Store::setInvite(qint64 id, const Invite &invite)
{
    QString json = invite.encoded();
    // Text that is not valid UTF-8 after a round trip reads back as no invitation.
    if (QString::fromUtf8(json.toUtf8()) != json)
        json.clear();
    m_db->write([&](Sql::Connection &db) { db.run("UPDATE message SET invite = ? WHERE id = ?", json, id); });
}

void Store::markBodyFailed(qint64 id)
{
    m_db->write([&](Sql::Connection &db) { db.run("UPDATE message SET bodyState = 2 WHERE id = ?", id); });
}

QList<MessageRecord> Store::messagesNeedingBody(qint64 folderId, int limit) const
{
    return m_db->read([&](Sql::Connection &db) {
        auto select = db.prepare("SELECT * FROM message WHERE folderId = ? AND bodyState = 0 ORDER BY date DESC LIMIT ?");
        select.bind(1, folderId).bind(2, limit);
        return readAll(select);
    });
}

// ---- flags, reconciliation and UID bookkeeping --------------------------------

void Store::setFlags(qint64 folderId, qint64 uid, bool isRead, bool isFlagged, bool isAnswered)
{
    m_db->write([&](Sql::Connection &db) {
        db.run("UPDATE message SET isRead = ?, isFlagged = ?, isAnswered = ? WHERE folderId = ? AND uid = ? AND "
               "hidden = 0",
               isRead, isFlagged, isAnswered, folderId, uid);
    });
}

int Store::reconcile(qint64 folderId, const QHash<qint64, ServerFlags> &serverFlags, UidRange range)
{
    return m_db->write([&](Sql::Connection &db) {
        struct Row {
            qint64 id;
            qint64 uid;
            ServerFlags flags;
        };
        QList<Row> rows;
        {
            auto select = db.prepare("SELECT id, uid, isRead, isFlagged, isAnswered FROM message WHERE folderId = ? "
                                     "AND uid BETWEEN ? AND ? AND hidden = 0");
            select.bindAll(folderId, range.lower, range.upper);
            while (select.step()) {
                rows.append({select.int64(0), select.int64(1),
                             {select.boolean(2), select.boolean(3), select.boolean(4)}});
            }
        }
        HeldColumns held = heldColumns(db);
        // A change the server dropped the connection on, which its flags
        // show made after all, is done and no longer holds the column.
        bool done = false;
        for (const Row &row : std::as_const(rows)) {
            const auto entry = serverFlags.constFind(row.uid);
            if (entry != serverFlags.constEnd() && held.contains(row.id))
                done = endWaitingTheServerHas(db, row.id, *entry) || done;
        }
        if (done)
            held = heldColumns(db);
        int deleted = 0;
        for (const Row &row : rows) {
            const auto entry = serverFlags.constFind(row.uid);
            if (entry == serverFlags.constEnd()) {
                db.run("DELETE FROM message_fts WHERE rowid = ?", row.id);
                db.run("DELETE FROM message WHERE id = ?", row.id);
                ++deleted;
            } else if (const ServerFlags wanted = keepingHeld(held, row.id, *entry, row.flags); wanted != row.flags) {
                db.run("UPDATE message SET isRead = ?, isFlagged = ?, isAnswered = ? WHERE id = ?", wanted.isRead,
                       wanted.isFlagged, wanted.isAnswered, row.id);
            }
        }
        return deleted;
    });
}

std::optional<UidRange> Store::knownUidRange(qint64 folderId) const
{
    return m_db->read([&](Sql::Connection &db) -> std::optional<UidRange> {
        auto select = db.prepare("SELECT MIN(uid) AS lo, MAX(uid) AS hi FROM message WHERE folderId = ?");
        select.bind(1, folderId);
        if (!select.step() || select.isNull(0) || select.isNull(1))
            return std::nullopt;
        return UidRange{select.int64(0), select.int64(1)};
    });
}

std::optional<qint64> Store::uidOfNthNewest(qint64 folderId, int n) const
{
    return m_db->read([&](Sql::Connection &db) -> std::optional<qint64> {
        auto select = db.prepare("SELECT uid FROM message WHERE folderId = ? ORDER BY uid DESC LIMIT 1 OFFSET ?");
        select.bind(1, folderId).bind(2, n);
        if (!select.step())
            return std::nullopt;
        return select.int64(0);
    });
}

const QStringList &Store::updatableColumns()
{
    static const QStringList names = {QStringLiteral("isRead"), QStringLiteral("isFlagged"),
                                      QStringLiteral("isAnswered"), QStringLiteral("hidden"),
                                      QStringLiteral("snoozedUntil")};
    return names;
}

void Store::update(const QList<qint64> &ids, const QString &column, const ColumnValue &value)
{
    if (ids.isEmpty() || !updatableColumns().contains(column))
        return;
    const QByteArray sql = "UPDATE message SET " + column.toLatin1() + " = ? WHERE id IN (" + idList(ids) + ")";
    m_db->write([&](Sql::Connection &db) { runOnce(db, sql, &value); });
}

void Store::deleteMessages(const QList<qint64> &ids)
{
    if (ids.isEmpty())
        return;
    const QByteArray list = idList(ids);
    m_db->write([&](Sql::Connection &db) {
        runOnce(db, "DELETE FROM message_fts WHERE rowid IN (" + list + ")", nullptr);
        runOnce(db, "DELETE FROM message WHERE id IN (" + list + ")", nullptr);
    });
}

// ---- lookups, copies and snooze ----------------------------------------------

std::optional<MessageRecord> Store::message(qint64 id) const
{
    return m_db->read([&](Sql::Connection &db) -> std::optional<MessageRecord> {
        auto select = db.prepare("SELECT * FROM message WHERE id = ?");
        select.bind(1, id);
        if (!select.step())
            return std::nullopt;
        return Records::readMessage(select);
    });
}

QList<MessageRecord> Store::messages(const QString &threadId) const
{
    // Messages delivered in one second share a date: the stored order breaks
    // the tie, so the cards keep their places when a body arrives.
    return m_db->read([&](Sql::Connection &db) {
        auto select = db.prepare("SELECT * FROM message WHERE threadId = ? AND hidden = 0 AND role NOT IN ('trash', "
                                 "'junk')\n"
                                 "ORDER BY date ASC, id ASC");
        select.bind(1, threadId);
        QList<MessageRecord> result;
        // One copy of a message: the earliest; of copies at that date, the
        // inbox's, then Sent's, then the one with most of its body.
        QHash<QString, qsizetype> kept;
        const auto preference = [](const MessageRecord &m) {
            const int place = m.role == u"inbox" ? 0 : m.role == u"sent" ? 1 : 2;
            return std::pair(place, -m.bodyState);
        };
        Records::MessageColumns columns(select);
        while (select.step()) {
            MessageRecord row = columns.read(select);
            if (!row.messageId.isEmpty()) {
                if (const auto at = kept.constFind(row.messageId); at != kept.cend()) {
                    MessageRecord &copy = result[*at];
                    if (row.date == copy.date && preference(row) < preference(copy))
                        copy = std::move(row);
                    continue;
                }
                kept.insert(row.messageId, result.size());
            }
            result.append(std::move(row));
        }
        return result;
    });
}

QList<MessageRecord> Store::copies(const QString &threadId, FolderRole role) const
{
    static const QByteArray sql =
        // "+role" keeps the planner on the thread index: led by the role
        // index it would scan every inbox row for each thread.
        "SELECT " + light(QStringLiteral("message")).toUtf8() + " FROM message WHERE threadId = ? AND +role = ? AND hidden = 0";
    return m_db->read([&](Sql::Connection &db) {
        auto select = db.prepare(sql.constData());
        select.bind(1, threadId).bind(2, FolderRoles::rawValue(role));
        return readAll(select);
    });
}

QList<MessageRecord> Store::receivedCopies(const QString &accountId, const QString &messageId) const
{
    return m_db->read([&](Sql::Connection &db) {
        auto select = db.prepare("SELECT * FROM message WHERE accountId = ? AND messageId = ? AND role != 'sent'");
        select.bind(1, accountId).bind(2, messageId);
        return readAll(select);
    });
}

QList<MessageRecord> Store::copiesInFolder(const QString &accountId, qint64 folderId, const QString &messageId) const
{
    static const QByteArray sql = "SELECT " + light(QStringLiteral("message")).toUtf8() +
                                  " FROM message WHERE accountId = ? AND messageId = ? AND folderId = ?";
    return m_db->read([&](Sql::Connection &db) {
        auto select = db.prepare(sql.constData());
        select.bind(1, accountId).bind(2, messageId).bind(3, folderId);
        return readAll(select);
    });
}

namespace {

const char *const dueSnoozedSql = "SELECT * FROM message WHERE snoozedUntil > 0 AND snoozedUntil <= ?";

// Counted first from the snooze index alone: ten thousand records in a
// list grown as they come spent more time moving than being read.
qsizetype countDueSnoozed(Sql::Connection &db, double now)
{
    auto count = db.prepare("SELECT COUNT(*) FROM message WHERE snoozedUntil > 0 AND snoozedUntil <= ?");
    count.bind(1, now);
    return count.step() ? qsizetype(count.int64(0)) : 0;
}

QList<MessageRecord> readDueSnoozed(Sql::Connection &db, double now, qsizetype expected)
{
    auto select = db.prepare(dueSnoozedSql);
    select.bind(1, now);
    return readAll(select, expected);
}

} // namespace

QList<MessageRecord> Store::dueSnoozed(double now) const
{
    return m_db->read([&](Sql::Connection &db) { return readDueSnoozed(db, now, countDueSnoozed(db, now)); });
}

QList<MessageRecord> Store::wakeDueSnoozed(double now)
{
    return m_db->write([&](Sql::Connection &db) {
        QList<MessageRecord> due;
        // Nothing due touches no trigger; the count also sizes the list.
        const qsizetype expected = countDueSnoozed(db, now);
        if (expected == 0)
            return due;
        // The due rows are read whole on a reader of the state this
        // transaction began from, beside the rewrite, which does not need
        // them: read here first they took a third of the wake-up. Only the
        // unread counts below wait for them. Without a spare reader, they
        // are read here first.
        const Sql::Database::LentReaders lent = m_db->lendReadersBeforeWrite(db, 1);
        std::exception_ptr readFailure;
        std::thread reading;
        const auto joined = qScopeGuard([&] {
            if (reading.joinable())
                reading.join();
        });
        if (lent.connections().empty()) {
            due = readDueSnoozed(db, now, expected);
        } else {
            reading = std::thread([&, reader = lent.connections().front()] {
                try {
                    due = readDueSnoozed(*reader, now, expected);
                } catch (...) {
                    readFailure = std::current_exception();
                }
            });
        }
        // The two kept-row triggers the rewrite fires cost some fifteen
        // microseconds a row, most of it recounting threads whose answer is
        // known: a woken visible inbox row leaves its thread awake, in its
        // account too, and adds one unread row when it was read. Those
        // triggers are dropped for this one statement and their rows set
        // here instead, all in this transaction: no reader sees the
        // triggers gone or the counts half done.
        QStringList names, recreate;
        {
            auto triggers = db.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name IN "
                                       "('message_unread_changed', 'message_sleeping_changed')");
            while (triggers.step()) {
                names.append(triggers.text(0));
                recreate.append(triggers.text(1));
            }
        }
        for (const QString &name : std::as_const(names))
            db.executeScript(QStringLiteral("DROP TRIGGER ") + name);
        // A sleeping thread wakes at the earliest snooze time of its visible
        // inbox rows, so those due now are exactly the threads of the due
        // visible inbox rows, over all accounts and in each: one range of
        // the wake-time index, where a statement per thread took a quarter
        // of the wake-up, and a walk of the per-account table, which holds
        // sleeping threads only. Neither needs the due rows themselves.
        db.run("DELETE FROM sleeping_thread WHERE wakeAt <= ?", now);
        db.run("DELETE FROM sleeping_account_thread WHERE wakeAt <= ?", now);
        // The same rows as the read finds: no other write commits while
        // this transaction holds the lock.
        db.run("UPDATE message SET snoozedUntil = 0, isRead = 0 WHERE snoozedUntil > 0 AND snoozedUntil <= ?", now);
        if (reading.joinable())
            reading.join();
        if (readFailure)
            std::rethrow_exception(readFailure);
        QHash<QPair<QString, QString>, qint64> unread; // by account and category
        for (const MessageRecord &m : std::as_const(due))
            if (m.role == QLatin1String("inbox") && !m.hidden && m.isRead)
                ++unread[{m.accountId, m.category}];
        for (auto it = unread.cbegin(); it != unread.cend(); ++it)
            db.run("INSERT INTO mailbox_count (name, accountId, category, n) VALUES ('unread', ?, ?, ?) "
                   "ON CONFLICT (name, accountId, category) DO UPDATE SET n = n + excluded.n",
                   it.key().first, it.key().second, it.value());
        for (const QString &trigger : std::as_const(recreate))
            db.executeScript(trigger);
        return due;
    });
}

} // namespace Velk
