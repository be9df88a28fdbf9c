// Migration "v15-waiting-flags": the read, flag and answered changes the
// server has not taken yet. They are kept with the messages, so a quit or a
// crash loses none, and the row's column holds the user's state against the
// syncs until the server takes the change or refuses it. A message deleted
// takes its changes with it.

#include "Store/Store.h"

namespace Velk {

namespace {

const QStringList &heldNames()
{
    static const QStringList columns = {QStringLiteral("isRead"), QStringLiteral("isFlagged"),
                                        QStringLiteral("isAnswered")};
    return columns;
}

} // namespace

void Store::applyWaitingFlags(Sql::Connection &db)
{
    db.executeScript(QStringLiteral("CREATE TABLE waiting_flag (\n"
                                    "  messageId INTEGER NOT NULL REFERENCES message(id) ON DELETE CASCADE,\n"
                                    "  flag TEXT NOT NULL,\n"
                                    "  enabled INTEGER NOT NULL,\n"
                                    "  serial INTEGER NOT NULL,\n"
                                    "  drops INTEGER NOT NULL DEFAULT 0,\n"
                                    "  PRIMARY KEY (messageId, flag)\n"
                                    ") WITHOUT ROWID"));
}

QList<qint64> Store::setFlagWaiting(const QList<qint64> &ids, const QString &column, bool value)
{
    if (ids.isEmpty() || !heldNames().contains(column))
        return {};
    return m_db->write([&](Sql::Connection &db) {
        QList<qint64> missing;
        const qint64 serial = [&] {
            auto select = db.prepare("SELECT COALESCE(MAX(serial), 0) + 1 FROM waiting_flag");
            select.step();
            return select.int64(0);
        }();
        auto change = db.prepare(QStringLiteral("UPDATE message SET %1 = ? WHERE id = ?").arg(column));
        auto wait = db.prepare("INSERT INTO waiting_flag (messageId, flag, enabled, serial) "
                               "SELECT id, ?, ?, ? FROM message WHERE id = ? "
                               "ON CONFLICT (messageId, flag) DO UPDATE SET enabled = excluded.enabled, "
                               "serial = excluded.serial, drops = 0");
        for (qint64 id : ids) {
            change.bindAll(value, id).execute();
            if (db.changes() == 0) {
                missing.append(id);
                continue;
            }
            wait.bindAll(column, value, serial, id).execute();
        }
        return missing;
    });
}

QList<WaitingFlag> Store::waitingFlags(const QString &accountId) const
{
    return m_db->read([&](Sql::Connection &db) {
        QList<WaitingFlag> changes;
        auto select = db.prepare("SELECT m.id, m.folderId, m.uid, m.messageId, w.flag, w.enabled, w.serial, w.drops "
                                 "FROM waiting_flag w JOIN message m ON m.id = w.messageId "
                                 "WHERE m.accountId = ? ORDER BY w.serial, m.id");
        select.bind(1, accountId);
        while (select.step())
            changes.append({select.int64(0), select.int64(1), select.int64(2), select.text(3), select.text(4),
                            select.boolean(5), select.int64(6), int(select.int64(7))});
        return changes;
    });
}

bool Store::hasWaitingFlags() const
{
    return m_db->read([](Sql::Connection &db) { return db.prepare("SELECT 1 FROM waiting_flag LIMIT 1").step(); });
}

QList<WaitingFlag> Store::endWaitingFlags(const QList<WaitingFlag> &changes)
{
    if (changes.isEmpty())
        return {};
    return m_db->write([&](Sql::Connection &db) {
        QList<WaitingFlag> ended;
        auto end = db.prepare("DELETE FROM waiting_flag WHERE messageId = ? AND flag = ? AND serial = ?");
        for (const WaitingFlag &change : changes) {
            end.bindAll(change.id, change.column, change.serial).execute();
            if (db.changes() > 0)
                ended.append(change);
        }
        return ended;
    });
}

void Store::countWaitingDrops(const QList<WaitingFlag> &changes)
{
    if (changes.isEmpty())
        return;
    m_db->write([&](Sql::Connection &db) {
        auto count =
            db.prepare("UPDATE waiting_flag SET drops = drops + 1 WHERE messageId = ? AND flag = ? AND serial = ?");
        for (const WaitingFlag &change : changes) {
            count.bindAll(change.id, change.column, change.serial).execute();
        }
    });
}

bool Store::endWaitingTheServerHas(Sql::Connection &db, qint64 id, const ServerFlags &server)
{
    // Only a change whose connection dropped: its command may have reached
    // the server all the same. One never tried may be on its way now.
    db.run("DELETE FROM waiting_flag WHERE messageId = ? AND drops > 0 AND enabled = CASE flag "
           "WHEN 'isRead' THEN ? WHEN 'isFlagged' THEN ? WHEN 'isAnswered' THEN ? END",
           id, server.isRead, server.isFlagged, server.isAnswered);
    return db.changes() > 0;
}

Store::HeldColumns Store::heldColumns(Sql::Connection &db)
{
    HeldColumns held;
    auto select = db.prepare("SELECT messageId, flag FROM waiting_flag");
    while (select.step()) {
        const qsizetype at = heldNames().indexOf(select.text(1));
        if (at >= 0)
            held[select.int64(0)][at] = true;
    }
    return held;
}

ServerFlags Store::keepingHeld(const HeldColumns &held, qint64 id, ServerFlags server, const ServerFlags &stored)
{
    const auto found = held.constFind(id);
    if (found == held.cend())
        return server;
    if ((*found)[0])
        server.isRead = stored.isRead;
    if ((*found)[1])
        server.isFlagged = stored.isFlagged;
    if ((*found)[2])
        server.isAnswered = stored.isAnswered;
    return server;
}

} // namespace Velk
