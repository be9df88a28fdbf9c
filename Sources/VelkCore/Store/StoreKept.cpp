// Migrations "v6-kept-counts", "v7-sleeping-threads" and "v12-bulk-senders":
// the indexes and the rows the store keeps itself so that every list, count, search and
// statistic stays within a frame on a mailbox of a million messages.
//
// Kept rows are what no index can answer quickly: counts of distinct
// threads and of unread rows over most of the table, and the senders of
// personal mail. They are maintained by the triggers below, in the same
// transaction as every write to the message table (the store's own
// statements, raw statements of the benchmark rows, cascades of a deleted
// account or folder), so no write path can forget them.

#include "Store/Store.h"

namespace Velk {

/*
 * Indexes, and why each exists:
 *   message_date          newest-first walks of search and the statistics'
 *                         windows; covering, over every row but trash and
 *                         junk (partial, so only statements that say so use it)
 *   message_flagged       the Flagged list newest first (flagged rows only)
 *   message_question      Needs Reply and Waiting lists and counts (questions only)
 *   message_sent_thread   Needs Reply's test for a later reply in the thread (sent rows only)
 *   message_snoozed_date  the Snoozed list newest first, and the snoozed rows that
 *                         the inbox counts take back out of the kept counts
 *   message_bulk_inbox    the clean-up's sender list and each sender's sample
 *
 * Kept tables:
 *   inbox_thread  visible inbox rows per thread and account
 *   mailbox_count "inbox threads" per account, "inbox threads of all
 *                 accounts", "unread" visible inbox rows per account and
 *                 category (snooze times are applied at read time), and
 *                 "flagged threads"
 *   flagged_thread visible flagged rows outside trash and junk per thread
 *   contact       personal (not bulk) mail per sender address and name
 *   bulk_sender   (v12-bulk-senders) visible bulk inbox rows per sender
 *                 address as lower() folds it, with their unread rows and
 *                 bytes: the clean-up's sender list without grouping every
 *                 bulk row
 *   message_block per block of 256 ids, the newest date of its own messages
 *                 (newest) and of it and every lower block (newestUpTo);
 *                 raised by inserts, never lowered by a delete: upper bounds
 *                 that tell search which ids cannot be newer than what it
 *                 found
 *   sleeping_thread, sleeping_account_thread (v7-sleeping-threads)
 *                 threads whose visible inbox rows (over all accounts, or
 *                 in one account) are all snoozed, with the earliest of
 *                 their wake-up times: the inbox counts take out those
 *                 that still sleep, without looking at each snoozed row
 *
 * A kept row whose count reaches 0 is deleted, so each table holds exactly
 * the rows that its recount (keptTables()) gives.
 */
static const char *const keptIndexesScript = R"SQL(
CREATE INDEX message_date ON message(date, id, hidden, isRead, isFlagged, hasAttachments, role, isBulk, threadId,
  fromAddress, accountId, messageId) WHERE role NOT IN ('trash', 'junk');
CREATE INDEX message_flagged ON message(date, id, hidden, role, threadId) WHERE isFlagged = 1;
CREATE INDEX message_question ON message(role, date, hidden, isBulk, isAnswered, threadId) WHERE asksQuestion = 1;
CREATE INDEX message_sent_thread ON message(threadId, date) WHERE role = 'sent';
CREATE INDEX message_snoozed_date ON message(date, id, snoozedUntil, role, hidden, isRead, accountId, category,
  threadId) WHERE snoozedUntil > 0;
CREATE INDEX message_bulk_inbox ON message(lower(fromAddress), listUnsubscribe != '', date, hidden, isRead, size,
  fromName, fromAddress) WHERE isBulk = 1 AND role = 'inbox';
)SQL";

