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
    // The window is [now - days, now], both ends inclusive; one read
    // transaction, so all figures come from one state of the database.
    InboxStats stats(int days, const QDateTime &now) const;
    // Visible bulk inbox mail grouped by lower-cased sender (two messages or
    // more), highest unread share first, then most messages.
    QList<BulkSender> bulkSenders(int limit) const;
    // The threads of the sender's visible inbox mail, bulk or not.
    QStringList inboxThreads(const QString &fromAddress) const;
    // Senders of non-bulk mail whose address, name or a later word of the
    // name starts with the typed text; most messages first.
    QList<MailAddress> contacts(const QString &matching, int limit) const;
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
