#pragma once
// A store for tests: in memory, at a fixed time, with two accounts and a
// folder of every role for the first, and helpers to add rows to it.

#include "Store/Records.h"
#include "Store/Store.h"

#include <QHash>

namespace Velk::Test {

constexpr double fixedNow = 1800000000.0;
constexpr double day = 86400.0;

// An in-memory store at a fixed time, with two accounts and a folder of
// every role for the first.
struct StoreFixture {
    Store store;
    QHash<FolderRole, qint64> folders;
    qint64 otherAccountInbox = 0;

    StoreFixture()
    {
        store.setClock([] { return fixedNow; });
        store.save(account(QStringLiteral("a"), 0));
        store.save(account(QStringLiteral("b"), 1));
        for (FolderRole role : FolderRoles::allCases) {
            const QString word = FolderRoles::rawValue(role);
            folders.insert(role, *store.upsertFolder(QStringLiteral("a"), word, word, role).id);
        }
        otherAccountInbox = *store.upsertFolder(QStringLiteral("b"), QStringLiteral("INBOX"), QStringLiteral("Inbox"),
                                                FolderRole::inbox).id;
    }

    static Account account(const QString &id, qint64 sortOrder)
    {
        return {id, id + QStringLiteral("@example.org"), id, id, QStringLiteral("#ff0000"), QStringLiteral("imap"),
                QStringLiteral("imap.example.org"), 993, QStringLiteral("smtp.example.org"), 465, id, sortOrder, 0};
    }

    // A message of account "a" in the folder of that role; uids are unique.
    MessageRecord make(FolderRole role, const QString &thread, double date)
    {
        MessageRecord m(QStringLiteral("a"), folders.value(role), ++uid);
        m.threadId = thread;
        m.date = date;
        m.subject = QStringLiteral("Subject ") + thread;
        m.fromName = QStringLiteral("Ann Lee");
        m.fromAddress = QStringLiteral("ann@example.org");
        m.messageId = QStringLiteral("<%1@example.org>").arg(uid);
        return m;
    }

    // Stores the record in its folder (the role comes from the folder).
    qint64 add(const MessageRecord &m)
    {
        FolderRole role = FolderRole::inbox;
        for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
            if (it.value() == m.folderId)
                role = it.key();
        }
        const auto inserted = store.insertHeaders({m}, role);
        return *inserted.value(0).id;
    }

    // Full-text row ids that match the expression.
    QList<qint64> match(const QString &expression)
    {
        return store.db().read([&](Sql::Connection &db) {
            QList<qint64> ids;
            auto select = db.prepare("SELECT rowid FROM message_fts WHERE message_fts MATCH ? ORDER BY rowid");
            select.bind(1, expression);
            while (select.step())
                ids.append(select.int64(0));
            return ids;
        });
    }

    qint64 scalar(const char *sql)
    {
        return store.db().read([&](Sql::Connection &db) {
            auto select = db.prepare(sql);
            select.step();
            return select.int64(0);
        });
    }

    qint64 uid = 0;
};

} // namespace Velk::Test
