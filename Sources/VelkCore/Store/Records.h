#pragma once
// How each stored record maps to its table: rows are read by column name,
// inserts write every field's column and hand the new row id back.

#include "Store/Database.h"
#include "Records/Models.h"

#include <QHash>
#include <QList>

#include <array>

namespace Velk::Records {

Account readAccount(const Sql::Statement &row);
Folder readFolder(const Sql::Statement &row);
MessageRecord readMessage(const Sql::Statement &row);
// Reads the message rows of one statement: each field's column is looked
// up by name once for all rows, and the texts that mostly repeat from row
// to row (account, role, category, empty address and attachment lists)
// share the row before's copy. Ten thousand woken rows spent a good part
// of their reading, and of their freeing, on those lookups and copies.
class MessageColumns {
public:
    explicit MessageColumns(const Sql::Statement &select);
    MessageRecord read(const Sql::Statement &row);

private:
    QString repeated(const Sql::Statement &row, int field);

    std::array<int, 36> m_at;
    std::array<QString, 36> m_last; // by field
};
OutboxItem readOutbox(const Sql::Statement &row);
ActivityEvent readActivity(const Sql::Statement &row);

// Inserts carry no conflict clause: a unique key that exists already fails
// with the database's constraint error and writes nothing. A record without
// id receives the new row's id.
void insert(Sql::Connection &db, const Account &account);
void insert(Sql::Connection &db, Folder &folder);
void insert(Sql::Connection &db, MessageRecord &message);
void insert(Sql::Connection &db, OutboxItem &item);
void insert(Sql::Connection &db, const ActivityEvent &event);

// Messages without ids that go in together, by one statement that fires
// their triggers: a statement with triggers keeps a copy of every page it
// changes until it ends, and one statement per message copied the same
// pages once per message. Each (folder, UID) at most once; each record
// receives its new id.
void insertAll(Sql::Connection &db, QList<MessageRecord> &messages);

// Every column of the row with the record's id.
void update(Sql::Connection &db, const Account &account);
void update(Sql::Connection &db, const Folder &folder);

// The message columns in record order, for SELECT lists.
extern const char *const messageColumns;

} // namespace Velk::Records
