#include "Store/Database.h"

#include "Store/GatheredLog.h"

#include <QScopeGuard>
#include <QStringList>

#include <sqlite3.h>

#include <algorithm>

namespace Velk::Sql {

Error::Error(int code, const QString &message) : std::runtime_error(message.toStdString()), m_code(code) {}

// ---- statements ----------------------------------------------------------

struct Statement::Cached {
    sqlite3_stmt *stmt = nullptr;
    bool busy = false;
    // Column names to indexes, filled on first lookup. Keyed by the name's
    // address: the names are literals, and a row of forty columns read
    // by name hashed forty strings. A hit is checked against the name.
    std::unordered_map<const char *, int> columns;
    ~Cached() { sqlite3_finalize(stmt); }
};

Statement::Statement(Connection *connection, Cached *cached, sqlite3_stmt *owned)
    : m_connection(connection), m_cached(cached), m_owned(owned)
{
}

Statement::Statement(Statement &&other) noexcept
    : m_connection(other.m_connection), m_cached(other.m_cached), m_owned(other.m_owned)
{
    other.m_cached = nullptr;
    other.m_owned = nullptr;
}

Statement::~Statement()
{
    if (m_cached) {
        sqlite3_reset(m_cached->stmt);
        sqlite3_clear_bindings(m_cached->stmt);
        m_cached->busy = false;
    }
    if (m_owned)
        sqlite3_finalize(m_owned);
}

sqlite3_stmt *Statement::handle() const
{
    return m_cached ? m_cached->stmt : m_owned;
}

Statement &Statement::bind(int index, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    const int rc = sqlite3_bind_text64(handle(), index, utf8.constData(), sqlite3_uint64(utf8.size()),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        m_connection->fail(rc);
    return *this;
}

Statement &Statement::bind(int index, qint64 value)
{
    const int rc = sqlite3_bind_int64(handle(), index, value);
    if (rc != SQLITE_OK)
        m_connection->fail(rc);
    return *this;
}

Statement &Statement::bind(int index, double value)
{
    const int rc = sqlite3_bind_double(handle(), index, value);
    if (rc != SQLITE_OK)
        m_connection->fail(rc);
    return *this;
}

Statement &Statement::bindBlob(int index, const QByteArray &value)
{
    const int rc = sqlite3_bind_blob64(handle(), index, value.constData(), sqlite3_uint64(value.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        m_connection->fail(rc);
    return *this;
}

Statement &Statement::bindNull(int index)
{
    const int rc = sqlite3_bind_null(handle(), index);
    if (rc != SQLITE_OK)
        m_connection->fail(rc);
    return *this;
}

bool Statement::step()
{
    const int rc = sqlite3_step(handle());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    m_connection->fail(rc);
}

void Statement::execute()
{
    while (step()) {
    }
    sqlite3_reset(handle());
}

void Statement::reset()
{
    sqlite3_reset(handle());
}

int Statement::columnCount() const
{
    return sqlite3_column_count(handle());
}

int Statement::column(const char *name) const
{
    auto lookup = [&](std::unordered_map<const char *, int> *cache) -> int {
        if (cache) {
            if (auto found = cache->find(name);
                found != cache->end() && qstrcmp(sqlite3_column_name(handle(), found->second), name) == 0)
                return found->second;
        }
        const int count = sqlite3_column_count(handle());
        for (int i = 0; i < count; ++i) {
            if (qstrcmp(sqlite3_column_name(handle(), i), name) == 0) {
                if (cache)
                    (*cache)[name] = i;
                return i;
            }
        }
        throw Error(SQLITE_ERROR, QStringLiteral("no column named %1 in the result").arg(QLatin1String(name)));
    };
    return lookup(m_cached ? &m_cached->columns : nullptr);
}

int Statement::checkedColumn(int column) const
{
    if (sqlite3_column_type(handle(), column) == SQLITE_NULL) {
        throw Error(SQLITE_MISMATCH, QStringLiteral("column %1 holds NULL where a value is required")
                                         .arg(QString::fromUtf8(sqlite3_column_name(handle(), column))));
    }
    return column;
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(handle(), column) == SQLITE_NULL;
}

qint64 Statement::int64(int column) const
{
    return sqlite3_column_int64(handle(), checkedColumn(column));
}

double Statement::real(int column) const
{
    return sqlite3_column_double(handle(), checkedColumn(column));
}

QString Statement::text(int column) const
{
    checkedColumn(column);
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(handle(), column));
    const int size = sqlite3_column_bytes(handle(), column);
    return QString::fromUtf8(data, size);
}

std::string_view Statement::bytes(int column) const
{
    checkedColumn(column);
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(handle(), column));
    const int size = sqlite3_column_bytes(handle(), column);
    return {data ? data : "", size_t(size)};
}

std::optional<qint64> Statement::optionalInt64(const char *name) const
{
    const int index = column(name);
    if (isNull(index))
        return std::nullopt;
    return sqlite3_column_int64(handle(), index);
}

// ---- connections ---------------------------------------------------------

Connection::Connection(const QString &path, bool inMemory, const char *vfs)
{
    const QByteArray name = inMemory ? QByteArray(":memory:") : path.toUtf8();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(name.constData(), &m_db, flags, inMemory ? nullptr : vfs);
    if (rc != SQLITE_OK) {
        const QString message = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close(m_db);
        m_db = nullptr;
        throw Error(rc, message);
    }
    sqlite3_busy_timeout(m_db, 10000);
}

Connection::~Connection()
{
    m_cache.clear();
    sqlite3_close(m_db);
}

void Connection::fail(int code) const
{
    const char *message = sqlite3_errmsg(m_db);
    throw Error(code, QString::fromUtf8(message ? message : sqlite3_errstr(code)));
}

Statement Connection::prepare(const char *sql)
{
    auto &slot = m_cache[sql];
    if (!slot) {
        auto cached = std::make_unique<Statement::Cached>();
        const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached->stmt, nullptr);
        if (rc != SQLITE_OK) {
            m_cache.erase(sql);
            fail(rc);
        }
        slot = std::move(cached);
    }
    if (!slot->busy) {
        slot->busy = true;
        return Statement(this, slot.get(), nullptr);
    }
    // The cached one is in use further up the stack: prepare a private copy.
    sqlite3_stmt *stmt = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        fail(rc);
    return Statement(this, nullptr, stmt);
}

Statement Connection::prepare(const QString &sql)
{
    return prepare(sql.toUtf8().constData());
}

void Connection::executeScript(const QString &sql)
{
    char *message = nullptr;
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        const QString text = QString::fromUtf8(message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        throw Error(sqlite3_extended_errcode(m_db), text);
    }
}

qint64 Connection::lastInsertId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int Connection::changes() const
{
    return sqlite3_changes(m_db);
}

// ---- the pool ------------------------------------------------------------

namespace {

// SQLite's own checkpoint size: the thread copies the log into the file
// from here on, once the writer has been quiet for checkpointQuiet. A copy
// ends in two syncs, and the writes beside them waited: back-to-back
// batches of new mail took two to three times as long around each copy,
// and a full-text merge beside one 40 ms instead of 18.
constexpr int checkpointPages = 1000;
constexpr std::chrono::milliseconds checkpointQuiet{20};
// A writer never quiet: the thread copies anyway from here on.
constexpr int busyCheckpointPages = 8 * checkpointPages;
// Past this the writer copies it itself, as SQLite would after every
// commit: a log only restarts once it is copied whole between two writes,
// which a thread racing a busy writer may never manage. Each such copy
// holds up a write for its syncs: a sync's batches of a few hundred pages
// each reached 16 MB every seven batches, one write in seven waiting tens
// of milliseconds; at 64 MB it is one in thirty, and a page written again
// and again is copied once for all its versions.
constexpr int writerCheckpointPages = 16 * checkpointPages;

} // namespace

Database::Database(const std::optional<QString> &path, Prepare prepare, int readers, LogWrites logWrites)
    : m_path(path), m_prepare(std::move(prepare)), m_maxReaders(path ? std::max(1, readers) : 0), m_logWrites(logWrites)
{
    m_writer = openConnection();
    if (m_path) {
        m_writer->executeScript(QStringLiteral("PRAGMA journal_mode = WAL"));
        // Takes the place of SQLite's checkpoint after each commit, whose
        // copying and syncing every 1,000 pages held up every bulk write.
        sqlite3_wal_hook(m_writer->handle(), &Database::committed, this);
        m_checkpointer = std::thread([this] { checkpointLoop(); });
    }
}

Database::~Database()
{
    if (m_idleWorker.joinable()) {
        {
            std::lock_guard lock(m_idleLock);
            m_idleClosing = true;
        }
        m_idleWake.notify_one();
        m_idleWorker.join();
    }
    if (m_checkpointer.joinable()) {
        {
            std::lock_guard lock(m_checkpointLock);
            m_closing = true;
        }
        m_checkpointWake.notify_one();
        m_checkpointer.join();
    }
}

int Database::committed(void *database, sqlite3 *db, const char *name, int pages)
{
    auto *self = static_cast<Database *>(database);
    if (pages >= writerCheckpointPages) {
        std::lock_guard running(self->m_checkpointing);
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    {
        std::lock_guard lock(self->m_checkpointLock);
        self->m_loggedPages = pages;
        if (pages >= checkpointPages)
            self->m_checkpointDue = true;
    }
    if (pages >= checkpointPages)
        self->m_checkpointWake.notify_one();
    return SQLITE_OK;
}

void Database::checkpointLoop()
{
    std::unique_ptr<Connection> connection;
    try {
        connection = openConnection();
    } catch (const Error &) {
        return; // the writer checkpoints at its own limit
    }
    // A reader still on an older state keeps the frames after it in the
    // log; without another try they would wait for the next large commit,
    // which may never come, and every read would go through a long log.
    std::chrono::milliseconds retry{0};
    for (;;) {
        {
            std::unique_lock lock(m_checkpointLock);
            const auto due = [this] { return m_checkpointDue || m_closing; };
            if (retry.count() == 0)
                m_checkpointWake.wait(lock, due);
            else
                m_checkpointWake.wait_for(lock, retry, due);
            if (m_closing)
                return;
            m_checkpointDue = false;
            // Until a wait through which no write began (the idle work's
            // steps are background work too, and are not counted).
            while (m_loggedPages < busyCheckpointPages) {
                const quint64 seen = m_writes;
                if (m_checkpointWake.wait_for(lock, checkpointQuiet, [this] { return m_closing; }))
                    return;
                if (m_writes == seen)
                    break;
            }
        }
        int logged = 0;
        int copied = 0;
        int rc;
        {
            std::lock_guard running(m_checkpointing);
            rc = sqlite3_wal_checkpoint_v2(connection->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
        }
        if ((rc == SQLITE_OK || rc == SQLITE_BUSY) && copied < logged)
            retry = std::min(std::max(2 * retry, std::chrono::milliseconds(25)), std::chrono::milliseconds(1000));
        else
            retry = std::chrono::milliseconds(0);
    }
}

void Database::setIdleWork(std::chrono::milliseconds quiet, std::function<bool(Connection &)> step)
{
    m_idleQuiet = quiet;
    m_idleStep = std::move(step);
    m_idleWorker = std::thread([this] { idleLoop(); });
}

void Database::noteWrite()
{
    if (!m_idleStep) {
        ++m_writes;
        return;
    }
    {
        std::lock_guard lock(m_idleLock);
        ++m_writes;
    }
    m_idleWake.notify_one();
}

void Database::idleLoop()
{
    std::unique_lock lock(m_idleLock);
    for (;;) {
        m_idleWake.wait(lock, [this] { return m_idleClosing || m_writes != m_idleDone; });
        if (m_idleClosing)
            return;
        const quint64 seen = m_writes;
        if (m_idleWake.wait_for(lock, m_idleQuiet, [&] { return m_idleClosing || m_writes != seen; }))
            continue;
        // Steps back to back until the work is done or a write comes.
        for (;;) {
            lock.unlock();
            const bool more = idleStep(seen);
            lock.lock();
            if (m_idleClosing || m_writes != seen)
                break;
            if (!more) {
                m_idleDone = seen;
                break;
            }
        }
    }
}

bool Database::idleStep(quint64 seen)
{
    std::lock_guard lock(m_writeLock);
    // A write that began while this waited for the writer goes first.
    if (m_writes != seen)
        return true;
    Connection &writer = *m_writer;
    try {
        writer.prepare("BEGIN IMMEDIATE").execute();
        const bool more = m_idleStep(writer);
        writer.prepare("COMMIT").execute();
        return more;
    } catch (const std::exception &) {
        if (!sqlite3_get_autocommit(writer.handle()))
            sqlite3_exec(writer.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
}

std::unique_ptr<Connection> Database::openConnection()
{
    auto connection = std::make_unique<Connection>(m_path.value_or(QString()), !m_path,
                                                   m_logWrites == LogWrites::gathered ? gatheredLogVfs() : nullptr);
    if (m_prepare)
        m_prepare(*connection);
    return connection;
}

Connection *Database::takeReader()
{
    for (;;) {
        if (Connection *reader = tryTakeReader())
            return reader;
        std::unique_lock lock(m_readersLock);
        m_readerFree.wait(lock, [this] { return !m_idleReaders.empty() || int(m_readers.size()) < m_maxReaders; });
    }
}

Connection *Database::tryTakeReader(int reserve)
{
    std::unique_lock lock(m_readersLock);
    const int free = int(m_idleReaders.size()) + m_maxReaders - int(m_readers.size());
    if (free <= reserve)
        return nullptr;
    if (!m_idleReaders.empty()) {
        Connection *reader = m_idleReaders.back();
        m_idleReaders.pop_back();
        return reader;
    }
    if (int(m_readers.size()) >= m_maxReaders)
        return nullptr;
    // Reserve the place before opening outside the lock.
    m_readers.push_back(nullptr);
    lock.unlock();
    std::unique_ptr<Connection> opened;
    try {
        opened = openConnection();
        opened->executeScript(QStringLiteral("PRAGMA query_only = 1"));
    } catch (...) {
        lock.lock();
        m_readers.erase(std::find(m_readers.begin(), m_readers.end(), nullptr));
        lock.unlock();
        m_readerFree.notify_one();
        throw;
    }
    lock.lock();
    auto slot = std::find(m_readers.begin(), m_readers.end(), nullptr);
    *slot = std::move(opened);
    return slot->get();
}

void Database::giveBackReader(Connection *reader)
{
    std::unique_ptr<Connection> closing;
    {
        std::lock_guard lock(m_readersLock);
        if (auto stale = std::find(m_staleReaders.begin(), m_staleReaders.end(), reader); stale != m_staleReaders.end()) {
            // Renewed while it was out: closed, and the next reader opens afresh.
            m_staleReaders.erase(stale);
            auto owned = std::find_if(m_readers.begin(), m_readers.end(), [&](const auto &r) { return r.get() == reader; });
            closing = std::move(*owned);
            m_readers.erase(owned);
        } else {
            m_idleReaders.push_back(reader);
        }
    }
    m_readerFree.notify_one();
}

void Database::renewReaders()
{
    std::vector<std::unique_ptr<Connection>> closing; // closed once the lock is let go
    {
        std::lock_guard lock(m_readersLock);
        for (auto it = m_readers.begin(); it != m_readers.end();) {
            // An empty place is a reader being opened: it reads the new statistics.
            Connection *reader = it->get();
            if (reader && std::find(m_idleReaders.begin(), m_idleReaders.end(), reader) != m_idleReaders.end()) {
                closing.push_back(std::move(*it));
                it = m_readers.erase(it);
                continue;
            }
            if (reader && std::find(m_staleReaders.begin(), m_staleReaders.end(), reader) == m_staleReaders.end())
                m_staleReaders.push_back(reader);
            ++it;
        }
        m_idleReaders.clear();
    }
    m_readerFree.notify_all();
}

void Database::transact(bool write, const std::function<void(Connection &)> &body)
{
    auto run = [&](Connection &connection, const char *begin) {
        connection.prepare(begin).execute();
        try {
            body(connection);
            connection.prepare("COMMIT").execute();
        } catch (...) {
            if (!sqlite3_get_autocommit(connection.handle()))
                sqlite3_exec(connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    };

    if (m_batchThread.load() == std::this_thread::get_id()) {
        // Inside a batch: a savepoint, so a failing body undoes only its own writes.
        m_writer->prepare("SAVEPOINT step").execute();
        try {
            body(*m_writer);
        } catch (...) {
            sqlite3_exec(m_writer->handle(), "ROLLBACK TO step; RELEASE step", nullptr, nullptr, nullptr);
            throw;
        }
        m_writer->prepare("RELEASE step").execute();
        return;
    }
    if (write || !m_path) {
        if (write)
            noteWrite();
        std::lock_guard lock(m_writeLock);
        run(*m_writer, write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
        return;
    }
    Connection *reader = takeReader();
    try {
        run(*reader, "BEGIN DEFERRED");
    } catch (...) {
        giveBackReader(reader);
        throw;
    }
    giveBackReader(reader);
}

Database::LentReaders Database::lendReaders(Connection &reader, int count)
{
    LentReaders lent(this);
    if (!m_path || count <= 0)
        return lent;
    // No snapshot is taken of an empty log: the lender reads the database
    // file alone, which no checkpoint changes while it reads, so a helper
    // that also finds the log empty sees the very same state.
    sqlite3_snapshot *snapshot = nullptr;
    const bool logged = sqlite3_snapshot_get(reader.handle(), "main", &snapshot) == SQLITE_OK;
    auto sameState = [&](Connection &helper) {
        if (logged)
            return sqlite3_snapshot_open(helper.handle(), "main", snapshot) == SQLITE_OK;
        helper.prepare("SELECT 1 FROM sqlite_schema LIMIT 1").execute();
        sqlite3_snapshot *own = nullptr;
        if (sqlite3_snapshot_get(helper.handle(), "main", &own) != SQLITE_OK)
            return true;
        sqlite3_snapshot_free(own);
        return false;
    };
    try {
        while (int(lent.m_connections.size()) < count) {
            Connection *helper = tryTakeReader(2);
            if (!helper)
                break;
            lent.m_connections.push_back(helper);
            // A connection opens the log at its first read; a snapshot
            // needs it open.
            helper->prepare("SELECT 1 FROM sqlite_schema LIMIT 1").execute();
            helper->prepare("BEGIN DEFERRED").execute();
            if (!sameState(*helper)) {
                // Written to or checkpointed since: the lender works alone.
                sqlite3_exec(helper->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
                lent.m_connections.pop_back();
                giveBackReader(helper);
                break;
            }
        }
    } catch (...) {
        sqlite3_snapshot_free(snapshot);
        throw;
    }
    sqlite3_snapshot_free(snapshot);
    return lent;
}

Database::LentReaders Database::lendReadersBeforeWrite(Connection &writer, int count)
{
    LentReaders lent(this);
    if (!m_path || count <= 0 || &writer != m_writer.get() || m_batchThread.load() == std::this_thread::get_id() ||
        sqlite3_txn_state(writer.handle(), "main") != SQLITE_TXN_WRITE)
        return lent;
    while (int(lent.m_connections.size()) < count) {
        Connection *helper = tryTakeReader(2);
        if (!helper)
            break;
        lent.m_connections.push_back(helper);
        // Its first read fixes the state it sees: the last commit, which
        // is where the writer began.
        helper->prepare("BEGIN DEFERRED").execute();
        helper->prepare("SELECT 1 FROM sqlite_schema LIMIT 1").execute();
    }
    return lent;
}

Database::LentReaders::LentReaders(LentReaders &&other) noexcept
    : m_database(other.m_database), m_connections(std::move(other.m_connections))
{
    other.m_connections.clear();
}

Database::LentReaders::~LentReaders()
{
    for (Connection *helper : m_connections) {
        sqlite3_exec(helper->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        m_database->giveBackReader(helper);
    }
}

namespace {

QString quotedName(QString name)
{
    return QLatin1Char('"') + name.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

// The rows of a statement prepared for this run only: the plan of "PRAGMA
// optimize" holds the state of the statistics it was prepared with.
QStringList freshRows(Connection &db, const QString &sql)
{
    QStringList rows;
    char *message = nullptr;
    const int rc = sqlite3_exec(
        db.handle(), sql.toUtf8().constData(),
        [](void *into, int, char **values, char **) {
            static_cast<QStringList *>(into)->append(QString::fromUtf8(values[0] ? values[0] : ""));
            return 0;
        },
        &rows, &message);
    if (rc != SQLITE_OK) {
        const QString text = QString::fromUtf8(message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        throw Error(sqlite3_extended_errcode(db.handle()), text);
    }
    return rows;
}

// The rows ANALYZE reads of each index, as "PRAGMA optimize" limits them.
constexpr int analysisLimit = 2000;

} // namespace

void Database::writeCopy(const QString &path)
{
    writeWithoutTransaction([&path](Connection &source) {
        Connection target(path, false);
        target.executeScript(QStringLiteral("PRAGMA synchronous = OFF"));
        sqlite3_backup *backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
        if (!backup)
            target.fail(sqlite3_errcode(target.handle()));
        const int rc = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE)
            target.fail(rc);
        // Left in WAL mode, as the file is opened: opening a file in
        // another mode switches it over with a sync of its own.
        target.executeScript(QStringLiteral("PRAGMA journal_mode = WAL"));
    });
}

int Database::optimize()
{
    // In debugging mode "PRAGMA optimize" names the tables it would analyse;
    // the table is then analysed an index at a time.
    QStringList targets;
    write([&](Connection &db) {
        const QStringList due = freshRows(db, QStringLiteral("PRAGMA optimize(0xffff)"));
        if (due.isEmpty())
            return;
        auto tables = db.prepare("SELECT name FROM sqlite_schema WHERE type = 'table'");
        while (tables.step()) {
            const QString table = tables.text(0);
            if (!due.contains(QStringLiteral("ANALYZE \"main\".") + quotedName(table)))
                continue;
            QStringList indexes;
            auto list = db.prepare("SELECT name FROM pragma_index_list(?)");
            list.bind(1, table);
            while (list.step())
                indexes.append(list.text(0));
            targets += indexes.isEmpty() ? QStringList{table} : indexes;
        }
    });
    for (const QString &target : targets) {
        write([&](Connection &db) {
            db.executeScript(QStringLiteral("PRAGMA analysis_limit = %1").arg(analysisLimit));
            const auto unlimited = qScopeGuard(
                [&] { sqlite3_exec(db.handle(), "PRAGMA analysis_limit = 0", nullptr, nullptr, nullptr); });
            db.executeScript(QStringLiteral("ANALYZE ") + quotedName(target));
        });
    }
    if (!targets.isEmpty())
        renewReaders();
    return int(targets.size());
}

void Database::writeWithoutTransaction(const std::function<void(Connection &)> &body)
{
    if (m_batchThread.load() == std::this_thread::get_id())
        throw std::logic_error("a statement that needs no transaction was run inside a batch");
    noteWrite();
    std::lock_guard lock(m_writeLock);
    body(*m_writer);
}

void Database::batch(const std::function<void()> &body)
{
    if (m_batchThread.load() == std::this_thread::get_id()) {
        body();
        return;
    }
    noteWrite();
    std::lock_guard lock(m_writeLock);
    Connection &writer = *m_writer;
    writer.prepare("BEGIN IMMEDIATE").execute();
    m_batchThread = std::this_thread::get_id();
    try {
        body();
        m_batchThread = std::thread::id();
        writer.prepare("COMMIT").execute();
    } catch (...) {
        m_batchThread = std::thread::id();
        if (!sqlite3_get_autocommit(writer.handle()))
            sqlite3_exec(writer.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace Velk::Sql
