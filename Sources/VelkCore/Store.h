#pragma once
// The one object through which the program reaches its mail database.
// Every operation is synchronous, one read or one write transaction, and
// may be called from any thread.

#include "Database.h"
#include "Models.h"

#include <QStringList>

#include <optional>

namespace Velk {

struct InboxStats;
struct BulkSender;

class Store {
public:
    // Without a path: a fresh private in-memory database. Throws the file
    // system's or the database's error when the store cannot be opened.
    explicit Store(const std::optional<QString> &path = std::nullopt);
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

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

    // ---- accounts
    QList<Account> accounts() const;

    // ---- statistics, clean-up and address completion (Stats.h, Stats.cpp)
    // ---- end of statistics

private:
    std::unique_ptr<Sql::Database> m_db;
};

// The file system's refusal to create the database's folder.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace Velk
