// The outbox between sending and delivery, and the append-only activity
// log behind the statistics. The store gives the state and kind words no
// meaning of its own.

#include "Store/Records.h"
#include "Store/Store.h"

namespace Velk {

OutboxItem Store::enqueue(OutboxItem item)
{
    // Any id the caller set is dropped, so every call inserts a new row; the returned copy holds
    // whatever Records::insert leaves in the item.
    item.id.reset();
    m_db->write([&](Sql::Connection &db) { Records::insert(db, item); });
    return item;
}

QList<OutboxItem> Store::outbox(const QString &state) const
{
    return m_db->read([&](Sql::Connection &db) {
        QList<OutboxItem> items;
        // Earliest sendAt first, so items come back in the order they fall due.
        auto select = db.prepare("SELECT * FROM outbox WHERE state = ? ORDER BY sendAt ASC");
        select.bind(1, state);
        while (select.step())
            items.append(Records::readOutbox(select));
        return items;
    });
}

std::optional<OutboxItem> Store::outboxItem(qint64 id) const
{
    return m_db->read([&](Sql::Connection &db) -> std::optional<OutboxItem> {
        auto select = db.prepare("SELECT * FROM outbox WHERE id = ?");
        select.bind(1, id);
        // An id with no row gives nullopt.
        if (!select.step())
            return std::nullopt;
        return Records::readOutbox(select);
    });
}

void Store::setOutbox(qint64 id, const QString &state, const QString &error)
{
    // Only state and lastError change; attempts and retryAt keep their values. An empty error
    // still overwrites the stored one.
    m_db->write([&](Sql::Connection &db) { db.run("UPDATE outbox SET state = ?, lastError = ? WHERE id = ?", state, error, id); });
}

// The same update, but it also records the attempt count and the retry time.
void Store::setOutbox(qint64 id, const QString &state, const QString &error, qint64 attempts, double retryAt)
{
    m_db->write([&](Sql::Connection &db) {
        db.run("UPDATE outbox SET state = ?, lastError = ?, attempts = ?, retryAt = ? WHERE id = ?", state, error,
               attempts, retryAt, id);
    });
}

void Store::deleteOutbox(qint64 id)
{
    m_db->write([&](Sql::Connection &db) { db.run("DELETE FROM outbox WHERE id = ?", id); });
}

void Store::markSent(qint64 outboxId, const QString &accountId, const QByteArray &sentCopy, double sentAt)
{
    // Both steps run in one write call: the outbox row is deleted, then the sent copy is added.
    m_db->write([&](Sql::Connection &db) {
        db.run("DELETE FROM outbox WHERE id = ?", outboxId);
        // With no copy to keep, only the delete happens.
        if (sentCopy.isEmpty())
            return;
        // The copy is inserted only while an account row with this id exists; otherwise nothing is
        // added and no error is raised.
        auto insert = db.prepare("INSERT INTO sent_copy (accountId, message, sentAt) "
                                 "SELECT ?, ?, ? WHERE EXISTS (SELECT 1 FROM account WHERE id = ?)");
        // accountId fills both the first and the fourth parameter.
        insert.bind(1, accountId).bindBlob(2, sentCopy).bind(3, sentAt).bind(4, accountId).execute();
    });
}

QList<Store::SentCopy> Store::sentCopies(const QString &accountId, bool refusedToo) const
{
    return m_db->read([&](Sql::Connection &db) {
        QList<SentCopy> copies;
        // When the second parameter is true, every copy is returned; when false, only copies with
        // no refusal.
        auto select = db.prepare("SELECT id, message, sentAt, refusal FROM sent_copy WHERE accountId = ? "
                                 "AND (? OR refusal IS NULL) ORDER BY id");
        select.bind(1, accountId);
        select.bind(2, refusedToo);
        while (select.step()) {
            // Column 0 is id, 1 is message, 2 is sentAt and 3 is refusal.
            const std::string_view bytes = select.bytes(1);
            copies.append({select.int64(0), accountId, QByteArray(bytes.data(), qsizetype(bytes.size())),
                           select.real(2), select.isNull(3) ? std::nullopt : std::optional(select.text(3))});
        }
        return copies;
    });
}

void Store::deleteSentCopy(qint64 id)
{
    m_db->write([&](Sql::Connection &db) { db.run("DELETE FROM sent_copy WHERE id = ?", id); });
}

void Store::refuseSentCopy(qint64 id, const QString &refusal)
{
    m_db->write([&](Sql::Connection &db) { db.run("UPDATE sent_copy SET refusal = ? WHERE id = ?", refusal, id); });
}

std::optional<QString> Store::sentCopyRefusal(const QString &accountId) const
{
    return m_db->read([&](Sql::Connection &db) -> std::optional<QString> {
        // The refusal of the lowest-id refused copy; nullopt when none is refused.
        auto select = db.prepare("SELECT refusal FROM sent_copy WHERE accountId = ? AND refusal IS NOT NULL "
                                 "ORDER BY id LIMIT 1");
        select.bind(1, accountId);
        if (!select.step())
            return std::nullopt;
        return select.text(0);
    });
}

void Store::log(const ActivityEvent &event)
{
    // Events are only ever inserted here.
    m_db->write([&](Sql::Connection &db) { Records::insert(db, event); });
}

} // namespace Velk
