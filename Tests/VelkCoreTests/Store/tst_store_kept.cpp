// The store against the statements it used to run (StoreReference.h) on
// seeded random stores, the rows it keeps against a recount after every kind
// of write, and the upgrade of files made by earlier versions.

#include "StoreReference.h"

#include "Records/SeededGenerator.h"
#include "Store/DemoData.h"
#include "Store/Relevance.h"
#include "Store/SyntheticRows.h"

#include <sqlite3.h>

#include <QTemporaryDir>
#include <QTest>

using namespace Velk;

namespace {

// A fixed clock value. The Stores here are set to it through setClock, and generated dates,
// snoozes and activity dates are offsets from it, so one seed always builds the same rows and the
// same answers.
constexpr double fixedNow = 1800000000.0;
// Seconds in a day, for writing offsets from fixedNow.
constexpr double day = 86400.0;

// Bulk rows draw their category from these, and other rows get "primary". verifySameResults also
// uses these as the tabs it checks, besides no category at all.
const QStringList categories = {QStringLiteral("primary"), QStringLiteral("updates"), QStringLiteral("promotions"),
                                QStringLiteral("social")};
// Subjects and snippets are drawn from these words. Several are prefixes of others ("w1" of "w12"
// and "w123", "appl" of "apple" and "apply"), so prefix queries such as "ap" or "w1" match several
// terms. One word carries an accent, and the query "cafe" is set against it.
const QStringList words = {QStringLiteral("invoice"), QStringLiteral("lisbon"), QStringLiteral("trip"),
                           QStringLiteral("apple"),   QStringLiteral("apply"),  QStringLiteral("zebra"),
                           QStringLiteral("w1"),      QStringLiteral("w12"),    QStringLiteral("w123"),
                           QStringLiteral("café"),    QStringLiteral("report"), QStringLiteral("agenda")};
// Case variants and the accounts' own addresses are among the senders.
const QList<MailAddress> senders = {
    {QStringLiteral("Ann Lee"), QStringLiteral("ann@example.org")},
    {QStringLiteral("ann lee"), QStringLiteral("Ann@Example.org")},
    {QStringLiteral("Bob"), QStringLiteral("bob@shop.example")},
    {QStringLiteral("News Team"), QStringLiteral("news@letters.example")},
    {QStringLiteral("Newsletter"), QStringLiteral("news@letters.example")},
    {QString(), QStringLiteral("noreply@bank.example")},
    {QStringLiteral("Carl Jones"), QStringLiteral("carl@x.example")},
    {QStringLiteral("Me"), QStringLiteral("a@example.org")},
    {QStringLiteral("Nobody"), QString()},
    {QStringLiteral("Zoë Åberg"), QStringLiteral("zoe@nord.example")},
};

Account account(const QString &id)
{
    return {id, id + QStringLiteral("@example.org"), id, id, QStringLiteral("#ff0000"), QStringLiteral("imap"),
            QStringLiteral("imap.example.org"), 993, QStringLiteral("smtp.example.org"), 465, id, 0, 0};
}

// A store of random mail over two months before the fixed time: three
// accounts, every role, copies across folders, shared thread ids, flags,
// questions, bulk senders, snoozes in the past and future, hidden rows.
class RandomMail {
public:
    // The seed fixes every later draw, so two generators with the same seed build the same store.
    explicit RandomMail(std::uint64_t seed) : random(seed) {}

    // The single source of every random choice. The write test draws the kind of its next write
    // from it too, so one seed fixes the whole run.
    SeededGenerator random;
    // Later rows get later dates, as mail stored by incremental syncs does.
    bool datesFollowIds = false;
    // Now and then a gap in the ids, so rows fall into many of search's id blocks.
    bool idGaps = true;
    // Several rows in one insertHeaders call, not one at a time.
    bool batches = false;
    // The role of each folder the generator made, keyed by folder id. The tests update it when
    // they change a folder's role or delete an account, so that someFolder and insert use the
    // current roles.
    QHash<qint64, FolderRole> folderRoles;
    // The owning account of each folder id. message() reads it to set accountId, and
    // deleteAccount's case removes an account's folders from it.
    QHash<qint64, QString> folderAccounts;
    // Rows as insertHeaders returned them, with their ids. The write test replaces them after each
    // step with their current state, so that picks, copies and someIds only see rows that still
    // exist.
    QList<MessageRecord> stored;
    // The last uid handed out, shared by all folders, so no two generated rows get the same uid.
    // reconcile is given the range from 0 to this value.
    qint64 uid = 0;
    // The number of records built so far. It makes messageIds unique and spreads the dates apart.
    int serial = 0;

    // True when the draw from 0 to 99 is below percent. For example, chance(30) holds for draws 0
    // to 29.
    bool chance(int percent) { return int(random.next(100)) < percent; }
    // Picks a uniformly drawn element. The list must not be empty, which is why callers check
    // isEmpty first.
    template <typename T>
    const T &pick(const QList<T> &list) { return list.at(int(random.next(quint64(list.size())))); }

