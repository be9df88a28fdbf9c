#include "Store/Store.h"

#include "Analysis/Detection.h"
#include "Store/Records.h"
#include "Store/Relevance.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sqlite3.h>

#include <stdexcept>

namespace Velk {

/*
 * The schema, as migration "v1" creates it. Later migrations add the
 * message columns category and invite at the end of the table, and the
 * outbox columns attempts and retryAt (v5-outbox-retry).
 *
 * Why each index exists:
 *   message_role_date          lists of one role (all inboxes, sent, ...), newest first
 *   message_folder_date        lists of one folder
 *   message_thread_date        a conversation's messages; the newest of a thread
 *   message_account_msgid      finding the copies of one Message-ID in an account
 *   message_unread             unread counts per role and account (partial: unread only;
 *                              dropped by v13-no-unused-indexes)
 *   message_search_cover       joining full-text hits back to date/hidden/role without the row
 *   message_body_todo          the next bodies to prefetch (partial: not fetched)
 *   message_bulk_sender        the clean-up's bulk senders (partial: bulk only; dropped
 *                              by v13: the kept bulk_sender rows serve them)
 *   activity_date              statistics over a window of days
 *   message_role_category_date category tabs of an inbox (v2-category)
 *   message_unread_category    unread per category tab (v3-count-indexes)
 *   message_snoozed            the Snoozed mailbox and the wake-up check (v3-count-indexes)
 *
 * Migrations "v6-kept-counts", "v7-sleeping-threads" and "v12-bulk-senders" (StoreKept.cpp) add
 * the indexes and the rows the store keeps itself for mailboxes of a million
 * messages; "v10-hidden-rows" adds message_hidden, the rows hidden by a
 * change in flight (partial: hidden only).
 *
 * "v14-set-aside-headers" adds set_aside: messages whose headers the server
 * could not give, by folder and UID, with `due` set by each good full sync
 * until they are asked again (the folder's uidNext may be past them).
 * "v15-waiting-flags" (StoreWaitingFlags.cpp) adds waiting_flag: the read,
 * flag and answered changes the server has not taken yet, one per message
 * and column, deleted with their message.
 * "v16-sent-copies" adds sent_copy: the message as submitted, from the
 * moment its SMTP server took it until its copy is saved to the account's
 * Sent folder (a server away at send time would lose it otherwise). Its
 * rows go with their account; the outbox is left as it is.
 * "v17-sent-copy-refusals" adds sent_copy.refusal: the server's sentence
 * when it refused the copy's APPEND (over quota, say), NULL while none
 * did. A refused copy waits for a good full sync, and the account's
 * notice is read from it after a restart.
 *
 * The full-text index merges its segments only while the writer is idle
 * (v11-text-merge-when-idle, mergeTextIndexStep): merged by the insert that
 * filled a level, one batch of headers in four took four times as long.
 */
static const char *const schemaV1Script = R"SQL(
CREATE TABLE account (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  name TEXT NOT NULL,
  displayName TEXT NOT NULL,
  colorHex TEXT NOT NULL,
  provider TEXT NOT NULL,
  imapHost TEXT NOT NULL,
  imapPort INTEGER NOT NULL,
  smtpHost TEXT NOT NULL,
  smtpPort INTEGER NOT NULL,
  username TEXT NOT NULL,
  sortOrder INTEGER NOT NULL DEFAULT 0,
  createdAt REAL NOT NULL
);
CREATE TABLE folder (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  accountId TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  uidValidity INTEGER NOT NULL DEFAULT 0,
  uidNext INTEGER NOT NULL DEFAULT 0,
  lowestUid INTEGER NOT NULL DEFAULT 0,
  highestModSeq INTEGER NOT NULL DEFAULT 0,
  lastSync REAL NOT NULL DEFAULT 0,
  UNIQUE(accountId, path)
);
CREATE TABLE message (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  accountId TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  folderId INTEGER NOT NULL REFERENCES folder(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL,
  role TEXT NOT NULL DEFAULT 'other',
  messageId TEXT NOT NULL DEFAULT '',
  inReplyTo TEXT NOT NULL DEFAULT '',
  refs TEXT NOT NULL DEFAULT '',
  threadId TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  fromName TEXT NOT NULL DEFAULT '',
  fromAddress TEXT NOT NULL DEFAULT '',
  toList TEXT NOT NULL DEFAULT '[]',
  ccList TEXT NOT NULL DEFAULT '[]',
  date REAL NOT NULL DEFAULT 0,
  isRead INTEGER NOT NULL DEFAULT 0,
  isFlagged INTEGER NOT NULL DEFAULT 0,
  isAnswered INTEGER NOT NULL DEFAULT 0,
  isDraft INTEGER NOT NULL DEFAULT 0,
  hasAttachments INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  snippet TEXT NOT NULL DEFAULT '',
  listUnsubscribe TEXT NOT NULL DEFAULT '',
  listUnsubscribePost TEXT NOT NULL DEFAULT '',
  listId TEXT NOT NULL DEFAULT '',
  isBulk INTEGER NOT NULL DEFAULT 0,
  otpCode TEXT NOT NULL DEFAULT '',
  asksQuestion INTEGER NOT NULL DEFAULT 0,
  bodyState INTEGER NOT NULL DEFAULT 0,
  bodyText TEXT NOT NULL DEFAULT '',
  bodyHTML TEXT NOT NULL DEFAULT '',
  attachments TEXT NOT NULL DEFAULT '[]',
  snoozedUntil REAL NOT NULL DEFAULT 0,
  hidden INTEGER NOT NULL DEFAULT 0,
  UNIQUE(folderId, uid)
);
CREATE INDEX message_role_date ON message(role, date DESC);
CREATE INDEX message_folder_date ON message(folderId, date DESC);
CREATE INDEX message_thread_date ON message(threadId, date DESC);
CREATE INDEX message_account_msgid ON message(accountId, messageId);
CREATE INDEX message_unread ON message(role, accountId, hidden, snoozedUntil) WHERE isRead = 0;
CREATE INDEX message_search_cover ON message(id, date, hidden, role);
CREATE INDEX message_body_todo ON message(folderId, date DESC) WHERE bodyState = 0;
CREATE INDEX message_bulk_sender ON message(fromAddress) WHERE isBulk = 1;
CREATE VIRTUAL TABLE message_fts USING fts5(
  subject, sender, recipients, body,
  content='',
  contentless_delete=1,
  tokenize='unicode61 remove_diacritics 2',
  prefix='2 3'
);
CREATE TABLE outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  accountId TEXT NOT NULL,
  toList TEXT NOT NULL,
  ccList TEXT NOT NULL,
  bccList TEXT NOT NULL,
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  inReplyTo TEXT NOT NULL,
  refs TEXT NOT NULL,
  attachmentPaths TEXT NOT NULL,
  sendAt REAL NOT NULL,
  state TEXT NOT NULL,
  lastError TEXT NOT NULL
);
CREATE TABLE activity (
  kind TEXT NOT NULL,
  amount INTEGER NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  date REAL NOT NULL
);
CREATE INDEX activity_date ON activity(date);
)SQL";

