/*
 * Tests the synthetic mailbox builder, DemoData::installSynthetic, against a Store: the account,
 * folder and fields of one row; how many rows are shaped and seeded; and whether the FTS5 index it
 * builds in bulk equals what row-by-row inserts or a single writer leave. The helpers in the
 * anonymous namespace read the store through db().read and db().write callbacks. They render rows,
 * index terms and query answers as lists, so two stores built with the same arguments can be
 * compared whole. Dates follow the clock of each call, so they are compared only as distances or
 * bounds.
 */
#include "Store/Records.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTest>

#include <sqlite3.h>

#include <cmath>
#include <utility>

using namespace Velk;

namespace {

// All message rows, each turned into a record by Records::readMessage, in uid order, so a test can
// expect row i to have uid i + 1.
QList<MessageRecord> rows(Store &store)
{
    return store.db().read([](Sql::Connection &db) {
        QList<MessageRecord> result;
        auto select = db.prepare("SELECT * FROM message ORDER BY uid");
        while (select.step())
            result.append(Records::readMessage(select));
        return result;
    });
}

// Row ids of a full-text table (the store's, or a test's own) that match.
QList<qint64> match(Store &store, const QString &expression, const QByteArray &table = "message_fts")
{
    // The MATCH left operand must be the table's bare name. For "temp.row_fts" the dot sits at
    // index 4, so mid(5) gives "row_fts". For "message_fts" lastIndexOf returns -1, so mid(0)
    // keeps the whole name.
    const QByteArray name = table.mid(table.lastIndexOf('.') + 1);
    return store.db().read([&](Sql::Connection &db) {
        QList<qint64> ids;
        // Only the table name is spliced into the SQL text; the query expression is bound as a
        // parameter, so its quotes and colons reach FTS5 unchanged.
        const QByteArray sql = "SELECT rowid FROM " + table + " WHERE " + name + " MATCH ? ORDER BY rowid";
        auto select = db.prepare(sql.constData());
        select.bind(1, expression);
        while (select.step())
            ids.append(select.int64(0));
        return ids;
    });
}

// The domain that every expected account host and address below is built from.
const QString domain = QString::fromLatin1(DemoData::benchmarkDomain);

// Every row of the store's own tables and of the index's row sizes, as text,
// but for the times that follow the clock: dates are kept as their distance
// from the last message's, the account's creation left out.
QStringList tableRows(Store &store)
{
    return store.db().read([](Sql::Connection &db) {
        QStringList result;
        QStringList tables;
        {
            // Leaves out the full-text shadow tables and SQLite's own tables. The docsize table is
            // added back by hand, while the index's terms are compared separately through
            // indexEntries.
            auto select = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                     "'message_fts%' AND name NOT LIKE 'sqlite_%' ORDER BY name");
            while (select.step())
                tables.append(select.text(0));
        }
        tables.append(QStringLiteral("message_fts_docsize"));
        for (const QString &table : std::as_const(tables)) {
            QString columns;
            auto info = db.prepare(QStringLiteral("SELECT name FROM pragma_table_info('%1') ORDER BY cid").arg(table));
            while (info.step()) {
                const QString column = info.text(0);
                // These two columns are left out of the comparison altogether.
                if (column == QLatin1String("createdAt") || column == QLatin1String("origin"))
                    continue;
                // Any column named date or starting with "newest" is turned into its distance from
                // the newest message date. A row dated 97 seconds before the last one gives 97.0,
                // however late the store was built.
                const bool date = column == QLatin1String("date") || column.startsWith(QLatin1String("newest"));
                const QString value = date ? QStringLiteral("round((SELECT max(date) FROM message) - %1, 3)").arg(column)
                                           : QStringLiteral("quote(%1)").arg(column);
                // Joins the column expressions with '|' so that each row comes back as one text
                // value.
                columns += (columns.isEmpty() ? QString() : QStringLiteral(" || '|' || ")) + value;
            }
            // Sorting by that text makes the list independent of the order in which rows were
            // inserted.
            auto select = db.prepare(QStringLiteral("SELECT %1 FROM %2 ORDER BY 1").arg(columns, table));
            while (select.step())
                result.append(table + QLatin1Char(':') + select.text(0));
        }
        return result;
    });
}