static const char *const keptTablesScript = R"SQL(
CREATE TABLE inbox_thread (
  threadId TEXT NOT NULL,
  accountId TEXT NOT NULL,
  visible INTEGER NOT NULL,
  PRIMARY KEY (threadId, accountId)
) WITHOUT ROWID;
CREATE TABLE mailbox_count (
  name TEXT NOT NULL,
  accountId TEXT NOT NULL,
  category TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (name, accountId, category)
) WITHOUT ROWID;
CREATE TABLE message_block (
  block INTEGER PRIMARY KEY,
  newest REAL NOT NULL,
  newestUpTo REAL NOT NULL
);
CREATE TABLE flagged_thread (
  threadId TEXT NOT NULL PRIMARY KEY,
  visible INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE contact (
  fromAddress TEXT NOT NULL,
  fromName TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (fromAddress, fromName)
) WITHOUT ROWID;

CREATE TRIGGER flagged_thread_added AFTER INSERT ON flagged_thread BEGIN
  INSERT INTO mailbox_count (name, accountId, category, n) VALUES ('flagged threads', '', '', 1)
    ON CONFLICT (name, accountId, category) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER flagged_thread_removed AFTER DELETE ON flagged_thread BEGIN
  UPDATE mailbox_count SET n = n - 1 WHERE name = 'flagged threads' AND accountId = '' AND category = '';
  DELETE FROM mailbox_count WHERE name = 'flagged threads' AND accountId = '' AND category = '' AND n <= 0;
END;

-- A thread enters or leaves an account's inbox, and the inbox of all
-- accounts when no other account holds it.
CREATE TRIGGER inbox_thread_added AFTER INSERT ON inbox_thread BEGIN
  INSERT INTO mailbox_count (name, accountId, category, n) VALUES ('inbox threads', new.accountId, '', 1)
    ON CONFLICT (name, accountId, category) DO UPDATE SET n = n + 1;
  INSERT INTO mailbox_count (name, accountId, category, n) SELECT 'inbox threads of all accounts', '', '', 1
    WHERE NOT EXISTS (SELECT 1 FROM inbox_thread WHERE threadId = new.threadId AND accountId != new.accountId)
    ON CONFLICT (name, accountId, category) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER inbox_thread_removed AFTER DELETE ON inbox_thread BEGIN
  UPDATE mailbox_count SET n = n - 1 WHERE name = 'inbox threads' AND accountId = old.accountId AND category = '';
  UPDATE mailbox_count SET n = n - 1 WHERE name = 'inbox threads of all accounts' AND accountId = '' AND category = ''
    AND NOT EXISTS (SELECT 1 FROM inbox_thread WHERE threadId = old.threadId);
  DELETE FROM mailbox_count WHERE name IN ('inbox threads', 'inbox threads of all accounts')
    AND accountId IN (old.accountId, '') AND category = '' AND n <= 0;
END;
)SQL";

// A message's block takes its date as the newest of the block and of every
// block from it up; the same on insert and on a changed id or date.
#define KEPT_BLOCK_RAISE                                                                                             \
    "  INSERT INTO message_block (block, newest, newestUpTo) VALUES (new.id / 256, new.date, max(new.date,\n" \
    "      IFNULL((SELECT newestUpTo FROM message_block WHERE block < new.id / 256 ORDER BY block DESC LIMIT 1), new.date)))\n" \
    "    ON CONFLICT (block) DO UPDATE SET newest = max(newest, excluded.newest),\n" \
    "      newestUpTo = max(newestUpTo, excluded.newestUpTo);\n" \
    "  UPDATE message_block SET newestUpTo = new.date WHERE block > new.id / 256 AND newestUpTo < new.date;\n"
#define KEPT_BLOCK_TRIGGERS                                                                                          \
    "CREATE TRIGGER message_block_added AFTER INSERT ON message BEGIN\n" KEPT_BLOCK_RAISE "END;\n"                   \
    "CREATE TRIGGER message_block_changed AFTER UPDATE OF id, date ON message BEGIN\n" KEPT_BLOCK_RAISE "END;\n"

// Each message trigger takes the old row out and puts the new one in;
// an update fires only when a column it reads is written.
static const char *const keptMessageTriggersScript = R"SQL(
CREATE TRIGGER message_inbox_added AFTER INSERT ON message WHEN new.role = 'inbox' AND new.hidden = 0 BEGIN
  INSERT INTO inbox_thread (threadId, accountId, visible) VALUES (new.threadId, new.accountId, 1)
    ON CONFLICT (threadId, accountId) DO UPDATE SET visible = visible + 1;
