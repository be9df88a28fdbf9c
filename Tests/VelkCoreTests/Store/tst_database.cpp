#include "Analysis/Detection.h"
#include "Store/Records.h"
#include "Store/Store.h"

#include <sqlite3.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace Velk;

namespace {

// Sorted.
QStringList sorted(QStringList list)
{
    // The list is taken by value, so the caller's list is left untouched.
    list.sort();
    return list;
}

QStringList names(Sql::Connection &db, const char *sql)
{
    QStringList result;
    auto statement = db.prepare(sql);
    while (statement.step())
        result.append(statement.text(0));
    result.sort();
    return result;
}

QStringList columns(Sql::Connection &db, const char *table)
{
    QStringList result;
    auto statement = db.prepare(QStringLiteral("SELECT name FROM pragma_table_info('%1') ORDER BY cid").arg(QLatin1String(table)));
    while (statement.step())
        result.append(statement.text(0));
    return result;
}

Account account(const QString &id, qint64 sortOrder = 0, double createdAt = 0)
{
    return {id, id + QStringLiteral("@example.org"), QStringLiteral("Work"), QStringLiteral("Ann"),
            QStringLiteral("#ff0000"), QStringLiteral("imap"), QStringLiteral("imap.example.org"), 993,
            QStringLiteral("smtp.example.org"), 465, QStringLiteral("ann"), sortOrder, createdAt};
}

// SHA-256 of the whole file, or an empty array when the file can't be opened.
QByteArray fileHash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

} // namespace

// Each private slot is one QtTest test. A slot ending in _data supplies the rows for the slot of
// the same name.
class DatabaseTest : public QObject {
    Q_OBJECT
private slots:
    // Checks the linked SQLite's version number and that FTS5 was compiled in. It then exercises a
    // contentless FTS5 table with contentless_delete, the form message_fts uses: after rowid 1 is
    // deleted, a match for apple finds only rowid 2.
    void bundledSqlite()
    {
        QVERIFY2(sqlite3_libversion_number() >= 3043000, sqlite3_libversion());
        QVERIFY(sqlite3_compileoption_used("ENABLE_FTS5"));

        // A contentless table that allows deletes: insert, delete by rowid, match.
        Sql::Database database(std::nullopt, {});
        database.write([](Sql::Connection &db) {
            db.executeScript(QStringLiteral("CREATE VIRTUAL TABLE t USING fts5(a, content='', contentless_delete=1)"));
            db.run("INSERT INTO t (rowid, a) VALUES (?, ?)", qint64(1), QStringLiteral("apple pie"));
            db.run("INSERT INTO t (rowid, a) VALUES (?, ?)", qint64(2), QStringLiteral("apple tart"));
            db.run("DELETE FROM t WHERE rowid = ?", qint64(1));
            auto match = db.prepare("SELECT rowid FROM t WHERE t MATCH ?");
            match.bind(1, QStringLiteral("apple"));
            QVERIFY(match.step());
            QCOMPARE(match.int64(0), 2);
            QVERIFY(!match.step());
        });
    }

