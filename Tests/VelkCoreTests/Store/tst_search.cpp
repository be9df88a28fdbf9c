/*
 * Checks the search path from typed text to stored messages. SearchQuery splits text into an
 * optional full-text expression plus unread, starred and attachment switches, and Store::search
 * and Store::relevant run that text against messages built by a fresh StoreFixture in each test,
 * so no state carries between tests. Each `_data` method feeds rows to the same-named test, which
 * reads them with QFETCH. Results are compared as ordered lists of message ids, with QSet used
 * only where rank among some rows is left open. Reference::search supplies the expected page where
 * copies of one message must collapse.
 */
#include "Store/Records.h"
#include "Store/SearchQuery.h"
#include "Store/Store.h"
#include "StoreFixture.h"
#include "StoreReference.h"

#include <QSet>
#include <QTest>

using namespace Velk;

using Fixture = Test::StoreFixture;
using Test::day;
using Test::fixedNow;

// Each private slot runs as one test case, in declaration order; `_data` slots only build the row
// tables.
class SearchTest : public QObject {
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        // parse maps a missing expression to "-" through value_or, so this column can hold the
        // absence as text.
        QTest::addColumn<QString>("expression"); // "-" for none
        // Each letter stands for one flag: u for unreadOnly, s for starredOnly, a for
        // attachmentOnly; an empty string means none is set.
        QTest::addColumn<QString>("switches");   // u, s, a