    // Saves accounts a, b and c. a and b get one folder per role, named by the role's raw value. c
    // gets only an inbox, so per-account counts and categories differ between accounts.
    void setUp(Store &store)
    {
        for (const QString &id : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
            store.save(account(id));
        for (const QString &id : {QStringLiteral("a"), QStringLiteral("b")}) {
            for (FolderRole role : FolderRoles::allCases) {
                const QString word = FolderRoles::rawValue(role);
                addFolder(store, id, word, role);
            }
        }
        addFolder(store, QStringLiteral("c"), QStringLiteral("INBOX"), FolderRole::inbox);
    }

    void addFolder(Store &store, const QString &accountId, const QString &path, FolderRole role)
    {
        // upsertFolder is taken to return the folder with its id set. Both maps record it so that
        // later draws can choose the folder.
        const qint64 id = *store.upsertFolder(accountId, path, path, role).id;
        folderRoles.insert(id, role);
        folderAccounts.insert(id, accountId);
    }

    // Returns a folder id for the next row. Half the time the choice is limited to inbox folders,
    // so inbox scopes hold many rows. Otherwise every folder, inboxes included, can be drawn.
    qint64 someFolder()
    {
        const QList<qint64> ids = folderRoles.keys();
        // Half of the mail lands in an inbox.
        if (chance(50)) {
            QList<qint64> inboxes;
            for (qint64 id : ids) {
                if (folderRoles.value(id) == FolderRole::inbox)
                    inboxes.append(id);
            }
            // If no inbox exists, for example after its account was deleted, the choice falls back
            // to all folders.
            if (!inboxes.isEmpty())
                return pick(inboxes);
        }
        return pick(ids);
    }

    // Joins count drawn words with spaces. A count of 0 gives an empty string, which happens for
    // snippets.
    QString text(int count)
    {
        QStringList result;
        for (int i = 0; i < count; ++i)
            result.append(pick(words));
        return result.join(QLatin1Char(' '));
    }

    // Builds one unsaved record for the folder. Each field consumes draws in a fixed order, so
    // reordering or adding a draw changes every seeded store and the rows each seed yields.
    MessageRecord message(qint64 folderId)
    {
        const QString accountId = folderAccounts.value(folderId);
        // uid is raised before use, so the first row gets uid 1.
        MessageRecord m(accountId, folderId, ++uid);
        ++serial;
        // Distinct dates, so that no two rows tie at the edge of a window.
        // Distinct dates: which of two rows with the same date enters search's
        // window is not settled.
        m.date = datesFollowIds ? fixedNow - 60 * day + double(serial) * 600 + double(random.next(3600))
                                : fixedNow - double(random.next(60 * 86400));
        // For example, serial 5 subtracts 5/1024 ≈ 0.0049 s, so two rows that drew the same second
        // still differ.
        m.date -= double(serial) / 1024.0;
        // The first three rows override the dates above. Serial 1 lands one second before 21 days
        // ago, serial 2 exactly on it, and serial 3 one second after.
        if (serial <= 3)
            m.date = fixedNow - 21 * day + double(serial - 2); // at the edges of needsReply
        // Only forty thread ids exist, so threads span folders and accounts.
        m.threadId = QStringLiteral("t%1").arg(random.next(40));
        m.messageId = QStringLiteral("<m%1@example.org>").arg(serial);
        // About 5% of rows carry no Message-ID. Later copies of such a row copy the empty value.
        if (chance(5))
            m.messageId.clear();
        // stored only holds rows already inserted, so rows within one batch never copy each other.
        QList<MessageRecord> sameAccount;
        for (const MessageRecord &s : stored) {
            if (s.accountId == accountId)
                sameAccount.append(s);
        }
        // The copy takes the identity and sender of a random earlier row of the same account,
        // keeping its thread. Its folder is the one passed in.
        if (!sameAccount.isEmpty() && chance(12)) {
            // A copy of a stored message in another folder.
            const MessageRecord &original = pick(sameAccount);
            m.messageId = original.messageId;
            m.threadId = original.threadId;
            m.subject = original.subject;
            m.fromName = original.fromName;
            m.fromAddress = original.fromAddress;
        } else {
            const MailAddress &from = pick(senders);
            m.fromName = from.name;
            m.fromAddress = from.address;
            m.subject = text(int(random.next(4)) + 1);
        }
        // inReplyTo points at some earlier row's Message-ID of the same account, which may itself
        // be empty.
        if (!sameAccount.isEmpty() && chance(20))
            m.inReplyTo = pick(sameAccount).messageId;
        m.snippet = text(int(random.next(6)));
        m.isRead = chance(60);
        m.isFlagged = chance(15);
        m.isAnswered = chance(20);
        m.hasAttachments = chance(15);
        m.isBulk = chance(35);
        m.asksQuestion = chance(30);
        // Only bulk rows leave the primary category.
        m.category = m.isBulk ? pick(categories) : QStringLiteral("primary");
        m.size = qint64(random.next(100000));
        if (chance(30))
            m.listUnsubscribe = QStringLiteral("<https://letters.example/u>");
        // Half of these rows carry the one-click form and half a different value.
        if (chance(20))
            m.listUnsubscribePost = chance(50) ? QStringLiteral("List-Unsubscribe=One-Click") : QStringLiteral("x");
        // About 8% sleep until a moment 1 s to 5 days after now, so they are still asleep. Of the
        // rest, about 5% have a snooze up to a day in the past and are already due.
        if (chance(8))
            m.snoozedUntil = fixedNow + double(random.next(5 * 86400)) + 1;
        else if (chance(5))
            m.snoozedUntil = fixedNow - double(random.next(86400));
        return m;
    }

    // Inserts exactly count rows. Each pass stores one row, or a batch cut to the rows still
    // wanted, and i advances by the batch size.
    void insert(Store &store, int count)
    {
        for (int i = 0; i < count;) {
            // Ids far apart now and then, over many of search's blocks of ids.
            if (idGaps && chance(3)) {
                // Raising the message entry in sqlite_sequence makes SQLite's AUTOINCREMENT give
                // the next row an id up to 699 higher. Before the first message exists, that entry
                // is absent and the update changes nothing.
                store.db().write([&](Sql::Connection &db) {
                    db.run("UPDATE sqlite_sequence SET seq = seq + ? WHERE name = 'message'", qint64(random.next(700)));
                });
            }
            const qint64 folderId = someFolder();
            const FolderRole role = folderRoles.value(folderId);
            // The batch always starts with a row of the folder just drawn, whose role is used for
            // the whole batch.
            QList<MessageRecord> batch = {message(folderId)};
            if (batches) {
                // Rows of one role in the folders of every account: threads
                // shared within the batch, snoozed beside awake, some hidden.
                QList<qint64> alike;
                // insertHeaders takes one role for all rows it is given, so extra rows only come
                // from folders with the same role, in any account.
                for (auto it = folderRoles.cbegin(); it != folderRoles.cend(); ++it) {
                    if (it.value() == role)
                        alike.append(it.key());
                }
                // The batch holds 1 to 12 rows, but never more than count - i. For example, with 3
                // rows still wanted and a draw of 9, size is 3.
                const int size = std::min(int(random.next(12)) + 1, count - i);
                while (batch.size() < size)
                    batch.append(message(pick(alike)));
                // Only batched rows are hidden here. Unbatched rows become hidden only through
                // build's update.
                for (MessageRecord &m : batch)
                    m.hidden = chance(5);
            }
            i += int(batch.size());
            // The returned rows carry the ids the store gave them, which someIds and later copies
            // need.
            for (const MessageRecord &row : store.insertHeaders(batch, role))
                stored.append(row);
        }
    }

    // Each stored row enters with the given chance, so the list may be empty.
    QList<qint64> someIds(int percent)
    {
        QList<qint64> ids;
        for (const MessageRecord &m : stored) {
            if (chance(percent))
                ids.append(*m.id);
        }
        return ids;
    }

    // The order matters: accounts and folders first, then rows, then about 8% of rows hidden, then
    // twelve activity entries of random kinds dated up to forty days before now.
    void build(Store &store, int count)
    {
        setUp(store);
        insert(store, count);
        store.update(someIds(8), QStringLiteral("hidden"), true);
        for (int i = 0; i < 12; ++i) {
            store.log(ActivityEvent(pick(QList<QString>{QStringLiteral("archived"), QStringLiteral("trashed"),
                                                        QStringLiteral("unsubscribed"), QStringLiteral("moved")}),
                                    qint64(random.next(5)) + 1, qint64(random.next(10000)),
                                    dateFromSeconds(fixedNow - double(random.next(40 * 86400)))));
        }
    }
};

// Runs the statement on a reader, joins each row's columns with '|' and sorts the lines. This way
// two statements compare equal whatever order they return rows in.
QStringList keptRows(Store &store, const char *sql)
{
    return store.db().read([&](Sql::Connection &db) {
        QStringList rows;
        auto select = db.prepare(sql);
        while (select.step()) {
            QStringList fields;
            for (int i = 0; i < select.columnCount(); ++i)
                fields.append(select.text(i));
            rows.append(fields.join(QLatin1Char('|')));
        }
        rows.sort();
        return rows;
    });
}

// Every kept table holds exactly what a recount from the messages gives.
void verifyKeptRows(Store &store, const QString &step)
{
    // Tables marked upperBound only need each recounted block kept with values at least as large.
    // Every other table must hold exactly the recount's rows.
    for (const Store::KeptTable &table : Store::keptTables()) {
        if (table.upperBound) {
            // Every recounted key is kept with at least its recounted value.
            const QString below = QStringLiteral("SELECT COUNT(*) FROM (%1) r LEFT JOIN %2 k ON k.block = r.block "
                                                 "WHERE k.newest IS NULL OR k.newest < r.newest OR k.newestUpTo < r.newestUpTo")
                                      .arg(QLatin1String(table.recount), QLatin1String(table.name));
            const qint64 lower = store.db().read([&](Sql::Connection &db) {
                auto select = db.prepare(below);
                select.step();
                return select.int64(0);
            });
            if (lower != 0) {
                qWarning() << "after" << step << table.name << lower << "keys below their recount";
                QFAIL("kept bound below a recount");
            }
            // An upper-bound table may keep values above the recount, so the exact comparison
            // below does not apply to it.
            continue;
        }
        // SELECT * is compared line by line with the recount, so the recount must list its columns
        // in the table's order.
        const QString kept = QStringLiteral("SELECT * FROM %1").arg(QLatin1String(table.name));
        const QStringList actual = keptRows(store, kept.toUtf8().constData());
        const QStringList expected = keptRows(store, table.recount);
        if (actual != expected) {
            qWarning() << "after" << step << table.name << "kept" << actual << "recounted" << expected;
            QFAIL("kept rows differ from a recount");
        }
    }
}

// The fixed views plus a search, every role across all accounts and for a and b alone, and each
// stored folder.
QList<MailboxScope> scopes(Store &store)
{
    QList<MailboxScope> result = {MailboxScope::needsReply(), MailboxScope::waiting(), MailboxScope::snoozed(),
                                  MailboxScope::flagged(), MailboxScope::search(QStringLiteral("lisbon"))};
    for (FolderRole role : FolderRoles::allCases) {
        result.append(MailboxScope::ofRole(role));
        result.append(MailboxScope::ofRole(role, QStringLiteral("a")));
        result.append(MailboxScope::ofRole(role, QStringLiteral("b")));
    }
    for (const Folder &folder : store.folders())
        result.append(MailboxScope::ofFolder(*folder.id));
    return result;
}

// Turns a scope into text for failure messages. A scope without an account shows "-".
QString describe(const MailboxScope &scope)
{
    return QStringLiteral("scope kind %1 role %2 account %3 folder %4")
        .arg(int(scope.kind()))
        .arg(FolderRoles::rawValue(scope.role()), scope.accountId().value_or(QStringLiteral("-")))
        .arg(scope.folderId());
}

// Contacts with equal counts come in the database's order, and the address
// of a group is the stored form of one of its rows with the greatest name:
// compare counts in order, and the senders of each count as a set.
bool sameContacts(const QList<MailAddress> &actual, const QList<Reference::Contact> &expected, Store &store,
                  const QString &typed, int limit)
{
    // A different length fails at once. Within equal lengths, order only matters between different
    // counts.
    if (actual.size() != expected.size())
        return false;
    // All contacts, with a limit far above the sender count, so the recounted count of any
    // returned sender can be looked up.
    const QList<Reference::Contact> all = Reference::contacts(store, typed, 100000);
    // Finds the recounted count of a returned contact by case-insensitive address and exact name,
    // or -1 when no recounted contact has both.
    auto counted = [&](const MailAddress &a) -> qint64 {
        for (const Reference::Contact &c : all) {
            if (c.address.toLower() == a.address.toLower() && c.name == a.name)
                return c.count;
        }
        return -1;
    };
    // Recounted contacts grouped by count, each as lowercased address and name. Any member of a
    // group may stand at that rank.
    QHash<qint64, QSet<QString>> byCount;
    for (const Reference::Contact &c : all)
        byCount[c.count].insert(c.address.toLower() + QLatin1Char('|') + c.name);
    // Each returned contact must have the count the reference puts at its position and be one of
    // the senders recounted with that count. So ties may come in any order.
    for (qsizetype i = 0; i < actual.size(); ++i) {
        if (counted(actual[i]) != expected[i].count)
            return false;
        if (!byCount.value(expected[i].count).contains(actual[i].address.toLower() + QLatin1Char('|') + actual[i].name))
            return false;
    }
    Q_UNUSED(limit);
    return true;
}

// One text per thread, as id@date/count/unread. Three decimals show the sub-second offsets that
// message() adds to dates.
QString rowsText(const QList<ThreadSummary> &rows)
{
    QStringList parts;
    for (const ThreadSummary &r : rows)
        parts.append(QStringLiteral("%1@%2/%3/%4").arg(*r.message.id).arg(r.message.date, 0, 'f', 3).arg(r.count).arg(r.unread));
    return parts.join(QLatin1Char(' '));
}

// A row without an id shows as 0.
QString idsText(const QList<MessageRecord> &rows)
{
    QStringList ids;
    for (const MessageRecord &m : rows)
        ids.append(QString::number(m.id.value_or(0)));
    return ids.join(QLatin1Char(' '));
}

// relevant() ranks as bm25 over every match does, for small and large limits.
void verifySameRelevance(Store &store, const QStringList &questions)
{
    for (const QString &question : questions) {
        // A limit of 1 or 3 keeps only the best matches, and 200 covers every match in these
        // stores.
        for (int limit : {1, 3, 12, 200}) {
            const auto actual = store.relevant(question, limit);
            const auto expected = Reference::relevant(store, question, limit);
            if (actual != expected) {
                qWarning() << question << limit << idsText(actual) << "expected" << idsText(expected);
                QFAIL("relevant differs");
            }
        }
    }
}

// The store and the reference statements give the same rows, order and numbers.
void verifySameResults(Store &store)
{
    // For each scope, the count and then the thread pages are compared with no category and with
    // each category. The pages are a first page of 7, the next 7, 3 from offset 20, and one page
    // of 500.
    const QList<MailboxScope> all = scopes(store);
    for (const MailboxScope &scope : all) {
        QCOMPARE(store.count(scope), Reference::count(store, scope));
        QList<std::optional<QString>> tabs = {std::nullopt};
        for (const QString &c : categories)
            tabs.append(c);
        for (const auto &category : tabs) {
            for (const auto &[limit, offset] : {std::pair{7, 0}, std::pair{7, 7}, std::pair{3, 20}, std::pair{500, 0}}) {
                const auto actual = store.threads(scope, category, limit, offset);
                const auto expected = Reference::threads(store, scope, category, limit, offset);
                if (actual != expected) {
                    qWarning() << describe(scope) << category.value_or(QStringLiteral("-")) << limit << offset << rowsText(actual)
                               << rowsText(expected);
                    QFAIL("thread lists differ");
                }
            }
        }
    }
    // Unread counts must match the reference per account, and inboxTotal must be their sum.
    const UnreadCounts unread = store.unreadCounts();
    const QHash<QString, qint64> byAccount = Reference::unreadByAccount(store);
    QCOMPARE(unread.byAccount, byAccount);
    qint64 total = 0;
    for (qint64 n : byAccount)
        total += n;
    QCOMPARE(unread.inboxTotal, total);
    // Unread by category for all accounts, for a, for c with only an inbox, and for an account id
    // that does not exist.
    for (const std::optional<QString> &id : {std::optional<QString>(), std::optional<QString>(QStringLiteral("a")),
                                             std::optional<QString>(QStringLiteral("c")),
                                             std::optional<QString>(QStringLiteral("none"))})
        QCOMPARE(store.unreadByCategory(id), Reference::unreadByCategory(store, id));

    // The queries cover plain words, prefixes down to one letter, several terms, operators with
    // mixed case, an accent-free spelling of an accented word, a text of dashes alone and words
    // that match nothing.
    const QStringList expressions = {
        QStringLiteral("lisbon"), QStringLiteral("ap"), QStringLiteral("w1"), QStringLiteral("w12 trip"),
        QStringLiteral("from:ann"), QStringLiteral("From:News.Team"), QStringLiteral("to:nobody"),
        QStringLiteral("subject:invoice is:unread"), QStringLiteral("is:unread"), QStringLiteral("is:starred"),
        QStringLiteral("has:attachment"), QStringLiteral("is:unread is:flagged has:attachments"),
        QStringLiteral("cafe"), QStringLiteral("zebra report agenda"), QStringLiteral("nothingmatches"),
        QStringLiteral("--"), QStringLiteral("a"), QStringLiteral("W123 appl"), QStringLiteral("From:Newsletter")};
    for (const QString &text : expressions) {
        for (int limit : {1, 3, 10, 400}) {
            const auto actual = store.search(text, limit);
            const auto expected = Reference::search(store, text, limit);
            if (actual != expected) {
                qWarning() << text << limit << rowsText(actual) << rowsText(expected);
                QFAIL("search results differ");
            }
        }
    }

    verifySameRelevance(store, {QStringLiteral("What about the Lisbon trip?"), QStringLiteral("invoice report agenda"),
                                QStringLiteral("w1 w12 w123 apple apply"), QStringLiteral("ap zebra"),
                                QStringLiteral("café ann news"), QStringLiteral("nothingmatches"),
                                QStringLiteral("lisbon trip apple zebra w1 report agenda invoice cafe apply bob carl")});

    // Stats over a week, a month and a year, all ending at the store's clock.
    for (int days : {7, 30, 365}) {
        InboxStats actual = store.stats(days, dateFromSeconds(store.now()));
        const InboxStats expected = Reference::stats(store, days, store.now());
        // Weekdays with equal counts may come in any order.
        if (actual.busiestWeekday != expected.busiestWeekday && actual.busiestWeekday && expected.busiestWeekday) {
            const auto rows = Reference::weekdayRows(store, days, store.now());
            QCOMPARE(rows.value(*actual.busiestWeekday), rows.value(*expected.busiestWeekday));
            actual.busiestWeekday = expected.busiestWeekday;
        }
        QCOMPARE(actual, expected);
    }
    // One limit above the number of bulk senders and one that truncates the list.
    for (int limit : {200, 2})
        QCOMPARE(store.bulkSenders(limit), Reference::bulkSenders(store, limit));
    // The typed texts vary case, match inside names and addresses, contain LIKE's % and _
    // characters and a space, and end with a single letter.
    for (const QString &typed : {QStringLiteral("a"), QStringLiteral("an"), QStringLiteral("ANN"), QStringLiteral("lee"),
                                 QStringLiteral("ne"), QStringLiteral("%n_e"), QStringLiteral("carl j"),
                                 QStringLiteral("zo"), QStringLiteral("x")}) {
        for (int limit : {6, 1, 100}) {
            const auto actual = store.contacts(typed, limit);
            const auto expected = Reference::contacts(store, typed, limit);
            if (!sameContacts(actual, expected, store, typed, limit)) {
                qWarning() << typed << limit << actual.size() << expected.size();
                QFAIL("contacts differ");
            }
        }
    }
}

// ---- files of earlier versions ------------------------------------------

void exec(sqlite3 *db, const QByteArray &sql)
{
    // Runs one or more statements. On failure it frees SQLite's message after copying it and fails
    // the test with it, using "?" when SQLite gave no text.
    char *error = nullptr;
    if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        const QByteArray text(error ? error : "?");
        sqlite3_free(error);
        QFAIL(text.constData());
    }
}

// The message columns of version 1, in order. makeOldFile appends each later column, so the copy
// names only columns the old file has.
const char *const v1Columns =
    "id, accountId, folderId, uid, role, messageId, inReplyTo, refs, threadId, subject, fromName, fromAddress, "
    "toList, ccList, date, isRead, isFlagged, isAnswered, isDraft, hasAttachments, size, snippet, listUnsubscribe, "
    "listUnsubscribePost, listId, isBulk, otpCode, asksQuestion, bodyState, bodyText, bodyHTML, attachments, "
    "snoozedUntil, hidden";

// A file as the build of that version left it: its schema and migration
// records, with the accounts, folders and messages of `source` (a current
// file) and full-text rows for them.
void makeOldFile(const QString &path, int version, const QString &source)
{
    // Builds the file step by step: the version 1 schema and record, then each later version's
    // changes and record up to the given version, then the rows copied from the source.
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    exec(db, Store::schemaV1());
    exec(db, "CREATE TABLE velk_migrations (identifier TEXT NOT NULL PRIMARY KEY); "
             "INSERT INTO velk_migrations VALUES ('v1');");
    QByteArray columns = v1Columns;
    if (version >= 2) {
        // Each step adds exactly what its version added and records its migration identifier, the
        // name a later upgrade reads to skip that step.
        exec(db, "ALTER TABLE message ADD COLUMN category TEXT NOT NULL DEFAULT 'primary';"
                 "CREATE INDEX message_role_category_date ON message(role, category, date DESC);"
                 "INSERT INTO velk_migrations VALUES ('v2-category');");
        columns += ", category";
    }
    if (version >= 3) {
        exec(db, "CREATE INDEX message_unread_category ON message(role, category, hidden, snoozedUntil, accountId) "
                 "WHERE isRead = 0;"
                 "CREATE INDEX message_snoozed ON message(snoozedUntil, hidden, threadId) WHERE snoozedUntil > 0;"
                 "INSERT INTO velk_migrations VALUES ('v3-count-indexes');");
    }
    if (version >= 4) {
        exec(db, "ALTER TABLE message ADD COLUMN invite TEXT NOT NULL DEFAULT '';"
                 "INSERT INTO velk_migrations VALUES ('v4-invite');");
        columns += ", invite";
    }
    if (version >= 5) {
        exec(db, "ALTER TABLE outbox ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;"
                 "ALTER TABLE outbox ADD COLUMN retryAt REAL NOT NULL DEFAULT 0;"
                 "INSERT INTO velk_migrations VALUES ('v5-outbox-retry');");
    }
    // The source is attached and its rows copied. The message columns are named on both sides, so
    // columns the current file has beyond this version are dropped. The full-text rows are rebuilt
    // from subject, sender and snippet, with empty recipients.
    exec(db, "ATTACH " + QByteArray("'") + source.toUtf8() + "' AS src;"
             "INSERT INTO account SELECT * FROM src.account;"
             "INSERT INTO folder SELECT * FROM src.folder;"
             "INSERT INTO activity SELECT * FROM src.activity;"
             "INSERT INTO message (" + columns + ") SELECT " + columns + " FROM src.message;"
             "DETACH src;"
             "INSERT INTO message_fts (rowid, subject, sender, recipients, body) "
             "SELECT id, subject, fromName || ' ' || fromAddress, '', snippet FROM message;");
    // The raw handle is closed before version 6's step opens the file again through
    // Sql::Connection.
    sqlite3_close(db);
    // Kept counts are filled and the version 6 record is inserted within one transaction, so the
    // file holds both or neither.
    if (version >= 6) {
        // The kept rows of that version, filled from the rows as its upgrade did.
        Sql::Connection connection(path, false);
        connection.executeScript(QStringLiteral("BEGIN"));
        Store::applyKeptCounts(connection);
        connection.executeScript(QStringLiteral("INSERT INTO velk_migrations VALUES ('v6-kept-counts'); COMMIT"));
    }
}

// A file of that version in the folder, holding random mail.
QString oldFileWithMail(const QTemporaryDir &dir, int version, std::uint64_t seed, int count)
{
    // The braces end the Store before makeOldFile attaches its file as the source.
    const QString source = dir.filePath(QStringLiteral("source.sqlite"));
    {
        Store store(source);
        RandomMail mail(seed);
        mail.build(store, count);
    }
    const QString path = dir.filePath(QStringLiteral("old.sqlite"));
    makeOldFile(path, version, source);
    return path;
}

// Everything a build could read from the file: schema, migration records and rows.
QStringList dump(const QString &path)
{
    // Opened read-only, so dumping does not change the file being compared.
    QStringList lines;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return {QStringLiteral("unreadable")};
    auto collect = [&](const char *sql) {
        sqlite3_stmt *stmt = nullptr;
        // A statement that fails to prepare, for example on a missing table, becomes a line of the
        // dump instead of ending it, so it still enters the comparison.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            lines.append(QStringLiteral("error: ") + QString::fromUtf8(sqlite3_errmsg(db)));
            return;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QStringList fields;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i)
                fields.append(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i))));
            lines.append(fields.join(QLatin1Char('|')));
        }
        sqlite3_finalize(stmt);
    };
    // Schema by name, migration records, message and folder rows by id, the full-text rows
    // matching "lisbon", and SQLite's integrity check, whose single "ok" line a sound file gives.
    collect("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    collect("SELECT * FROM velk_migrations ORDER BY identifier");
    collect("SELECT * FROM message ORDER BY id");
    collect("SELECT * FROM folder ORDER BY id");
    collect("SELECT rowid FROM message_fts WHERE message_fts MATCH 'lisbon' ORDER BY rowid");
    collect("PRAGMA integrity_check");
    sqlite3_close(db);
    return lines;
}

} // namespace