namespace {

// Bulk rows stored before categories existed get theirs now.
void recategoriseBulkRows(Sql::Connection &db)
{
    struct Row {
        qint64 id;
        QString fromAddress, subject, listUnsubscribe, otpCode;
    };
    QList<Row> rows;
    {
        auto select = db.prepare("SELECT id, fromAddress, subject, listUnsubscribe, otpCode FROM message WHERE isBulk = 1");
        while (select.step()) {
            rows.append({select.int64(0), select.text(1), select.text(2), select.text(3), select.text(4)});
        }
    }
    auto update = db.prepare("UPDATE message SET category = ? WHERE id = ?");
    for (const Row &row : rows) {
        const QString word = Detection::category(row.fromAddress, row.subject, true, row.listUnsubscribe, row.otpCode);
        update.bind(1, word).bind(2, row.id).execute();
    }
}

struct Migration {
    QString name;
    std::function<void(Sql::Connection &)> apply;
};

const QList<Migration> &migrations()
{
    static const QList<Migration> list = {
        {QStringLiteral("v1"), [](Sql::Connection &db) { db.executeScript(QString::fromUtf8(schemaV1Script)); }},
        {QStringLiteral("v2-category"),
         [](Sql::Connection &db) {
             db.executeScript(QStringLiteral("ALTER TABLE message ADD COLUMN category TEXT NOT NULL DEFAULT 'primary'"));
             db.executeScript(QStringLiteral("CREATE INDEX message_role_category_date ON message(role, category, date DESC)"));
             recategoriseBulkRows(db);
         }},
        {QStringLiteral("v3-count-indexes"),
         [](Sql::Connection &db) {
             db.executeScript(QStringLiteral("CREATE INDEX message_unread_category ON message(role, category, hidden, "
                                             "snoozedUntil, accountId) WHERE isRead = 0"));
             db.executeScript(QStringLiteral("CREATE INDEX message_snoozed ON message(snoozedUntil, hidden, threadId) "
                                             "WHERE snoozedUntil > 0"));
         }},
        {QStringLiteral("v4-invite"),
         [](Sql::Connection &db) {
             db.executeScript(QStringLiteral("ALTER TABLE message ADD COLUMN invite TEXT NOT NULL DEFAULT ''"));
         }},
        // Earlier rows read as never tried.
        {QStringLiteral("v5-outbox-retry"),
         [](Sql::Connection &db) {
             db.executeScript(QStringLiteral("ALTER TABLE outbox ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0"));
             db.executeScript(QStringLiteral("ALTER TABLE outbox ADD COLUMN retryAt REAL NOT NULL DEFAULT 0"));
         }},
        {QStringLiteral("v6-kept-counts"), &Store::applyKeptCounts},
        {QStringLiteral("v7-sleeping-threads"), &Store::applySleepingThreads},
        // A sender's conversations in the inbox without a walk of every row.
        {QStringLiteral("v8-inbox-senders"),
         [](Sql::Connection &db) {
             db.executeScript(QStringLiteral("CREATE INDEX message_inbox_sender ON message(lower(fromAddress), threadId) "
                                             "WHERE role = 'inbox' AND hidden = 0"));
         }},
        // Each new inbox row touched that index at its sender's place, a page
        // of its own per sender in a batch: a third of the cost of an insert.
        // The bulk index answers a sender's conversations instead.
        {QStringLiteral("v9-no-inbox-senders"),
         [](Sql::Connection &db) { db.executeScript(QStringLiteral("DROP INDEX message_inbox_sender")); }},
        // The engine shows again, at every start, the rows a change hid and
        // never committed; found without reading every row.
        {QStringLiteral("v10-hidden-rows"),
         [](Sql::Connection &db) {
             db.executeScript(QStringLiteral("CREATE INDEX message_hidden ON message(id) WHERE hidden = 1"));
         }},
        {QStringLiteral("v11-text-merge-when-idle"), &Store::applyTextMergeSettings},
        {QStringLiteral("v12-bulk-senders"), &Store::applyBulkSenders},
        // Every new row wrote both, and no statement reads either: the kept
        // counts and message_unread_category answer the unread counts, the
        // bulk inbox index the clean-up's senders. A first sync's inserts
        // wrote an eighth fewer pages without them.
        {QStringLiteral("v13-no-unused-indexes"),
         [](Sql::Connection &db) {
             db.executeScript(QStringLiteral("DROP INDEX IF EXISTS message_unread; "
                                             "DROP INDEX IF EXISTS message_bulk_sender"));
         }},
        // Messages whose headers the server could not give: the folder's
        // high-water mark passes them, this keeps them to be asked again.
        {QStringLiteral("v14-set-aside-headers"),
         [](Sql::Connection &db) {
             db.executeScript(QStringLiteral("CREATE TABLE set_aside (folderId INTEGER NOT NULL REFERENCES folder(id) "
                                             "ON DELETE CASCADE, uid INTEGER NOT NULL, due INTEGER NOT NULL DEFAULT 0, "
                                             "PRIMARY KEY (folderId, uid)) WITHOUT ROWID"));
         }},
        {QStringLiteral("v15-waiting-flags"), &Store::applyWaitingFlags},
        {QStringLiteral("v16-sent-copies"),
         [](Sql::Connection &db) {
             db.executeScript(QStringLiteral("CREATE TABLE sent_copy ("
                                             "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                             "accountId TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE, "
                                             "message BLOB NOT NULL, "
                                             "sentAt REAL NOT NULL)"));
         }},
        // Copies of today read as not refused.
        {QStringLiteral("v17-sent-copy-refusals"),
         [](Sql::Connection &db) {
             db.executeScript(QStringLiteral("ALTER TABLE sent_copy ADD COLUMN refusal TEXT"));
         }},
    };
    return list;
}

void prepareConnection(Sql::Connection &db)
{
    db.executeScript(QStringLiteral("PRAGMA foreign_keys = ON"));
    db.executeScript(QStringLiteral("PRAGMA synchronous = NORMAL"));
    db.executeScript(QStringLiteral("PRAGMA temp_store = MEMORY"));
    // Counts and lists seek all over the kept tables and indexes of a large
    // mailbox; 32 MB per connection keeps them out of the file system's way.
    db.executeScript(QStringLiteral("PRAGMA cache_size = -32768"));
    Relevance::registerFunctions(db);
}

// Every migration, or those up to `last`.
void migrate(Sql::Database &database, const QString &last = QString())
{
    // Every pending migration in one transaction: a file that fails half-way
    // stays exactly as it was, readable by the build that wrote it.
    database.write([&last](Sql::Connection &db) {
        const QLatin1String table(Store::migrationTable);
        db.executeScript(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (identifier TEXT NOT NULL PRIMARY KEY)").arg(table));
        QStringList applied;
        {
            auto select = db.prepare(QStringLiteral("SELECT identifier FROM %1").arg(table));
            while (select.step())
                applied.append(select.text(0));
        }
        for (const Migration &migration : migrations()) {
            if (!applied.contains(migration.name)) {
                migration.apply(db);
                db.prepare(QStringLiteral("INSERT INTO %1 (identifier) VALUES (?)").arg(table)).bind(1, migration.name).execute();
            }
            if (migration.name == last)
                break;
        }
    });
}

// The pages a merge step writes at most: a few milliseconds, the longest a
// write may wait for one.
constexpr int textMergePages = 64;
// After this long without a write the writer counts as idle.
constexpr std::chrono::milliseconds textMergeQuiet{20};

bool mergeTextIndexStep(Sql::Connection &db)
{
    // The index tells whether it merged anything only by the rows it changed.
    const sqlite3_int64 before = sqlite3_total_changes64(db.handle());
    db.run("INSERT INTO message_fts(message_fts, rank) VALUES ('merge', ?)", textMergePages);
    return sqlite3_total_changes64(db.handle()) - before >= 2;
}

} // namespace

void Store::applyTextMergeSettings(Sql::Connection &db)
{
    db.run("INSERT INTO message_fts(message_fts, rank) VALUES ('automerge', 0)");
    db.run("INSERT INTO message_fts(message_fts, rank) VALUES ('crisismerge', ?)", textCrisisMerge);
}

int Store::textIndexSegments() const
{
    return m_db->read([](Sql::Connection &db) {
        // The structure record: a cookie, a mark of its second form, then
        // the levels and the segments as varints.
        auto select = db.prepare("SELECT block FROM message_fts_data WHERE id = 10");
        if (!select.step())
            return 0;
        const std::string_view record = select.bytes(0);
        if (record.size() < 5)
            return 0;
        size_t at = record.substr(4, 4) == std::string_view("\xFF\x00\x00\x01", 4) ? 8 : 4;
        auto varint = [&] {
            quint64 value = 0;
            while (at < record.size()) {
                const auto byte = quint8(record[at++]);
                value = (value << 7) | (byte & 0x7f);
                if (!(byte & 0x80))
                    break;
            }
            return value;
        };
        varint(); // levels
        return int(varint());
    });
}

const QStringList &Store::migrationNames()
{
    static const QStringList names = [] {
        QStringList list;
        for (const Migration &migration : migrations())
            list.append(migration.name);
        return list;
    }();
    return names;
}

Store::Store(const std::optional<QString> &path)
{
    if (path) {
        const QString folder = QFileInfo(*path).absolutePath();
        if (!QDir().mkpath(folder))
            throw FileError(QStringLiteral("The folder %1 could not be created.").arg(folder).toStdString());
    }
    m_db = std::make_unique<Sql::Database>(path, prepareConnection);
    m_relevance = std::make_shared<Relevance::Workspace>();
    migrate(*m_db);
    m_db->setIdleWork(textMergeQuiet, mergeTextIndexStep);
}

Store::Store(const std::optional<QString> &path, const QString &lastMigration)
{
    if (!migrationNames().contains(lastMigration))
        throw std::invalid_argument("no such migration: " + lastMigration.toStdString());
    m_db = std::make_unique<Sql::Database>(path, prepareConnection);
    m_relevance = std::make_shared<Relevance::Workspace>();
    migrate(*m_db, lastMigration);
    m_db->setIdleWork(textMergeQuiet, mergeTextIndexStep);
}

void Store::optimize()
{
    try {
        m_db->optimize();
    } catch (const Sql::Error &) {
        // The store is usable without it.
    }
}

const char *Store::schemaV1()
{
    return schemaV1Script;
}

QString Store::defaultURL()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/DuzaZiver/mail.sqlite");
}

double Store::now() const
{
    if (m_clock)
        return m_clock();
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

QList<Account> Store::accounts() const
{
    return m_db->read([](Sql::Connection &db) {
        QList<Account> accounts;
        auto select = db.prepare("SELECT * FROM account ORDER BY sortOrder ASC, createdAt ASC");
        while (select.step())
            accounts.append(Records::readAccount(select));
        return accounts;
    });
}

} // namespace Velk
