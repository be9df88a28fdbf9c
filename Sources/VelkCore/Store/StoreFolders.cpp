// Accounts and folders: the configured accounts and each account's IMAP
// folders with their sync state.

#include "Store/Records.h"
#include "Store/Store.h"

namespace Velk {

void Store::save(const Account &account)
{
    // The existence check and the update or insert share one write transaction, so no other writer
    // can add the same id between them.
    m_db->write([&](Sql::Connection &db) {
        auto exists = db.prepare("SELECT 1 FROM account WHERE id = ?");
        exists.bind(1, account.id);
        const bool found = exists.step();
        // The select is reset before the update or insert runs on the same connection.
        exists.reset();
        if (found)
            Records::update(db, account);
        else
            Records::insert(db, account);
    });
}

void Store::deleteAccount(const QString &id)
{
    m_db->write([&](Sql::Connection &db) {
        // A contentless index cannot find its rows once the messages are gone.
        db.run("DELETE FROM message_fts WHERE rowid IN (SELECT id FROM message WHERE accountId = ?)", id);
        // Deleting the folders and messages by cascade fires the message triggers of the kept
        // tables in this same transaction, so the kept counts stay in line.
        db.run("DELETE FROM account WHERE id = ?", id);
    });
}

QList<Folder> Store::folders(const std::optional<QString> &accountId) const
{
    // With an account, only its folders, by path; without one, every folder, grouped by account.
    return m_db->read([&](Sql::Connection &db) {
        QList<Folder> result;
        if (accountId) {
            auto select = db.prepare("SELECT * FROM folder WHERE accountId = ? ORDER BY path ASC");
            select.bind(1, *accountId);
            while (select.step())
                result.append(Records::readFolder(select));
        } else {
            auto select = db.prepare("SELECT * FROM folder ORDER BY accountId ASC, path ASC");
            while (select.step())
                result.append(Records::readFolder(select));
        }
        return result;
    });
}

std::optional<Folder> Store::folder(qint64 id) const
{
    return m_db->read([&](Sql::Connection &db) -> std::optional<Folder> {
        auto select = db.prepare("SELECT * FROM folder WHERE id = ?");
        select.bind(1, id);
        if (!select.step())
            return std::nullopt;
        return Records::readFolder(select);
    });
}

std::optional<Folder> Store::folder(const QString &accountId, FolderRole role) const
{
    return m_db->read([&](Sql::Connection &db) -> std::optional<Folder> {
        auto select = db.prepare("SELECT * FROM folder WHERE accountId = ? AND role = ?");
        select.bind(1, accountId).bind(2, FolderRoles::rawValue(role));
        if (!select.step())
            return std::nullopt;
        return Records::readFolder(select);
    });
}

Folder Store::upsertFolder(const QString &accountId, const QString &path, const QString &name, FolderRole role)
{
    const QString word = FolderRoles::rawValue(role);
    // Only a change of name or role writes. A new path inserts a folder with no id and every sync
    // value at 0, and returns that value.
    return m_db->write([&](Sql::Connection &db) {
        std::optional<Folder> stored;
        {
            auto select = db.prepare("SELECT * FROM folder WHERE accountId = ? AND path = ?");
            select.bind(1, accountId).bind(2, path);
            if (select.step())
                stored = Records::readFolder(select);
        }
        if (!stored) {
            Folder created(std::nullopt, accountId, path, name, role, 0, 0, 0, 0, 0);
            Records::insert(db, created);
            return created;
        }
        // Two texts count as equal when they match as they are or after canonical decomposition
        // (NFD). A name sent precomposed one time and decomposed the next causes no write.
        const auto same = [](const QString &a, const QString &b) {
            return a == b || a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
        };
        if (same(stored->role, word) && same(stored->name, name))
            return *stored;
        stored->name = name;
        stored->role = word;
        Records::update(db, *stored);
        // Re-stamping every message's role fires the kept-count triggers, so a folder that becomes
        // or stops being the inbox moves its rows into or out of the inbox counts.
        db.run("UPDATE message SET role = ? WHERE folderId = ?", word, *stored->id);
        return *stored;
    });
}

void Store::updateFolderState(qint64 id, std::optional<qint64> uidValidity, std::optional<qint64> uidNext,
                              std::optional<qint64> lowestUid, std::optional<qint64> highestModSeq)
{
    // The time is read once, before the transaction opens, and becomes lastSync.
    const double stamp = now();
    m_db->write([&](Sql::Connection &db) {
        std::optional<Folder> stored;
        {
            auto select = db.prepare("SELECT * FROM folder WHERE id = ?");
            select.bind(1, id);
            if (select.step())
                stored = Records::readFolder(select);
        }
        // An unknown folder id writes nothing.
        if (!stored)
            return;
        // Each absent value keeps the stored one. For example, a stored uidNext of 500 with none
        // given stays 500, while 0 given becomes 0.
        stored->uidValidity = uidValidity.value_or(stored->uidValidity);
        stored->uidNext = uidNext.value_or(stored->uidNext);
        stored->lowestUid = lowestUid.value_or(stored->lowestUid);
        stored->highestModSeq = highestModSeq.value_or(stored->highestModSeq);
        stored->lastSync = stamp;
        Records::update(db, *stored);
    });
}

void Store::resetFolder(qint64 id)
{
    m_db->write([&](Sql::Connection &db) {
        // Full-text rows go first: once the messages are deleted, the contentless index can no
        // longer find its rows by id.
        db.run("DELETE FROM message_fts WHERE rowid IN (SELECT id FROM message WHERE folderId = ?)", id);
        db.run("DELETE FROM message WHERE folderId = ?", id);
        db.run("DELETE FROM set_aside WHERE folderId = ?", id);
        db.run("UPDATE folder SET uidValidity = 0, uidNext = 0, lowestUid = 0, highestModSeq = 0 WHERE id = ?", id);
    });
}

void Store::keepSetAside(qint64 folderId, const QList<qint64> &uids)
{
    // An empty list opens no transaction.
    if (uids.isEmpty())
        return;
    m_db->write([&](Sql::Connection &db) {
        for (qint64 uid : uids)
            db.run("INSERT INTO set_aside(folderId, uid, due) VALUES(?, ?, 0) "
                   "ON CONFLICT(folderId, uid) DO UPDATE SET due = 0",
                   folderId, uid);
    });
}

void Store::dropSetAside(qint64 folderId, const QList<qint64> &uids)
{
    if (uids.isEmpty())
        return;
    m_db->write([&](Sql::Connection &db) {
        for (qint64 uid : uids)
            db.run("DELETE FROM set_aside WHERE folderId = ? AND uid = ?", folderId, uid);
    });
}

QList<qint64> Store::setAside(qint64 folderId, bool dueOnly) const
{
    return m_db->read([&](Sql::Connection &db) {
        QList<qint64> uids;
        // The bound is 0 or 1. With dueOnly false, due >= 0 returns every set-aside UID; with
        // true, only the due ones.
        auto select = db.prepare("SELECT uid FROM set_aside WHERE folderId = ? AND due >= ? ORDER BY uid");
        select.bind(1, folderId);
        select.bind(2, qint64(dueOnly ? 1 : 0));
        while (select.step())
            uids.append(select.int64(0));
        return uids;
    });
}

void Store::setAsideDue(const QString &accountId)
{
    m_db->write([&](Sql::Connection &db) {
        // Only rows not yet due are raised, across every folder of the account.
        db.run("UPDATE set_aside SET due = 1 WHERE due = 0 AND folderId IN (SELECT id FROM folder WHERE accountId = ?)",
               accountId);
    });
}

} // namespace Velk
