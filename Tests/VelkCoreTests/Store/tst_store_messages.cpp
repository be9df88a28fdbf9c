/*
 * Checks the store's persistence of accounts, folders, message headers and bodies, the full-text
 * index, the outbox and the activity log through QtTest slots. Each slot builds its own Store or
 * StoreFixture, writes through the store or the fixture's helpers, then reads back with store
 * getters, the fixture's full-text match helper or raw SQL counts through scalar. Several slots
 * pin orderings the store must keep (accounts, folders, thread messages, outbox items), and most
 * end by calling a method with an id that has no row to show it does nothing and raises nothing.
 * The sign-in-code test is data-driven: QtTest pairs its _data slot with the slot of the same
 * name.
 */
#include "Store/Records.h"
#include "Analysis/Detection.h"
#include "Store/Store.h"
#include "StoreFixture.h"

#include <QSet>
#include <QTest>

using namespace Velk;

using Fixture = Test::StoreFixture;
using Test::day;
using Test::fixedNow;

// Each private slot is one QtTest test function, run in declaration order by the main generated at
// the end of the file.
class StoreMessagesTest : public QObject {
    Q_OBJECT
private slots:
    // Saves the accounts in an order unlike the expected one, so the check proves the store sorts
    // them rather than keeping insertion order: first (createdAt 10) precedes second (createdAt
    // 20), and late, built with 1 as the fixture's second argument, follows both.
    void accountsInOrderAndSaveUpdates()
    {
        Store store;
        QVERIFY(store.accounts().isEmpty());
        Account late = Fixture::account(QStringLiteral("late"), 1);
        Account second = Fixture::account(QStringLiteral("second"), 0);
        second.createdAt = 20;
        Account first = Fixture::account(QStringLiteral("first"), 0);
        first.createdAt = 10;
        store.save(late);
        store.save(second);
        store.save(first);
        QStringList ids;
        for (const Account &a : store.accounts())
            ids.append(a.id);
        QCOMPARE(ids, (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("late")}));

