#pragma once
// Store module: the database, its schema and migrations, queries, search,
// statistics, synthetic and demo rows. Uses Records and Analysis; never a
// session, the engine or the network.
//
// The one object through which the program reaches its mail database.
// Every operation is synchronous, one read or one write transaction, and
// may be called from any thread.

#include "Store/Database.h"
#include "Records/Models.h"

#include <QHash>
#include <QStringList>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

namespace Velk {

struct InboxStats;
struct BulkSender;
namespace Relevance {
class Workspace;
}

// A message's flags as the server reports them.
struct ServerFlags {
    bool isRead = false;
    bool isFlagged = false;
    bool isAnswered = false;
    bool operator==(const ServerFlags &) const = default;
};

// A read, flag or answered change of one message not yet taken by the
// server, as the store keeps it.
struct WaitingFlag {
    qint64 id = 0; // the message row
    qint64 folderId = 0;
    qint64 uid = 0;
    QString messageId;
    QString column; // "isRead", "isFlagged" or "isAnswered"
    bool enabled = false;
    qint64 serial = 0; // higher for a later change
    int drops = 0;     // connections the server dropped on it
};

// A closed range of UIDs: both bounds belong to it.
struct UidRange {
    qint64 lower = 0;
    qint64 upper = 0;
    bool operator==(const UidRange &) const = default;
};

struct UnreadCounts {
    qint64 inboxTotal = 0;
    QHash<QString, qint64> byAccount;
};

class Store {
public:
    // Without a path: a fresh private in-memory database. Throws the file
    // system's or the database's error when the store cannot be opened.
    explicit Store(const std::optional<QString> &path = std::nullopt);
    // The file migrated up to `lastMigration` only, as the build of that
    // version left it: for measuring the upgrade from a file of an earlier
    // version. Only the writes that version had may run on it.
    Store(const std::optional<QString> &path, const QString &lastMigration);
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Brings the query planner's statistics up to date ("PRAGMA optimize").
    // Seconds on a large mailbox never analysed, such as one just synced:
    // not part of opening, for the program to run off the main thread once
    // its window is up. A failure is dropped: the store works without.
    void optimize();

    // A copy of the whole store in a new file at `path`, not synced to disk
    // (see Sql::Database::writeCopy). Throws the database's error.
    void writeCopy(const QString &path) { m_db->writeCopy(path); }

    // $XDG_DATA_HOME/DuzaZiver/mail.sqlite; only computed, nothing created.
    static QString defaultURL();

    // For statements of other modules over this schema.
    Sql::Database &db() const { return *m_db; }

    // The migrations in the order they are applied, and the bookkeeping
    // table that records them.
    static const QStringList &migrationNames();
    static constexpr const char *migrationTable = "velk_migrations";
    // The script of migration "v1".
    static const char *schemaV1();

    // The rows the store keeps itself (StoreKept.cpp): each kept table with
    // the statement that recounts its rows from the message table, in the
    // table's column order. An upper bound holds at least the recounted value
    // in its last column for every recounted key.
    struct KeptTable {
        const char *name;
        const char *recount;
        bool upperBound = false;
    };
    static const QList<KeptTable> &keptTables();
    // Migration "v6-kept-counts": its indexes, kept tables and triggers.
    static void applyKeptCounts(Sql::Connection &db);
    // Migration "v7-sleeping-threads": the kept threads whose inbox rows all sleep.
    static void applySleepingThreads(Sql::Connection &db);
    // Migration "v12-bulk-senders": the kept counts of each bulk sender's
    // visible inbox rows.
    static void applyBulkSenders(Sql::Connection &db);
    // Migration "v11-text-merge-when-idle": the full-text index merges no
    // segments as rows go in, and all of a level's at once only past
    // textCrisisMerge of them, where a writer never idle leaves it; the
    // store merges them in small steps while its writer is idle.
    static void applyTextMergeSettings(Sql::Connection &db);
    // Migration "v15-waiting-flags": the changes the server has not taken.
    static void applyWaitingFlags(Sql::Connection &db);
    static constexpr int textCrisisMerge = 32;
    // The segments of the full-text index: what its searches read.
    int textIndexSegments() const;

    // The current time in seconds since 1970. Tests replace the clock so
    // that rules measured from "now" can be checked at their edges.
    double now() const;
    void setClock(std::function<double()> clock) { m_clock = std::move(clock); }