// The index's every term, row, column and offset, and its totals record.
QStringList indexEntries(Store &store)
{
    // A write, because it creates a temp virtual table. IF NOT EXISTS lets the helper run more
    // than once on the same store.
    return store.db().write([](Sql::Connection &db) {
        db.executeScript(QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS temp.terms USING fts5vocab(main, "
                                        "message_fts, instance)"));
        QStringList result;
        // The 'instance' vocabulary gives one row for each occurrence of a term, so a different
        // offset or column shows up as a difference.
        auto select = db.prepare("SELECT term || ' ' || doc || ' ' || col || ' ' || offset FROM temp.terms");
        while (select.step())
            result.append(select.text(0));
        // The record with id 1 is compared as hex, byte for byte, so totals that differ between
        // two stores fail the comparison even when the terms match.
        auto totals = db.prepare("SELECT hex(block) FROM message_fts_data WHERE id = 1");
        totals.step();
        result.append(totals.text(0));
        return result;
    });
}

// FTS5's own check of its index against its row sizes and totals; throws
// when they differ.
void checkIndex(Store &store)
{
    store.db().write([](Sql::Connection &db) {
        db.executeScript(QStringLiteral("INSERT INTO message_fts(message_fts, rank) VALUES ('integrity-check', 0)"));
    });
}

} // namespace

// Each slot builds its own stores, so no state carries over from one test to the next.
class StoreSyntheticTest : public QObject {
    Q_OBJECT
private slots:
    void oneRow()
    {
        Store store;
        // Seconds since the epoch, taken on both sides of the call, so the row's date can only be
        // checked against bounds.
        const double before = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        DemoData::installSynthetic(store, 1, QStringLiteral("bench"));
        const double after = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;

        const auto accounts = store.accounts();
        QCOMPARE(accounts.size(), 1);
        QCOMPARE(accounts[0].email, QStringLiteral("bench@") + domain);
        QCOMPARE(accounts[0].imapHost, QStringLiteral("imap.") + domain);
        QCOMPARE(accounts[0].smtpPort, 465);
        // The folder is looked up by the account name given to installSynthetic and by its inbox
        // role, then dereferenced as present.
        const Folder inbox = *store.folder(QStringLiteral("bench"), FolderRole::inbox);
        QCOMPARE(inbox.path, QStringLiteral("INBOX"));

        const auto all = rows(store);
        QCOMPARE(all.size(), 1);
        const MessageRecord &m = all[0];
        QCOMPARE(m.uid, 1);
        QCOMPARE(m.folderId, *inbox.id);
        QCOMPARE(m.role, QStringLiteral("inbox"));
        QCOMPARE(m.messageId, QStringLiteral("<b1@") + domain + QLatin1Char('>'));
        QCOMPARE(m.threadId, QStringLiteral("bench:b1"));
        QVERIFY(m.date >= before && m.date <= after);
        QCOMPARE(m.bodyState, 1);
        QCOMPARE(m.toList, QStringLiteral("[]"));
        QCOMPARE(m.category, QStringLiteral("primary"));
        QVERIFY(m.bodyText.endsWith(QLatin1String(" regards")));
        // The snippet is the first 160 characters of the body.
        QCOMPARE(m.snippet, m.bodyText.left(160));
        QVERIFY(QRegularExpression(QStringLiteral("^sender\\d+$")).match(m.fromName).hasMatch());
        QCOMPARE(m.fromAddress, m.fromName + QLatin1Char('@') + domain);

        // The full-text row: the lower-case subject words, sender name and
        // address, no recipients.
        const QList<qint64> hit{*m.id};
        // Quoting the sender name makes it a single string token, and the column filter confines
        // the match to the sender column.
        QCOMPARE(match(store, QStringLiteral("sender : \"%1\"").arg(m.fromName)), hit);
        QCOMPARE(match(store, QStringLiteral("subject : \"%1\"").arg(m.subject.section(QLatin1Char(' '), 0, 0))), hit);
        QCOMPARE(match(store, QStringLiteral("body : regards")), hit);
        // The stored toList is "[]", so nothing is indexed under recipients and this query must
        // find no row.
        QVERIFY(match(store, QStringLiteral("recipients : bench")).isEmpty());
    }