        // Saving an id that is already stored replaces that account: the count stays 3 and the new
        // display name is read back.
        late.displayName = QStringLiteral("Renamed");
        store.save(late);
        QCOMPARE(store.accounts().size(), 3);
        QCOMPARE(store.accounts().last().displayName, QStringLiteral("Renamed"));
    }

    // Deleting an account takes its folders, messages and full-text rows with it, but leaves
    // outbox items and activity rows, even ones naming that account.
    void deleteAccountRemovesItsMailAndIndexButKeepsOutbox()
    {
        Fixture f;
        MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t1"), fixedNow);
        m.subject = QStringLiteral("zebra");
        f.add(m);
        // Same subject as the message of account "a", in the other account's inbox, so the later
        // search shows that only the deleted account's index row went.
        MessageRecord other(QStringLiteral("b"), f.otherAccountInbox, 1);
        other.subject = QStringLiteral("zebra");
        // insertHeaders returns the rows it inserted; the single new row's id is kept to compare
        // against the search result.
        const qint64 keptId = *f.store.insertHeaders({other}, FolderRole::inbox).value(0).id;
        OutboxItem item;
        item.accountId = QStringLiteral("a");
        f.store.enqueue(item);
        f.store.log(ActivityEvent(QStringLiteral("sent"), 1, 0, QDateTime::currentDateTimeUtc()));

        f.store.deleteAccount(QStringLiteral("a"));
        // Only the fixture's other account remains.
        QCOMPARE(f.store.accounts().size(), 1);
        QVERIFY(f.store.folders(QStringLiteral("a")).isEmpty());
        // The one surviving message is the other account's.
        QCOMPARE(f.store.totalMessages(), 1);
        // The index row of the deleted message went with it.
        QCOMPARE(f.match(QStringLiteral("zebra")), QList<qint64>{keptId});
        // The outbox item still names account "a" and was kept.
        QCOMPARE(f.store.outbox(QStringLiteral("pending")).size(), 1);
        QCOMPARE(f.scalar("SELECT COUNT(*) FROM activity"), 1);

        // An unknown account id changes nothing.
        f.store.deleteAccount(QStringLiteral("nobody"));
        QCOMPARE(f.store.accounts().size(), 1);
    }

    // Accounts and folders are saved in reverse order, so the expected list shows folders sorted
    // by account id, then by path, not by insertion.
    void foldersOrderedByAccountThenPath()
    {
        Store store;
        store.save(Fixture::account(QStringLiteral("b"), 0));
        store.save(Fixture::account(QStringLiteral("a"), 1));
        store.upsertFolder(QStringLiteral("b"), QStringLiteral("INBOX"), QStringLiteral("Inbox"), FolderRole::inbox);
        store.upsertFolder(QStringLiteral("a"), QStringLiteral("Sent"), QStringLiteral("Sent"), FolderRole::sent);
        store.upsertFolder(QStringLiteral("a"), QStringLiteral("Archive"), QStringLiteral("Archive"), FolderRole::archive);
        QStringList seen;
        for (const Folder &folder : store.folders())
            seen.append(folder.accountId + QLatin1Char('/') + folder.path);
        QCOMPARE(seen, (QStringList{QStringLiteral("a/Archive"), QStringLiteral("a/Sent"), QStringLiteral("b/INBOX")}));
        QCOMPARE(store.folders(QStringLiteral("b")).size(), 1);
        // folder(account, role) finds a folder by its role; an absent role or an unknown numeric
        // id gives an empty result rather than an error.
        QCOMPARE(store.folder(QStringLiteral("a"), FolderRole::sent)->path, QStringLiteral("Sent"));
        QVERIFY(!store.folder(QStringLiteral("a"), FolderRole::junk));
        QVERIFY(!store.folder(qint64(9999)));
    }

    // upsertFolder is keyed by account and path: it updates the matching folder in place, leaves
    // the sync values alone and starts a new folder when no path matches exactly.
    void upsertFolderWritesOnlyChanges()
    {
        Fixture f;
        // The fixture's folders map gives the id of its folder for each role; the upsert below
        // repeats that folder's path, name and role unchanged.
        const qint64 id = f.folders.value(FolderRole::other);
        // The arguments are uidValidity 7, uidNext 100, lowestUid 1 and highestModSeq 55, matching
        // the fields checked later.
        f.store.updateFolderState(id, 7, 100, 1, 55);
        const Folder stored = *f.store.folder(id);

        // Same arguments: the stored folder, sync values included.
        QCOMPARE(f.store.upsertFolder(QStringLiteral("a"), QStringLiteral("other"), QStringLiteral("other"),
                                      FolderRole::other),
                 stored);

        // A hidden message is placed in the folder before its role changes, to show the role is
        // written to hidden rows too.
        MessageRecord hidden = f.make(FolderRole::other, QStringLiteral("t"), fixedNow);
        hidden.hidden = true;
        const qint64 messageId = f.add(hidden);

        // A changed role re-stamps every message, hidden ones too; sync values stay.
        const Folder changed = f.store.upsertFolder(QStringLiteral("a"), QStringLiteral("other"),
                                                    QStringLiteral("Receipts"), FolderRole::archive);
        // Same account and path, so the same row was updated, not a new one made.
        QCOMPARE(changed.id, stored.id);
        QCOMPARE(changed.role, QStringLiteral("archive"));
        QCOMPARE(changed.name, QStringLiteral("Receipts"));
        // The sync values set earlier survive a change of name and role.
        QCOMPARE(changed.uidValidity, 7);
        QCOMPARE(changed.highestModSeq, 55);
        QCOMPARE(f.store.message(messageId)->role, QStringLiteral("archive"));

        // A path differing in letter case is another folder.
        const Folder upper = f.store.upsertFolder(QStringLiteral("a"), QStringLiteral("OTHER"), QStringLiteral("x"),
                                                  FolderRole::other);
        // A new folder starts with no sync state, so uidNext reads 0.
        QVERIFY(upper.id != stored.id);
        QCOMPARE(upper.uidNext, 0);
    }

    // updateFolderState writes only the values it is given: std::nullopt keeps the stored value,
    // while an explicit 0 overwrites it.
    void updateFolderStateKeepsAbsentValues()
    {
        Fixture f;
        const qint64 id = f.folders.value(FolderRole::inbox);
        // Arguments in order: uidValidity 5, uidNext 10, lowestUid 3, highestModSeq 99.
        f.store.updateFolderState(id, 5, 10, 3, 99);
        // The injected clock makes the lastSync stamp predictable: it must read fixedNow + 60
        // after the next update.
        f.store.setClock([] { return fixedNow + 60; });
        f.store.updateFolderState(id, std::nullopt, 0, std::nullopt, std::nullopt);
        const Folder folder = *f.store.folder(id);
        QCOMPARE(folder.uidValidity, 5);
        QCOMPARE(folder.uidNext, 0); // a given 0 is stored
        QCOMPARE(folder.lowestUid, 3);
        QCOMPARE(folder.highestModSeq, 99);
        QCOMPARE(folder.lastSync, fixedNow + 60);

        f.store.updateFolderState(424242, 1, 1, 1, 1); // no such folder: nothing, no error
        // The update on an unknown id created no folder.
        QVERIFY(!f.store.folder(qint64(424242)));
    }

    // resetFolder removes the folder's messages and their index rows and clears its four sync
    // values, but keeps lastSync and leaves other folders' messages.
    void resetFolderEmptiesItAndItsIndex()
    {
        Fixture f;
        const qint64 inbox = f.folders.value(FolderRole::inbox);
        MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow);
        m.subject = QStringLiteral("zebra");
        f.add(m);
        // Same subject in another folder, so the search afterwards separates the reset folder's
        // row from a kept one.
        MessageRecord kept = f.make(FolderRole::archive, QStringLiteral("t"), fixedNow);
        kept.subject = QStringLiteral("zebra");
        const qint64 keptId = f.add(kept);
        f.store.updateFolderState(inbox, 5, 10, 3, 99);
        // Read after updateFolderState, so this is the stamp that reset must not touch.
        const double lastSync = f.store.folder(inbox)->lastSync;

        f.store.resetFolder(inbox);
        const Folder folder = *f.store.folder(inbox);
        // One comparison for all four sync values; the test expects each cleared to 0.
        QCOMPARE(folder.uidValidity + folder.uidNext + folder.lowestUid + folder.highestModSeq, 0);
        QCOMPARE(folder.lastSync, lastSync);
        // Only the archive message is left.
        QCOMPARE(f.store.totalMessages(), 1);
        QCOMPARE(f.match(QStringLiteral("zebra")), QList<qint64>{keptId});
    }

    // insertHeaders inserts rows whose folder and UID are new and returns only those; for a row
    // already stored it rewrites only the read, flagged and answered flags.
    void insertHeadersStoresNewRowsAndRefreshesKnownFlags()
    {
        Fixture f;
        // An empty batch inserts and returns nothing.
        QVERIFY(f.store.insertHeaders({}, FolderRole::inbox).isEmpty());

        // Hidden and with a subject that the re-sent copy changes, so the check can show that
        // neither is overwritten.
        MessageRecord known = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow);
        known.hidden = true;
        known.subject = QStringLiteral("Original");
        const qint64 knownId = f.add(known);

        // The copy keeps the folder and UID, so the store treats it as the known row.
        MessageRecord again = known;
        again.subject = QStringLiteral("Changed");
        again.isRead = true;
        again.isFlagged = true;
        again.isAnswered = true;
        again.hidden = false;
        MessageRecord fresh = f.make(FolderRole::inbox, QStringLiteral("u"), fixedNow);
        fresh.role = QStringLiteral("junk"); // the folder's role wins
        // A second row for the same folder and UID within one batch; only its flags are applied to
        // the row inserted for fresh.
        MessageRecord duplicate = fresh;
        duplicate.isRead = true;

        const auto inserted = f.store.insertHeaders({again, fresh, duplicate}, FolderRole::inbox);
        // Of the three rows only fresh is new: again matches a stored row and duplicate matches
        // fresh.
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(inserted[0].role, QStringLiteral("inbox"));
        // The returned row carries the id the store assigned.
        QVERIFY(inserted[0].id);

        const MessageRecord stored = *f.store.message(knownId);
        // Subject and hidden are what was first stored, while all three flags now come from the
        // re-sent copy.
        QCOMPARE(stored.subject, QStringLiteral("Original"));
        QVERIFY(stored.hidden);
        QVERIFY(stored.isRead && stored.isFlagged && stored.isAnswered);
        // The second copy of a folder and UID in one batch only set the flags.
        QVERIFY(f.store.message(*inserted[0].id)->isRead);
        // The known row and fresh; neither again nor duplicate added a row.
        QCOMPARE(f.store.totalMessages(), 2);

        // Each new row's id leads back to that row, also after the newest
        // row went and its id is not given again.
        f.store.deleteMessages({*inserted[0].id});
        QList<MessageRecord> batch;
        // UIDs out of order and thread ids built from the UID, so each returned row can be traced
        // to the stored row its id names, whatever order the store inserts them in.
        for (const qint64 uid : {900, 700, 800}) {
            MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("v%1").arg(uid), fixedNow);
            m.uid = uid;
            batch.append(m);
        }
        for (const MessageRecord &row : f.store.insertHeaders(batch, FolderRole::inbox)) {
            // Ids keep rising past the deleted row's id.
            QVERIFY(*row.id > *inserted[0].id);
            QCOMPARE(f.store.message(*row.id)->threadId, QStringLiteral("v%1").arg(row.uid));
        }
    }

    // A batch that fails partway leaves no trace: the row inserted before the failing one is
    // rolled back, index row included.
    void insertHeadersFailureStoresNoneOfTheBatch()
    {
        Fixture f;
        MessageRecord good = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow);
        MessageRecord bad = f.make(FolderRole::inbox, QStringLiteral("u"), fixedNow);
        bad.folderId = 987654; // no such folder: the foreign key refuses it
        // The failure surfaces as Sql::Error, and the test expects exactly that exception type.
        QVERIFY_THROWS_EXCEPTION(Sql::Error, f.store.insertHeaders({good, bad}, FolderRole::inbox));
        QCOMPARE(f.store.totalMessages(), 0);
        // The full-text table is rolled back along with the message rows.
        QCOMPARE(f.scalar("SELECT COUNT(*) FROM message_fts"), 0);
    }

    // Each write leaves a segment of its own in the full-text index, which
    // merges none as rows go in: the store merges them once its writer
    // idles, and a writer that never idles still leaves a bounded number.
    void fullTextSegmentsAreMergedWhenTheWriterIdles()
    {
        // Three hundred separate adds, each its own write, with the peak segment count sampled
        // after every add.
        Fixture f;
        QList<qint64> ids;
        int most = 0;
        for (int i = 0; i < 300; ++i) {
            MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t%1").arg(i), fixedNow);
            m.subject = QStringLiteral("ledger entry%1").arg(i);
            ids.append(f.add(m));
            // most keeps the largest count seen during the burst, when the writer never idles.
            most = std::max(most, f.store.textIndexSegments());
        }
        // During the burst the count may exceed textCrisisMerge by at most 4; on failure the
        // message shows the peak.
        QVERIFY2(most <= Store::textCrisisMerge + 4, qPrintable(QString::number(most)));
        // Merging happens when the writer idles, so the check polls for up to 30000 ms while
        // QtTest processes events between polls; the count must fall to 12 or fewer.
        QTRY_VERIFY_WITH_TIMEOUT(f.store.textIndexSegments() <= 12, 30000);
        // Merging loses no rows: all 300 ids come back, in the order they were added.
        QCOMPARE(f.match(QStringLiteral("ledger")), ids);
        // Only the last row holds the token entry299, so segments were merged without mixing
        // tokens between rows.
        QCOMPARE(f.match(QStringLiteral("entry299")), QList<qint64>{ids.last()});
    }

    // The index holds four searchable columns: subject, sender (name and address), recipients (To
    // and Cc together) and body, which for a message without a body takes the snippet.
    void fullTextRowsHoldSenderRecipientsAndSnippet()
    {
        Fixture f;
        MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow);
        m.subject = QStringLiteral("Quarterly");
        m.fromName = QStringLiteral("Zoe");
        m.fromAddress = QStringLiteral("zoe@north.example");
        m.toList = MessageRecord::encodeAddresses({{QStringLiteral("Bob"), QStringLiteral("bob@south.example")}});
        m.ccList = MessageRecord::encodeAddresses({{QString(), QStringLiteral("carl@east.example")}});
        m.snippet = QStringLiteral("giraffe");
        const qint64 id = f.add(m);
        const QList<qint64> hit{id};
        QCOMPARE(f.match(QStringLiteral("subject : quarterly")), hit);
        // north appears only inside the address, so the sender address is indexed as separate
        // words.
        QCOMPARE(f.match(QStringLiteral("sender : zoe AND sender : north")), hit);
        // bob comes from To and carl from Cc, so both lists feed the recipients column.
        QCOMPARE(f.match(QStringLiteral("recipients : bob AND recipients : carl")), hit);
        QCOMPARE(f.match(QStringLiteral("body : giraffe")), hit);
        // A sender's words are not indexed as recipients.
        QVERIFY(f.match(QStringLiteral("recipients : zoe")).isEmpty());

        // The address text, exactly.
        QCOMPARE(Store::addressText(m.toList), QStringLiteral("Bob bob@south.example"));
        // An entry without a name still gets the separating space, giving a leading space before
        // the address.
        QCOMPARE(Store::addressText(m.ccList), QStringLiteral(" carl@east.example"));
        // An empty list gives an empty string, and text that is not JSON gives an empty string
        // rather than an error.
        QCOMPARE(Store::addressText(QStringLiteral("[]")), QString());
        QCOMPARE(Store::addressText(QStringLiteral("not json")), QString());
        // Several entries are joined by single spaces: name, address, name, address.
        QCOMPARE(Store::addressText(MessageRecord::encodeAddresses(
                     {{QStringLiteral("A"), QStringLiteral("a@x")}, {QStringLiteral("B"), QStringLiteral("b@x")}})),
                 QStringLiteral("A a@x B b@x"));
    }

    // One batch whose rows share recipients in runs, the way a folder's do,
    // and change only in To or only in Cc between neighbours: each row is
    // found by its own recipients and by no others.
    void fullTextRecipientsOfEachRowInABatch()
    {
        // The pairs are (To, Cc): rows 0 and 1 match, 1 to 2 changes only Cc, 2 to 3 changes only
        // To, and 3 to 4 changes both. Expected hits: bob in rows 0, 1, 2 and 4, carl in rows 2
        // and 3, dan only in row 3.
        Fixture f;
        const QString none = QStringLiteral("[]");
        const QString bob = MessageRecord::encodeAddresses({{QStringLiteral("Bob"), QStringLiteral("bob@south.example")}});
        const QString dan = MessageRecord::encodeAddresses({{QStringLiteral("Dan"), QStringLiteral("dan@west.example")}});
        const QString carl = MessageRecord::encodeAddresses({{QString(), QStringLiteral("carl@east.example")}});
        const QList<std::pair<QString, QString>> recipients = {{bob, none}, {bob, none}, {bob, carl}, {dan, carl}, {bob, none}};
        QList<MessageRecord> batch;
        for (qsizetype i = 0; i < recipients.size(); ++i) {
            // Each row is one second older than the one before it, so no two share a date.
            MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t%1").arg(i), fixedNow - double(i));
            m.toList = recipients[i].first;
            m.ccList = recipients[i].second;
            batch.append(m);
        }
        QList<qint64> ids;
        for (const MessageRecord &row : f.store.insertHeaders(batch, FolderRole::inbox))
            ids.append(*row.id);
        // All five rows are new, so one id comes back for each.
        QCOMPARE(ids.size(), recipients.size());
        QCOMPARE(f.match(QStringLiteral("recipients : bob")), (QList<qint64>{ids[0], ids[1], ids[2], ids[4]}));
        QCOMPARE(f.match(QStringLiteral("recipients : carl")), (QList<qint64>{ids[2], ids[3]}));
        QCOMPARE(f.match(QStringLiteral("recipients : dan")), QList<qint64>{ids[3]});
    }

    // setBody stores the full body but indexes only a leading part of it, and it replaces the
    // message's index row rather than adding to it.
    void setBodyReindexesTheFirstCharactersOfTheBody()
    {
        Fixture f;
        MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow);
        m.snippet = QStringLiteral("snippetword");
        const qint64 id = f.add(m);

        // 199,990 characters, then a word inside the limit and one past it.
        QString text = QString(199990, QLatin1Char('x')) + QStringLiteral(" inside ") + QString(50000, QLatin1Char('y')) +
                       QStringLiteral(" outside");
        // Empty code, asksQuestion true and bodyState 1, as the checks below read back.
        f.store.setBody(id, text, QStringLiteral("<p>html</p>"), QStringLiteral("snip"), QString(), true, 1);
        const MessageRecord stored = *f.store.message(id);
        // Stored whole, even though only its start is indexed.
        QCOMPARE(stored.bodyText, text);
        QCOMPARE(stored.bodyHTML, QStringLiteral("<p>html</p>"));
        QCOMPARE(stored.bodyState, 1);
        QVERIFY(stored.asksQuestion);
        // The word placed just after 199,990 characters is found, while the one past the following
        // 50,000 characters is not.
        QCOMPARE(f.match(QStringLiteral("inside")), QList<qint64>{id});
        QVERIFY(f.match(QStringLiteral("outside")).isEmpty());
        // The row was replaced, not added to: the old snippet is gone.
        QVERIFY(f.match(QStringLiteral("snippetword")).isEmpty());
        // The subject column is still indexed after the row was replaced; the fixture's subject
        // here contains the word subject.
        QCOMPARE(f.match(QStringLiteral("subject : subject")), QList<qint64>{id});

        f.store.setBody(777777, QStringLiteral("x"), QString(), QString(), QString(), false, 1); // no row: nothing
    }

    // firstCharacters counts grapheme clusters, not code units: e with a combining accent is one
    // character, so a limit of 2 keeps four code units.
    void firstCharactersCountsUserPerceivedCharacters()
    {
        const QString decomposed = QStringLiteral("e\u0301e\u0301e\u0301"); // three characters, six code units
        QCOMPARE(Detection::firstCharacters(decomposed, 2), QStringLiteral("e\u0301e\u0301"));
        // CR LF forms a single grapheme cluster, so a limit of 2 gives a, then CR LF whole.
        QCOMPARE(Detection::firstCharacters(QStringLiteral("a\r\nb"), 2), QStringLiteral("a\r\n"));
        // A limit above the length returns the whole text, and a limit of 0 returns an empty
        // string.
        QCOMPARE(Detection::firstCharacters(QStringLiteral("abc"), 5), QStringLiteral("abc"));
        QCOMPARE(Detection::firstCharacters(QStringLiteral("abc"), 0), QString());
    }

    // Each row gives the message's bulk flag, its category, the sign-in code passed to setBody and
    // the category expected afterwards.
    void setBodySignInCodeMovesOnlyBulkNonSocialMailToUpdates_data()
    {
        QTest::addColumn<bool>("bulk");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");
        // Only this row moves: bulk, not social and with a non-empty code. Social mail, mail that
        // is not bulk, and an empty code each keep the stored category.
        QTest::newRow("bulk promotions with code") << true << "promotions" << "123456" << "updates";
        QTest::newRow("bulk social with code") << true << "social" << "123456" << "social";
        QTest::newRow("not bulk with code") << false << "primary" << "123456" << "primary";
        QTest::newRow("bulk promotions without code") << true << "promotions" << "" << "promotions";
    }

    void setBodySignInCodeMovesOnlyBulkNonSocialMailToUpdates()
    {
        QFETCH(bool, bulk);
        QFETCH(QString, category);
        QFETCH(QString, code);
        QFETCH(QString, expected);
        Fixture f;
        MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow);
        m.isBulk = bulk;
        m.category = category;
        const qint64 id = f.add(m);
        f.store.setBody(id, QStringLiteral("text"), QString(), QString(), code, false, 1);
        QCOMPARE(f.store.message(id)->category, expected);
        // The code is stored as given, also when it is empty.
        QCOMPARE(f.store.message(id)->otpCode, code);
    }

    // setInvite stores an Invite that invitation() reads back equal; markBodyFailed sets bodyState
    // to 2; both ignore an id with no row.
    void inviteAndFailedBody()
    {
        Fixture f;
        const qint64 id = f.add(f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow));
        Invite invite;
        invite.uid = QStringLiteral("ev1");
        invite.method = QStringLiteral("REQUEST");
        invite.summary = QStringLiteral("Review");
        f.store.setInvite(id, invite);
        QCOMPARE(f.store.message(id)->invitation(), invite);

        f.store.markBodyFailed(id);
        QCOMPARE(f.store.message(id)->bodyState, 2);
        f.store.setInvite(888888, invite); // no row: nothing
        f.store.markBodyFailed(888888);
    }

    // messagesNeedingBody returns a folder's messages whose bodyState is still 0, newest first, at
    // most the given count.
    void messagesNeedingBodyNewestUnfetchedOnly()
    {
        Fixture f;
        QList<qint64> ids;
        for (int i = 0; i < 5; ++i) {
            // Dates fall by 100 per step, so ids[0] is the newest and ids[4] the oldest.
            MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t%1").arg(i), fixedNow - i * 100);
            m.hidden = i == 4;
            ids.append(f.add(m));
        }
        // ids[0] gets a body and ids[1] is marked failed, so neither is offered.
        f.store.setBody(ids[0], QStringLiteral("b"), QString(), QString(), QString(), false, 1);
        f.store.markBodyFailed(ids[1]);
        // Newer than every inbox row, so only its folder keeps it out of the list.
        f.add(f.make(FolderRole::archive, QStringLiteral("x"), fixedNow + 10)); // another folder

        const auto todo = f.store.messagesNeedingBody(f.folders.value(FolderRole::inbox), 2);
        // Unfetched rows ids[2], ids[3] and ids[4]; a limit of 2 keeps the two newest, in date
        // order.
        QCOMPARE(todo.size(), 2);
        QCOMPARE(*todo[0].id, ids[2]);
        QCOMPARE(*todo[1].id, ids[3]);
        // Hidden messages are still offered.
        QCOMPARE(f.store.messagesNeedingBody(f.folders.value(FolderRole::inbox), 10).size(), 3);
    }

    // setFlags(folder, uid, read, flagged, answered) changes visible rows only; a hidden row keeps
    // its flags.
    void setFlagsLeavesHiddenRowsAlone()
    {
        Fixture f;
        MessageRecord visible = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow);
        MessageRecord hidden = f.make(FolderRole::inbox, QStringLiteral("u"), fixedNow);
        hidden.hidden = true;
        const qint64 v = f.add(visible), h = f.add(hidden);
        const qint64 inbox = f.folders.value(FolderRole::inbox);
        f.store.setFlags(inbox, visible.uid, true, true, false);
        f.store.setFlags(inbox, hidden.uid, true, true, true);
        QVERIFY(f.store.message(v)->isRead && f.store.message(v)->isFlagged && !f.store.message(v)->isAnswered);
        QVERIFY(!f.store.message(h)->isRead && !f.store.message(h)->isFlagged);
    }

    // reconcile deletes visible rows in the UID range whose UID the server map lacks, rewrites
    // flags that differ from the map and returns the number of rows deleted.
    void reconcileDeletesMissingAndRewritesChangedFlags()
    {
        Fixture f;
        const qint64 inbox = f.folders.value(FolderRole::inbox);
        QHash<qint64, qint64> idOfUid;
        // Every row shares the subject zebra, so counting search hits also counts index rows.
        for (qint64 uid : {5, 10, 20, 30, 200}) {
            MessageRecord m(QStringLiteral("a"), inbox, uid);
            m.subject = QStringLiteral("zebra");
            m.hidden = uid == 30;
            idOfUid.insert(uid, f.add(m));
        }
        // 10 is unchanged, 20 differs in one flag, 5 and 30 (hidden) have no entry,
        // 999 has no row, 200 is outside the range.
        QHash<qint64, ServerFlags> server;
        // The three values are read, flagged and answered, in that order.
        server.insert(10, {false, false, false});
        server.insert(20, {false, false, true});
        server.insert(999, {true, true, true});
        // Only UID 5 is deleted, so the call returns 1 even though UID 20 also had a flag
        // rewritten.
        QCOMPARE(f.store.reconcile(inbox, server, {1, 100}), 1);

        QVERIFY(!f.store.message(idOfUid[5]));
        QVERIFY(f.store.message(idOfUid[30])); // hidden stays
        QVERIFY(f.store.message(idOfUid[200])); // outside the range stays
        const MessageRecord changed = *f.store.message(idOfUid[20]);
        QVERIFY(!changed.isRead && !changed.isFlagged && changed.isAnswered);
        QVERIFY(!f.match(QStringLiteral("zebra")).contains(idOfUid[5]));
        // Rows 10, 20, 30 and 200 keep their index rows.
        QCOMPARE(f.match(QStringLiteral("zebra")).size(), 4);
        QCOMPARE(f.store.totalMessages(), 4);

        // An empty map empties the visible part of the range.
        QCOMPARE(f.store.reconcile(inbox, {}, {1, 100}), 2);
        QCOMPARE(f.store.totalMessages(), 2);
        QCOMPARE(f.match(QStringLiteral("zebra")).size(), 2);
    }

    // knownUidRange gives the lowest and highest UID stored in a folder, and uidOfNthNewest the
    // UID at a zero-based position counting down from the highest; hidden rows count for both, and
    // an empty folder gives nothing.
    void uidBookkeepingCountsHiddenRows()
    {
        Fixture f;
        const qint64 inbox = f.folders.value(FolderRole::inbox);
        QVERIFY(!f.store.knownUidRange(inbox));
        QVERIFY(!f.store.uidOfNthNewest(inbox, 0));
        MessageRecord single(QStringLiteral("a"), inbox, 42);
        single.hidden = true;
        f.add(single);
        // One hidden row alone sets both ends of the range.
        QCOMPARE(f.store.knownUidRange(inbox), (UidRange{42, 42}));
        for (qint64 uid : {7, 99, 13})
            f.add(MessageRecord(QStringLiteral("a"), inbox, uid));
        QCOMPARE(f.store.knownUidRange(inbox), (UidRange{7, 99}));
        // UIDs 42, 7, 99 and 13 sorted from the top are 99, 42, 13, 7, so position 0 is 99, 1 is
        // 42 and 3 is 7, while 4 is past the end.
        QCOMPARE(f.store.uidOfNthNewest(inbox, 0), 99);
        QCOMPARE(f.store.uidOfNthNewest(inbox, 1), 42);
        QCOMPARE(f.store.uidOfNthNewest(inbox, 3), 7);
        QVERIFY(!f.store.uidOfNthNewest(inbox, 4));
    }

    // update(ids, column, value) writes only hidden, snoozedUntil and isRead; ids with no row,
    // here 123456, are skipped without error.
    void updateWritesOnlyTheAllowedColumns()
    {
        Fixture f;
        const qint64 a = f.add(f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow));
        const qint64 b = f.add(f.make(FolderRole::inbox, QStringLiteral("u"), fixedNow));
        const qint64 c = f.add(f.make(FolderRole::inbox, QStringLiteral("v"), fixedNow));
        f.store.update({a, b, 123456}, QStringLiteral("hidden"), true);
        QVERIFY(f.store.message(a)->hidden && f.store.message(b)->hidden && !f.store.message(c)->hidden);
        // The value may be a double, a bool or an integer, matching the column.
        f.store.update({c}, QStringLiteral("snoozedUntil"), fixedNow + 5.5);
        QCOMPARE(f.store.message(c)->snoozedUntil, fixedNow + 5.5);
        f.store.update({c}, QStringLiteral("isRead"), qint64(1));
        QVERIFY(f.store.message(c)->isRead);

        // Any other name, however it is spelled, writes nothing.
        for (const QString &column : {QStringLiteral("subject"), QStringLiteral("hidden = 0; --"),
                                      QStringLiteral("HIDDEN")})
            f.store.update({a}, column, QStringLiteral("x"));
        // The subject still holds the fixture's value, and hidden is still set, so neither the
        // injection text nor the upper-case name wrote anything.
        QCOMPARE(f.store.message(a)->subject, QStringLiteral("Subject t"));
        QVERIFY(f.store.message(a)->hidden);
        // An empty id list is accepted and writes nothing.
        f.store.update({}, QStringLiteral("hidden"), false);
    }

    // deleteMessages removes rows, hidden ones included, along with their index rows; an empty
    // list changes nothing.
    void deleteMessagesRemovesRowsAndIndex()
    {
        Fixture f;
        QList<qint64> ids;
        for (int i = 0; i < 3; ++i) {
            MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t%1").arg(i), fixedNow);
            m.subject = QStringLiteral("zebra");
            m.hidden = i == 0;
            ids.append(f.add(m));
        }
        f.store.deleteMessages({ids[0], ids[1]});
        f.store.deleteMessages({});
        QCOMPARE(f.store.totalMessages(), 1);
        QCOMPARE(f.match(QStringLiteral("zebra")), QList<qint64>{ids[2]});
    }

    // messages(thread) returns one copy per Message-ID in date order, excluding trash, junk and
    // hidden rows; rows without a Message-ID are never merged.
    void messagesOfThreadInReadingOrderOneCopyEach()
    {
        Fixture f;
        const QString t = QStringLiteral("thread");
        // Same message in archive and inbox at the same date: the inbox copy.
        MessageRecord archived = f.make(FolderRole::archive, t, fixedNow - 100);
        archived.messageId = QStringLiteral("<one@x>");
        MessageRecord inboxCopy = f.make(FolderRole::inbox, t, fixedNow - 100);
        inboxCopy.messageId = QStringLiteral("<one@x>");
        // Sent and all-mail copies of a later message: the Sent copy.
        MessageRecord allCopy = f.make(FolderRole::all, t, fixedNow - 50);
        allCopy.messageId = QStringLiteral("<two@x>");
        // The all-mail copy has the higher body state, yet the Sent copy is expected, so here
        // folder role outranks body state.
        allCopy.bodyState = 2;
        MessageRecord sentCopy = f.make(FolderRole::sent, t, fixedNow - 50);
        sentCopy.messageId = QStringLiteral("<two@x>");
        // Two archive copies of equal date: the higher body state wins.
        MessageRecord fetched = f.make(FolderRole::archive, t, fixedNow - 10);
        fetched.messageId = QStringLiteral("<three@x>");
        fetched.bodyState = 1;
        MessageRecord failed = f.make(FolderRole::other, t, fixedNow - 10);
        failed.messageId = QStringLiteral("<three@x>");
        failed.bodyState = 2;
        // Without Message-ID both stay; trash, junk and hidden never show.
        MessageRecord bare1 = f.make(FolderRole::inbox, t, fixedNow - 5);
        bare1.messageId.clear();
        MessageRecord bare2 = f.make(FolderRole::inbox, t, fixedNow - 4);
        bare2.messageId.clear();
        MessageRecord trashed = f.make(FolderRole::trash, t, fixedNow - 3);
        MessageRecord junk = f.make(FolderRole::junk, t, fixedNow - 3);
        MessageRecord hidden = f.make(FolderRole::inbox, t, fixedNow - 3);
        hidden.hidden = true;

        QList<qint64> ids;
        for (const MessageRecord &m : {archived, inboxCopy, allCopy, sentCopy, fetched, failed, bare1, bare2, trashed,
                                       junk, hidden})
            ids.append(f.add(m));
        QList<qint64> got;
        for (const MessageRecord &m : f.store.messages(t))
            got.append(*m.id);
        // Dates ascend: the inbox copy at -100, the Sent copy at -50, the failed copy at -10, then
        // the two bare rows at -5 and -4.
        QCOMPARE(got, (QList<qint64>{ids[1], ids[3], ids[5], ids[6], ids[7]}));
        QVERIFY(f.store.messages(QStringLiteral("nothing")).isEmpty());

        // Delivered in one second: stored order, whichever bodies are in.
        const QString same = QStringLiteral("same second");
        QList<qint64> delivered;
        for (int i = 0; i < 3; ++i) {
            MessageRecord m = f.make(FolderRole::inbox, same, fixedNow);
            m.messageId = QStringLiteral("<s%1@x>").arg(i);
            m.bodyState = i == 0 ? 0 : 1;
            delivered.append(f.add(m));
        }
        // The first pass checks the order before setBody, the second after it, once bodyState of
        // delivered[0] has moved from 0 to 1.
        for (int step = 0; step < 2; ++step) {
            got.clear();
            for (const MessageRecord &m : f.store.messages(same))
                got.append(*m.id);
            QCOMPARE(got, delivered);
            f.store.setBody(delivered[0], QStringLiteral("body"), QString(), QString(), QString(), false, 1);
        }
    }

    // copies(thread, role) returns non-hidden copies in folders of that role, without body text or
    // HTML but with bodyState. receivedCopies(account, Message-ID) returns that account's copies
    // outside Sent, hidden and trash included. dueSnoozed and wakeDueSnoozed pick rows snoozed up
    // to and including the given time.
    void copiesReceivedCopiesAndDueSnoozed()
    {
        Fixture f;
        const QString t = QStringLiteral("thread");
        MessageRecord inbox = f.make(FolderRole::inbox, t, fixedNow);
        inbox.messageId = QStringLiteral("<m@x>");
        const qint64 inboxId = f.add(inbox);
        f.store.setBody(inboxId, QStringLiteral("body"), QStringLiteral("<b>body</b>"), QString(), QString(), false, 1);
        MessageRecord hiddenInbox = f.make(FolderRole::inbox, t, fixedNow);
        hiddenInbox.hidden = true;
        hiddenInbox.messageId = QStringLiteral("<m@x>");
        const qint64 hiddenId = f.add(hiddenInbox);
        MessageRecord trash = f.make(FolderRole::trash, t, fixedNow);
        trash.messageId = QStringLiteral("<m@x>");
        const qint64 trashId = f.add(trash);
        MessageRecord sent = f.make(FolderRole::sent, t, fixedNow);
        sent.messageId = QStringLiteral("<m@x>");
        f.add(sent);
        MessageRecord otherAccount(QStringLiteral("b"), f.otherAccountInbox, 1);
        otherAccount.messageId = QStringLiteral("<m@x>");
        // Same Message-ID in account "b", so receivedCopies has to filter by account.
        f.store.insertHeaders({otherAccount}, FolderRole::inbox);

        const auto inboxCopies = f.store.copies(t, FolderRole::inbox);
        QCOMPARE(inboxCopies.size(), 1);
        QCOMPARE(*inboxCopies[0].id, inboxId);
        // Bodies are left out of copies even though the inbox row has both a text and an HTML
        // body.
        QVERIFY(inboxCopies[0].bodyText.isEmpty() && inboxCopies[0].bodyHTML.isEmpty());
        QCOMPARE(inboxCopies[0].bodyState, 1);
        QCOMPARE(f.store.copies(t, FolderRole::trash).size(), 1);

        QSet<qint64> received;
        for (const MessageRecord &m : f.store.receivedCopies(QStringLiteral("a"), QStringLiteral("<m@x>")))
            received.insert(*m.id);
        // The Sent copy and the other account's copy are left out.
        QCOMPARE(received, (QSet<qint64>{inboxId, hiddenId, trashId}));

        f.store.update({inboxId}, QStringLiteral("snoozedUntil"), fixedNow);
        f.store.update({hiddenId}, QStringLiteral("snoozedUntil"), fixedNow - 10);
        f.store.update({trashId}, QStringLiteral("snoozedUntil"), fixedNow + 1);
        QSet<qint64> due;
        for (const MessageRecord &m : f.store.dueSnoozed(fixedNow))
            due.insert(*m.id);
        // fixedNow itself counts as due, hidden rows included; the row snoozed to fixedNow + 1 is
        // not.
        QCOMPARE(due, (QSet<qint64>{inboxId, hiddenId}));

        // Waking gives the due rows as they were and leaves them unread and
        // awake; the row snoozed past now keeps its time and its state.
        f.store.update({inboxId, hiddenId, trashId}, QStringLiteral("isRead"), true);
        QSet<qint64> woken;
        for (const MessageRecord &m : f.store.wakeDueSnoozed(fixedNow)) {
            woken.insert(*m.id);
            // Returned rows show their state from before waking: still read, still snoozed, and
            // with the inbox row's body text.
            QVERIFY(m.isRead && m.snoozedUntil > 0);
            QCOMPARE(m.bodyText, m.id == inboxId ? QStringLiteral("body") : QString());
        }
        QCOMPARE(woken, (QSet<qint64>{inboxId, hiddenId}));
        for (qint64 id : {inboxId, hiddenId}) {
            const MessageRecord m = *f.store.message(id);
            QVERIFY(!m.isRead);
            QCOMPARE(m.snoozedUntil, 0.0);
        }
        const MessageRecord later = *f.store.message(trashId);
        QVERIFY(later.isRead);
        QCOMPARE(later.snoozedUntil, fixedNow + 1);
        // Woken rows have snoozedUntil 0, so a second call finds none due.
        QVERIFY(f.store.wakeDueSnoozed(fixedNow).isEmpty());
    }

    // enqueue assigns rising ids; outbox(state) matches the state string exactly and lists items
    // by sendAt, earliest first.
    void outboxKeepsItemsByStateAndSendTime()
    {
        Store store;
        OutboxItem later;
        later.accountId = QStringLiteral("a");
        later.subject = QStringLiteral("later");
        later.sendAt = 200;
        // A copy, so the two items differ only in subject and send time.
        OutboxItem sooner = later;
        sooner.subject = QStringLiteral("sooner");
        sooner.sendAt = 100;
        const OutboxItem first = store.enqueue(later);
        const OutboxItem second = store.enqueue(sooner);
        QVERIFY(first.id && second.id && *second.id > *first.id);

        // Neither item set a state, and both are listed as pending.
        const auto pending = store.outbox(QStringLiteral("pending"));
        QCOMPARE(pending.size(), 2);
        // sooner was enqueued second but sends earlier (100 against 200), so it comes first.
        QCOMPARE(pending[0].subject, QStringLiteral("sooner"));
        QVERIFY(store.outbox(QStringLiteral("Pending")).isEmpty()); // exact, case-sensitive

        // setOutbox sets state and lastError together; passing an empty error clears the previous
        // one.
        store.setOutbox(*first.id, QStringLiteral("failed"), QStringLiteral("refused"));
        QCOMPARE(store.outboxItem(*first.id)->lastError, QStringLiteral("refused"));
        store.setOutbox(*first.id, QStringLiteral("sending"), QString());
        QCOMPARE(store.outboxItem(*first.id)->state, QStringLiteral("sending"));
        QVERIFY(store.outboxItem(*first.id)->lastError.isEmpty());

        store.deleteOutbox(*second.id);
        QVERIFY(!store.outboxItem(*second.id));
        // Both calls name an id with no row and do nothing.
        store.setOutbox(999, QStringLiteral("failed"), QString()); // no row: nothing
        store.deleteOutbox(999);
        // A deleted item's id is never given again.
        QVERIFY(*store.enqueue(later).id > *second.id);
    }

    // log adds a row for every call, identical events included, and stores the date as whole
    // seconds since the epoch, here 1000.
    void everyLogCallAddsARow()
    {
        Fixture f;
        const ActivityEvent event(QStringLiteral("archived"), 2, 300, QDateTime::fromSecsSinceEpoch(1000, Qt::UTC));
        f.store.log(event);
        f.store.log(event);
        QCOMPARE(f.scalar("SELECT COUNT(*) FROM activity WHERE kind = 'archived' AND amount = 2 AND bytes = 300 AND "
                          "date = 1000"),
                 2);
    }
};

// Creates a QCoreApplication without a GUI, giving the event loop that the polling in the
// segment-merge test relies on.
QTEST_GUILESS_MAIN(StoreMessagesTest)
#include "tst_store_messages.moc"
