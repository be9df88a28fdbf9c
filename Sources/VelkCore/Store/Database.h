#pragma once
// A small access layer over SQLite: connections with cached prepared
// statements, and a pool (one writer, a few readers, WAL) or a single
// in-memory connection. Statements take positional "?" binds only.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Velk::Sql {

// The database's own error: its extended result code and message.
class Error : public std::runtime_error {
public:
    Error(int code, const QString &message);
    int code() const { return m_code; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    int m_code;
};

class Connection;

// A prepared statement borrowed from a connection's cache. Binds are
// 1-based; the statement is reset and its binds cleared when the handle
// goes away, so the next user starts clean.
class Statement {
public:
    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&) = delete;
    ~Statement();

    Statement &bind(int index, const QString &value);
    Statement &bind(int index, const char *value) { return bind(index, QString::fromUtf8(value)); }
    Statement &bind(int index, qint64 value);
    Statement &bind(int index, int value) { return bind(index, qint64(value)); }
    Statement &bind(int index, bool value) { return bind(index, qint64(value ? 1 : 0)); }
    Statement &bind(int index, double value);
    // Bound as a blob: the bytes as they are, whatever they hold.
    Statement &bindBlob(int index, const QByteArray &value);
    Statement &bindNull(int index);
    template <typename... Args>
    Statement &bindAll(const Args &...args)
    {
        return bindFrom(1, args...);
    }
    // Binds the values to consecutive places starting at `first`.
    template <typename... Args>
    Statement &bindFrom(int first, const Args &...args)
    {
        int index = first;
        ((bind(index, args), ++index), ...);
        return *this;
    }

    // Advances one row: true while a row is there.
    bool step();
    // Runs the statement to its end and rewinds it, binds kept, so it can
    // be bound and run again.
    void execute();
    // Rewinds a statement stopped between rows.
    void reset();

    int columnCount() const;
    // The column of that name; throws when the result has none.
    int column(const char *name) const;
    bool isNull(int column) const;
    qint64 int64(int column) const;
    double real(int column) const;
    QString text(int column) const;
    // The text's bytes as stored, valid until the next step.
    std::string_view bytes(int column) const;
    bool boolean(int column) const { return int64(column) != 0; }

    qint64 int64(const char *name) const { return int64(column(name)); }
    double real(const char *name) const { return real(column(name)); }
    QString text(const char *name) const { return text(column(name)); }
    bool boolean(const char *name) const { return boolean(column(name)); }
    std::optional<qint64> optionalInt64(const char *name) const;

private:
    friend class Connection;
    struct Cached;
    Statement(Connection *connection, Cached *cached, sqlite3_stmt *owned);
    sqlite3_stmt *handle() const;
    // A non-optional field read from a NULL is an error, as a missing column is.
    int checkedColumn(int column) const;

    Connection *m_connection;
    Cached *m_cached;       // from the cache, or null
    sqlite3_stmt *m_owned;  // prepared for this use only, when the cached one was busy
};

class Connection {
public:
    // `vfs`: SQLite's file layer by name, or null for the default one.
    Connection(const QString &path, bool inMemory, const char *vfs = nullptr);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The cached statement for this text, prepared on first use.
    Statement prepare(const char *sql);
    Statement prepare(const QString &sql);
    // Runs a script of statements without binds (schema, pragmas).
    void executeScript(const QString &sql);
    template <typename... Args>
    void run(const char *sql, const Args &...args)
    {
        prepare(sql).bindAll(args...).execute();
    }

    qint64 lastInsertId() const;
    int changes() const;
    sqlite3 *handle() const { return m_db; }

    [[noreturn]] void fail(int code) const;

private:
    friend class Statement;
    sqlite3 *m_db = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement::Cached>> m_cache;
};

// Runs every statement in a transaction on a suitable connection. With a
// path: one writer and up to `readers` readers on the file in WAL mode;
// reads run side by side, writes one at a time; the log is copied back
// into the file by a thread of its own. Without: one private in-memory
// connection, every access waiting for the one before.
class Database {
public:
    using Prepare = std::function<void(Connection &)>;
    // How a commit's pages go to the log: gathered into one write per
    // commit (see GatheredLog.h), or each page as SQLite writes it.
    enum class LogWrites { gathered, plain };

    // `prepare` runs on every connection before its first use.
    Database(const std::optional<QString> &path, Prepare prepare, int readers = 8,
             LogWrites logWrites = LogWrites::gathered);
    ~Database();

    bool isInMemory() const { return !m_path.has_value(); }

    template <typename F>
    auto read(F &&body) -> decltype(body(std::declval<Connection &>()))
    {
        using R = decltype(body(std::declval<Connection &>()));
        if constexpr (std::is_void_v<R>) {
            transact(false, [&](Connection &c) { body(c); });
        } else {
            std::optional<R> result;
            transact(false, [&](Connection &c) { result.emplace(body(c)); });
            return std::move(*result);
        }
    }