END;
CREATE TRIGGER message_inbox_removed AFTER DELETE ON message WHEN old.role = 'inbox' AND old.hidden = 0 BEGIN
  UPDATE inbox_thread SET visible = visible - 1 WHERE threadId = old.threadId AND accountId = old.accountId;
  DELETE FROM inbox_thread WHERE threadId = old.threadId AND accountId = old.accountId AND visible <= 0;
END;
CREATE TRIGGER message_inbox_changed AFTER UPDATE OF role, hidden, threadId, accountId ON message
WHEN (old.role = 'inbox' AND old.hidden = 0) OR (new.role = 'inbox' AND new.hidden = 0) BEGIN
  UPDATE inbox_thread SET visible = visible - 1
    WHERE old.role = 'inbox' AND old.hidden = 0 AND threadId = old.threadId AND accountId = old.accountId;
  DELETE FROM inbox_thread WHERE threadId = old.threadId AND accountId = old.accountId AND visible <= 0;
  INSERT INTO inbox_thread (threadId, accountId, visible) SELECT new.threadId, new.accountId, 1
    WHERE new.role = 'inbox' AND new.hidden = 0
    ON CONFLICT (threadId, accountId) DO UPDATE SET visible = visible + 1;
END;

CREATE TRIGGER message_unread_added AFTER INSERT ON message
WHEN new.role = 'inbox' AND new.isRead = 0 AND new.hidden = 0 BEGIN
  INSERT INTO mailbox_count (name, accountId, category, n) VALUES ('unread', new.accountId, new.category, 1)
    ON CONFLICT (name, accountId, category) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER message_unread_removed AFTER DELETE ON message
WHEN old.role = 'inbox' AND old.isRead = 0 AND old.hidden = 0 BEGIN
  UPDATE mailbox_count SET n = n - 1 WHERE name = 'unread' AND accountId = old.accountId AND category = old.category;
  DELETE FROM mailbox_count WHERE name = 'unread' AND accountId = old.accountId AND category = old.category AND n <= 0;
END;
CREATE TRIGGER message_unread_changed AFTER UPDATE OF role, isRead, hidden, accountId, category ON message
WHEN (old.role = 'inbox' AND old.isRead = 0 AND old.hidden = 0) OR (new.role = 'inbox' AND new.isRead = 0 AND new.hidden = 0)
BEGIN
  UPDATE mailbox_count SET n = n - 1 WHERE old.role = 'inbox' AND old.isRead = 0 AND old.hidden = 0
    AND name = 'unread' AND accountId = old.accountId AND category = old.category;
  DELETE FROM mailbox_count WHERE name = 'unread' AND accountId = old.accountId AND category = old.category AND n <= 0;
  INSERT INTO mailbox_count (name, accountId, category, n) SELECT 'unread', new.accountId, new.category, 1
    WHERE new.role = 'inbox' AND new.isRead = 0 AND new.hidden = 0
    ON CONFLICT (name, accountId, category) DO UPDATE SET n = n + 1;