// QTest runs each slot once per row of the _data slot of the same name, reading that row's columns
// with QFETCH.
class StoreKeptTest : public QObject {
    Q_OBJECT
private slots:
    void sameResultsAsTheStatements_data()
    {
        QTest::addColumn<quint64>("seed");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("datesFollowIds");
        QTest::addColumn<bool>("idGaps");
        // The first four rows spread ids over many blocks. The last turns gaps off, so 900 rows
        // lie in few id blocks.
        QTest::newRow("random dates") << 1ULL << 400 << false << true;
        QTest::newRow("dates follow ids") << 2ULL << 400 << true << true;
        QTest::newRow("many matches, random dates") << 3ULL << 900 << false << true;
        QTest::newRow("many matches, dates follow ids") << 0x5EEDULL << 900 << true << true;
        QTest::newRow("many matches in few id blocks") << 4ULL << 900 << false << false;
    }

    void sameResultsAsTheStatements()
    {
        QFETCH(quint64, seed);
        QFETCH(int, count);
        QFETCH(bool, datesFollowIds);
        QFETCH(bool, idGaps);
        Store store;
        // The clock is fixed before build, so snoozes and the windows of needsReply and stats are
        // measured from fixedNow.
        store.setClock([] { return fixedNow; });
        RandomMail mail(seed);
        mail.datesFollowIds = datesFollowIds;
        mail.idGaps = idGaps;
        mail.build(store, count);
        // Kept rows are checked before the results, since the store's answers can depend on them.
        verifyKeptRows(store, QStringLiteral("build"));
        verifySameResults(store);
    }