    // One write transaction, rolled back when the body throws.
    template <typename F>
    auto write(F &&body) -> decltype(body(std::declval<Connection &>()))
    {
        using R = decltype(body(std::declval<Connection &>()));
        if constexpr (std::is_void_v<R>) {
            transact(true, [&](Connection &c) { body(c); });
        } else {
            std::optional<R> result;
            transact(true, [&](Connection &c) { result.emplace(body(c)); });
            return std::move(*result);
        }
    }

    // Runs on the writer without a transaction (for statements that may
    // not run inside one).
    void writeWithoutTransaction(const std::function<void(Connection &)> &body);

    // Readers lent to split one read across threads, each in a read
    // transaction on the snapshot the lender's open read transaction sees.
    // Their transactions end and they go back to the pool when this dies.
    class LentReaders {
    public:
        LentReaders(LentReaders &&other) noexcept;
        ~LentReaders();
        const std::vector<Connection *> &connections() const { return m_connections; }

    private:
        friend class Database;
        explicit LentReaders(Database *database) : m_database(database) {}
        Database *m_database;
        std::vector<Connection *> m_connections;
    };

    // Up to `count` readers on `reader`'s snapshot: only idle ones or new
    // ones while the pool has room, never waiting, so a caller that holds
    // a reader cannot deadlock another; two are always left for the rest
    // of the program. None in memory.
    LentReaders lendReaders(Connection &reader, int count);
    // Up to `count` readers on the state the write transaction `writer` is
    // in began from, for reading beside it: asked for before the
    // transaction writes, as its lock keeps every other write from
    // committing meanwhile. None inside a batch, whose earlier writes they
    // would not see, and none in memory; never waiting, as above.
    LentReaders lendReadersBeforeWrite(Connection &writer, int count);

    // Every read and write this thread makes while `body` runs joins one
    // write transaction: many small writes pay for one commit. Other
    // threads' writes wait; their reads see the state before the batch.
    void batch(const std::function<void()> &body);

    // Work the writer does while writes pause: once no write has begun for
    // `quiet`, `step` runs in a write transaction of its own, and again
    // while it returns true and no write has begun meanwhile. A write then
    // waits for one step at most. Every write wakes it again; a step that
    // throws the database's error ends the work until the next write.
    void setIdleWork(std::chrono::milliseconds quiet, std::function<bool(Connection &)> step);

    // Writes the whole database, page for page, into a new file at `path`,
    // in WAL mode as a file is opened, without syncing it: for a file that
    // is made again when it is lost. Throws the database's error.
    void writeCopy(const QString &path);

    // Analyses what "PRAGMA optimize" finds unanalysed or outgrown, one
    // index per write transaction: a large file never analysed takes
    // seconds, which no write should wait for. Readers then reopen, as a
    // connection reads the statistics only when it opens. Returns how many
    // indexes and tables were analysed. Throws the database's error.
    int optimize();

private:
    void transact(bool write, const std::function<void(Connection &)> &body);
    std::unique_ptr<Connection> openConnection();
    // After each commit on the writer, with the pages now in the log.
    static int committed(void *database, sqlite3 *db, const char *name, int pages);
    void checkpointLoop();
    // Counts a write beginning, for the idle work and the log's copies.
    void noteWrite();
    void idleLoop();
    // One step of the idle work unless a write began since `seen`; whether
    // the work has more to do.
    bool idleStep(quint64 seen);
    Connection *takeReader();
    // An idle reader, or a new one while the pool has room; null otherwise.
    // A reader if one is free and `reserve` more would still be.
    Connection *tryTakeReader(int reserve = 0);
    void giveBackReader(Connection *reader);
    // Closes the idle readers now and the busy ones when they come back.
    void renewReaders();

    std::optional<QString> m_path;
    Prepare m_prepare;
    int m_maxReaders;
    LogWrites m_logWrites;

    std::mutex m_writeLock;
    std::unique_ptr<Connection> m_writer;
    std::atomic<std::thread::id> m_batchThread;

    std::mutex m_readersLock;
    std::condition_variable m_readerFree;
    std::vector<std::unique_ptr<Connection>> m_readers;
    std::vector<Connection *> m_idleReaders;
    std::vector<Connection *> m_staleReaders; // busy, to be closed on return

    // The checkpoint thread; m_checkpointing is held by whoever copies the
    // log into the file, that thread or the writer.
    std::mutex m_checkpointLock;
    std::condition_variable m_checkpointWake;
    bool m_checkpointDue = false;
    bool m_closing = false;
    int m_loggedPages = 0; // in the log after the last commit
    std::mutex m_checkpointing;
    std::thread m_checkpointer;

    // The idle work: m_writes counts the writes begun (not the idle work's
    // own steps; the log's copies wait for it too); m_idleDone is the
    // count at which the work last found nothing left to do.
    std::chrono::milliseconds m_idleQuiet{0};
    std::function<bool(Connection &)> m_idleStep;
    std::mutex m_idleLock;
    std::condition_variable m_idleWake;
    std::atomic<quint64> m_writes = 0;
    quint64 m_idleDone = 0;
    bool m_idleClosing = false;
    std::thread m_idleWorker;
};

} // namespace Velk::Sql