END;

)SQL" KEPT_BLOCK_TRIGGERS R"SQL(

CREATE TRIGGER message_flagged_added AFTER INSERT ON message
WHEN new.isFlagged = 1 AND new.hidden = 0 AND new.role NOT IN ('trash', 'junk') BEGIN
  INSERT INTO flagged_thread (threadId, visible) VALUES (new.threadId, 1)
    ON CONFLICT (threadId) DO UPDATE SET visible = visible + 1;
END;
CREATE TRIGGER message_flagged_removed AFTER DELETE ON message
WHEN old.isFlagged = 1 AND old.hidden = 0 AND old.role NOT IN ('trash', 'junk') BEGIN
  UPDATE flagged_thread SET visible = visible - 1 WHERE threadId = old.threadId;
  DELETE FROM flagged_thread WHERE threadId = old.threadId AND visible <= 0;
END;
CREATE TRIGGER message_flagged_changed AFTER UPDATE OF isFlagged, hidden, role, threadId ON message
WHEN (old.isFlagged = 1 AND old.hidden = 0 AND old.role NOT IN ('trash', 'junk'))
  OR (new.isFlagged = 1 AND new.hidden = 0 AND new.role NOT IN ('trash', 'junk')) BEGIN
  UPDATE flagged_thread SET visible = visible - 1
    WHERE old.isFlagged = 1 AND old.hidden = 0 AND old.role NOT IN ('trash', 'junk') AND threadId = old.threadId;
  DELETE FROM flagged_thread WHERE threadId = old.threadId AND visible <= 0;
  INSERT INTO flagged_thread (threadId, visible) SELECT new.threadId, 1
    WHERE new.isFlagged = 1 AND new.hidden = 0 AND new.role NOT IN ('trash', 'junk')
    ON CONFLICT (threadId) DO UPDATE SET visible = visible + 1;
END;

CREATE TRIGGER message_contact_added AFTER INSERT ON message WHEN new.isBulk = 0 AND new.fromAddress != '' BEGIN
  INSERT INTO contact (fromAddress, fromName, n) VALUES (new.fromAddress, new.fromName, 1)
    ON CONFLICT (fromAddress, fromName) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER message_contact_removed AFTER DELETE ON message WHEN old.isBulk = 0 AND old.fromAddress != '' BEGIN
  UPDATE contact SET n = n - 1 WHERE fromAddress = old.fromAddress AND fromName = old.fromName;
  DELETE FROM contact WHERE fromAddress = old.fromAddress AND fromName = old.fromName AND n <= 0;
END;
CREATE TRIGGER message_contact_changed AFTER UPDATE OF isBulk, fromAddress, fromName ON message
WHEN (old.isBulk = 0 AND old.fromAddress != '') OR (new.isBulk = 0 AND new.fromAddress != '') BEGIN
  UPDATE contact SET n = n - 1
    WHERE old.isBulk = 0 AND old.fromAddress != '' AND fromAddress = old.fromAddress AND fromName = old.fromName;
  DELETE FROM contact WHERE fromAddress = old.fromAddress AND fromName = old.fromName AND n <= 0;
  INSERT INTO contact (fromAddress, fromName, n) SELECT new.fromAddress, new.fromName, 1
    WHERE new.isBulk = 0 AND new.fromAddress != ''
    ON CONFLICT (fromAddress, fromName) DO UPDATE SET n = n + 1;
END;
)SQL";

static const char *const sleepingTablesScript = R"SQL(
CREATE TABLE sleeping_thread (
  threadId TEXT NOT NULL PRIMARY KEY,
  wakeAt REAL NOT NULL
) WITHOUT ROWID;
CREATE INDEX sleeping_thread_wake ON sleeping_thread(wakeAt);
CREATE TABLE sleeping_account_thread (
  threadId TEXT NOT NULL,
  accountId TEXT NOT NULL,
  wakeAt REAL NOT NULL,
  PRIMARY KEY (threadId, accountId)
) WITHOUT ROWID;
CREATE INDEX sleeping_account_thread_wake ON sleeping_account_thread(accountId, wakeAt);
)SQL";

// The thread of the row (new or old) is read again: it sleeps when it has
// visible inbox rows and every one is snoozed. `only` limits the whole
// recount, `readWhen` the reading: an inserted row that is awake wakes its
// thread without one.
#define SLEEPING_RECOUNT(row, only, readWhen)                                                                          \
    "  DELETE FROM sleeping_thread WHERE threadId = " row ".threadId" only ";\n"                                     \
    "  INSERT INTO sleeping_thread (threadId, wakeAt) SELECT " row ".threadId, MIN(snoozedUntil)\n"                  \
    "    FROM message INDEXED BY message_thread_date\n"                                                            \
    "    WHERE threadId = " row ".threadId AND role = 'inbox' AND hidden = 0" only readWhen                          \
    " HAVING MIN(snoozedUntil) > 0;\n"                                                                              \
    "  DELETE FROM sleeping_account_thread WHERE threadId = " row ".threadId AND accountId = " row ".accountId" only   \
    ";\n"                                                                                                            \
    "  INSERT INTO sleeping_account_thread (threadId, accountId, wakeAt) SELECT " row ".threadId, " row              \
    ".accountId,\n"                                                                                                  \
    "    MIN(snoozedUntil) FROM message INDEXED BY message_thread_date\n"                                           \
    "    WHERE threadId = " row ".threadId AND accountId = " row ".accountId\n"                                      \
    "    AND role = 'inbox' AND hidden = 0" only readWhen " HAVING MIN(snoozedUntil) > 0;\n"

