/*
 * Tests record types that keep address, attachment, invitation and path lists as JSON text and
 * decode them on request. Decoding is all or nothing: one element with a missing key or a wrong
 * type gives an empty list or no invitation, never a partial result. Encoding must match
 * QJsonDocument's compact output byte for byte. The remaining tests check derived values
 * (formatted addresses, folder roles, cancelled invitations), equality and hashing of scopes and
 * thread summaries, and the defaults of new records.
 */
#include "Records/Models.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

using namespace Velk;

namespace {
// The object is left unclosed so that rows can append "}" or a response field. The fractional end
// checks that doubles survive decoding.
const char *const fullInvite =
    R"({"uid":"u1","method":"REQUEST","summary":"Plan","start":1700000000,"end":1700003600.5,"allDay":false,)"
    R"("location":"Room","organizerName":"Ann","organizerEmail":"ann@example.org","sequence":2,)"
    R"("rawStart":"DTSTART:20231114T221320Z","rawOrganizer":"ORGANIZER:mailto:ann@example.org","ics":"BEGIN:VCALENDAR")";
}

class ModelsTest : public QObject {
    Q_OBJECT
private slots:
    void newMessageDefaults()
    {
        // Constructed from an account, a folder and a UID. The list fields start as the text "[]",
        // not as empty text.
        const MessageRecord m(QStringLiteral("acc"), 7, 42);
        QVERIFY(!m.id);
        QCOMPARE(m.accountId, QStringLiteral("acc"));
        QCOMPARE(m.folderId, 7);
        QCOMPARE(m.uid, 42);
        QCOMPARE(m.role, QStringLiteral("other"));
        QCOMPARE(m.category, QStringLiteral("primary"));
        QCOMPARE(m.toList, QStringLiteral("[]"));
        QCOMPARE(m.ccList, QStringLiteral("[]"));
        QCOMPARE(m.attachments, QStringLiteral("[]"));
        QVERIFY(m.invite.isEmpty() && m.subject.isEmpty() && m.bodyText.isEmpty() && m.otpCode.isEmpty());
        QCOMPARE(m.date, 0.0);
        QCOMPARE(m.snoozedUntil, 0.0);
        QCOMPARE(m.size, 0);
        QCOMPARE(m.bodyState, 0);
        QVERIFY(!m.isRead && !m.isFlagged && !m.isAnswered && !m.isDraft && !m.hasAttachments && !m.isBulk &&
                !m.asksQuestion && !m.hidden);
    }

