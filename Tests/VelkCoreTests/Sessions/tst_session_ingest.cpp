// The session's pure rules: folder roles, the record built from fetched
// headers (attachments, addresses, dates, list headers), and the choice of
// body and calendar parts.

#include "Analysis/Detection.h"
#include "Sessions/MailSession.h"
#include "Net/ImapTypes.h"

#include <QTest>

using namespace Velk;
using Net::ImapBodyPart;

namespace {

// "type/subtype" with optional disposition, file name, content id and size;
// the section is given as "1.2".
ImapBodyPart bodyPart(const QString &section, const QString &type, const QString &disposition = QString(),
                      std::optional<QString> filename = std::nullopt, std::optional<QString> contentId = std::nullopt,
                      std::optional<qint64> size = std::nullopt)
{
    // Each dot-separated number becomes one level of the section, so "1.2" gives [1, 2].
    // SkipEmptyParts makes "" give an empty section, which the rows use for the top-level
    // multipart.
    ImapBodyPart p;
    for (const QString &n : section.split(QLatin1Char('.'), Qt::SkipEmptyParts))
        p.section.append(n.toInt());
    // The text before the first slash becomes the type and everything after it the subtype, with
    // case kept as written. Rows such as "TEXT/HTML" can therefore check that matching ignores
    // case.
    p.type = type.section(QLatin1Char('/'), 0, 0).toUtf8();
    p.subtype = type.section(QLatin1Char('/'), 1).toUtf8();
    // An empty disposition leaves the field unset, so such a part counts as having no disposition
    // at all rather than an empty one.
    if (!disposition.isEmpty())
        p.disposition = disposition;
    p.filename = filename;
    p.contentId = contentId;
    p.size = size;
    return p;
}

// Builds a folder as a LIST reply would give it, with '/' as its delimiter. That is the delimiter
// the "Mail/Archives" and "Work/INBOX2" rows are split on.
Net::ImapFolderInfo listed(const QString &name, const QStringList &attributes = {})
{
    Net::ImapFolderInfo f;
    f.name = name;
    f.attributes = attributes;
    f.delimiter = QLatin1Char('/');
    return f;
}

} // namespace

// QTest data columns can carry only registered metatypes. Without this declaration the
// QList<ImapBodyPart> columns below would not compile.
Q_DECLARE_METATYPE(QList<ImapBodyPart>)