    void rowsAreSeededAndShaped()
    {
        // Two stores built with the same count and account must match field for field, apart from
        // dates.
        Store first, second;
        DemoData::installSynthetic(first, 400, QStringLiteral("x"));
        DemoData::installSynthetic(second, 400, QStringLiteral("x"));
        const auto a = rows(first), b = rows(second);
        QCOMPARE(a.size(), 400);
        int read = 0, bulk = 0, joined = 0;
        for (int i = 0; i < a.size(); ++i) {
            const MessageRecord &m = a[i];
            const qint64 number = i + 1;
            // The same rows but for dates, which follow the call's time.
            QCOMPARE(m.subject, b[i].subject);
            QCOMPARE(m.bodyText, b[i].bodyText);
            QCOMPARE(m.threadId, b[i].threadId);
            QCOMPARE(m.isRead, b[i].isRead);
            QCOMPARE(m.size, b[i].size);

            QCOMPARE(m.uid, number);
            // Rows are 97 seconds apart, ending at the last row. Row 1, for example, lies 399 × 97
            // = 38703 s before row 400; 1e-3 absorbs rounding.
            QVERIFY(std::abs(a.last().date - m.date - double(400 - number) * 97) < 1e-3);
            // A thread id such as "x:b17" gives 17 as its root row. The root must lie at or before
            // this row and no more than 40 rows back, clamped at 1, so row 10 may only join rows 1
            // to 10.
            const qint64 threadRow = m.threadId.section(QStringLiteral(":b"), 1).toLongLong();
            QVERIFY(threadRow >= std::max<qint64>(number - 40, 1) && threadRow <= number);
            joined += threadRow != number;
            // Words are counted as spaces plus one.
            const int subjectWords = int(m.subject.count(QLatin1Char(' '))) + 1;
            QVERIFY(subjectWords >= 3 && subjectWords <= 7);
            QVERIFY(m.subject.at(0).isUpper());
            const int bodyWords = int(m.bodyText.count(QLatin1Char(' '))) + 1;
            QVERIFY(bodyWords >= 81 && bodyWords <= 201);
            QVERIFY(m.size >= 3000 && m.size <= 90000);
            read += m.isRead;
            bulk += m.isBulk;
        }
        QCOMPARE(a[0].threadId, QStringLiteral("x:b1"));
        // About four in five read, half bulk, a quarter joined to earlier rows.
        QVERIFY2(read > 280 && read < 360, qPrintable(QString::number(read)));
        QVERIFY2(bulk > 160 && bulk < 240, qPrintable(QString::number(bulk)));
        QVERIFY2(joined > 50 && joined < 150, qPrintable(QString::number(joined)));
    }