    void addressLists_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<int>("count");
        // Empty text counts as an empty list rather than an error.
        QTest::newRow("empty list") << "[]" << 0;
        QTest::newRow("empty text") << "" << 0;
        QTest::newRow("two") << R"([{"name":"A","address":"a@x"},{"name":"","address":"b@x"}])" << 2;
        QTest::newRow("extra key, other order") << R"([{"extra":1,"address":"a@x","name":"A"}])" << 1;
        // The first element is valid, yet the count is 0: one bad element discards the whole list.
        QTest::newRow("second lacks address") << R"([{"name":"A","address":"a@x"},{"name":"B"}])" << 0;
        QTest::newRow("null name") << R"([{"name":null,"address":"a@x"}])" << 0;
        QTest::newRow("number for text") << R"([{"name":1,"address":"a@x"}])" << 0;
        QTest::newRow("object, not array") << R"({"name":"A","address":"a@x"})" << 0;
        QTest::newRow("not JSON") << "[{" << 0;
        // Text after the array makes the whole document unreadable.
        QTest::newRow("trailing garbage") << R"([{"name":"A","address":"a@x"}] x)" << 0;
        QTest::newRow("element not object") << R"(["a@x"])" << 0;
    }
    void addressLists()
    {
        QFETCH(QString, json);
        QFETCH(int, count);
        QCOMPARE(MessageRecord::decodeAddresses(json).size(), count);
    }

    void addressRoundTrip()
    {
        // An empty list encodes as "[]", matching the defaults of a new record.
        QCOMPARE(MessageRecord::encodeAddresses({}), QStringLiteral("[]"));
        const QList<MailAddress> list = {{QStringLiteral("Zoë \"Z\" <x>"), QStringLiteral("z@example.org")},
                                         {QString(), QStringLiteral("b@example.org")}};
        const QString json = MessageRecord::encodeAddresses(list);
        // Keys come out in alphabetical order, address before name, with no blanks, just as a
        // compact QJsonDocument writes them.
        QCOMPARE(MessageRecord::encodeAddresses({{QStringLiteral("A"), QStringLiteral("a@x")}}),
                 QStringLiteral(R"([{"address":"a@x","name":"A"}])"));
        // A null name is written as "" and decodes back equal, since a null QString compares equal
        // to an empty one.
        QCOMPARE(MessageRecord::decodeAddresses(json), list);
        MessageRecord m;
        m.toList = json;
        QCOMPARE(m.to(), list);
        // cc() decodes the default "[]" to an empty list.
        QVERIFY(m.cc().isEmpty());
    }

    // The address lists are written without a JSON document where nothing
    // needs escaping: the text must be the document's, byte for byte.
    void addressTextAsTheDocumentWritesIt_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::newRow("plain") << QStringLiteral("Alice Example") << QStringLiteral("alice@example.org");
        QTest::newRow("empty name") << QString() << QStringLiteral("b@example.org");
        QTest::newRow("accents and CJK") << QStringLiteral("Zoë 山田") << QStringLiteral("zoë@example.org");
        QTest::newRow("quote and backslash") << QStringLiteral("\"Z\" \\ z") << QStringLiteral("z@example.org");
        QTest::newRow("control characters") << QStringLiteral("a\tb\nc\u0001") << QStringLiteral("c@x");
        QTest::newRow("slash, angle brackets, DEL") << QStringLiteral("</x> \u007f") << QStringLiteral("a/b@x");
        QTest::newRow("emoji (a surrogate pair)") << QStringLiteral("Ann 😀") << QStringLiteral("ann@x");
        QTest::newRow("a lone surrogate") << QString(QChar(0xD800)) + QStringLiteral("x") << QStringLiteral("l@x");
    }

    void addressTextAsTheDocumentWritesIt()
    {
        QFETCH(QString, name);
        QFETCH(QString, address);
        // Three list shapes: the entry alone, in second place, and repeated next to an all-empty
        // entry, so that separators and escaping are checked in every position.
        const QList<QList<MailAddress>> lists = {
            {{name, address}},
            {{QStringLiteral("First"), QStringLiteral("first@x")}, {name, address}},
            {{name, address}, {name, address}, {QString(), QString()}},
        };
        for (const QList<MailAddress> &list : lists) {
            QJsonArray array;
            for (const MailAddress &each : list)
                array.append(QJsonObject{{QStringLiteral("name"), each.name}, {QStringLiteral("address"), each.address}});
            // The reference text comes from QJsonDocument itself, so whatever it does with a lone
            // surrogate or control characters is the expected output.
            QCOMPARE(MessageRecord::encodeAddresses(list),
                     QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
        }
    }

    void attachmentLists_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<int>("count");
        QTest::newRow("empty text") << "" << 0;
        QTest::newRow("one") << R"([{"section":"2","filename":"a.pdf","mimeType":"application/pdf","size":10,"encoding":"base64"}])" << 1;
        // The size must be a JSON number without a fraction. Text or 1.5 rejects the list, and so
        // does a missing encoding.
        QTest::newRow("size as text") << R"([{"section":"2","filename":"a","mimeType":"x","size":"10","encoding":""}])" << 0;
        QTest::newRow("size fractional") << R"([{"section":"2","filename":"a","mimeType":"x","size":1.5,"encoding":""}])" << 0;
        QTest::newRow("missing encoding") << R"([{"section":"2","filename":"a","mimeType":"x","size":1}])" << 0;
    }
    void attachmentLists()
    {
        QFETCH(QString, json);
        QFETCH(int, count);
        MessageRecord m;
        m.attachments = json;
        QCOMPARE(m.attachmentList().size(), count);
    }

    void attachmentRoundTrip()
    {
        // 123456789012 is beyond the 32-bit range, so the size has to survive the round trip as a
        // 64-bit value.
        const QList<AttachmentInfo> list = {{QStringLiteral("1.2"), QStringLiteral("r.pdf"),
                                             QStringLiteral("application/pdf"), 123456789012, QStringLiteral("base64")}};
        MessageRecord m;
        m.attachments = MessageRecord::encodeAttachments(list);
        QCOMPARE(m.attachmentList(), list);
    }

    void invites_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("answered");
        const QString full = QString::fromUtf8(fullInvite);
        QTest::newRow("empty text") << QString() << false << false;
        QTest::newRow("empty object") << "{}" << false << false;
        // A missing or null response still gives a readable invitation, just an unanswered one.
        QTest::newRow("no response") << full + "}" << true << false;
        QTest::newRow("null response") << full + R"(,"response":null})" << true << false;
        QTest::newRow("answered") << full + R"(,"response":"ACCEPTED"})" << true << true;
        // A response of the wrong type makes the whole invitation unreadable, not just unanswered.
        QTest::newRow("response a number") << full + R"(,"response":1})" << false << false;
        // allDay must be a JSON boolean: 1 is rejected. Likewise start must be a number, sequence
        // a whole number, and location present.
        QTest::newRow("allDay 1") << QString(full).replace("\"allDay\":false", "\"allDay\":1") + "}" << false << false;
        QTest::newRow("start as text") << QString(full).replace("\"start\":1700000000", "\"start\":\"1\"") + "}" << false << false;
        QTest::newRow("sequence fractional") << QString(full).replace("\"sequence\":2", "\"sequence\":2.5") + "}" << false << false;
        QTest::newRow("location missing") << QString(full).replace("\"location\":\"Room\",", "") + "}" << false << false;
    }
    void invites()
    {
        QFETCH(QString, json);
        QFETCH(bool, readable);
        QFETCH(bool, answered);
        MessageRecord m;
        m.invite = json;
        const auto invite = m.invitation();
        QCOMPARE(invite.has_value(), readable);
        if (invite) {
            QCOMPARE(invite->response.has_value(), answered);
            QCOMPARE(invite->end, 1700003600.5);
            QCOMPARE(invite->sequence, 2);
            // startDate() is built from the start seconds.
            QCOMPARE(invite->startDate().toSecsSinceEpoch(), 1700000000);
        }
    }

    void inviteRoundTrip()
    {
        auto invite = Invite::decode(QString::fromUtf8(fullInvite) + "}").value();
        // An unset response leaves the key out entirely rather than writing null.
        QVERIFY(!invite.encoded().contains(QStringLiteral("response")));
        QCOMPARE(Invite::decode(invite.encoded()), invite);
        invite.response = QStringLiteral("TENTATIVE");
        QCOMPARE(Invite::decode(invite.encoded()), invite);
        // The encoded text is compact, with no blank after the colons.
        QVERIFY(!invite.encoded().contains(QStringLiteral(": ")));
    }

    void derivedValues()
    {
        // With an empty name only the address is shown, while a blank name is kept as is: two
        // spaces, then " <a@x>".
        QCOMPARE((MailAddress{QString(), QStringLiteral("a@x")}.formatted()), QStringLiteral("a@x"));
        QCOMPARE((MailAddress{QStringLiteral("Ann"), QStringLiteral("a@x")}.formatted()), QStringLiteral("Ann <a@x>"));
        QCOMPARE((MailAddress{QStringLiteral("  "), QStringLiteral("a@x")}.formatted()), QStringLiteral("   <a@x>"));
        QCOMPARE((MailAddress{QString(), QStringLiteral("a@x")}.display()), QStringLiteral("a@x"));

        Folder folder;
        // Role names match case-sensitively, so "Inbox" falls back to other and fromRawValue
        // rejects "INBOX".
        folder.role = QStringLiteral("Inbox");
        QCOMPARE(folder.folderRole(), FolderRole::other);
        folder.role = QStringLiteral("junk");
        QCOMPARE(folder.folderRole(), FolderRole::junk);
        QVERIFY(!FolderRoles::fromRawValue(QStringLiteral("INBOX")));
        QCOMPARE(FolderRoles::allCases.size(), size_t(8));

        Account account;
        // The provider match is case-sensitive: only the lowercase spelling counts.
        account.provider = QStringLiteral("Gmail");
        QVERIFY(!account.isGmail());
        account.provider = QStringLiteral("gmail");
        QVERIFY(account.isGmail());

        Invite invite;
        // The method is compared case-insensitively but must equal "cancel" exactly, so
        // "CANCELLED" and empty text do not count.
        for (const char *method : {"cancel", "Cancel", "CANCEL"}) {
            invite.method = QString::fromLatin1(method);
            QVERIFY(invite.isCancelled());
        }
        for (const char *method : {"CANCELLED", ""}) {
            invite.method = QString::fromLatin1(method);
            QVERIFY(!invite.isCancelled());
        }
    }

    void scopes()
    {
        const auto acc = std::optional<QString>(QStringLiteral("a1"));
        // A role scope without an account differs from the same role for one account.
        QVERIFY(MailboxScope::ofRole(FolderRole::inbox) != MailboxScope::ofRole(FolderRole::inbox, acc));
        QVERIFY(MailboxScope::ofRole(FolderRole::inbox, acc) == MailboxScope::ofRole(FolderRole::inbox, acc));
        QVERIFY(MailboxScope::ofRole(FolderRole::sent, acc) != MailboxScope::ofRole(FolderRole::inbox, acc));
        QVERIFY(MailboxScope::ofFolder(5) == MailboxScope::ofFolder(5));
        QVERIFY(MailboxScope::ofFolder(5) != MailboxScope::ofFolder(6));
        // Search scopes compare their text case-sensitively.
        QVERIFY(MailboxScope::search(QStringLiteral("Bob")) != MailboxScope::search(QStringLiteral("bob")));
        QVERIFY(MailboxScope::needsReply() == MailboxScope::needsReply());
        QVERIFY(MailboxScope::needsReply() != MailboxScope::waiting());
        QVERIFY(MailboxScope::needsReply() != MailboxScope::ofRole(FolderRole::inbox));
        // Equal scopes collapse in a QSet, so their hash agrees with equality.
        QSet<MailboxScope> set{MailboxScope::ofFolder(5), MailboxScope::ofFolder(5), MailboxScope::flagged()};
        QCOMPARE(set.size(), 2);
    }

    void threadSummaryIdentity()
    {
        MessageRecord head(QStringLiteral("a"), 1, 1);
        head.threadId = QStringLiteral("a:root");
        // The two summaries differ only in the third value. They are unequal and both stay in the
        // set, yet id() is the same for both.
        const ThreadSummary one{head, 3, 1};
        const ThreadSummary two{head, 3, 2};
        QVERIFY(one != two);
        QCOMPARE(one.id(), two.id());
        QSet<ThreadSummary> set{one, two, one};
        QCOMPARE(set.size(), 2);
    }

    void outboxItem()
    {
        const QDateTime at = QDateTime::fromSecsSinceEpoch(1800000000);
        const OutboxItem item(QStringLiteral("a"), {{QStringLiteral("T"), QStringLiteral("t@x")}}, {}, {},
                              QStringLiteral("S"), QStringLiteral("B"), QString(), QString(),
                              {QStringLiteral("/tmp/a b.pdf")}, at);
        // A new item has no id yet, is "pending" and has no error. Empty recipient lists are
        // stored as "[]".
        QVERIFY(!item.id);
        QCOMPARE(item.state, QStringLiteral("pending"));
        QVERIFY(item.lastError.isEmpty());
        QCOMPARE(item.ccList, QStringLiteral("[]"));
        // The send time is stored as seconds since the epoch, as a double.
        QCOMPARE(item.sendAt, 1800000000.0);
        QCOMPARE(item.attachmentPathList(), QStringList{QStringLiteral("/tmp/a b.pdf")});
        OutboxItem broken = item;
        // A path list with an element that is not a string decodes to nothing at all.
        broken.attachmentPaths = QStringLiteral("[\"a\",1]");
        QVERIFY(broken.attachmentPathList().isEmpty());
    }
};

QTEST_GUILESS_MAIN(ModelsTest)
#include "tst_models.moc"