static const char *const sleepingTriggersScript =
    "CREATE TRIGGER message_sleeping_added AFTER INSERT ON message WHEN new.role = 'inbox' AND new.hidden = 0 BEGIN\n"
    SLEEPING_RECOUNT("new", "", " AND new.snoozedUntil > 0") "END;\n"
    "CREATE TRIGGER message_sleeping_removed AFTER DELETE ON message WHEN old.role = 'inbox' AND old.hidden = 0 BEGIN\n"
    SLEEPING_RECOUNT("old", "", "") "END;\n"
    "CREATE TRIGGER message_sleeping_changed AFTER UPDATE OF role, hidden, snoozedUntil, threadId, accountId ON message\n"
    "WHEN (old.role = 'inbox' AND old.hidden = 0) OR (new.role = 'inbox' AND new.hidden = 0) BEGIN\n"
    SLEEPING_RECOUNT("old", " AND (old.threadId != new.threadId OR old.accountId != new.accountId)", "")
    SLEEPING_RECOUNT("new", "", "") "END;\n";

// The rows bulk_sender counts, as a condition on the row `r`.
#define BULK_SENDER_ROW(r) "(" r ".isBulk = 1 AND " r ".role = 'inbox' AND " r ".hidden = 0 AND " r ".fromAddress != '')"

static const char *const bulkSenderScript =
    "CREATE TABLE bulk_sender (\n"
    "  address TEXT NOT NULL PRIMARY KEY,\n"
    "  n INTEGER NOT NULL,\n"
    "  unread INTEGER NOT NULL,\n"
    "  bytes INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "CREATE TRIGGER message_bulk_sender_added AFTER INSERT ON message WHEN " BULK_SENDER_ROW("new") " BEGIN\n"
    "  INSERT INTO bulk_sender (address, n, unread, bytes) VALUES (lower(new.fromAddress), 1, new.isRead = 0, new.size)\n"
    "    ON CONFLICT (address) DO UPDATE SET n = n + 1, unread = unread + excluded.unread, bytes = bytes + excluded.bytes;\n"
    "END;\n"
    "CREATE TRIGGER message_bulk_sender_removed AFTER DELETE ON message WHEN " BULK_SENDER_ROW("old") " BEGIN\n"
    "  UPDATE bulk_sender SET n = n - 1, unread = unread - (old.isRead = 0), bytes = bytes - old.size\n"
    "    WHERE address = lower(old.fromAddress);\n"
    "  DELETE FROM bulk_sender WHERE address = lower(old.fromAddress) AND n <= 0;\n"
    "END;\n"
    // A row that enters or leaves the counted rows, or changes its sender.
    "CREATE TRIGGER message_bulk_sender_moved AFTER UPDATE OF isBulk, role, hidden, fromAddress ON message\n"
    "WHEN (" BULK_SENDER_ROW("old") " OR " BULK_SENDER_ROW("new") ")\n"
    "  AND NOT (" BULK_SENDER_ROW("old") " AND " BULK_SENDER_ROW("new") "\n"
    "    AND lower(old.fromAddress) = lower(new.fromAddress)) BEGIN\n"
    "  UPDATE bulk_sender SET n = n - 1, unread = unread - (old.isRead = 0), bytes = bytes - old.size\n"
    "    WHERE " BULK_SENDER_ROW("old") " AND address = lower(old.fromAddress);\n"
    "  DELETE FROM bulk_sender WHERE address = lower(old.fromAddress) AND n <= 0;\n"
    "  INSERT INTO bulk_sender (address, n, unread, bytes)\n"
    "    SELECT lower(new.fromAddress), 1, new.isRead = 0, new.size WHERE " BULK_SENDER_ROW("new") "\n"
    "    ON CONFLICT (address) DO UPDATE SET n = n + 1, unread = unread + excluded.unread, bytes = bytes + excluded.bytes;\n"
    "END;\n"
    // A counted row that stays counted under its sender: one update, the
    // common case of mail marked read.
    "CREATE TRIGGER message_bulk_sender_changed AFTER UPDATE OF isRead, size ON message\n"
    "WHEN " BULK_SENDER_ROW("old") " AND " BULK_SENDER_ROW("new") " AND lower(old.fromAddress) = lower(new.fromAddress)\n"
    "  AND (old.isRead != new.isRead OR old.size != new.size) BEGIN\n"
    "  UPDATE bulk_sender SET unread = unread - (old.isRead = 0) + (new.isRead = 0), bytes = bytes - old.size + new.size\n"
    "    WHERE address = lower(old.fromAddress);\n"
    "END;\n";