class SessionIngestTest : public QObject {
    Q_OBJECT
private slots:
    // Each row gives a folder name, its LIST attributes and the raw role expected. A mark such as
    // \Sent decides before the name. A name counts only when its last path step, after '/' or '.',
    // is a whole role word: "INBOX.Sent Items" is sent, while "Old Trash" and "Sent Mail Backup"
    // are other.
    void roles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("attributes");
        QTest::addColumn<QString>("role");
        QTest::newRow("mark wins over name") << "Bin" << QStringList{"\\Sent"} << "sent";
        QTest::newRow("inbox in lower case") << "inbox" << QStringList() << "inbox";
        // With both \Junk and \Trash present, the expected role is trash, not junk.
        QTest::newRow("first of several marks") << "X" << QStringList{"\\Junk", "\\Trash"} << "trash";
        QTest::newRow("all mail mark") << "[Gmail]/All Mail" << QStringList{"\\All"} << "all";
        QTest::newRow("dotted path") << "INBOX.Sent Items" << QStringList() << "sent";
        QTest::newRow("deleted items") << "Deleted Items" << QStringList() << "trash";
        QTest::newRow("spam") << "Spam" << QStringList() << "junk";
        QTest::newRow("archives") << "Mail/Archives" << QStringList() << "archive";
        QTest::newRow("whole word only") << "Old Trash" << QStringList() << "other";
        QTest::newRow("not a prefix") << "Sent Mail Backup" << QStringList() << "other";
        // Only the "inbox" row gives inbox, and it has no attributes. Together with this row, that
        // pins inbox to the exact name in any case and never to a name that merely contains it.
        QTest::newRow("names never give inbox") << "Work/INBOX2" << QStringList() << "other";
    }
    // Reproduces the session's precedence: attributeRole is tried first, and only when it gives no
    // value does nameRole of the bare name decide.
    void roles()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, attributes);
        QFETCH(QString, role);
        const Net::ImapFolderInfo folder = listed(name, attributes);
        const FolderRole found = MailSession::attributeRole(folder).value_or(MailSession::nameRole(name));
        QCOMPARE(FolderRoles::rawValue(found), role);
    }

    // Each row lists the parts the record should list as attachments, in order. An unnamed part is
    // called part_ plus its section with dots as underscores, plus an extension taken from its
    // type. Section 1.2 of an unknown type gives part_1_2.dat.
    void attachments_data()
    {
        QTest::addColumn<QList<ImapBodyPart>>("parts");
        QTest::addColumn<QStringList>("names"); // of the included parts, in order
        QTest::newRow("text and html bodies only")
            << QList<ImapBodyPart>{bodyPart("", "multipart/alternative"), bodyPart("1", "text/plain"),
                                   bodyPart("2", "TEXT/HTML")}
            << QStringList();
        // Part 2 has a content id and no disposition, so it is an inline image and is left out.
        // Part 3 has the same name but an ATTACHMENT disposition in upper case, and is kept. Part
        // 4 has no name and becomes part_4.jpg. Part 5 is named, and it is kept.
        QTest::newRow("inline image left out, attached ones kept")
            << QList<ImapBodyPart>{bodyPart("2", "image/png", {}, "logo.png", "<logo@x>"),
                                   bodyPart("3", "image/png", "ATTACHMENT", "logo.png", "<logo@x>"),
                                   bodyPart("4", "image/jpeg"), bodyPart("5", "image/jpeg", {}, "photo.jpg")}
            << QStringList{"logo.png", "part_4.jpg", "photo.jpg"};
        QTest::newRow("text attachment kept") << QList<ImapBodyPart>{bodyPart("2", "text/plain", "Attachment", "a.txt")}
                                              << QStringList{"a.txt"};
        // Parts the reader does not show are listed whether named or not,
        // so that they can be saved.
        QTest::newRow("unnamed parts the reader cannot show")
            << QList<ImapBodyPart>{bodyPart("", "multipart/mixed"), bodyPart("1", "text/plain"),
                                   bodyPart("2", "application/postscript"), bodyPart("3", "audio/basic"),
                                   bodyPart("4", "image/png")}
            << QStringList{"part_2.ps", "part_3.au", "part_4.png"};
        // In a signed message the text/plain part is the body, not an attachment, while the
        // signature part is listed under a .asc name.
        QTest::newRow("signed: the signature is listed, the text is not")
            << QList<ImapBodyPart>{bodyPart("", "multipart/signed"), bodyPart("1", "text/plain"),
                                   bodyPart("2", "application/pgp-signature")}
            << QStringList{"part_2.asc"};
        // A file name that is present but empty is treated like a missing one. Part 2 therefore
        // takes the name part_2.pdf from its type.
        QTest::newRow("empty file name takes the type's extension")
            << QList<ImapBodyPart>{bodyPart("2", "application/pdf", {}, QString()),
                                   bodyPart("1.2", "application/x-unknown-thing", "attachment")}
            << QStringList{"part_2.pdf", "part_1_2.dat"};
        // A message/rfc822 part is followed by its own parts under the same section prefix. None
        // of those inner parts is listed, not even inner.pdf, which has an attachment disposition.
        // Only the message itself is listed: part_2.eml when unnamed, fwd.eml when named.
        QTest::newRow("attached message is one attachment")
            << QList<ImapBodyPart>{bodyPart("", "multipart/mixed"), bodyPart("1", "text/plain"),
                                   bodyPart("2", "message/rfc822"), bodyPart("2", "multipart/mixed"),
                                   bodyPart("2.1", "text/html"),
                                   bodyPart("2.2", "application/pdf", "attachment", "inner.pdf"),
                                   bodyPart("3", "message/rfc822", "attachment", "fwd.eml"), bodyPart("3.1", "text/plain")}
            << QStringList{"part_2.eml", "fwd.eml"};
        // Characters such as / : ? < > | * % " and the backslash are dropped from the name, not
        // replaced: "a/b:c?.txt" becomes "abc.txt".
        QTest::newRow("unsafe characters removed")
            << QList<ImapBodyPart>{bodyPart("2", "text/plain", "attachment", "a/b:c?.txt"),
                                   bodyPart("3", "application/zip", "attachment", "<x|y*z%\"\\>.zip")}
            << QStringList{"abc.txt", "xyz.zip"};
    }
    // The message carries only a UID and its parts, so everything checked here comes from the body
    // structure alone.
    void attachments()
    {
        QFETCH(QList<ImapBodyPart>, parts);
        QFETCH(QStringList, names);
        Net::ImapMessage message;
        message.uid = 9;
        message.parts = parts;
        const MessageRecord r = MailSession::record(message, "acct", 3, 9);
        QStringList found;
        for (const AttachmentInfo &a : r.attachmentList())
            found.append(a.filename);
        QCOMPARE(found, names);
        // hasAttachments must agree with the list. A message with no attachments stores the empty
        // list text "[]", never an empty string.
        QCOMPARE(r.hasAttachments, !names.isEmpty());
        if (names.isEmpty())
            QCOMPARE(r.attachments, QStringLiteral("[]"));
    }

    // Builds a message with a group sender and mixed-case, repeated list headers. It then checks
    // that record() flattens these into the stored fields and the thread and category keys.
    void recordFromHeaders()
    {
        Net::ImapMessage message;
        message.uid = 42;
        Net::ImapEnvelope envelope;
        envelope.subject = QStringLiteral("Weekly news");
        envelope.messageId = QStringLiteral("<n1@example.org>");
        envelope.inReplyTo = QStringLiteral("<n0@example.org>");
        envelope.date = QDateTime(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC);
        envelope.from = {Net::ImapAddress{QStringLiteral("Team"),
                                          {{QStringLiteral("Ann"), QStringLiteral("ann@example.org")},
                                           {QString(), QStringLiteral("bo@example.org")}}}};
        envelope.to = {Net::ImapAddress{std::nullopt, {{QString(), QStringLiteral("me@example.org")}}}};
        message.envelope = envelope;
        // \Seen and \Draft set isRead and isDraft. The keyword $Label sets neither flag, and no
        // \Flagged or \Answered is present.
        message.flags = QStringList{"\\Seen", "\\Draft", "$Label"};
        message.size = 1234;
        // The header names differ in case, and List-Unsubscribe appears twice. The expected record
        // takes the last one and folds the CRLF plus space inside References into a single space.
        message.headerFields = {{"LIST-ID", "<news.example.org>"},
                                {"List-Unsubscribe", "<mailto:first@example.org>"},
                                {"list-unsubscribe", "<mailto:last@example.org>"},
                                {"References", "<r1@example.org>\r\n <n0@example.org>"}};
        MessageRecord r = MailSession::record(message, "acct", 3, 42);
        QCOMPARE(r.fromName, QStringLiteral("Ann")); // a group gives its first member
        QCOMPARE(r.fromAddress, QStringLiteral("ann@example.org"));
        QCOMPARE(r.to(), (QList<MailAddress>{{QString(), "me@example.org"}}));
        QCOMPARE(r.listId, QStringLiteral("<news.example.org>"));
        QCOMPARE(r.listUnsubscribe, QStringLiteral("<mailto:last@example.org>"));
        QCOMPARE(r.refs, QStringLiteral("<r1@example.org> <n0@example.org>"));
        // The thread key must be computed from exactly these inputs: the Message-ID, In-Reply-To,
        // the References split into single ids, the UID and folder 3.
        QCOMPARE(r.threadId, Detection::threadKey("acct", "<n1@example.org>", "<n0@example.org>",
                                                  {"<r1@example.org>", "<n0@example.org>"}, 42, 3));
        QVERIFY(r.isBulk);
        // The category is expected to be computed with the bulk flag set, because this message
        // carries list headers.
        QCOMPARE(r.category, Detection::category("ann@example.org", "Weekly news", true, r.listUnsubscribe, QString()));
        QVERIFY(r.isRead && r.isDraft && !r.isFlagged && !r.isAnswered);
        QCOMPARE(r.size, 1234);
        QCOMPARE(r.date, secondsFromDate(*envelope.date)); // no internal date: the envelope's

        // Setting an internal date one day after the envelope date shows that the internal date
        // takes over whenever it is present.
        message.internalDate = QDateTime(QDate(2026, 12, 2), QTime(9, 0), Qt::UTC);
        QCOMPARE(MailSession::record(message, "acct", 3, 42).date, secondsFromDate(*message.internalDate));

        // Nothing at all: empty texts, an empty address list and the time of the ingest.
        const double before = secondsFromDate(QDateTime::currentDateTimeUtc());
        r = MailSession::record(Net::ImapMessage(), "acct", 3, 7);
        QVERIFY(r.fromName.isEmpty() && r.fromAddress.isEmpty() && r.subject.isEmpty());
        QCOMPARE(r.toList, MessageRecord::encodeAddresses({}));
        QVERIFY(r.date >= before - 1);
        // An empty message still gets a thread key, built from empty ids, its UID 7 and folder 3.
        QCOMPARE(r.threadId, Detection::threadKey("acct", QString(), QString(), {}, 7, 3));
    }

    // Each row gives the parts and, as sections, the expected best body, the expected calendar
    // part, and the part read under a 1,000-byte limit.
    void partChoosers_data()
    {
        QTest::addColumn<QList<ImapBodyPart>>("parts");
        QTest::addColumn<QString>("text");     // section of the chosen body part, "-" for none
        QTest::addColumn<QString>("calendar"); // section of the calendar part, "-" for none
        // The part read under a limit of 1,000 bytes: a section, "-" for
        // none, "too large" when the body is over it with no other to read.
        QTest::addColumn<QString>("within");
        // HTML is preferred over plain text even when it comes second.
        QTest::newRow("html after plain") << QList<ImapBodyPart>{bodyPart("1", "text/plain"), bodyPart("2", "text/html")}
                                          << "2" << "-" << "2";
        QTest::newRow("html before plain") << QList<ImapBodyPart>{bodyPart("1", "TEXT/HTML"), bodyPart("2", "text/plain")}
                                           << "1" << "-" << "1";
        // A text part with an attachment disposition is never the body, so there is no body at
        // all.
        QTest::newRow("attached text is no body")
            << QList<ImapBodyPart>{bodyPart("1", "text/plain", "attachment", "a.txt")} << "-" << "-" << "-";
        QTest::newRow("attached calendar still counts")
            << QList<ImapBodyPart>{bodyPart("1", "text/plain"), bodyPart("2", "text/calendar", "attachment")} << "1" << "2"
            << "1";
        // The .ICS extension is matched without regard to case, even for an
        // application/octet-stream part.
        QTest::newRow("ics by file name")
            << QList<ImapBodyPart>{bodyPart("1", "application/octet-stream", "attachment", "INVITE.ICS")} << "-" << "1"
            << "-";
        // A text/calendar part wins over an application/ics part listed before it.
        QTest::newRow("text/calendar before an ics file")
            << QList<ImapBodyPart>{bodyPart("1", "application/ics"), bodyPart("2", "text/calendar")} << "-" << "2" << "-";
        // The best body is still the 5,000-byte HTML. Under the 1,000-byte limit, the 900-byte
        // plain alternative is read instead.
        QTest::newRow("large html beside a small plain alternative")
            << QList<ImapBodyPart>{bodyPart("", "multipart/alternative"), bodyPart("1", "text/plain", {}, {}, {}, 900),
                                   bodyPart("2", "text/html", {}, {}, {}, 5000)}
            << "2" << "-" << "1";
        // The attached message's small texts, 100 and 200 bytes, are never used in place of the
        // message's own 5,000-byte text, so the read under the limit reports too large.
        QTest::newRow("large own text beside an attached message's small text")
            << QList<ImapBodyPart>{bodyPart("", "multipart/mixed"), bodyPart("1", "text/plain", {}, {}, {}, 5000),
                                   bodyPart("2", "message/rfc822", {}, {}, {}, 600),
                                   bodyPart("2", "multipart/alternative"), bodyPart("2.1", "text/plain", {}, {}, {}, 100),
                                   bodyPart("2.2", "text/html", {}, {}, {}, 200)}
            << "1" << "-" << "too large";
        // An attached message comes flat, its parts right after it under its
        // section (its own multipart with the very same section).
        QTest::newRow("own plain text before an attached message's html")
            << QList<ImapBodyPart>{bodyPart("", "multipart/mixed"), bodyPart("1", "text/plain"),
                                   bodyPart("2", "message/rfc822", "attachment"), bodyPart("2", "multipart/alternative"),
                                   bodyPart("2.1", "text/plain"), bodyPart("2.2", "text/html")}
            << "1" << "-" << "1";
        // A MESSAGE/RFC822 part without any disposition still hides its inner HTML from the body
        // choice.
        QTest::newRow("attached message without a disposition")
            << QList<ImapBodyPart>{bodyPart("", "multipart/mixed"), bodyPart("1", "TEXT/PLAIN"),
                                   bodyPart("2", "MESSAGE/RFC822"), bodyPart("2.1", "text/html")}
            << "1" << "-" << "1";
        QTest::newRow("own html after an attached message")
            << QList<ImapBodyPart>{bodyPart("", "multipart/mixed"), bodyPart("1", "message/rfc822"),
                                   bodyPart("1", "multipart/alternative"), bodyPart("1.1", "text/plain"),
                                   bodyPart("1.2", "text/html"), bodyPart("2", "text/html")}
            << "2" << "-" << "2";
        // A message/global part is treated like message/rfc822. When it is the only content, there
        // is neither a body nor a calendar part.
        QTest::newRow("nothing but an attached message")
            << QList<ImapBodyPart>{bodyPart("", "multipart/mixed"), bodyPart("1", "message/global"),
                                   bodyPart("1.1", "text/plain")}
            << "-" << "-" << "-";
        // The attached message at 1.1 hides its inner HTML at 1.1.1. The own plain text at 1.2 is
        // chosen even though it sits inside a nested multipart.
        QTest::newRow("attached message inside a nested multipart")
            << QList<ImapBodyPart>{bodyPart("", "multipart/mixed"), bodyPart("1", "multipart/mixed"),
                                   bodyPart("1.1", "message/rfc822"), bodyPart("1.1.1", "text/html"),
                                   bodyPart("1.2", "text/plain"), bodyPart("2", "image/png", "attachment", "a.png")}
            << "1.2" << "-" << "1.2";
        // A forwarded invitation was sent to someone else: no card, only
        // the attached message it came in.
        QTest::newRow("the invitation of an attached message is not this one's")
            << QList<ImapBodyPart>{bodyPart("", "multipart/mixed"), bodyPart("1", "text/plain"),
                                   bodyPart("2", "message/rfc822"), bodyPart("2", "multipart/mixed"),
                                   bodyPart("2.1", "text/html"), bodyPart("2.2", "text/calendar"),
                                   bodyPart("2.3", "application/ics", "attachment", "invite.ics")}
            << "1" << "-" << "1";
    }
    // textPartWithin may return a part larger than the limit when nothing smaller is left. The
    // check maps that case to "too large". A part without a size counts as zero and so always
    // fits.
    void partChoosers()
    {
        QFETCH(QList<ImapBodyPart>, parts);
        QFETCH(QString, text);
        QFETCH(QString, calendar);
        const auto best = MailSession::bestTextPart(parts);
        QCOMPARE(best ? best->sectionText() : QStringLiteral("-"), text);
        const auto found = MailSession::calendarPart(parts);
        QCOMPARE(found ? found->sectionText() : QStringLiteral("-"), calendar);
        QFETCH(QString, within);
        const auto read = MailSession::textPartWithin(parts, 1000);
        QCOMPARE(!read ? QStringLiteral("-")
                       : read->size.value_or(0) > 1000 ? QStringLiteral("too large") : read->sectionText(),
                 within);
    }

    // A content type is matched without regard to case and with its parameters attached. A name
    // ending in .ics counts whatever the type. A name that only contains "ics", such as ics.txt,
    // does not count.
    void looksLikeCalendar()
    {
        QVERIFY(MailSession::looksLikeCalendar({"2", "x.bin", "Text/Calendar; method=REQUEST", 10, {}}));
        QVERIFY(MailSession::looksLikeCalendar({"2", "meeting.ICS", "application/octet-stream", 10, {}}));
        QVERIFY(MailSession::looksLikeCalendar({"2", "x", "application/ics", 10, {}}));
        QVERIFY(!MailSession::looksLikeCalendar({"2", "ics.txt", "text/plain", 10, {}}));
    }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(SessionIngestTest)
#include "tst_session_ingest.moc"
