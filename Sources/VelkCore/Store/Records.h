#pragma once
// How each stored record maps to its table: rows are read by column name,
// inserts write every field's column and hand the new row id back.

#include "Store/Database.h"
#include "Records/Models.h"

namespace Velk::Records {

Account readAccount(const Sql::Statement &row);
Folder readFolder(const Sql::Statement &row);
MessageRecord readMessage(const Sql::Statement &row);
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

// Every column of the row with the record's id.
void update(Sql::Connection &db, const Account &account);
void update(Sql::Connection &db, const Folder &folder);

// The message columns in record order, for SELECT lists.
extern const char *const messageColumns;

} // namespace Velk::Records