const QList<Store::KeptTable> &Store::keptTables()
{
    static const QList<KeptTable> tables = {
        {"inbox_thread", "SELECT threadId, accountId, COUNT(*) FROM message WHERE role = 'inbox' AND hidden = 0 "
                         "GROUP BY threadId, accountId"},
        {"mailbox_count",
         "SELECT 'inbox threads', accountId, '', COUNT(DISTINCT threadId) FROM message WHERE role = 'inbox' AND "
         "hidden = 0 GROUP BY accountId\n"
         "UNION ALL SELECT 'inbox threads of all accounts', '', '', COUNT(DISTINCT threadId) FROM message "
         "WHERE role = 'inbox' AND hidden = 0 HAVING COUNT(*) > 0\n"
         "UNION ALL SELECT 'unread', accountId, category, COUNT(*) FROM message WHERE role = 'inbox' AND isRead = 0 "
         "AND hidden = 0 GROUP BY accountId, category\n"
         "UNION ALL SELECT 'flagged threads', '', '', COUNT(DISTINCT threadId) FROM message WHERE isFlagged = 1 AND "
         "hidden = 0 AND role NOT IN ('trash', 'junk') HAVING COUNT(*) > 0"},
        {"flagged_thread", "SELECT threadId, COUNT(*) FROM message WHERE isFlagged = 1 AND hidden = 0 AND role NOT IN "
                           "('trash', 'junk') GROUP BY threadId"},
        {"contact", "SELECT fromAddress, fromName, COUNT(*) FROM message WHERE isBulk = 0 AND fromAddress != '' "
                    "GROUP BY fromAddress, fromName"},
        {"message_block", "SELECT block, newest, MAX(newest) OVER (ORDER BY block) AS newestUpTo FROM (SELECT id / 256 "
                          "AS block, MAX(date) AS newest FROM message GROUP BY id / 256)", true},
        {"sleeping_thread", "SELECT threadId, MIN(snoozedUntil) FROM message WHERE role = 'inbox' AND hidden = 0 "
                            "GROUP BY threadId HAVING MIN(snoozedUntil) > 0"},
        {"bulk_sender", "SELECT lower(fromAddress), COUNT(*), SUM(isRead = 0), SUM(size) FROM message WHERE isBulk = 1 "
                        "AND role = 'inbox' AND hidden = 0 AND fromAddress != '' GROUP BY lower(fromAddress)"},
        {"sleeping_account_thread", "SELECT threadId, accountId, MIN(snoozedUntil) FROM message WHERE role = 'inbox' "
                                    "AND hidden = 0 GROUP BY threadId, accountId HAVING MIN(snoozedUntil) > 0"},
    };
    return tables;
}