    // ---- accounts and folders
    QList<Account> accounts() const;
    // Updates the row with the account's id, or inserts it.
    void save(const Account &account);
    // Full-text rows first, then the account; folders and messages go by
    // cascade. Outbox rows and the activity log stay.
    void deleteAccount(const QString &id);
    // One account's folders by path, or every folder by account, then path.
    QList<Folder> folders(const std::optional<QString> &accountId = std::nullopt) const;
    std::optional<Folder> folder(qint64 id) const;
    std::optional<Folder> folder(const QString &accountId, FolderRole role) const;
    // Writes only when the name or role changed; a changed folder re-stamps
    // its messages' role.
    Folder upsertFolder(const QString &accountId, const QString &path, const QString &name, FolderRole role);
    // Absent values keep the stored ones; lastSync becomes now.
    void updateFolderState(qint64 id, std::optional<qint64> uidValidity, std::optional<qint64> uidNext,
                           std::optional<qint64> lowestUid, std::optional<qint64> highestModSeq);
    // Empties the folder and zeroes its sync values; lastSync stays.
    void resetFolder(qint64 id);
    // Messages a listing set aside (the server could not give them), kept
    // until they are listed or gone. One kept again is not due; all of an
    // account's become due with each good full sync, to be asked once.
    void keepSetAside(qint64 folderId, const QList<qint64> &uids);
    void dropSetAside(qint64 folderId, const QList<qint64> &uids);
    QList<qint64> setAside(qint64 folderId, bool dueOnly) const;
    void setAsideDue(const QString &accountId);

    // ---- headers, bodies and invitations
    // Stores new headers with their full-text rows; a folder and UID stored
    // already only takes the record's flags. Returns the inserted records
    // with their ids and the folder's role word.
    QList<MessageRecord> insertHeaders(QList<MessageRecord> records, FolderRole role);
    void setBody(qint64 id, const QString &text, const QString &html, const QString &snippet, const QString &otpCode,
                 bool asksQuestion, qint64 state);
    void setInvite(qint64 id, const Invite &invite);
    void markBodyFailed(qint64 id);
    QList<MessageRecord> messagesNeedingBody(qint64 folderId, int limit) const;

    // ---- flags, reconciliation and UID bookkeeping
    void setFlags(qint64 folderId, qint64 uid, bool isRead, bool isFlagged, bool isAnswered);
    // Brings the visible rows of the folder within the range in line with the
    // server: rows without an entry are deleted, differing flags rewritten.
    // Returns the number deleted.
    int reconcile(qint64 folderId, const QHash<qint64, ServerFlags> &serverFlags, UidRange range);
    std::optional<UidRange> knownUidRange(qint64 folderId) const;
    // n = 0 is the highest UID.
    std::optional<qint64> uidOfNthNewest(qint64 folderId, int n) const;

    using ColumnValue = std::variant<bool, qint64, double, QString>;
    // The columns update() may write; any other name is refused untouched.
    static const QStringList &updatableColumns();
    void update(const QList<qint64> &ids, const QString &column, const ColumnValue &value);
    // Deletes the messages and their full-text rows, hidden ones included.
    void deleteMessages(const QList<qint64> &ids);
    // The user's change of a flag column ("isRead", "isFlagged" or
    // "isAnswered") of these rows, written with the change waiting for the
    // server in one transaction. Until the change is ended, reconcile and the
    // header refresh keep the stored value of that column instead of the
    // server's. A newer change of a row's column replaces the one waiting.
    // Returns the ids of rows no longer stored.
    QList<qint64> setFlagWaiting(const QList<qint64> &ids, const QString &column, bool value);
    // The account's changes not yet taken by the server, oldest first.
    QList<WaitingFlag> waitingFlags(const QString &accountId) const;
    bool hasWaitingFlags() const;
    // Ends these changes and returns those it ended; one replaced by a newer
    // change, or ended by a sync's flags, since it was read is not among them.
    QList<WaitingFlag> endWaitingFlags(const QList<WaitingFlag> &changes);
    // Counts one more lost connection against each of these changes.
    void countWaitingDrops(const QList<WaitingFlag> &changes);

    // ---- lookups, copies and snooze
    std::optional<MessageRecord> message(qint64 id) const;
    // A conversation in reading order, one copy per Message-ID.
    QList<MessageRecord> messages(const QString &threadId) const;
    // Without bodies.
    QList<MessageRecord> copies(const QString &threadId, FolderRole role) const;
    QList<MessageRecord> receivedCopies(const QString &accountId, const QString &messageId) const;
    // The rows of one folder with this Message-ID, hidden ones too; without bodies.
    QList<MessageRecord> copiesInFolder(const QString &accountId, qint64 folderId, const QString &messageId) const;
    QList<MessageRecord> dueSnoozed(double now) const;
    // The messages due at `now` as they were, rewritten as woken (no snooze,
    // unread) in the same write transaction, one statement for both columns.
    QList<MessageRecord> wakeDueSnoozed(double now);

    // ---- lists and counts
    QList<ThreadSummary> threads(const MailboxScope &scope, const std::optional<QString> &category = std::nullopt,
                                 int limit = 100, int offset = 0) const;
    QList<ThreadSummary> search(const QString &text, int limit) const;
    qint64 count(const MailboxScope &scope) const;
    UnreadCounts unreadCounts() const;
    QHash<QString, qint64> unreadByCategory(const std::optional<QString> &accountId = std::nullopt) const;
    qint64 totalMessages() const;