    // The index merges nothing while the rows go in and everything at the
    // end: it must hold what row-by-row writes of the stored rows make, over
    // more than one batch and several segments, and keep no setting of its
    // own.
    void indexHoldsWhatRowByRowWritesMake()
    {
        Store store;
        constexpr int count = 16384 + 700;
        DemoData::installSynthetic(store, count, QStringLiteral("x"));
        // Rebuilds the index one row at a time in a temp contentless table that uses the tokenizer
        // and prefix settings the comparison expects message_fts to use. Recipients are written as
        // '' here, as the store's rows index none.
        const auto differences = store.db().write([](Sql::Connection &db) {
            // The stored subject is capitalised; the tokenizer folds case.
            db.executeScript(QStringLiteral(
                "CREATE VIRTUAL TABLE temp.row_fts USING fts5(subject, sender, recipients, body, content='', "
                "tokenize='unicode61 remove_diacritics 2', prefix='2 3');"
                "CREATE VIRTUAL TABLE temp.bulk_terms USING fts5vocab(main, message_fts, instance);"
                "CREATE VIRTUAL TABLE temp.row_terms USING fts5vocab(temp, row_fts, instance)"));
            // The sender column is the name and the address joined by a space, which is why oneRow
            // can match a row on either.
            auto rows = db.prepare("SELECT id, subject, fromName || ' ' || fromAddress, bodyText FROM message "
                                   "ORDER BY id");
            auto insert = db.prepare("INSERT INTO temp.row_fts(rowid, subject, sender, recipients, body) "
                                     "VALUES (?, ?, ?, '', ?)");
            while (rows.step()) {
                insert.bindAll(rows.int64(0), rows.text(1), rows.text(2), rows.text(3));
                insert.execute();
            }
            // Both vocabularies come in index order: walked side by side.
            auto bulk = db.prepare("SELECT term, doc, col, offset FROM temp.bulk_terms");
            auto rowByRow = db.prepare("SELECT term, doc, col, offset FROM temp.row_terms");
            qint64 same = 0, different = 0;
            // Walks both vocabularies in step. When one ends before the other, that counts as one
            // difference and the walk stops.
            for (;;) {
                const bool more = bulk.step(), moreRows = rowByRow.step();
                if (more != moreRows)
                    ++different;
                if (!more || !moreRows)
                    break;
                const bool equal = bulk.text(0) == rowByRow.text(0) && bulk.int64(1) == rowByRow.int64(1) &&
                                   bulk.text(2) == rowByRow.text(2) && bulk.int64(3) == rowByRow.int64(3);
                ++(equal ? same : different);
            }
            return std::pair{same, different};
        });
        QCOMPARE(differences.second, 0);
        // Every body holds at least 81 words, so more than 80 matching entries per row shows that
        // neither vocabulary was empty or cut short.
        QVERIFY(differences.first > qint64(count) * 80);
        // Prefix queries read the prefix indexes, which the vocabulary leaves out.
        for (const QString &expression : {QStringLiteral("w1*"), QStringLiteral("in*"), QStringLiteral("sen*"),
                                          QStringLiteral("subject : re*"), QStringLiteral("w29*")}) {
            // The vocabularies do not read the prefix indexes, so those are compared through the
            // answers to the queries.
            const QList<qint64> bulk = match(store, expression);
            const QList<qint64> rowByRow = match(store, expression, "temp.row_fts");
            QVERIFY2(!bulk.isEmpty(), qPrintable(expression));
            QCOMPARE(bulk, rowByRow);
        }
        // The index's settings as a fresh store gives them, for every version.
        auto settings = [](Store &of) {
            return of.db().read([](Sql::Connection &db) {
                QStringList rows;
                auto select = db.prepare("SELECT k || '=' || v FROM message_fts_config ORDER BY k");
                while (select.step())
                    rows.append(select.text(0));
                return rows;
            });
        };
        Store fresh;
        QCOMPARE(settings(store), settings(fresh));
        // A fresh store's index has automerge off; the bulk install must leave exactly these
        // settings.
        QCOMPARE(settings(fresh), (QStringList{"automerge=0", "crisismerge=32", "version=4"}));
        // A store opened at an earlier migration holds only version=4, and installing rows into it
        // must add no merge setting.
        Store earlier(std::nullopt, QStringLiteral("v5-outbox-retry"));
        DemoData::installSynthetic(earlier, 20, QStringLiteral("x"));
        QCOMPARE(settings(earlier), QStringList{"version=4"});
    }