void Store::applyKeptCounts(Sql::Connection &db)
{
    db.executeScript(QString::fromUtf8(keptIndexesScript));
    db.executeScript(QString::fromUtf8(keptTablesScript));
    // Filling inbox_thread fires its own triggers, which count the threads.
    // The redundant role condition lets the fills read the covering index
    // instead of every row with its body.
    db.executeScript(QStringLiteral(
        "INSERT INTO inbox_thread (threadId, accountId, visible) SELECT threadId, accountId, COUNT(*) "
        "FROM message INDEXED BY message_date WHERE role = 'inbox' AND role NOT IN ('trash', 'junk') AND hidden = 0 "
        "GROUP BY threadId, accountId"));
    db.executeScript(QStringLiteral(
        "INSERT INTO mailbox_count (name, accountId, category, n) SELECT 'unread', accountId, category, COUNT(*) "
        "FROM message WHERE role = 'inbox' AND isRead = 0 AND hidden = 0 GROUP BY accountId, category"));
    db.executeScript(QStringLiteral("INSERT INTO contact (fromAddress, fromName, n) SELECT fromAddress, fromName, "
                                    "COUNT(*) FROM message WHERE isBulk = 0 AND fromAddress != '' GROUP BY fromAddress, "
                                    "fromName"));
    db.executeScript(QStringLiteral("INSERT INTO message_block (block, newest, newestUpTo) SELECT block, newest, "
                                    "MAX(newest) OVER (ORDER BY block) FROM (SELECT id / 256 AS block, MAX(date) AS "
                                    "newest FROM message INDEXED BY message_search_cover GROUP BY id / 256)"));
    // Filling flagged_thread counts the flagged threads through its trigger.
    db.executeScript(QStringLiteral("INSERT INTO flagged_thread (threadId, visible) SELECT threadId, COUNT(*) FROM "
                                    "message INDEXED BY message_flagged WHERE isFlagged = 1 AND hidden = 0 AND role "
                                    "NOT IN ('trash', 'junk') GROUP BY threadId"));
    db.executeScript(QString::fromUtf8(keptMessageTriggersScript));
}

void Store::applySleepingThreads(Sql::Connection &db)
{
    db.executeScript(QString::fromUtf8(sleepingTablesScript));
    // A thread sleeps when its snoozed visible inbox rows are all its visible
    // inbox rows, as inbox_thread counts them; only snoozed rows are read.
    db.executeScript(QStringLiteral(
        "INSERT INTO sleeping_thread (threadId, wakeAt) SELECT s.threadId, MIN(s.snoozedUntil) FROM message s "
        "INDEXED BY message_snoozed_date WHERE s.snoozedUntil > 0 AND s.role = 'inbox' AND s.hidden = 0 "
        "GROUP BY s.threadId HAVING COUNT(*) = (SELECT SUM(visible) FROM inbox_thread t WHERE t.threadId = s.threadId)"));
    db.executeScript(QStringLiteral(
        "INSERT INTO sleeping_account_thread (threadId, accountId, wakeAt) SELECT s.threadId, s.accountId, "
        "MIN(s.snoozedUntil) FROM message s INDEXED BY message_snoozed_date WHERE s.snoozedUntil > 0 AND "
        "s.role = 'inbox' AND s.hidden = 0 GROUP BY s.threadId, s.accountId HAVING COUNT(*) = (SELECT visible FROM "
        "inbox_thread t WHERE t.threadId = s.threadId AND t.accountId = s.accountId)"));
    db.executeScript(QString::fromUtf8(sleepingTriggersScript));
}

void Store::applyBulkSenders(Sql::Connection &db)
{
    db.executeScript(QString::fromUtf8(bulkSenderScript));
    db.executeScript(QStringLiteral(
        "INSERT INTO bulk_sender (address, n, unread, bytes) SELECT lower(fromAddress), COUNT(*), SUM(isRead = 0), "
        "SUM(size) FROM message INDEXED BY message_bulk_inbox WHERE isBulk = 1 AND role = 'inbox' AND hidden = 0 "
        "AND fromAddress != '' GROUP BY lower(fromAddress)"));
}

} // namespace Velk