    // ---- retrieval for questions
    // The distinct lower-case runs of two or more characters that are not
    // stop words, in order of first appearance.
    static QStringList keywords(const QString &text);
    // Complete records, bodies included, best match first.
    // Off the main thread: common words rank every message that holds them.
    QList<MessageRecord> relevant(const QString &question, int limit) const;

    // ---- outbox and activity
    OutboxItem enqueue(OutboxItem item);
    QList<OutboxItem> outbox(const QString &state) const;
    std::optional<OutboxItem> outboxItem(qint64 id) const;
    void setOutbox(qint64 id, const QString &state, const QString &error);
    // The outcome of one more failed delivery: its count and the time before
    // which the item is not tried again.
    void setOutbox(qint64 id, const QString &state, const QString &error, qint64 attempts, double retryAt);
    void deleteOutbox(qint64 id);
    // The server took the item: it leaves the outbox, and in the same
    // transaction the copy for Sent (when not empty) is kept until saved,
    // unless its account is gone.
    void markSent(qint64 outboxId, const QString &accountId, const QByteArray &sentCopy, double sentAt);
    // Copies of sent messages not yet saved to the account's Sent, oldest first.
    struct SentCopy {
        qint64 id = 0;
        QString accountId;
        QByteArray message;
        double sentAt = 0;
        std::optional<QString> refusal; // the server's sentence when it refused the copy
    };
    // Oldest first; without `refusedToo`, only those no server has refused.
    QList<SentCopy> sentCopies(const QString &accountId, bool refusedToo = true) const;
    void deleteSentCopy(qint64 id);
    void refuseSentCopy(qint64 id, const QString &refusal);
    // The sentence of the account's oldest refused copy, the first one asked
    // again; none while no copy is refused.
    std::optional<QString> sentCopyRefusal(const QString &accountId) const;
    void log(const ActivityEvent &event);

    // The full-text form of a JSON address list: "name address" per entry,
    // joined by blanks; the empty text for an empty or unreadable list.
    static QString addressText(const QString &json);

    // ---- statistics, clean-up and address completion (Stats.h, Stats.cpp)
    // The window is [now - days, now], both ends inclusive; one read
    // transaction, so all figures come from one state of the database.
    // Off the main thread: a year of a large mailbox takes longer than a frame.
    InboxStats stats(int days, const QDateTime &now) const;
    // Visible bulk inbox mail grouped by lower-cased sender (two messages or
    // more), highest unread share first, then most messages.
    // Off the main thread: it reads every bulk inbox message.
    QList<BulkSender> bulkSenders(int limit) const;
    // The threads of the sender's visible inbox mail, bulk or not.
    QStringList inboxThreads(const QString &fromAddress) const;
    // Senders of non-bulk mail whose address, name or a later word of the
    // name starts with the typed text; most messages first.
    QList<MailAddress> contacts(const QString &matching, int limit) const;
    // ---- end of statistics

private:
    // A scope as an SQL condition over the alias, with its values in order.
    struct Condition {
        QString sql;
        QList<std::variant<QString, qint64, double>> values;
    };
    static Condition filter(const MailboxScope &scope, const QString &alias, double now);
    // The message columns under the alias, with empty bodies.
    static QString light(const QString &alias);
    // Thread counts for the heads, read in the caller's transaction.
    static QList<ThreadSummary> summaries(Sql::Connection &db, const QList<MessageRecord> &heads);
    // count(in:) of the inbox, from the kept counts.
    qint64 inboxThreadCount(const std::optional<QString> &accountId, double now) const;
    static void bindValues(Sql::Statement &statement, int first,
                           const QList<std::variant<QString, qint64, double>> &values);

    // The columns of rows with a change waiting, read in the caller's
    // transaction: a change written before a sync's write is always seen.
    using HeldColumns = QHash<qint64, std::array<bool, 3>>; // read, flagged, answered
    static HeldColumns heldColumns(Sql::Connection &db);
    // Ends the row's changes the server dropped the connection on whose state
    // its flags show it holds; true when one ended.
    static bool endWaitingTheServerHas(Sql::Connection &db, qint64 id, const ServerFlags &server);
    // The server's flags for a row, its held columns kept as stored.
    static ServerFlags keepingHeld(const HeldColumns &held, qint64 id, ServerFlags server, const ServerFlags &stored);

    std::unique_ptr<Sql::Database> m_db;
    std::function<double()> m_clock;
    // relevant()'s buffers and the rows' lengths, from one question to the next.
    std::shared_ptr<Relevance::Workspace> m_relevance;
};

// The file system's refusal to create the database's folder.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace Velk