    // Pins the fresh schema exactly: the table names (leaving out SQLite's own tables, the FTS
    // shadow tables and the migration table), the message_fts definition, the SQL of every
    // explicit index, the applied migrations, the message column count and order, and foreign keys
    // being on. Any schema change has to update these literals.
    void freshStoreSchema()
    {
        Store store;
        store.db().read([](Sql::Connection &db) {
            QCOMPARE(names(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                               "AND name NOT LIKE 'message_fts%' AND name <> 'velk_migrations'"),
                     (QStringList{"account", "activity", "bulk_sender", "contact", "flagged_thread", "folder", "inbox_thread", "mailbox_count",
                                  "message", "message_block", "outbox", "sent_copy", "set_aside", "sleeping_account_thread",
                                  "sleeping_thread", "waiting_flag"}));
            // simplified() folds the stored SQL's whitespace, so only the words are compared.
            QCOMPARE(names(db, "SELECT sql FROM sqlite_master WHERE name = 'message_fts'").value(0).simplified(),
                     QStringLiteral("CREATE VIRTUAL TABLE message_fts USING fts5( subject, sender, recipients, body, "
                                    "content='', contentless_delete=1, tokenize='unicode61 remove_diacritics 2', "
                                    "prefix='2 3' )"));
            // sql IS NOT NULL leaves out the automatic indexes behind primary keys and UNIQUE
            // constraints, which have no SQL text.
            QCOMPARE(names(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
                     (QStringList{
                         "CREATE INDEX activity_date ON activity(date)",
                         "CREATE INDEX message_account_msgid ON message(accountId, messageId)",
                         "CREATE INDEX message_body_todo ON message(folderId, date DESC) WHERE bodyState = 0",
                         "CREATE INDEX message_bulk_inbox ON message(lower(fromAddress), listUnsubscribe != '', date, "
                         "hidden, isRead, size,\n  fromName, fromAddress) WHERE isBulk = 1 AND role = 'inbox'",
                         "CREATE INDEX message_date ON message(date, id, hidden, isRead, isFlagged, hasAttachments, "
                         "role, isBulk, threadId,\n  fromAddress, accountId, messageId) WHERE role NOT IN ('trash', "
                         "'junk')",
                         "CREATE INDEX message_flagged ON message(date, id, hidden, role, threadId) WHERE isFlagged = 1",
                         "CREATE INDEX message_folder_date ON message(folderId, date DESC)",
                         "CREATE INDEX message_hidden ON message(id) WHERE hidden = 1",
                         "CREATE INDEX message_question ON message(role, date, hidden, isBulk, isAnswered, threadId) WHERE "
                         "asksQuestion = 1",
                         "CREATE INDEX message_role_category_date ON message(role, category, date DESC)",
                         "CREATE INDEX message_role_date ON message(role, date DESC)",
                         "CREATE INDEX message_search_cover ON message(id, date, hidden, role)",
                         "CREATE INDEX message_sent_thread ON message(threadId, date) WHERE role = 'sent'",
                         "CREATE INDEX message_snoozed ON message(snoozedUntil, hidden, threadId) WHERE snoozedUntil > 0",
                         "CREATE INDEX message_snoozed_date ON message(date, id, snoozedUntil, role, hidden, isRead, "
                         "accountId, category,\n  threadId) WHERE snoozedUntil > 0",
                         "CREATE INDEX message_thread_date ON message(threadId, date DESC)",
                         "CREATE INDEX message_unread_category ON message(role, category, hidden, snoozedUntil, accountId) "
                         "WHERE isRead = 0",
                         "CREATE INDEX sleeping_account_thread_wake ON sleeping_account_thread(accountId, wakeAt)",
                         "CREATE INDEX sleeping_thread_wake ON sleeping_thread(wakeAt)",
                     }));
            // Every migration is recorded on a fresh store. migrationNames lists them in the order
            // they are applied, which is not sorted order: "v10-hidden-rows" sorts before
            // "v2-category".
            QCOMPARE(names(db, "SELECT identifier FROM velk_migrations"), sorted(Store::migrationNames()));
            QCOMPARE(Store::migrationNames(),
                     (QStringList{"v1", "v2-category", "v3-count-indexes", "v4-invite", "v5-outbox-retry",
                                  "v6-kept-counts", "v7-sleeping-threads", "v8-inbox-senders",
                                  "v9-no-inbox-senders", "v10-hidden-rows", "v11-text-merge-when-idle",
                                  "v12-bulk-senders", "v13-no-unused-indexes", "v14-set-aside-headers",
                                  "v15-waiting-flags", "v16-sent-copies", "v17-sent-copy-refusals"}));
            const QStringList messageColumns = columns(db, "message");
            // Columns added by migrations come after the first 33: hidden, then category, then
            // invite.
            QCOMPARE(messageColumns.size(), 36);
            QCOMPARE(messageColumns.mid(33), (QStringList{"hidden", "category", "invite"}));
            QCOMPARE(names(db, "PRAGMA foreign_keys"), QStringList{"1"});
        });

        // A second in-memory store is a separate database.
        store.db().write([](Sql::Connection &db) { Records::insert(db, account(QStringLiteral("a"))); });
        // Each default-constructed Store has its own in-memory database, so an account written to
        // one is absent from the other.
        Store other;
        QCOMPARE(other.accounts().size(), 0);
        QCOMPARE(store.accounts().size(), 1);
    }

    // A store at a file path creates the missing parent folders and sets WAL journaling,
    // synchronous NORMAL (1), temp_store MEMORY (2) and foreign keys on.
    void fileStoreCreatesFoldersAndUsesWal()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("deep/er/mail.sqlite"));
        {
            Store store(path);
            store.db().read([](Sql::Connection &db) {
                QCOMPARE(names(db, "PRAGMA journal_mode"), QStringList{"wal"});
                QCOMPARE(names(db, "PRAGMA synchronous"), QStringList{"1"});
                QCOMPARE(names(db, "PRAGMA temp_store"), QStringList{"2"});
                QCOMPARE(names(db, "PRAGMA foreign_keys"), QStringList{"1"});
            });
        }
        // Once the store has been destroyed, the database file is still on disk.
        QVERIFY(QFile::exists(path));
    }

    // Each insert fills in the record's id. Inserting any of the three records again, or another
    // message with the same account, folder and uid, throws Sql::Error.
    void insertGivesIdsAndRejectsDuplicates()
    {
        Store store;
        store.db().write([](Sql::Connection &db) {
            Records::insert(db, account(QStringLiteral("a")));
            Folder folder({}, QStringLiteral("a"), QStringLiteral("INBOX"), QStringLiteral("Inbox"), FolderRole::inbox,
                          0, 0, 0, 0, 0);
            Records::insert(db, folder);
            QVERIFY(folder.id);
            MessageRecord message(QStringLiteral("a"), *folder.id, 1);
            Records::insert(db, message);
            QVERIFY(message.id);
            OutboxItem item(QStringLiteral("a"), {}, {}, {}, QString(), QString(), QString(), QString(), {},
                            QDateTime::currentDateTimeUtc());
            Records::insert(db, item);
            QVERIFY(item.id);

            QVERIFY_THROWS_EXCEPTION(Sql::Error, Records::insert(db, message));
            QVERIFY_THROWS_EXCEPTION(Sql::Error, Records::insert(db, folder));
            QVERIFY_THROWS_EXCEPTION(Sql::Error, Records::insert(db, item));
            MessageRecord sameUid(QStringLiteral("a"), *folder.id, 1);
            QVERIFY_THROWS_EXCEPTION(Sql::Error, Records::insert(db, sameUid));

            // Read back by name: the stored row equals the record.
            auto select = db.prepare(QStringLiteral("SELECT * FROM message WHERE id = ?"));
            select.bind(1, *message.id);
            QVERIFY(select.step());
            QCOMPARE(Records::readMessage(select), message);
        });
    }

    void readsBooleansAndRejectsMissingColumns()
    {
        Store store;
        store.db().read([](Sql::Connection &db) {
            auto two = db.prepare("SELECT 2 AS isRead");
            QVERIFY(two.step());
            // boolean() reads any nonzero value as true (2 here). readAccount throws when a column
            // it needs is absent from the row.
            QVERIFY(two.boolean("isRead"));
            auto partial = db.prepare("SELECT 'x' AS id");
            QVERIFY(partial.step());
            QVERIFY_THROWS_EXCEPTION(Sql::Error, Records::readAccount(partial));
        });
    }

    void deletingAccountCascadesButKeepsOutbox()
    {
        Store store;
        store.db().write([](Sql::Connection &db) {
            Records::insert(db, account(QStringLiteral("a")));
            Folder folder({}, QStringLiteral("a"), QStringLiteral("INBOX"), QStringLiteral("Inbox"), FolderRole::inbox,
                          0, 0, 0, 0, 0);
            Records::insert(db, folder);
            MessageRecord message(QStringLiteral("a"), *folder.id, 1);
            Records::insert(db, message);
            OutboxItem item(QStringLiteral("a"), {}, {}, {}, QString(), QString(), QString(), QString(), {},
                            QDateTime::currentDateTimeUtc());
            Records::insert(db, item);
            // Deleting the account removes its folders and messages, while the outbox item it
            // queued remains.
            db.run("DELETE FROM account WHERE id = ?", QStringLiteral("a"));
            QCOMPARE(names(db, "SELECT COUNT(*) FROM folder"), QStringList{"0"});
            QCOMPARE(names(db, "SELECT COUNT(*) FROM message"), QStringList{"0"});
            QCOMPARE(names(db, "SELECT COUNT(*) FROM outbox"), QStringList{"1"});
        });
    }

    // The second, duplicate insert throws out of write, and the first insert is rolled back along
    // with it.
    void failedWriteRollsBack()
    {
        Store store;
        QVERIFY_THROWS_EXCEPTION(Sql::Error, store.db().write([](Sql::Connection &db) {
            Records::insert(db, account(QStringLiteral("a")));
            Records::insert(db, account(QStringLiteral("a")));
        }));
        QCOMPARE(store.accounts().size(), 0);
    }

    void accountsOrder()
    {
        Store store;
        QVERIFY(store.accounts().isEmpty());
        store.db().write([](Sql::Connection &db) {
            Records::insert(db, account(QStringLiteral("late"), 0, 20));
            Records::insert(db, account(QStringLiteral("second"), 1, 1));
            Records::insert(db, account(QStringLiteral("early"), 0, 10));
        });
        QStringList ids;
        for (const Account &a : store.accounts())
            ids.append(a.id);
        // Accounts come ordered by sortOrder, then createdAt: early (0, 10), late (0, 20), second
        // (1, 1).
        QCOMPARE(ids, (QStringList{"early", "late", "second"}));
    }

    // A database made before categories and invitations existed.
    void migratesVersionOneDatabase()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mail.sqlite"));
        {
            // Plain SQLite builds a file at the first schema with only migration v1 recorded. It
            // holds six messages (2 to 6 bulk, 4 hidden) and an outbox row with no retry columns
            // to fill.
            sqlite3 *raw = nullptr;
            QCOMPARE(sqlite3_open(path.toUtf8().constData(), &raw), SQLITE_OK);
            const QByteArray script = QByteArray(Store::schemaV1()) +
                "CREATE TABLE velk_migrations (identifier TEXT NOT NULL PRIMARY KEY);"
                "INSERT INTO velk_migrations VALUES ('v1');"
                "INSERT INTO account VALUES ('a','a@x','A','A','#fff','imap','h',993,'h',465,'u',0,0);"
                "INSERT INTO folder (accountId, path, name, role) VALUES ('a','INBOX','Inbox','inbox');"
                "INSERT INTO message (accountId, folderId, uid, fromAddress, subject, isBulk, listUnsubscribe, otpCode, hidden) VALUES"
                " ('a',1,1,'friend@example.org','Dinner?',0,'','',0),"
                " ('a',1,2,'news@shop.example','50% off everything',1,'<mailto:u@x>','',0),"
                " ('a',1,3,'team@facebookmail.com','Your receipt',1,'','',0),"
                " ('a',1,4,'no-reply@bank.example','Hello',1,'','123456',1),"
                " ('a',1,5,'hello@brand.example','',1,'','',0),"
                " ('a',1,6,'someone@plain.example','Monthly report is ready',1,'','',0);"
                "INSERT INTO outbox (accountId, toList, ccList, bccList, subject, body, inReplyTo, refs, attachmentPaths,"
                " sendAt, state, lastError) VALUES ('a','[]','[]','[]','Queued','','','','[]',1800000000,'pending','');";
            char *error = nullptr;
            QCOMPARE(sqlite3_exec(raw, script.constData(), nullptr, nullptr, &error), SQLITE_OK);
            sqlite3_close(raw);
        }

        // Gives uid:category:invite for each message, ordered by uid, so two openings can be
        // compared.
        auto snapshot = [](Store &store) {
            return store.db().read([](Sql::Connection &db) {
                QStringList rows;
                auto select = db.prepare("SELECT uid, category, invite FROM message ORDER BY uid");
                while (select.step())
                    rows.append(QStringLiteral("%1:%2:%3").arg(select.int64(0)).arg(select.text(1), select.text(2)));
                return rows;
            });
        };

        QStringList first;
        {
            Store store(path);
            store.db().read([](Sql::Connection &db) {
                const QStringList all = columns(db, "message");
                QCOMPARE(all.mid(33), (QStringList{"hidden", "category", "invite"}));
                // Opening runs every later migration: the new columns land at the end, and each
                // migration is recorded.
                QCOMPARE(names(db, "SELECT identifier FROM velk_migrations"), sorted(Store::migrationNames()));
                // The row a change hid and never committed, found by the index.
                QCOMPARE(names(db, "SELECT uid FROM message INDEXED BY message_hidden WHERE hidden = 1"),
                         QStringList{"4"});
            });
            first = snapshot(store);
            // An item queued before retries existed reads as never tried.
            const QList<OutboxItem> queued = store.outbox(QStringLiteral("pending"));
            QCOMPARE(queued.size(), 1);
            QCOMPARE(queued[0].attempts, 0);
            QCOMPARE(queued[0].dueAt(), 1'800'000'000.0);
            // Opening fills in each row's category and leaves invite empty. Row 5, bulk with an
            // empty subject, gets promotions.
            QCOMPARE(first, (QStringList{"1:primary:", "2:promotions:", "3:social:", "4:updates:",
                                         "5:promotions:", "6:updates:"}));
        }
        // The categories are exactly what the analysis gives each bulk row.
        QCOMPARE(Detection::category("hello@brand.example", "", true, "", ""), QStringLiteral("promotions"));

        // Opening a second time must change nothing: the rows are the same and each migration is
        // recorded exactly once.
        Store again(path);
        QCOMPARE(snapshot(again), first);
        again.db().read([](Sql::Connection &db) {
            QCOMPARE(names(db, "SELECT COUNT(*) FROM velk_migrations"),
                     QStringList{QString::number(Store::migrationNames().size())});
        });
    }

    // A file left at an earlier version, as that build made it, is upgraded
    // by the next ordinary opening.
    void opensAtAnEarlierVersion()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mail.sqlite"));
        const QString tables = QStringLiteral("SELECT name FROM sqlite_master WHERE name IN ('inbox_thread', "
                                              "'message_hidden') ORDER BY name");
        {
            // The second argument stops migrating at the named identifier. The first five
            // migrations are recorded, and neither inbox_thread nor message_hidden exists yet.
            Store store(path, QStringLiteral("v5-outbox-retry"));
            store.db().read([&](Sql::Connection &db) {
                QCOMPARE(names(db, "SELECT identifier FROM velk_migrations"), Store::migrationNames().mid(0, 5));
                QCOMPARE(names(db, tables.toUtf8().constData()), QStringList());
            });
        }
        // An ordinary opening of the same file applies the remaining migrations.
        Store store(path);
        store.db().read([&](Sql::Connection &db) {
            QCOMPARE(names(db, "SELECT identifier FROM velk_migrations"), sorted(Store::migrationNames()));
            QCOMPARE(names(db, tables.toUtf8().constData()), (QStringList{"inbox_thread", "message_hidden"}));
        });
        // An identifier that names no migration throws std::invalid_argument.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, Store(std::nullopt, QStringLiteral("v99")));
    }

    // A store of the build before waiting changes were kept opens with all
    // its messages; a change kept then holds its column against reconcile
    // until it is ended, and goes with its message.
    void aStoreOfTodayKeepsEveryMessageAndTakesWaitingChanges()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mail.sqlite"));
        // Shows uid, then isRead and isFlagged as two digits: "2:00" is unread and unflagged.
        auto rows = [](Store &store) {
            return store.db().read([](Sql::Connection &db) {
                return names(db, "SELECT uid || ':' || isRead || isFlagged FROM message ORDER BY uid");
            });
        };
        qint64 folderId = 0;
        {
            // The file stops at v13, so the waiting-change migrations run at the next opening.
            Store store(path, QStringLiteral("v13-no-unused-indexes"));
            store.save(account(QStringLiteral("a")));
            folderId = *store.upsertFolder(QStringLiteral("a"), QStringLiteral("INBOX"), QStringLiteral("Inbox"),
                                           FolderRole::inbox).id;
            QList<MessageRecord> messages;
            for (qint64 uid : {1, 2, 3}) {
                MessageRecord message(QStringLiteral("a"), folderId, uid);
                message.isRead = uid != 2;
                messages.append(message);
            }
            store.insertHeaders(messages, FolderRole::inbox);
            QCOMPARE(rows(store), (QStringList{"1:10", "2:00", "3:10"}));
        }
        Store store(path);
        QCOMPARE(rows(store), (QStringList{"1:10", "2:00", "3:10"}));

        QList<qint64> ids;
        store.db().read([&](Sql::Connection &db) {
            auto select = db.prepare("SELECT id FROM message ORDER BY uid");
            while (select.step())
                ids.append(select.int64(0));
        });
        // Row 2 is marked read and row 3 flagged, both kept as waiting changes.
        store.setFlagWaiting({ids[1]}, QStringLiteral("isRead"), true);
        store.setFlagWaiting({ids[2]}, QStringLiteral("isFlagged"), true);
        const QList<WaitingFlag> waiting = store.waitingFlags(QStringLiteral("a"));
        QCOMPARE(waiting.size(), 2);
        // The server still has the old state: the waiting columns stay.
        const QHash<qint64, ServerFlags> server{{1, {true, false, false}}, {2, {false, false, false}},
                                                {3, {true, false, false}}};
        // While a change is waiting, reconcile leaves its column as set locally, so rows 2 and 3
        // keep read and flagged against the server state passed in.
        store.reconcile(folderId, server, {1, 3});
        QCOMPARE(rows(store), (QStringList{"1:10", "2:10", "3:11"}));
        // Ending row 2's change lets the next reconcile take the server's unread state, giving
        // "2:00"; row 3's change still holds.
        store.endWaitingFlags({waiting[0]});
        store.reconcile(folderId, server, {1, 3});
        QCOMPARE(rows(store), (QStringList{"1:10", "2:00", "3:11"}));
        // Deleting row 3 removes its waiting change as well, so none remain.
        store.deleteMessages({ids[2]});
        QVERIFY(!store.hasWaitingFlags());
    }

    // A store of the build before Sent copies were kept opens with every
    // outbox item as it was, and one of the build before refused copies were
    // kept with every kept copy; from then on a copy keeps its refusal.
    void theOutboxOfAnEarlierStoreIsKept()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mail.sqlite"));
        const QStringList states{QStringLiteral("pending"), QStringLiteral("sending"), QStringLiteral("failed")};
        // One line per item across the three states: id, state, subject and lastError.
        auto items = [&](Store &store) {
            QStringList rows;
            for (const QString &state : states)
                for (const OutboxItem &item : store.outbox(state))
                    rows.append(QStringLiteral("%1 %2 %3 %4").arg(*item.id).arg(item.state, item.subject, item.lastError));
            return rows;
        };
        QStringList before;
        {
            Store store(path, QStringLiteral("v13-no-unused-indexes"));
            for (const QString &state : states) {
                const OutboxItem item(QStringLiteral("A"), {}, {}, {}, state, QStringLiteral("Body"), {}, {}, {},
                                      dateFromSeconds(1'800'000'000));
                store.setOutbox(*store.enqueue(item).id, state, QStringLiteral("why"));
            }
            before = items(store);
        }
        Account account;
        account.id = QStringLiteral("A");
        // The length of 10 includes the embedded zero byte, so the stored copy has to keep the
        // bytes after it.
        const QByteArray copy("copy\0bytes", 10);
        {
            // Opened at v16, the file still holds all three v13 items.
            Store store(path, QStringLiteral("v16-sent-copies"));
            QCOMPARE(items(store), before);
            QCOMPARE(before.size(), 3);
            store.save(account);
            store.markSent(*store.outbox(QStringLiteral("pending")).first().id, account.id, copy, 1'800'000'001);
        }
        Store store(path);
        // The sent item leaves the outbox, so the first line, the pending item's, is gone.
        QCOMPARE(items(store), before.mid(1));
        const QList<Store::SentCopy> kept = store.sentCopies(account.id);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept[0].message, copy);
        QCOMPARE(kept[0].sentAt, 1'800'000'001.0);
        // A kept copy starts with no refusal. refuseSentCopy records one, which shows both on the
        // copy and for the account.
        QCOMPARE(kept[0].refusal, std::nullopt);
        QCOMPARE(store.sentCopyRefusal(account.id), std::nullopt);
        store.refuseSentCopy(kept[0].id, QStringLiteral("Quota exceeded."));
        QCOMPARE(store.sentCopies(account.id).value(0).refusal, std::optional(QStringLiteral("Quota exceeded.")));
        QCOMPARE(store.sentCopyRefusal(account.id), std::optional(QStringLiteral("Quota exceeded.")));
    }

    // A file of 8192 bytes in a fixed, non-database pattern makes the store throw Sql::Error, and
    // the file's hash is the same afterwards, so opening wrote nothing into it.
    void corruptFileIsRefusedUntouched()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mail.sqlite"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray noise(8192, '\0');
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 7919 + 13) % 251);
        file.write(noise);
        file.close();
        const QByteArray before = fileHash(path);
        QVERIFY_THROWS_EXCEPTION(Sql::Error, Store{path});
        QCOMPARE(fileHash(path), before);
    }

    void unwritableFolderFails()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // A plain file stands where a folder is needed, so creating file/sub fails and the store
        // throws FileError.
        QVERIFY_THROWS_EXCEPTION(FileError, Store{dir.filePath(QStringLiteral("file/sub/mail.sqlite"))});
    }

    // Eight threads each read the single account 50 times at once: 8 × 50 × 1 = 400 when every
    // read succeeds.
    void readersRunBesideTheWriter()
    {
        QTemporaryDir dir;
        Store store(dir.filePath(QStringLiteral("mail.sqlite")));
        store.db().write([](Sql::Connection &db) { Records::insert(db, account(QStringLiteral("a"))); });
        std::atomic<int> seen{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                for (int j = 0; j < 50; ++j)
                    seen += int(store.accounts().size());
            });
        for (auto &t : threads)
            t.join();
        QCOMPARE(seen.load(), 400);
    }

    // The log is copied into the file off the writer, also when a reader
    // on an older state held the copy back and no write follows; however
    // long the writer keeps on, the log stays some sixteen thousand pages long.
    void theLogIsCopiedBackAndStaysBounded()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mail.sqlite"));
        Store store(path);
        store.db().write([](Sql::Connection &db) { db.executeScript(QStringLiteral("CREATE TABLE bulk (b BLOB)")); });
        auto writePages = [&](int pages) {
            store.db().write([&](Sql::Connection &db) {
                for (int n = 0; n < pages; ++n)
                    db.run("INSERT INTO bulk (b) VALUES (randomblob(4000))");
            });
        };
        const qint64 before = QFileInfo(path).size();
        std::promise<void> reading;
        std::promise<void> written;
        // The promises order the steps: the reader opens a read on the state before the big write,
        // the write runs, and then the reader ends. Holding that read keeps the log from being
        // copied back while it lasts.
        std::thread reader([&] {
            store.db().read([&](Sql::Connection &db) {
                db.prepare("SELECT COUNT(*) FROM bulk").step();
                reading.set_value();
                written.get_future().wait();
            });
        });
        reading.get_future().wait();
        writePages(1100);
        written.set_value();
        reader.join();
        // After that, with no further write, the file has to grow past 1000 pages of 4096 bytes
        // within 30 seconds, which shows the log was copied back once the reader left.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > before + 1000 * 4096, 30000);

        qint64 largest = 0;
        // 120 rounds of 300 rows each. Throughout, the log's largest size has to stay under 16600
        // × 4120 bytes.
        for (int round = 0; round < 120; ++round) {
            writePages(300);
            largest = std::max(largest, QFileInfo(path + QStringLiteral("-wal")).size());
        }
        QVERIFY2(largest < 16600 * 4120, qPrintable(QString::number(largest)));
        // Every row survives: 1100 + 120 × 300 = 37,100.
        QCOMPARE(store.db().read([](Sql::Connection &db) {
            auto select = db.prepare("SELECT COUNT(*) FROM bulk");
            select.step();
            return select.int64(0);
        }), 1100 + 120 * 300);
    }

    // A batch is one transaction: its reads see its own writes, other
    // threads see nothing until it ends, a failed step undoes only itself and
    // a failure that leaves the batch undoes all of it.
    void batchIsOneTransaction()
    {
        QTemporaryDir dir;
        Store store(dir.filePath(QStringLiteral("mail.sqlite")));
        qsizetype seenOutside = -1;
        store.db().batch([&] {
            store.save(account(QStringLiteral("a")));
            // Reads inside the batch see its own writes.
            QCOMPARE(store.accounts().size(), 1);
            // The failing write throws inside the batch; it undoes only its own b and duplicate a,
            // and the batch's a stays.
            QVERIFY_THROWS_EXCEPTION(Sql::Error, store.db().write([](Sql::Connection &db) {
                Records::insert(db, account(QStringLiteral("b")));
                Records::insert(db, account(QStringLiteral("a")));
            }));
            // A nested batch becomes part of the outer one.
            store.db().batch([&] { store.save(account(QStringLiteral("c"))); });
            // Another thread reads outside the open transaction and sees 0 accounts.
            std::thread([&] { seenOutside = store.accounts().size(); }).join();
        });
        QCOMPARE(seenOutside, 0);
        QStringList ids;
        for (const Account &a : store.accounts())
            ids.append(a.id);
        QCOMPARE(ids, (QStringList{"a", "c"}));

        // Throwing out of the batch undoes d, leaving a and c.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, store.db().batch([&] {
            store.save(account(QStringLiteral("d")));
            throw std::runtime_error("stopped");
        }));
        QCOMPARE(store.accounts().size(), 2);
        store.save(account(QStringLiteral("e"))); // the writer is free again
        QCOMPARE(store.accounts().size(), 3);
    }
    // Readers lent for a split read see what the lender sees, never a write
    // committed after the lender began. A log that never held a frame gives
    // no snapshot: then only an unwritten log proves the state the same.
    // A busy pool lends what it has without waiting.
    void lentReadersShareTheLendersState_data()
    {
        // emptyLog says whether the log ever held a frame after reopening, writeBetween whether
        // another thread commits after the lender began, and lent how many helpers are expected.
        // Only an empty log combined with a write in between lends none.
        QTest::addColumn<bool>("emptyLog");
        QTest::addColumn<bool>("writeBetween");
        QTest::addColumn<int>("lent");
        QTest::newRow("log, quiet") << false << false << 3;
        QTest::newRow("log, written") << false << true << 3;
        QTest::newRow("empty log, quiet") << true << false << 3;
        QTest::newRow("empty log, written") << true << true << 0;
    }

    void lentReadersShareTheLendersState()
    {
        QFETCH(bool, emptyLog);
        QFETCH(bool, writeBetween);
        QFETCH(int, lent);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mail.sqlite"));
        {
            // Creates the table and truncates the log, so the reopened database starts with an
            // empty log.
            Sql::Database first(path, nullptr);
            first.write([](Sql::Connection &db) { db.executeScript(QStringLiteral("CREATE TABLE t (x); INSERT INTO t VALUES (1)")); });
            first.writeWithoutTransaction(
                [](Sql::Connection &db) { db.executeScript(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")); });
        }
        Sql::Database database(path, nullptr);
        // The insert and delete leave frames in the log while the table stays at one row.
        if (!emptyLog)
            database.write([](Sql::Connection &db) { db.executeScript(QStringLiteral("INSERT INTO t VALUES (2); DELETE FROM t WHERE x = 2")); });
        auto rows = [](Sql::Connection &db) {
            auto select = db.prepare("SELECT count(*) FROM t");
            select.step();
            return select.int64(0);
        };
        database.read([&](Sql::Connection &db) {
            QCOMPARE(rows(db), 1);
            if (writeBetween) {
                // Another thread commits a second row while the lender's read is still open.
                std::thread([&] {
                    database.write([](Sql::Connection &w) { w.executeScript(QStringLiteral("INSERT INTO t VALUES (3)")); });
                }).join();
            }
            // Each lent helper must see the lender's state of 1 row, not the later commit.
            const auto helpers = database.lendReaders(db, 3);
            QCOMPARE(int(helpers.connections().size()), lent);
            for (Sql::Connection *helper : helpers.connections())
                QCOMPARE(rows(*helper), 1);
            if (lent == 3) {
                // Four of the eight readers are taken, and two stay free.
                QCOMPARE(int(database.lendReaders(db, 3).connections().size()), 2);
            }
        });
        // Once the read ends, a new read sees the committed row only when it was written: 2 rows,
        // otherwise 1.
        QCOMPARE(database.read(rows), writeBetween ? 2 : 1);
    }

    // optimize() analyses each index of a table never analysed, and every
    // reader opened before (idle, or busy while it ran) plans with the new
    // statistics afterwards: a connection reads them only when it opens.
    void optimizeAnalysesAndRenewsReaders()
    {
        QTemporaryDir dir;
        Sql::Database database(dir.filePath(QStringLiteral("mail.sqlite")), nullptr);
        database.write([](Sql::Connection &db) {
            // 2000 rows with a running from 1 to 2000 and b alternating between 0 and 1.
            db.executeScript(QStringLiteral(
                "CREATE TABLE t (a INTEGER, b INTEGER); CREATE INDEX t_b ON t(b); CREATE INDEX t_a ON t(a);"
                "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 2000) "
                "INSERT INTO t SELECT v, v % 2 FROM n"));
        });
        // Without statistics the equality on b looks the narrower; with
        // them, half the rows have b = 1.
        auto plan = [](Sql::Connection &db) {
            auto explain = db.prepare("EXPLAIN QUERY PLAN SELECT * FROM t WHERE b = 1 AND a > 5");
            explain.step();
            // Column 3 of an EXPLAIN QUERY PLAN row is the detail text.
            return explain.text(3);
        };
        const QString guessed = QStringLiteral("SEARCH t USING INDEX t_b (b=?)");
        const QString measured = QStringLiteral("SEARCH t USING INDEX t_a (a>?)");

        int analysed = -1;
        // A busy reader, and on another thread an idle second reader, both plan with t_b before
        // optimize runs, and optimize reports two indexes analysed.
        database.read([&](Sql::Connection &busy) {
            QCOMPARE(plan(busy), guessed);
            std::thread([&] {
                QCOMPARE(database.read(plan), guessed); // a second reader, idle from here on
                analysed = database.optimize();
            }).join();
        });
        QCOMPARE(analysed, 2);
        // Afterwards both the reader used before and a lent helper choose t_a.
        database.read([&](Sql::Connection &db) {
            const auto helpers = database.lendReaders(db, 1);
            QCOMPARE(int(helpers.connections().size()), 1);
            QCOMPARE(plan(db), measured);
            QCOMPARE(plan(*helpers.connections().front()), measured);
        });
        // A second optimize finds nothing left to analyse.
        QCOMPARE(database.optimize(), 0);
    }

    // A reader on another connection sees every row committed before it
    // began, whole, while the writer commits batch after batch (one larger
    // than the log layer gathers in one write); and goes on doing so after
    // the log is copied back into the file and starts over. With the log's
    // writes gathered, and without.
    void aReaderSeesEveryCommitWhileTheWriterGoesOn_data()
    {
        QTest::addColumn<Sql::Database::LogWrites>("logWrites");
        QTest::newRow("gathered") << Sql::Database::LogWrites::gathered;
        QTest::newRow("plain") << Sql::Database::LogWrites::plain;
    }

    void aReaderSeesEveryCommitWhileTheWriterGoesOn()
    {
        QFETCH(Sql::Database::LogWrites, logWrites);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mail.sqlite"));
        auto prepare = [](Sql::Connection &db) { db.executeScript(QStringLiteral("PRAGMA synchronous = NORMAL")); };
        // Four readers, the chosen log write mode, and synchronous NORMAL run through the prepare
        // callback.
        Sql::Database database(path, prepare, 4, logWrites);
        // Each row's text repeats its id's last byte: a page read from a log
        // frame not yet written holds other bytes or none.
        database.write([](Sql::Connection &db) {
            db.executeScript(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL)"));
        });
        // Inserts ids from the first bound value to the second, inclusive. Each x is 1500 copies
        // of the id's low byte in hex, 3000 characters: id 300 gives "2C" repeated, since 300 %
        // 256 = 44.
        const char *insert = "INSERT INTO t (id, x) SELECT v, replace(hex(zeroblob(1500)), '00', printf('%02X', v % 256)) "
                             "FROM (WITH RECURSIVE n(v) AS (SELECT ? UNION ALL SELECT v + 1 FROM n WHERE v < ?) "
                             "SELECT v FROM n)";
        // Returns the row count, the number of rows whose x doesn't match their id, and the
        // largest id. A whole snapshot has 0 mismatches and a largest id equal to the count, since
        // ids run from 1 with no gaps.
        const char *check = "SELECT COUNT(*), IFNULL(SUM(x != replace(hex(zeroblob(1500)), '00', printf('%02X', id % 256))), 0), "
                            "IFNULL(MAX(id), 0) FROM t";
        std::atomic<qint64> committed{0};
        std::atomic<int> reads{0};
        // The reader stops between two reads while the log is copied back
        // whole; the fault is set and read under the same lock, and wakes a
        // writer that waits for the pause.
        std::mutex pauseLock;
        std::condition_variable pauseChanged;
        bool pauseAsked = false, paused = false, done = false;
        QString fault;
        // Setting and reading the fault under pauseLock also wakes copyLogBack if it is waiting
        // for a pause that will never come.
        auto fail = [&](const QString &message) {
            std::lock_guard lock(pauseLock);
            fault = message;
            pauseChanged.notify_all();
        };
        auto failed = [&] {
            std::lock_guard lock(pauseLock);
            return !fault.isEmpty();
        };
        std::thread reader([&] {
            try {
                for (;;) {
                    {
                        // Pause handshake: the reader sets paused, wakes the writer, waits until
                        // pauseAsked clears, and only then checks done.
                        std::unique_lock lock(pauseLock);
                        if (pauseAsked) {
                            paused = true;
                            pauseChanged.notify_all();
                            pauseChanged.wait(lock, [&] { return !pauseAsked; });
                            paused = false;
                        }
                        if (done)
                            return;
                    }
                    // committed is loaded before the read starts, so the snapshot must hold at
                    // least that many rows.
                    const qint64 before = committed.load();
                    database.read([&](Sql::Connection &db) {
                        auto select = db.prepare(check);
                        select.step();
                        const qint64 rows = select.int64(0);
                        if (rows < before || select.int64(1) != 0 || select.int64(2) != rows)
                            fail(QStringLiteral("%1 rows (%2 committed), %3 wrong, last id %4")
                                     .arg(rows).arg(before).arg(select.int64(1)).arg(select.int64(2)));
                    });
                    ++reads;
                    if (failed())
                        return;
                }
            } catch (const Sql::Error &e) {
                fail(e.message());
            }
        });
        // Whichever way the test leaves, the reader is stopped and joined.
        auto stopReader = [&] {
            if (!reader.joinable())
                return;
            {
                std::lock_guard lock(pauseLock);
                done = true;
                pauseAsked = false;
            }
            pauseChanged.notify_all();
            reader.join();
        };
        const auto stopOnExit = qScopeGuard(stopReader);
        // Waits until the reader is paused (or has failed), then runs a RESTART checkpoint,
        // retrying on SQLITE_BUSY up to 100 times 10 ms apart, and finally releases the reader.
        // After a RESTART checkpoint the next writer starts the log from its beginning.
        auto copyLogBack = [&] {
            std::unique_lock lock(pauseLock);
            pauseAsked = true;
            pauseChanged.wait(lock, [&] { return paused || !fault.isEmpty(); });
            int rc = SQLITE_BUSY;
            // The store's own copying may hold the log for a moment.
            for (int attempt = 0; attempt < 100 && rc == SQLITE_BUSY; ++attempt) {
                database.writeWithoutTransaction([&](Sql::Connection &db) {
                    rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
                });
                if (rc == SQLITE_BUSY)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            pauseAsked = false;
            pauseChanged.notify_all();
            return rc;
        };
        qint64 rows = 0;
        const QString log = path + QStringLiteral("-wal");
        qint64 largestLog = 0;
        for (int batch = 0; batch < 150 && !failed(); ++batch) {
            // 149 batches of 40 rows and batch 75 of 500 make 6460 rows. Batches 24, 49, 74, 99,
            // 124 and 149 each copy the log back, six times in all.
            const qint64 count = batch == 75 ? 500 : 40;
            database.write([&](Sql::Connection &db) { db.run(insert, rows + 1, rows + count); });
            rows += count;
            // committed is raised only after the write returns, so any reader that loads it must
            // find at least that many rows.
            committed = rows;
            largestLog = std::max(largestLog, QFileInfo(log).size());
            if (batch % 25 == 24)
                QCOMPARE(copyLogBack(), SQLITE_OK);
        }
        // The reader must manage more than 20 reads, or report a failure, within 120 seconds.
        QTRY_VERIFY2_WITH_TIMEOUT(reads.load() > 20 || failed(), "more than 20 reads beside the writer", 120000);
        stopReader();
        QVERIFY2(fault.isEmpty(), qPrintable(fault));

        // Some 6,500 pages went through a log that started over on the way.
        QVERIFY2(largestLog < rows * 1000, qPrintable(QString::number(largestLog)));
        // A final read sees every row whole.
        database.read([&](Sql::Connection &db) {
            auto select = db.prepare(check);
            select.step();
            QCOMPARE(select.int64(0), rows);
            QCOMPARE(select.int64(1), 0);
        });
    }
};

// Runs the tests with a core application and no GUI.
QTEST_GUILESS_MAIN(DatabaseTest)
#include "tst_database.moc"