        QTest::newRow("empty") << "" << "-" << "";
        QTest::newRow("blanks only") << " \t\n  " << "-" << "";
        QTest::newRow("punctuation only") << "-- \"\"" << "-" << "";
        // Every run of letters becomes a quoted phrase with a trailing star, so "invoice" also
        // matches longer words that start with it, and runs are joined by single spaces.
        QTest::newRow("plain words") << "invoice March" << "\"invoice\"* \"March\"*" << "";
        // Switches match regardless of case and add nothing to the expression, so a switch alone
        // leaves ftsExpression empty.
        QTest::newRow("switch in capitals") << "IS:UNREAD" << "-" << "u";
        // is:starred and is:flagged both set the same s switch, so two of them still give just
        // "s".
        QTest::newRow("starred and flagged") << "is:starred is:Flagged" << "-" << "s";
        QTest::newRow("attachment switches") << "has:attachment HAS:ATTACHMENTS" << "-" << "a";
        // A switch must be the whole token: the trailing comma turns it back into the plain words
        // "is" and "unread".
        QTest::newRow("switch with a comma is words") << "is:unread," << "\"is\"* \"unread\"*" << "";
        QTest::newRow("is:read is words") << "is:read" << "\"is\"* \"read\"*" << "";
        // A column prefix with nothing after it yields neither a phrase nor a switch, so the query
        // is empty.
        QTest::newRow("prefix alone") << "from:" << "-" << "";
        QTest::newRow("sender column") << "From:Ann" << "sender : \"Ann\"*" << "";
        // Punctuation inside the value splits it into runs, and the column name is repeated before
        // each run, giving two sender phrases.
        QTest::newRow("column on every run") << "From:Ann.Lee" << "sender : \"Ann\"* sender : \"Lee\"*" << "";
        QTest::newRow("to and subject") << "to:bob SUBJECT:plan" << "recipients : \"bob\"* subject : \"plan\"*" << "";
        QTest::newRow("words and switch")
            << "from:ann invoice is:unread" << "sender : \"ann\"* \"invoice\"*" << "u";
        QTest::newRow("apostrophe") << "don't" << "\"don\"* \"t\"*" << "";
        QTest::newRow("hyphen") << "e-mail" << "\"e\"* \"mail\"*" << "";
        QTest::newRow("quotes make no phrase") << "\"big deal\"" << "\"big\"* \"deal\"*" << "";
        QTest::newRow("stray quote") << "zeb\"ra" << "\"zeb\"* \"ra\"*" << "";
        QTest::newRow("query words are plain words")
            << "AND OR NOT NEAR(x" << "\"AND\"* \"OR\"* \"NOT\"* \"NEAR\"* \"x\"*" << "";
        // Only the leading "subject:" is taken as a column; the later colon just separates runs,
        // and the lone star becomes nothing.
        QTest::newRow("column syntax typed") << "subject:x:y *" << "subject : \"x\"* subject : \"y\"*" << "";
        QTest::newRow("accents and scripts") << "café Zürich Ελλάδα 東京"
                                             << "\"café\"* \"Zürich\"* \"Ελλάδα\"* \"東京\"*" << "";
        // The combining acute accent stays inside the run rather than splitting "cafe" from "s".
        QTest::newRow("decomposed accent stays in its run") << "cafe\u0301s" << "\"cafe\u0301s\"*" << "";
        // The emoji is dropped as a separator, while the digits stay joined to the letters that
        // follow them.
        QTest::newRow("digits and emoji") << "🎉2024party" << "\"2024party\"*" << "";
        // A line feed ends the sender token, so "bob" becomes a plain word; the next two rows keep
        // the column on "bob".
        QTest::newRow("line feed separates") << "from:ann\nbob" << "sender : \"ann\"* \"bob\"*" << "";
        QTest::newRow("CR LF does not") << "from:ann\r\nbob" << "sender : \"ann\"* sender : \"bob\"*" << "";
        QTest::newRow("no-break space does not") << "from:ann\u00a0bob" << "sender : \"ann\"* sender : \"bob\"*" << "";
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QString, expression);
        QFETCH(QString, switches);
        const SearchQuery query(text);
        // Compares the expression as text, with "-" standing for none, matching the table's
        // convention.
        QCOMPARE(query.ftsExpression.value_or(QStringLiteral("-")), expression);
        QCOMPARE(query.unreadOnly, switches.contains(QLatin1Char('u')));
        QCOMPARE(query.starredOnly, switches.contains(QLatin1Char('s')));
        QCOMPARE(query.attachmentOnly, switches.contains(QLatin1Char('a')));
        // isEmpty is expected to be true exactly when there is no expression and no switch is set.
        QCOMPARE(query.isEmpty(), expression == QLatin1String("-") && switches.isEmpty());
    }

    // prefixPhrase doubles a quote inside the run, so the input a"b comes out as "a""b"* and the
    // phrase still closes only at its end.
    void phraseDoublesInnerQuotes()
    {
        // Runs carry no quote today, but a character that joins a quote to a
        // letter must not be able to close the phrase early.
        QCOMPARE(SearchQuery::prefixPhrase(QStringLiteral("a\"b")), QStringLiteral("\"a\"\"b\"*"));
    }

    // Typed text that could break out of a phrase or change the query
    // runs as plain words and never raises a syntax error.
    void hostileTextRunsWithoutError_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("quotes") << "\"\" \"a\" a\"\"b \"";
        QTest::newRow("operators") << "a AND OR NOT NEAR/3 ( ) {subject} : ^ * + -";
        QTest::newRow("column filter typed") << "{sender recipients}:x -subject:y";
        // Each mark sits right before a quote, to check that the quote is not carried into a run
        // and does not end a phrase early.
        QTest::newRow("prepended mark before a quote") << QString::fromUtf16(u"\u0d4e\"x \u0600\"y \U000110BD\"z");
        QTest::newRow("combining marks") << QString::fromUtf16(u"\u0301\"a\u0301\" e\u20dd\"");
        QTest::newRow("control characters") << QString::fromUtf16(u"a\u0000b\u0001\"c");
        // A lone high surrogate begins the text, followed by letters and a stray quote.
        QTest::newRow("lone surrogate") << QString(QChar(0xd800)) + QStringLiteral("ab\"");
    }

    void hostileTextRunsWithoutError()
    {
        QFETCH(QString, text);
        // The test passes when nothing below throws; the stored subject holds words that many of
        // the hostile rows also contain.
        Fixture f;
        MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow);
        m.subject = QStringLiteral("a b c x y z and or not near subject");
        f.add(m);
        const SearchQuery query(text);
        // Text made only of switches or separators has no expression, so there is nothing to hand
        // to match.
        if (query.ftsExpression)
            f.match(*query.ftsExpression); // throws on a syntax error
        // The raw text also goes through both store entry points, so their own parsing is
        // exercised with the same input.
        f.store.search(text, 10);
        f.store.relevant(text, 10);
    }

    // Three messages in three folders, dated 10, 20 and 30 before fixedNow, so newest-first order
    // is cafe, ann, body.
    void searchFindsWordsPrefixesAndColumns()
    {
        Fixture f;
        MessageRecord cafe = f.make(FolderRole::inbox, QStringLiteral("t1"), fixedNow - 10);
        cafe.subject = QStringLiteral("Meeting at the Café near Zürich");
        MessageRecord ann = f.make(FolderRole::sent, QStringLiteral("t2"), fixedNow - 20);
        ann.subject = QStringLiteral("Zebra invoice");
        ann.fromName = QStringLiteral("Ann Lee");
        MessageRecord body = f.make(FolderRole::drafts, QStringLiteral("t3"), fixedNow - 30);
        body.fromName = QStringLiteral("Bob");
        body.fromAddress = QStringLiteral("bob@example.org");
        body.snippet = QStringLiteral("ann mentioned the zebra invoice");
        const qint64 cafeId = f.add(cafe), annId = f.add(ann), bodyId = f.add(body);

        // Collects message ids in the order search returns them, so the comparisons below also
        // check the order.
        const auto ids = [&](const QString &text) {
            QList<qint64> result;
            for (const ThreadSummary &row : f.store.search(text, 10))
                result.append(*row.message.id);
            return result;
        };
        // "cafe zurich" finds "Café" and "Zürich", so the expected matching folds accents as well
        // as case.
        QCOMPARE(ids(QStringLiteral("cafe zurich")), QList<qint64>{cafeId});
        QCOMPARE(ids(QStringLiteral("CAFÉ")), QList<qint64>{cafeId});
        QCOMPARE(ids(QStringLiteral("zu")), QList<qint64>{cafeId}); // a two-letter prefix
        // NEAR is searched as a plain prefix and matches "near" in the café subject.
        QCOMPARE(ids(QStringLiteral("NEAR")), QList<qint64>{cafeId});
        // Both messages match, ann at fixedNow - 20 before body at fixedNow - 30; body matches
        // only through its snippet.
        QCOMPARE(ids(QStringLiteral("zebra invoice")), (QList<qint64>{annId, bodyId}));
        // The body message mentions ann only in its snippet, and from: limits that word to the
        // sender column, so only annId is left.
        QCOMPARE(ids(QStringLiteral("from:ann zebra")), QList<qint64>{annId});
        QCOMPARE(ids(QStringLiteral("subject:zebra")), QList<qint64>{annId});
        QCOMPARE(ids(QStringLiteral("zebra nothingelse")), QList<qint64>{});
        // Empty text, punctuation-only text and a zero limit each return no rows.
        QVERIFY(f.store.search(QString(), 10).isEmpty());
        QVERIFY(f.store.search(QStringLiteral("--"), 10).isEmpty());
        QVERIFY(f.store.search(QStringLiteral("zebra"), 0).isEmpty());
    }

    void switchesAloneListEveryFolderButTrashAndJunk()
    {
        Fixture f;
        QList<qint64> unread;
        int i = 0;
        // One message per folder role, dated fixedNow - i, so earlier roles in allCases are newer
        // and the expected list runs newest first.
        for (FolderRole role : FolderRoles::allCases) {
            ++i;
            MessageRecord m = f.make(role, QStringLiteral("t%1").arg(i), fixedNow - i);
            // Trash is flagged too, but because trash is left out, is:flagged should return only
            // the sent message.
            m.isFlagged = role == FolderRole::sent || role == FolderRole::trash;
            m.hasAttachments = role == FolderRole::archive;
            const qint64 id = f.add(m);
            if (role != FolderRole::trash && role != FolderRole::junk)
                unread.append(id);
        }
        // This message is marked read and is the newest, so it checks that is:unread removes it.
        MessageRecord read = f.make(FolderRole::inbox, QStringLiteral("read"), fixedNow);
        read.isRead = true;
        f.add(read);

        QList<qint64> got;
        for (const ThreadSummary &row : f.store.search(QStringLiteral("is:unread"), 20)) {
            got.append(*row.message.id);
            // Each message is its own thread, so every row counts one message and one unread
            // message.
            QCOMPARE(row.unread, 1);
            QCOMPARE(row.count, 1);
        }
        QCOMPARE(got, unread); // newest first
        const auto flagged = f.store.search(QStringLiteral("is:flagged"), 20);
        QCOMPARE(flagged.size(), 1);
        QCOMPARE(flagged[0].message.role, QStringLiteral("sent"));
        // Two switches together must both hold: only the archive message has attachments and is
        // unread.
        const auto attached = f.store.search(QStringLiteral("has:attachments is:unread"), 20);
        QCOMPARE(attached.size(), 1);
        QCOMPARE(attached[0].message.role, QStringLiteral("archive"));
    }

    // inbox and all share a messageId and collapse into one row; bare1 and bare2 have no messageId
    // and stay separate; the other account's copy shares the messageId but still gets its own row.
    void copiesOfOneMessageCollapse()
    {
        Fixture f;
        MessageRecord inbox = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow - 10);
        inbox.messageId = QStringLiteral("<same@x>");
        inbox.subject = QStringLiteral("zebra");
        MessageRecord all = inbox;
        all.folderId = f.folders.value(FolderRole::all);
        all.uid = 900;
        MessageRecord bare1 = f.make(FolderRole::inbox, QStringLiteral("u"), fixedNow - 20);
        bare1.messageId.clear();
        bare1.subject = QStringLiteral("zebra");
        // A second copy with an empty messageId and a new uid; b2 gets the higher id, so it sorts
        // before b1 at the same date.
        MessageRecord bare2 = bare1;
        bare2.uid = 901;
        f.add(inbox);
        const qint64 allId = f.add(all); // same date, higher id: sorts first
        const qint64 b1 = f.add(bare1), b2 = f.add(bare2);
        MessageRecord otherAccount(QStringLiteral("b"), f.otherAccountInbox, 1);
        otherAccount.messageId = QStringLiteral("<same@x>");
        otherAccount.subject = QStringLiteral("zebra");
        otherAccount.date = fixedNow - 30;
        // Inserted through insertHeaders into the other account's inbox; its id is read from the
        // first returned record.
        const qint64 otherId = *f.store.insertHeaders({otherAccount}, FolderRole::inbox)[0].id;

        QList<qint64> got;
        for (const ThreadSummary &row : f.store.search(QStringLiteral("zebra"), 10))
            got.append(*row.message.id);
        QCOMPARE(got, (QList<qint64>{allId, b2, b1, otherId}));

        // The inner window is twice the limit: with limit 1 both rows in it
        // are copies of one message, so only one row comes back.
        QCOMPARE(f.store.search(QStringLiteral("zebra"), 1).size(), 1);
        // With limit 2 the window holds four rows (all, inbox, b2, b1); collapsing the inbox copy
        // leaves all and b2.
        QCOMPARE(f.store.search(QStringLiteral("zebra"), 2).size(), 2);
    }

    // Four same-date copies fill the whole window of twice the limit at limit 2, giving one row;
    // at limit 3 the window of six reaches the older message, giving two.
    void windowFullOfCopiesYieldsFewerRows()
    {
        Fixture f;
        for (FolderRole role : {FolderRole::inbox, FolderRole::archive, FolderRole::all, FolderRole::other}) {
            MessageRecord copy = f.make(role, QStringLiteral("t"), fixedNow);
            copy.messageId = QStringLiteral("<same@x>");
            copy.subject = QStringLiteral("zebra");
            f.add(copy);
        }
        MessageRecord older = f.make(FolderRole::inbox, QStringLiteral("u"), fixedNow - 100);
        older.subject = QStringLiteral("zebra");
        f.add(older);
        QCOMPARE(f.store.search(QStringLiteral("zebra"), 2).size(), 1);
        QCOMPARE(f.store.search(QStringLiteral("zebra"), 3).size(), 2);
    }

    // The page is read from the newest `limit` matches and widened only
    // when copies fall among them; every limit gives what the newest twice
    // `limit` matches give. Each letter is one message, newest first; a
    // letter repeated is a copy in another folder.
    void copiesAnywhereInTheWindow_data()
    {
        // Each character is one message id label; position in the string sets its date, 60 apart,
        // newest first.
        QTest::addColumn<QString>("layout");
        QTest::newRow("no copies") << "ABCDEFGH";
        QTest::newRow("copy at the top") << "AABCDEFG";
        QTest::newRow("copy at the end") << "ABCDEFGG";
        QTest::newRow("copies apart") << "ABACBDCE";
        QTest::newRow("all copies") << "AAAA";
    }

    void copiesAnywhereInTheWindow()
    {
        QFETCH(QString, layout);
        Fixture f;
        const FolderRole roles[] = {FolderRole::inbox, FolderRole::archive, FolderRole::all, FolderRole::other};
        QHash<QChar, int> copies;
        for (qsizetype i = 0; i < layout.size(); ++i) {
            const QChar letter = layout[i];
            // copies[letter]++ places each repeat of a letter in the next of four folder roles, so
            // copies never share a folder.
            MessageRecord m = f.make(roles[copies[letter]++ % 4], QString(letter), fixedNow - double(i) * 60);
            m.messageId = QStringLiteral("<%1@x>").arg(letter);
            m.subject = QStringLiteral("zebra");
            f.add(m);
        }
        // Every limit from 1 to the layout length must match the reference result exactly, order
        // included.
        for (int limit = 1; limit <= layout.size(); ++limit) {
            QList<qint64> got, expected;
            for (const ThreadSummary &row : f.store.search(QStringLiteral("zebra"), limit))
                got.append(*row.message.id);
            for (const ThreadSummary &row : Reference::search(f.store, QStringLiteral("zebra"), limit))
                expected.append(*row.message.id);
            QVERIFY2(got == expected, qPrintable(QStringLiteral("limit %1").arg(limit)));
        }
    }

    void keywords_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<QStringList>("expected");
        // Keywords come out lowercased, stop words are dropped, and the survivors keep the order
        // in which they first appear.
        QTest::newRow("stop words dropped")
            << "What did the bank send me about the Lisbon trip?" << QStringList{"bank", "lisbon", "trip"};
        QTest::newRow("repeats count once") << "trip Trip TRIP" << QStringList{"trip"};
        QTest::newRow("only stop words") << "is it me?" << QStringList{};
        QTest::newRow("digits") << "invoice 2024 Q3" << QStringList{"invoice", "2024", "q3"};
        // Runs of a single character, whether letter, accented letter or digit, are dropped.
        QTest::newRow("one character runs") << "a b c é 7" << QStringList{};
        // Two base letters around a combining mark are kept as one keyword, unlike the single é
        // above.
        QTest::newRow("two decomposed characters") << "e\u0301e" << QStringList{"e\u0301e"};
        QTest::newRow("punctuation separates") << "don't re-book NEAR" << QStringList{"don", "re", "book", "near"};
    }

    void keywords()
    {
        QFETCH(QString, question);
        QFETCH(QStringList, expected);
        QCOMPARE(Store::keywords(question), expected);
    }

    // Only inSubject has the word in its subject; inBody has it in its snippet and in a stored
    // body, and sent only in its snippet.
    void relevantRanksSubjectFirstAndCollapsesCopies()
    {
        Fixture f;
        MessageRecord inBody = f.make(FolderRole::inbox, QStringLiteral("t1"), fixedNow - 10);
        inBody.subject = QStringLiteral("Plans");
        inBody.snippet = QStringLiteral("we could visit lisbon in spring");
        MessageRecord inSubject = f.make(FolderRole::archive, QStringLiteral("t2"), fixedNow - 20);
        inSubject.subject = QStringLiteral("Lisbon flights");
        inSubject.messageId = QStringLiteral("<flights@x>");
        MessageRecord copy = inSubject;
        copy.folderId = f.folders.value(FolderRole::all);
        copy.uid = 500;
        MessageRecord sent = f.make(FolderRole::sent, QStringLiteral("t3"), fixedNow - 30);
        sent.snippet = QStringLiteral("booked the lisbon hotel");
        const qint64 bodyId = f.add(inBody), subjectId = f.add(inSubject);
        f.add(copy);
        const qint64 sentId = f.add(sent);
        // Gives inBody a stored body, so the test can check that relevant returns complete
        // records.
        f.store.setBody(bodyId, QStringLiteral("full text about lisbon"), QString(), QString(), QString(), false, 1);

        const auto found = f.store.relevant(QStringLiteral("Tell me about the Lisbon trip"), 5);
        QCOMPARE(found.size(), 3);
        // The subject match ranks first even though it is older than inBody, and its copy in the
        // all folder is not returned.
        QCOMPARE(*found[0].id, subjectId);
        // The two body-only matches are compared as a set, since the test does not fix their
        // relative rank.
        QSet<qint64> rest{*found[1].id, *found[2].id};
        QCOMPARE(rest, (QSet<qint64>{bodyId, sentId}));
        // Complete records, bodies included.
        for (const MessageRecord &m : found) {
            if (*m.id == bodyId)
                QCOMPARE(m.bodyText, QStringLiteral("full text about lisbon"));
        }
        QCOMPARE(f.store.relevant(QStringLiteral("lisbon"), 1).size(), 1);
        QVERIFY(f.store.relevant(QStringLiteral("lisbon"), 0).isEmpty());
        // A question made only of stop words yields no keywords and so no results.
        QVERIFY(f.store.relevant(QStringLiteral("is it me?"), 5).isEmpty());
    }

    // The index hands over its best few; when trash, drafts and copies of
    // one message crowd them, it is asked for more until enough are kept.
    void relevantLooksPastLeftOutRowsAtTheTop()
    {
        Fixture f;
        for (int i = 0; i < 8; ++i) {
            // Odd i goes to trash and even i to drafts; all eight repeat the word three times so
            // they rank above everything else and must be skipped.
            MessageRecord thrown = f.make(i % 2 ? FolderRole::trash : FolderRole::drafts, QStringLiteral("d%1").arg(i), fixedNow - i);
            thrown.subject = QStringLiteral("Zebra zebra zebra");
            f.add(thrown);
        }
        MessageRecord copied = f.make(FolderRole::inbox, QStringLiteral("c"), fixedNow - 50);
        copied.subject = QStringLiteral("Zebra zebra");
        copied.messageId = QStringLiteral("<copied@x>");
        const qint64 copiedId = f.add(copied);
        // Six copies in the all folder share the messageId, so seven index hits collapse to one
        // result.
        for (int i = 0; i < 6; ++i) {
            MessageRecord copy = copied;
            copy.folderId = f.folders.value(FolderRole::all);
            copy.uid = 300 + i;
            f.add(copy);
        }
        MessageRecord kept = f.make(FolderRole::archive, QStringLiteral("k"), fixedNow - 60);
        kept.snippet = QStringLiteral("a note that names the zebra once, among many other words of no interest");
        const qint64 keptId = f.add(kept);

        const auto found = f.store.relevant(QStringLiteral("zebra"), 2);
        QCOMPARE(found.size(), 2);
        QCOMPARE(*found[0].id, copiedId);
        QCOMPARE(*found[1].id, keptId);
        // Only two distinct messages are left once trash, drafts and copies are removed, so a
        // limit of 5 still yields two.
        QCOMPARE(f.store.relevant(QStringLiteral("zebra"), 5).size(), 2);
    }

    void relevantSearchesOnlyTheFirstTwelveKeywords()
    {
        Fixture f;
        MessageRecord m = f.make(FolderRole::inbox, QStringLiteral("t"), fixedNow);
        m.subject = QStringLiteral("thirteenth");
        f.add(m);
        const QString twelve = QStringLiteral("k01 k02 k03 k04 k05 k06 k07 k08 k09 k10 k11 k12");
        // k01 to k12 fill the twelve keywords, so "thirteenth" is never searched and the stored
        // message is not found.
        QVERIFY(f.store.relevant(twelve + QStringLiteral(" thirteenth"), 5).isEmpty());
        // With only two keywords, "thirteenth" is searched; the message is found although k01
        // matches nothing, so matching one keyword is enough.
        QCOMPARE(f.store.relevant(QStringLiteral("k01 thirteenth"), 5).size(), 1);
    }
};

// Creates a QCoreApplication and runs every private slot of SearchTest in turn.
QTEST_GUILESS_MAIN(SearchTest)
#include "tst_search.moc"