    // Seeded sequences of every write, each followed by a recount.
    void keptRowsFollowEveryWrite_data()
    {
        QTest::addColumn<quint64>("seed");
        QTest::addColumn<bool>("batches");
        // Three seeds insert one row at a time and three insert batches.
        for (quint64 seed : {11ULL, 12ULL, 13ULL})
            QTest::addRow("seed %llu", static_cast<unsigned long long>(seed)) << seed << false;
        for (quint64 seed : {14ULL, 15ULL, 16ULL})
            QTest::addRow("seed %llu, batches", static_cast<unsigned long long>(seed)) << seed << true;
    }

    // Builds 150 rows, then runs 40 writes, each kind drawn from 12 by the generator's own
    // sequence. Kind 11 is the default case. After each write the kept rows are recounted.
    void keptRowsFollowEveryWrite()
    {
        QFETCH(quint64, seed);
        QFETCH(bool, batches);
        Store store;
        store.setClock([] { return fixedNow; });
        RandomMail mail(seed);
        mail.batches = batches;
        mail.build(store, 150);
        verifyKeptRows(store, QStringLiteral("build"));
        for (int step = 0; step < 40; ++step) {
            const int kind = int(mail.random.next(12));
            QString name;
            switch (kind) {
            case 0:
                name = QStringLiteral("insertHeaders");
                mail.insert(store, int(mail.random.next(8)) + 1);
                break;
            // Stored rows are inserted again with their read state flipped. Rows from several
            // folders go in together under the role of the first row's folder.
            case 1: {
                name = QStringLiteral("insertHeaders of stored uids");
                QList<MessageRecord> again;
                for (const MessageRecord &m : mail.stored) {
                    if (mail.chance(10)) {
                        MessageRecord copy = m;
                        copy.isRead = !copy.isRead;
                        again.append(copy);
                    }
                }
                if (!again.isEmpty())
                    store.insertHeaders(again, mail.folderRoles.value(again.first().folderId));
                break;
            }
            case 2: {
                name = QStringLiteral("setFlags");
                if (mail.stored.isEmpty())
                    break;
                const MessageRecord &m = mail.pick(mail.stored);
                // Sets three random flags on one row, found by folder and uid.
                store.setFlags(m.folderId, m.uid, mail.chance(50), mail.chance(50), mail.chance(50));
                break;
            }
            case 3: {
                name = QStringLiteral("reconcile");
                // The server map holds about 80% of the folder's rows with random flags. The uid
                // range from 0 to the last uid covers every uid handed out.
                const qint64 folder = mail.someFolder();
                QHash<qint64, ServerFlags> server;
                for (const MessageRecord &m : mail.stored) {
                    if (m.folderId == folder && mail.chance(80))
                        server.insert(m.uid, {mail.chance(50), mail.chance(50), mail.chance(50)});
                }
                store.reconcile(folder, server, {0, mail.uid});
                break;
            }
            case 4: {
                name = QStringLiteral("update");
                // A random updatable column gets a random true or false. snoozedUntil gets a time
                // instead: a day ahead or 0.
                const QString column = mail.pick(Store::updatableColumns());
                Store::ColumnValue value = mail.chance(50);
                if (column == QLatin1String("snoozedUntil"))
                    value = mail.chance(50) ? fixedNow + day : 0.0;
                store.update(mail.someIds(10), column, value);
                break;
            }
            case 5:
                name = QStringLiteral("deleteMessages");
                store.deleteMessages(mail.someIds(5));
                break;
            case 6: {
                // Some due rows share a thread with rows still asleep or
                // awake, in other accounts too; some were read, some hidden.
                name = QStringLiteral("snooze and wake");
                // The due update runs after the future one, so rows drawn for both end up due. The
                // read update then mixes read and unread due rows before waking.
                store.update(mail.someIds(5), QStringLiteral("snoozedUntil"), fixedNow + day);
                store.update(mail.someIds(8), QStringLiteral("snoozedUntil"), fixedNow - 60.0);
                store.update(mail.someIds(4), QStringLiteral("isRead"), true);
                store.wakeDueSnoozed(fixedNow);
                break;
            }
            case 7: {
                name = QStringLiteral("folder role change");
                // Keeps the folder's path and name but switches its role, then records the change
                // in folderRoles so later inserts use the new role.
                const qint64 folder = mail.someFolder();
                const Folder f = *store.folder(folder);
                const FolderRole role = mail.chance(50) ? FolderRole::inbox : FolderRole::archive;
                store.upsertFolder(f.accountId, f.path, f.name, role);
                mail.folderRoles.insert(folder, role);
                break;
            }
            case 8: {
                name = QStringLiteral("setBody with a sign-in code");
                if (mail.stored.isEmpty())
                    break;
                const MessageRecord &m = mail.pick(mail.stored);
                // Gives one row a body carrying a code string, with a random boolean argument.
                store.setBody(*m.id, QStringLiteral("body"), QString(), QStringLiteral("body"), QStringLiteral("123456"),
                              mail.chance(50), 1);
                break;
            }
            case 9:
                name = QStringLiteral("resetFolder");
                store.resetFolder(mail.someFolder());
                break;
            case 10:
                name = QStringLiteral("synthetic rows");
                // Each step's synthetic rows go under a new name ("syn" plus the step), so
                // repeated steps do not share one. These rows are not added to stored.
                DemoData::installSynthetic(store, 20, QStringLiteral("syn%1").arg(step));
                break;
            default: {
                name = QStringLiteral("deleteAccount");
                // Account a is kept in every run, so folders remain for later draws. Deleting an
                // account twice finds no folders the second time.
                const QString gone = mail.chance(50) ? QStringLiteral("b") : QStringLiteral("c");
                store.deleteAccount(gone);
                for (qint64 folder : mail.folderAccounts.keys(gone)) {
                    mail.folderAccounts.remove(folder);
                    mail.folderRoles.remove(folder);
                }
                break;
            }
            }
            // Rows removed by the write leave the generator's list.
            const QList<MessageRecord> before = mail.stored;
            mail.stored.clear();
            for (const MessageRecord &m : before) {
                if (store.message(*m.id))
                    mail.stored.append(*store.message(*m.id));
            }
            verifyKeptRows(store, name);
        }
        // The results against the reference are compared once, after all 40 writes.
        verifySameResults(store);
    }