    // Rows indexed in shards on worker threads and joined into the store's
    // index: the same rows and row sizes, the same index, term by term, as
    // one writer leaves, the same answers to every kind of query, and still
    // so after rows are deleted (the deletes find the rows' segments through
    // the origins the join renumbered) and one is written again. Small
    // batches, segments and shards: each worker fills several shards, each
    // shard of several batches and segments.
    void shardedIndexAnswersAsOneWriters()
    {
        constexpr int count = 3000;
        Store one, sharded;
        // The same rows are written by one worker and by three workers in shards, with small
        // batches and shards, so every path of the join is used.
        DemoData::installSynthetic(one, count, QStringLiteral("x"), {.workers = 1, .batchRows = 250});
        DemoData::installSynthetic(sharded, count, QStringLiteral("x"),
                                   {.workers = 3, .batchRows = 250, .shardHashBytes = 65536, .shardRows = 500});
        checkIndex(one);
        checkIndex(sharded);
        // After the join, the sharded store's index must be a single segment.
        QCOMPARE(sharded.textIndexSegments(), 1);
        QCOMPARE(tableRows(sharded), tableRows(one));
        const QStringList entries = indexEntries(one);
        // Each row adds more than 80 entries, so an empty or truncated index fails here, before
        // the two lists are compared.
        QVERIFY(entries.size() > count * 80);
        QCOMPARE(indexEntries(sharded), entries);

        const QList<QString> queries = {
            QStringLiteral("w0"),                        // common
            QStringLiteral("w29000"),                    // rare
            QStringLiteral("lisbon"),
            QStringLiteral("w1*"),                       // prefixes of 2, 3 and 4 letters
            QStringLiteral("in*"),
            QStringLiteral("w12*"),
            QStringLiteral("w123*"),
            QStringLiteral("sen*"),
            QStringLiteral("\"w1 w2\""),                 // a phrase
            QStringLiteral("\"w0 w1*\""),
            QStringLiteral("subject : w3"),              // a column filter
            QStringLiteral("sender : \"sender12\""),
            QStringLiteral("{subject sender} : re*"),
            QStringLiteral("w4 NOT w5"),
            QStringLiteral("NEAR(w7 w8, 3)"),
            QStringLiteral("recipients : bench"),
        };
        const auto answers = [&](Store &store) {
            QList<QList<qint64>> result;
            for (const QString &query : queries)
                result.append(match(store, query));
            return result;
        };
        const auto ranked = [](Store &store) {
            return store.db().read([](Sql::Connection &db) {
                QStringList rows;
                // bm25 with per-column weights, rounded to 9 digits so that floating-point noise
                // does not count. The results are ordered by score, then by rowid.
                auto select = db.prepare("SELECT rowid, round(bm25(message_fts, 4.0, 2.0, 1.0, 1.0), 9) FROM "
                                         "message_fts WHERE message_fts MATCH 'w9 OR lisbon' ORDER BY 2, 1");
                while (select.step())
                    rows.append(select.text(0) + QLatin1Char(' ') + select.text(1));
                return rows;
            });
        };
        const auto before = answers(one);
        // Stops before the last query, "recipients : bench", which is expected to find nothing;
        // every other query must find something.
        for (qsizetype i = 0; i + 1 < before.size(); ++i)
            QVERIFY2(!before[i].isEmpty(), qPrintable(queries[i]));
        QCOMPARE(answers(sharded), before);
        QCOMPARE(ranked(sharded), ranked(one));

        // Rows from every shard and batch gone, one of them written again.
        const auto change = [](Store &store) {
            store.db().write([](Sql::Connection &db) {
                // Removes rows 3, 10, 17 and so on, where rowid % 7 is 3, plus the first and last
                // rows, touching every shard and batch. Row 3000 is then indexed again with new
                // text.
                db.executeScript(QStringLiteral("DELETE FROM message_fts WHERE rowid % 7 = 3 OR rowid IN (1, 3000)"));
                db.executeScript(QStringLiteral("INSERT INTO message_fts(rowid, subject, sender, recipients, body) "
                                                "VALUES (3000, 'lisbon w0', 'sender1', '', 'w1 w2 regards')"));
            });
        };
        change(one);
        change(sharded);
        checkIndex(one);
        checkIndex(sharded);
        const auto after = answers(one);
        QVERIFY(after != before);
        // Row 10 leaves 3 when divided by 7, so after the delete the common term w0 must no longer
        // list it.
        QVERIFY(!after[0].contains(10));
        QCOMPARE(answers(sharded), after);
        QCOMPARE(ranked(sharded), ranked(one));
        QCOMPARE(indexEntries(sharded), indexEntries(one));
    }