    // Waking sets the kept rows of its batch itself, with the triggers
    // that would do it row by row dropped for the statement: the counts
    // match a recount after it, and the triggers are back for later writes.
    // On a file the woken rows are read on a reader beside the rewrite:
    // they must still come back as they were before it.
    void wakingKeepsKeptRows_data()
    {
        QTest::addColumn<quint64>("seed");
        QTest::addColumn<bool>("onFile");
        // Each seed runs both in memory and on a file.
        for (bool onFile : {false, true})
            for (quint64 seed : {21ULL, 22ULL, 23ULL, 24ULL})
                QTest::addRow("%s, seed %llu", onFile ? "file" : "in memory", static_cast<unsigned long long>(seed))
                    << seed << onFile;
    }

    void wakingKeepsKeptRows()
    {
        QFETCH(quint64, seed);
        QFETCH(bool, onFile);
        QTemporaryDir dir;
        // A path makes a file store in the temporary folder; nullopt leaves the Store without a
        // file.
        Store store(onFile ? std::optional<QString>(dir.filePath(QStringLiteral("mail.sqlite"))) : std::nullopt);
        store.setClock([] { return fixedNow; });
        RandomMail mail(seed);
        mail.build(store, 200);
        // Names and SQL of all triggers, sorted. Equal snapshots mean any trigger dropped during
        // waking came back unchanged.
        const auto triggers = [&] {
            return keptRows(store, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger'");
        };
        const QStringList before = triggers();
        for (int round = 0; round < 3; ++round) {
            // Due rows beside rows still asleep and awake rows of the same
            // threads, read and unread, hidden, in every role and account.
            const QList<qint64> due = mail.someIds(30);
            store.update(mail.someIds(15), QStringLiteral("snoozedUntil"), fixedNow + day);
            // Each round sets its due rows further back: 60 s before now in round 0 and 180 s in
            // round 2.
            store.update(due, QStringLiteral("snoozedUntil"), fixedNow - 60.0 * (round + 1));
            store.update(mail.someIds(40), QStringLiteral("isRead"), true);
            verifyKeptRows(store, QStringLiteral("snoozed"));
            // What dueSnoozed returns before waking is what wakeDueSnoozed must return, the same
            // ids with the same records.
            QMap<qint64, MessageRecord> expected;
            for (const MessageRecord &m : store.dueSnoozed(fixedNow))
                expected.insert(*m.id, m);
            QMap<qint64, MessageRecord> woken;
            for (const MessageRecord &m : store.wakeDueSnoozed(fixedNow))
                woken.insert(*m.id, m);
            QCOMPARE(woken.keys(), expected.keys());
            QVERIFY(woken == expected);
            verifyKeptRows(store, QStringLiteral("woken"));
            QCOMPARE(triggers(), before);
            // The triggers work again: row by row writes keep the counts.
            store.update(due, QStringLiteral("isRead"), true);
            store.update(due, QStringLiteral("snoozedUntil"), fixedNow + day);
            verifyKeptRows(store, QStringLiteral("written after waking"));
        }
        // Every round ends by snoozing its due rows a day ahead, and waking cleared the rest, so
        // nothing is left due.
        QVERIFY(store.wakeDueSnoozed(fixedNow).isEmpty());
    }

    // Each change a bulk inbox row meets, on rows known to be such: hidden
    // and shown again (an archive undone), read and unread, its folder out
    // of the inbox and back, deleted. The random writes above reach some of
    // these only by chance.
    void bulkSendersFollowEveryChange()
    {
        Store store(std::nullopt);
        store.setClock([] { return fixedNow; });
        RandomMail mail(31);
        mail.build(store, 300);
        QList<qint64> rows;
        // The first 12 visible bulk inbox rows with a sender address, in id order. Later steps
        // refer to them by position.
        store.db().read([&](Sql::Connection &db) {
            auto select = db.prepare("SELECT id FROM message WHERE isBulk = 1 AND role = 'inbox' AND hidden = 0 "
                                     "AND fromAddress != '' ORDER BY id LIMIT 12");
            while (select.step())
                rows.append(select.int64(0));
        });
        // Seed 31 with 300 rows must yield 12 such rows, or the steps below would not reach them
        // all.
        QCOMPARE(rows.size(), 12);
        // The folder of the first picked row. Only rows in that inbox move when its role changes.
        const qint64 folder = store.message(rows.first())->folderId;
        const Folder inbox = *store.folder(folder);
        // The steps run in order, each on the state the previous one left. For example, "read
        // while hidden" hides rows 4–7, reads rows 2–5 so hidden and visible rows overlap, then
        // shows rows 4–7 again.
        const QList<std::pair<const char *, std::function<void()>>> steps = {
            {"hidden", [&] { store.update(rows.mid(0, 6), QStringLiteral("hidden"), true); }},
            {"shown again", [&] { store.update(rows.mid(0, 6), QStringLiteral("hidden"), false); }},
            {"read", [&] { store.update(rows, QStringLiteral("isRead"), true); }},
            {"unread", [&] { store.update(rows.mid(0, 4), QStringLiteral("isRead"), false); }},
            {"read while hidden", [&] {
                 store.update(rows.mid(4, 4), QStringLiteral("hidden"), true);
                 store.update(rows.mid(2, 4), QStringLiteral("isRead"), true);
                 store.update(rows.mid(4, 4), QStringLiteral("hidden"), false);
             }},
            {"folder out of the inbox",
             [&] { store.upsertFolder(inbox.accountId, inbox.path, inbox.name, FolderRole::archive); }},
            {"folder back", [&] { store.upsertFolder(inbox.accountId, inbox.path, inbox.name, FolderRole::inbox); }},
            {"deleted", [&] { store.deleteMessages(rows.mid(6, 3)); }},
        };
        for (const auto &[name, change] : steps) {
            change();
            verifyKeptRows(store, QLatin1String(name));
            // Bulk senders are compared after each step, not only the kept rows.
            QCOMPARE(store.bulkSenders(200), Reference::bulkSenders(store, 200));
        }
    }

    // Synthetic mail: long bodies of common and rare words, where most
    // matches are ruled out by their bound and few are scored.
    void sameRelevanceOnSyntheticMail_data()
    {
        QTest::addColumn<bool>("onFile");
        QTest::newRow("in memory") << false;
        // A file lends more readers, which share the reading across threads.
        QTest::newRow("file") << true;
    }

    void sameRelevanceOnSyntheticMail()
    {
        QFETCH(bool, onFile);
        QTemporaryDir dir;
        Store store(onFile ? std::optional<QString>(dir.filePath(QStringLiteral("mail.sqlite"))) : std::nullopt);
        // 3000 synthetic rows under the account "bench", then four rows hidden and some rows moved
        // to trash.
        DemoData::installSynthetic(store, 3000, QStringLiteral("bench"));
        store.update({5, 17, 400, 1234}, QStringLiteral("hidden"), true);
        const QString trash = QStringLiteral("Trash");
        const qint64 folder = *store.upsertFolder(QStringLiteral("bench"), trash, trash, FolderRole::trash).id;
        store.db().write([&](Sql::Connection &db) {
            // Every row whose id modulo 97 is 3 (3, 100, 197, …) is moved straight into the trash
            // folder by SQL, role included.
            db.run("UPDATE message SET folderId = ?, role = 'trash' WHERE id % 97 = 3", folder);
        });
        // A long prefix is read as the terms under it, whose counts on one
        // row add up, here past what a byte holds; equal lengths leave the
        // counts alone to order the rows.
        for (const auto &[id, times] : {std::pair{10, 100}, std::pair{11, 150}, std::pair{12, 200}}) {
            // Each body has 500 words. Rows 10, 11 and 12 count 200, 300 and 400 words under w230,
            // so their order follows the counts.
            const QString body = QStringLiteral("w23011 ").repeated(times) + QStringLiteral("w23021 ").repeated(times) +
                                 QStringLiteral("filler ").repeated(500 - 2 * times);
            // The snippet is the first 40 characters of the body.
            store.setBody(id, body, QString(), body.left(40), QString(), false, 1);
        }
        verifySameRelevance(store, {QStringLiteral("What about the invoice, meeting, proposal, contract, delivery, "
                                                   "schedule, budget, northwind, lisbon, brochure, w17 and w230?"),
                                    QStringLiteral("w1"), QStringLiteral("w29990 w2999 sender12"),
                                    QStringLiteral("regards invoice"), QStringLiteral("w1 w12 w123 w1234"),
                                    QStringLiteral("w230 w2302 w23011"), QStringLiteral("invoic regard w2301")});
        // Those three rows are found by their bounds, not by the plain statement.
        store.db().read([&](Sql::Connection &db) {
            // The three rows with the largest counts under the prefix, in order 12, 11, 10, as the
            // bounds find them.
            const auto best = Relevance::bestMatches(store.db(), db, {SearchQuery::prefixPhrase(QStringLiteral("w230"))}, 3);
            QVERIFY(best);
            QCOMPARE(*best, QList<qint64>({12, 11, 10}));
        });

        // The rows' lengths are kept from one question to the next: a body
        // that grows, and one written in a batch not yet committed, move
        // their rows on the next question.
        auto setLongBody = [&](qint64 id, int times) {
            // 4000 filler words make the body far longer than the others, which lowers its bm25
            // score.
            const QString body = QStringLiteral("w23011 ").repeated(times) + QStringLiteral("w23021 ").repeated(times) +
                                 QStringLiteral("filler ").repeated(4000);
            store.setBody(id, body, QString(), body.left(40), QString(), false, 1);
        };
        auto best = [&] { return idsText(store.relevant(QStringLiteral("w230"), 3)); };
        // Lengthening row 12 must change the top three at the next question.
        setLongBody(12, 200);
        QVERIFY(best() != QStringLiteral("12 11 10"));
        verifySameRelevance(store, {QStringLiteral("w230"), QStringLiteral("w230 invoice")});
        // Inside the batch the lengthened row 11 is not yet committed, yet the next question must
        // already rank it by its new length.
        store.db().batch([&] {
            const QString before = best();
            setLongBody(11, 150);
            QVERIFY(best() != before);
            verifySameRelevance(store, {QStringLiteral("w230")});
        });
        // After the batch ends, relevance must still match the reference.
        verifySameRelevance(store, {QStringLiteral("w230"), QStringLiteral("w1 w12 w123 w1234")});
    }

    // Long prefixes are read newest first as the words under them; the rows
    // found are those of the prefix itself.
    void sameSearchOnSyntheticMail()
    {
        Store store;
        DemoData::installSynthetic(store, 3000, QStringLiteral("bench"));
        // Three rows near the end are hidden, and rows with id modulo 97 equal to 3 go to trash,
        // as in the relevance test.
        store.update({2990, 2995, 2999}, QStringLiteral("hidden"), true);
        const QString trash = QStringLiteral("Trash");
        const qint64 folder = *store.upsertFolder(QStringLiteral("bench"), trash, trash, FolderRole::trash).id;
        store.db().write([&](Sql::Connection &db) {
            db.run("UPDATE message SET folderId = ?, role = 'trash' WHERE id % 97 = 3", folder);
        });
        // Three words under one prefix, each in hundreds of bodies.
        const QStringList quartz = {QStringLiteral("quartz"), QStringLiteral("quartzes"), QStringLiteral("quartzy")};
        // Each odd id gets the word chosen by id modulo 3: id 1 gets "quartzes", id 3 "quartz", id
        // 5 "quartzy". That gives 500 bodies for each word.
        for (qint64 id = 1; id <= 3000; id += 2) {
            const QString body = quartz[int(id % 3)] + QStringLiteral(" filler");
            store.setBody(id, body, QString(), body, QString(), false, 1);
        }
        // The queries vary case, mix the prefix with synthetic words and operators, and include
        // texts one letter past a real word.
        for (const QString &text :
             {QStringLiteral("quartz"), QStringLiteral("QUARTZ is:unread"), QStringLiteral("quar w2"),
              QStringLiteral("from:quartz"), QStringLiteral("quartze"), QStringLiteral("w200"), QStringLiteral("W200"), QStringLiteral("w2000 w1"), QStringLiteral("w29990"),
              QStringLiteral("from:sender12"), QStringLiteral("From:Sender12 w2"), QStringLiteral("subject:w2001"),
              QStringLiteral("regards w230 is:unread"), QStringLiteral("w2999x"), QStringLiteral("w20 w2001"),
              QStringLiteral("regards"), QStringLiteral("REGARDS w2"), QStringLiteral("regards w29990"),
              QStringLiteral("subject:regards"), QStringLiteral("regard is:unread"), QStringLiteral("regardsx")}) {
            // A limit of 1, one of 100, and 2000, which is larger than most match sets.
            for (int limit : {1, 100, 2000}) {
                const auto actual = store.search(text, limit);
                const auto expected = Reference::search(store, text, limit);
                if (actual != expected) {
                    qWarning() << text << limit << rowsText(actual) << rowsText(expected);
                    QFAIL("search results differ");
                }
            }
        }
    }

    void keptRowsOfTheDemoMailbox()
    {
        Store store;
        // The demo rows are dated from fixedNow and checked before the clock is set. The clock is
        // set before the results are compared, since those depend on now.
        DemoData::install(store, dateFromSeconds(fixedNow));
        verifyKeptRows(store, QStringLiteral("demo install"));
        store.setClock([] { return fixedNow; });
        verifySameResults(store);
    }

    // A file of every earlier version, with rows, is upgraded in place.
    void upgradesEarlierVersions_data()
    {
        QTest::addColumn<int>("version");
        // One file for each version from 1 to 6.
        for (int version = 1; version <= 6; ++version)
            QTest::addRow("v%d", version) << version;
    }

    void upgradesEarlierVersions()
    {
        QFETCH(int, version);
        QTemporaryDir dir;
        // Seed 77 with 200 rows is copied into a file of that version.
        const QString path = oldFileWithMail(dir, version, 77, 200);
        Store store(path);
        store.setClock([] { return fixedNow; });
        // After opening, the migration records must equal every known migration name, so each
        // missing step ran and recorded itself.
        store.db().read([](Sql::Connection &db) {
            QStringList applied;
            auto select = db.prepare("SELECT identifier FROM velk_migrations");
            while (select.step())
                applied.append(select.text(0));
            applied.sort();
            QStringList expected = Store::migrationNames();
            expected.sort();
            QCOMPARE(applied, expected);
        });
        // The kept rows and all answers of the upgraded file must match recounts and the
        // reference.
        verifyKeptRows(store, QStringLiteral("upgrade"));
        verifySameResults(store);
    }

    // The upgrade fails at its last statement (an object of that name is in
    // the way): nothing of it stays, and the file reads as before.
    void failedUpgradeLeavesTheFileAsItWas_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QByteArray>("obstacle");
        // A trigger with a name the upgrade creates is made beforehand, so the upgrade fails on
        // that statement.
        QTest::newRow("v4") << 4
                            << QByteArray("CREATE TRIGGER message_contact_changed AFTER UPDATE OF subject ON message "
                                          "BEGIN SELECT 1; END;");
        QTest::newRow("v6") << 6
                            << QByteArray("CREATE TRIGGER message_sleeping_changed AFTER UPDATE OF subject ON message "
                                          "BEGIN SELECT 1; END;");
    }

    void failedUpgradeLeavesTheFileAsItWas()
    {
        QFETCH(int, version);
        QFETCH(QByteArray, obstacle);
        QTemporaryDir dir;
        // Seed 78 with 60 rows, smaller than the upgrade test.
        const QString path = oldFileWithMail(dir, version, 78, 60);
        {
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
            exec(db, obstacle);
            sqlite3_close(db);
        }
        // The integrity check's "ok" line must be in the dump before the upgrade is tried.
        const QStringList before = dump(path);
        QVERIFY(before.contains(QStringLiteral("ok")));
        // Opening the Store must throw Sql::Error, and the dump afterwards must equal the one
        // taken before.
        QVERIFY_THROWS_EXCEPTION(Sql::Error, Store{path});
        QCOMPARE(dump(path), before);
    }
};

// Runs the test class without a GUI application.
QTEST_GUILESS_MAIN(StoreKeptTest)
#include "tst_store_kept.moc"