    // The built index lies where merging would have raised it: the next
    // rows' segments, merged as the idle store merges them, leave it whole
    // (on the level 'optimize' leaves it, the fourth merge rewrote it).
    void builtIndexIsLeftByTheNextMerges()
    {
        Store store;
        DemoData::installSynthetic(store, 3000, QStringLiteral("x"));
        const auto pagesBySegment = [&] {
            return store.db().read([](Sql::Connection &db) {
                QMap<qint64, qint64> pages;
                // Groups data pages by id >> 37, which is the segment number in FTS5's id layout;
                // ids of 10 or less are records other than pages and are skipped.
                auto select = db.prepare("SELECT id >> 37, COUNT(*) FROM message_fts_data WHERE id > 10 GROUP BY 1");
                while (select.step())
                    pages.insert(select.int64(0), select.int64(1));
                return pages;
            });
        };
        const QMap<qint64, qint64> built = pagesBySegment();
        QCOMPARE(built.size(), 1);
        // Rowids start far above the 3000 built rows, so the later rows never collide with them.
        qint64 rowid = 1'000'000;
        // Eight rounds of four single-row writes, each write leaving its own small segment, with
        // merging after each round.
        for (int round = 0; round < 8; ++round) {
            for (int write = 0; write < 4; ++write) {
                store.db().write([&](Sql::Connection &db) {
                    db.run("INSERT INTO message_fts(rowid, subject, sender, recipients, body) VALUES (?, ?, '', '', '')",
                           rowid, QStringLiteral("later w%1").arg(rowid));
                });
                ++rowid;
            }
            for (bool merged = true; merged;) {
                store.db().write([&](Sql::Connection &db) {
                    // A merge step of 64 pages that changes fewer than two rows is taken to have
                    // had nothing left to merge, which ends the loop.
                    const sqlite3_int64 before = sqlite3_total_changes64(db.handle());
                    db.run("INSERT INTO message_fts(message_fts, rank) VALUES ('merge', 64)");
                    merged = sqlite3_total_changes64(db.handle()) - before >= 2;
                });
            }
        }
        const QMap<qint64, qint64> after = pagesBySegment();
        // The built segment keeps its page count after all 32 later rows are merged around it, so
        // it was never rewritten.
        QCOMPARE(after.value(built.firstKey()), built.first());
        QCOMPARE(store.db().read([](Sql::Connection &db) {
            auto select = db.prepare("SELECT COUNT(*) FROM message_fts WHERE message_fts MATCH 'later'");
            select.step();
            return select.int64(0);
        }), 32);
        store.db().write([](Sql::Connection &db) {
            db.executeScript(QStringLiteral("INSERT INTO message_fts(message_fts) VALUES ('integrity-check')"));
        });
    }

    void secondCallForTheSameAccountLeavesNoRows()
    {
        Store store;
        DemoData::installSynthetic(store, 3, QStringLiteral("x"));
        // A second install for an account that already exists throws Sql::Error. The store must
        // still hold the first three rows and their index entries, with nothing from the failed
        // call.
        QVERIFY_THROWS_EXCEPTION(Sql::Error, DemoData::installSynthetic(store, 5, QStringLiteral("x")));
        QCOMPARE(store.totalMessages(), 3);
        const qint64 indexed = store.db().read([](Sql::Connection &db) {
            auto select = db.prepare("SELECT COUNT(*) FROM message_fts WHERE message_fts MATCH 'regards'");
            select.step();
            return select.int64(0);
        });
        QCOMPARE(indexed, 3);
    }
};

QTEST_GUILESS_MAIN(StoreSyntheticTest)
#include "tst_store_synthetic.moc"
