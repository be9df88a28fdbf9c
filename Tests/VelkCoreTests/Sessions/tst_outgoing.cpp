// The outgoing message as a mail server receives it, read back with GMime's
// own parser: headers, encodings, the envelope and refused input.

#include "Records/MailError.h"
#include "Sessions/OutgoingMessage.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

using namespace Velk;

namespace {

// Owns a message parsed from raw bytes with GMime. The message stays null if the parser builds
// none, which tests check before reading it, and it is released in the destructor.
struct Parsed {
    GMimeMessage *message = nullptr;
    explicit Parsed(const QByteArray &bytes)
    {
        // Parser and stream are needed only to build the message and are released right after; the
        // message is the one reference this struct keeps.
        GMimeStream *stream = g_mime_stream_mem_new_with_buffer(bytes.constData(), gsize(bytes.size()));
        GMimeParser *parser = g_mime_parser_new_with_stream(stream);
        message = g_mime_parser_construct_message(parser, nullptr);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    ~Parsed()
    {
        if (message)
            g_object_unref(message);
    }
    QString header(const char *name) const
    {
        const char *value = g_mime_object_get_header(GMIME_OBJECT(message), name);
        // A missing header yields a null QString, so the tests for an absent In-Reply-To,
        // References, Bcc or X-Evil use isEmpty().
        return value ? QString::fromUtf8(value) : QString();
    }
    QString addresses(GMimeAddressType type) const
    {
        // FALSE asks for the unencoded form, so a non-ASCII name reads back as UTF-8 text rather
        // than as an encoded word; the returned string is copied, then g_free'd.
        char *text = internet_address_list_to_string(g_mime_message_get_addresses(message, type), nullptr, FALSE);
        const QString result = QString::fromUtf8(text);
        g_free(text);
        return result;
    }
};

// Returns a leaf part's content with its transfer encoding undone, so a base64 or 7bit part
// compares directly with the bytes that were attached; object must be a GMimePart.
QByteArray decodedContent(GMimeObject *object)
{
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(object));
    GMimeStream *out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, out);
    // The byte array belongs to the memory stream, so it is copied into the QByteArray before the
    // stream is released.
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    const QByteArray result(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
    g_object_unref(out);
    return result;
}

// Runs a Python script with a file holding the message as its argument:
// the lines it printed, or its errors.
struct PythonRun {
    // True only if python3 finished within the time limit and exited with status 0.
    bool ok = false;
    QList<QByteArray> lines;
    QByteArray errors;
};

// Writes the message to message.eml in a fresh temporary directory, which is removed when the
// function returns, after python3 has finished with it.
PythonRun readWithPython(const QByteArray &message, const char *script)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("message.eml")));
    // A short write is treated the same as a failed open.
    if (!file.open(QIODevice::WriteOnly) || file.write(message) != message.size())
        return {false, {}, "the message file could not be written"};
    file.close();
    QProcess python;
    // python3 -c runs the script text; the file path becomes sys.argv[1].
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(script), file.fileName()});
    // Waits at most 30 seconds; a python3 that cannot start or does not finish in time gives ok
    // false with the reason in errors.
    if (!python.waitForFinished(30000))
        return {false, {}, "python3 did not finish"};
    // Output is split at each '\n'; the scripts print their last value without a newline, so the
    // line count equals the number of values printed (three or four).
    return {python.exitCode() == 0, python.readAllStandardOutput().split('\n'), python.readAllStandardError()};
}

// A message that exercises the encoders: a non-ASCII From name, one To with a name and one
// without, a Cc, a Bcc that must stay out of the headers, a subject with umlauts, an en dash and
// an emoji, and a body with LF line ends and a line holding only a dot.
OutgoingMessage sample()
{
    OutgoingMessage message;
    message.from = {QStringLiteral("Zoë Ångström"), QStringLiteral("zoe@example.org")};
    message.to = {{QStringLiteral("Bob"), QStringLiteral("bob@example.net")}, {QString(), QStringLiteral("carol@example.net")}};
    message.cc = {{QStringLiteral("Dan"), QStringLiteral("dan@example.net")}};
    message.bcc = {{QStringLiteral("Eve Hidden"), QStringLiteral("eve@example.net")}};
    message.subject = QStringLiteral("Grüße zum Jahresende – 🎉");
    message.body = QStringLiteral("Hallo,\nschöne Grüße.\n.\nEnde\n");
    return message;
}

} // namespace

class OutgoingMessageTest : public QObject {
    Q_OBJECT

private slots:
    // GMime is initialised once, before any test parses or inspects a message.
    void initTestCase() { g_mime_init(); }

    void headersReadBackAndBccStaysInTheEnvelope()
    {
        const BuiltMessage built = sample().build();
        // The Bcc mailbox and its display name must appear nowhere in the bytes, and no Bcc header
        // line may exist in any letter case.
        QVERIFY(!built.bytes.contains("eve@example.net"));
        QVERIFY(!built.bytes.contains("Hidden"));
        QVERIFY(!built.bytes.toLower().contains("\r\nbcc:"));
        // The envelope still names every recipient, Bcc included, in To, Cc, Bcc order.
        QCOMPARE(built.sender, QStringLiteral("zoe@example.org"));
        QCOMPARE(built.recipients, (QStringList{QStringLiteral("bob@example.net"), QStringLiteral("carol@example.net"),
                                                QStringLiteral("dan@example.net"), QStringLiteral("eve@example.net")}));

        Parsed parsed(built.bytes);
        QVERIFY(parsed.message);
        QCOMPARE(QString::fromUtf8(g_mime_message_get_subject(parsed.message)), sample().subject);
        // Addresses come back decoded: the non-ASCII From name as given, and the nameless To entry
        // as a bare address.
        QCOMPARE(parsed.addresses(GMIME_ADDRESS_TYPE_FROM), QStringLiteral("Zoë Ångström <zoe@example.org>"));
        QCOMPARE(parsed.addresses(GMIME_ADDRESS_TYPE_TO), QStringLiteral("Bob <bob@example.net>, carol@example.net"));
        QCOMPARE(parsed.addresses(GMIME_ADDRESS_TYPE_CC), QStringLiteral("Dan <dan@example.net>"));
        // The Message-Id the builder reports is the one written, and its domain is the sender's.
        QCOMPARE(QString::fromUtf8(g_mime_message_get_message_id(parsed.message)), built.messageId);
        QVERIFY(built.messageId.endsWith(QStringLiteral("@example.org")));
        QVERIFY(g_mime_message_get_date(parsed.message));
        // With no reply target set, neither threading header is written.
        QVERIFY(parsed.header("In-Reply-To").isEmpty());
        QVERIFY(parsed.header("References").isEmpty());

        // A plain message is one text part, decoded back to the body.
        GMimeObject *body = g_mime_message_get_mime_part(parsed.message);
        QVERIFY(GMIME_IS_TEXT_PART(body));
        char *text = g_mime_text_part_get_text(GMIME_TEXT_PART(body));
        // The wire form uses CRLF, so line ends are turned back to LF before comparing with the
        // body, the lone dot line included.
        QCOMPARE(QString::fromUtf8(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")), sample().body);
        g_free(text);
    }

    // What goes on the wire: CRLF only, 7-bit, no line past the limit.
    void bytesAreSevenBitCrlfLines()
    {
        OutgoingMessage message = sample();
        // The body mixes CRLF, a lone CR, LF and a 2000-character line; the attachment holds NULs
        // and bytes above 0x7F. All of it must leave as 7-bit CRLF lines.
        message.body = QStringLiteral("mixed\r\nline\rends\n") + QString(2000, u'x') + QStringLiteral("\n");
        message.attachments = {OutgoingAttachment{QStringLiteral("blob.bin"), QStringLiteral("application/octet-stream"),
                                                  QByteArray(3000, '\0') + QByteArray("\xff\xfe\n\r")}};
        const QByteArray bytes = message.build().bytes;
        QVERIFY(bytes.endsWith("\r\n"));
        const QList<QByteArray> lines = bytes.split('\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QByteArray &line = lines.at(i);
            // Every piece but the last must have ended in CRLF, so no bare LF reached the output.
            if (i + 1 < lines.size())
                QVERIFY2(line.endsWith('\r'), line.constData());
            // Splitting at '\n' leaves the '\r' on each piece and an empty last piece, since the
            // bytes end in CRLF; 999 allows 998 octets plus that '\r'.
            QVERIFY(line.size() <= 999);
            // Only 7-bit characters may appear, and no NUL.
            QVERIFY(std::all_of(line.begin(), line.end(), [](char c) { return uchar(c) < 0x80 && c != '\0'; }));
        }
    }

    void threadingHeaders_data()
    {
        QTest::addColumn<QString>("inReplyTo");
        QTest::addColumn<QString>("references");
        QTest::addColumn<QString>("wantInReplyTo");
        QTest::addColumn<QString>("wantReferences");
        // Each row gives a stored value and the header expected from it. Ids get angle brackets,
        // blanks around and between ids collapse to one space, and a folded stored header is
        // unfolded. An empty expected value means the header is absent.
        QTest::newRow("bare id") << "abc@x" << "" << "<abc@x>" << "";
        QTest::newRow("bracketed id") << "<abc@x>" << "" << "<abc@x>" << "";
        QTest::newRow("blanks and brackets at the ends") << "  <abc@x> " << "" << "<abc@x>" << "";
        QTest::newRow("chain, second bracketed") << "b@x" << "a@x <b@x>" << "<b@x>" << "<a@x> <b@x>";
        QTest::newRow("blanks before, between, after") << "" << "   <a@x>    b@x   <c@x>  " << "" << "<a@x> <b@x> <c@x>";
        QTest::newRow("folded stored header") << "<a@x>\r\n" << "a@x\r\n\tb@x\r\n" << "<a@x>" << "<a@x> <b@x>";
    }

    void threadingHeaders()
    {
        QFETCH(QString, inReplyTo);
        QFETCH(QString, references);
        QFETCH(QString, wantInReplyTo);
        QFETCH(QString, wantReferences);
        // The static helpers are checked directly, then the same values are checked again through
        // a built and parsed message.
        QCOMPARE(OutgoingMessage::inReplyToHeader(inReplyTo), wantInReplyTo);
        QCOMPARE(OutgoingMessage::referencesHeader(references), wantReferences);

        OutgoingMessage message = sample();
        message.inReplyTo = inReplyTo;
        message.references = references;
        const QByteArray bytes = message.build().bytes;
        QVERIFY(!bytes.contains("\nBcc:"));
        Parsed parsed(bytes);
        // simplified() makes the comparison blind to how the header was folded on the wire.
        QCOMPARE(parsed.header("In-Reply-To").simplified(), wantInReplyTo);
        QCOMPARE(parsed.header("References").simplified(), wantReferences);
    }

    void unusableAddressesAndNamesAreRefused_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        // Rows are values the builder must refuse: a CR or LF that would end a header line, a
        // blank that would put more text after the address, a stray bracket, an empty address, a
        // missing local part or domain, and a domain holding a comma. The field column names where
        // the value goes.
        QTest::newRow("to address") << "to" << "bob@example.net\r\nBcc: evil@example.com";
        QTest::newRow("to address, LF only") << "to" << "bob@example.net\nX-Evil: 1";
        QTest::newRow("to address with a blank") << "to" << "bob@example.net NOTIFY=NEVER";
        QTest::newRow("cc address with a bracket") << "cc" << "dan@example.net>";
        QTest::newRow("bcc address") << "bcc" << "eve@example.net\r\n";
        QTest::newRow("empty address") << "to" << "";
        QTest::newRow("sender") << "from" << "zoe@example.org\r\nBcc: evil@example.com";
        QTest::newRow("recipient name") << "toName" << "Bob\r\nBcc: evil@example.com";
        QTest::newRow("address without @") << "to" << "bob";
        QTest::newRow("nothing before the @") << "cc" << "@example.net";
        QTest::newRow("nothing after the @") << "to" << "bob@";
        QTest::newRow("domain that is no domain") << "to" << "bob@exa,mple.net";
    }

    // What a reader parses back is what was given, and the envelope names
    // the same mailboxes as the headers: a local part that needs quotes gets
    // them, and text shaped like an encoded word goes encoded.
    void readsBackAsGiven_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        // As the header reads back (an address: also the envelope's form).
        QTest::addColumn<QString>("readBack");
        // Local parts that are not a dot-atom read back quoted, with an inner quote escaped by a
        // backslash; a plain dot-atom stays as written.
        QTest::newRow("reply to a local part with a comma") << "to" << "a,b@example.net" << "\"a,b\"@example.net";
        QTest::newRow("local part quoted already") << "to" << "\"a,b\"@example.net" << "\"a,b\"@example.net";
        QTest::newRow("local part with an @") << "to" << "a@b@example.net" << "\"a@b\"@example.net";
        QTest::newRow("local part with parentheses") << "to" << "x(y)@example.net" << "\"x(y)\"@example.net";
        QTest::newRow("local part with a quote") << "to" << "a\"b@example.net" << "\"a\\\"b\"@example.net";
        QTest::newRow("local part with dots at the wrong places") << "to" << "a..b.@example.net" << "\"a..b.\"@example.net";
        QTest::newRow("dot-atom") << "to" << "first.last+tag@example.net" << "first.last+tag@example.net";
        // Subjects and names that look like encoded words must be encoded themselves, or a reader
        // would decode them; the long rows also force folding across several encoded words.
        QTest::newRow("subject shaped like an encoded word") << "subject" << "=?utf-8?B?w6k=?=" << "=?utf-8?B?w6k=?=";
        QTest::newRow("encoded word inside a subject's word") << "subject" << "x=?utf-8?q?a?=y" << "x=?utf-8?q?a?=y";
        QTest::newRow("long subject with an encoded-word shape")
            << "subject" << QStringLiteral("Grüße =?iso-8859-1?q?=E9?= ") + QString(120, u'ü') + QStringLiteral(" 🎉")
            << QStringLiteral("Grüße =?iso-8859-1?q?=E9?= ") + QString(120, u'ü') + QStringLiteral(" 🎉");
        // GMime's own B words break its reader past the first of them.
        QTest::newRow("long subject outside ASCII")
            << "subject" << QStringLiteral("a") + QString(40, u'語') + QStringLiteral(" Ende") << QStringLiteral("a") + QString(40, u'語') + QStringLiteral(" Ende");
        QTest::newRow("long name outside ASCII") << "toName" << QString(30, u'ж') + QStringLiteral(" Ü") << QString(30, u'ж') + QStringLiteral(" Ü");
        QTest::newRow("name shaped like an encoded word") << "toName" << "=?utf-8?B?w6k=?= Bob" << "=?utf-8?B?w6k=?= Bob";
    }
    // Each case builds the sample with only the one value changed and compares what GMime parses
    // back.
    void readsBackAsGiven()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, readBack);
        OutgoingMessage message = sample();
        // Only one To recipient remains, so the first mailbox of the parsed To list is the one
        // under test.
        message.cc.clear();
        message.bcc.clear();
        message.to = {{QStringLiteral("Bob"), QStringLiteral("bob@example.net")}};
        // toName rows fall to the last branch and replace the recipient's display name.
        if (field == u"to")
            message.to[0].address = value;
        else if (field == u"subject")
            message.subject = value;
        else
            message.to[0].name = value;
        const BuiltMessage built = message.build();
        Parsed parsed(built.bytes);
        QVERIFY(parsed.message);
        InternetAddressList *to = g_mime_message_get_addresses(parsed.message, GMIME_ADDRESS_TYPE_TO);
        QCOMPARE(internet_address_list_length(to), 1);
        InternetAddress *address = internet_address_list_get_address(to, 0);
        QVERIFY(INTERNET_ADDRESS_IS_MAILBOX(address));
        const QString addr = QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
        if (field == u"to") {
            QCOMPARE(addr, readBack);
            // The envelope names the same quoted form that the header carries.
            QCOMPARE(built.recipients, QStringList{readBack});
        } else if (field == u"subject") {
            QCOMPARE(QString::fromUtf8(g_mime_message_get_subject(parsed.message)), readBack);
        } else {
            QCOMPARE(QString::fromUtf8(internet_address_get_name(address)), readBack);
        }
        // Whatever the characters given, the whole message must go out as 7-bit text.
        QVERIFY(std::all_of(built.bytes.begin(), built.bytes.end(), [](char c) { return uchar(c) < 0x80; }));
    }

    void unusableAddressesAndNamesAreRefused()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        OutgoingMessage message = sample();
        // toName rows fall to the last branch, as in readsBackAsGiven.
        if (field == QLatin1String("to"))
            message.to[0].address = value;
        else if (field == QLatin1String("cc"))
            message.cc[0].address = value;
        else if (field == QLatin1String("bcc"))
            message.bcc[0].address = value;
        else if (field == QLatin1String("from"))
            message.from.address = value;
        else
            message.to[0].name = value;
        try {
            // build() must throw; reaching QFAIL means the value was taken.
            message.build();
            QFAIL("an unusable address or name was accepted");
        } catch (const MailError &error) {
            // A refusal is reported as a server error whose description says the value can not be
            // used and stays on one line, even when the value held line breaks.
            QCOMPARE(error.kind(), MailError::Kind::server);
            QVERIFY2(error.description().contains(QLatin1String("can not be used")), qPrintable(error.description()));
            QVERIFY(!error.description().contains(QLatin1Char('\n')));
        }
    }

    void subjectWithLineBreaksStaysOneHeader()
    {
        OutgoingMessage message = sample();
        // Line breaks in a subject are not refused: each CRLF or LF becomes one blank, as the
        // expected text shows, and neither Bcc nor X-Evil becomes a header of its own.
        message.subject = QStringLiteral("Hello\r\nBcc: evil@example.com\nX-Evil: yes");
        Parsed parsed(message.build().bytes);
        QCOMPARE(QString::fromUtf8(g_mime_message_get_subject(parsed.message)),
                 QStringLiteral("Hello Bcc: evil@example.com X-Evil: yes"));
        QVERIFY(parsed.header("Bcc").isEmpty());
        QVERIFY(parsed.header("X-Evil").isEmpty());
    }

    void noRecipientIsRefused()
    {
        OutgoingMessage message = sample();
        message.to.clear();
        message.cc.clear();
        message.bcc.clear();
        // With To, Cc and Bcc all empty there is no envelope recipient, so build() throws
        // MailError.
        QVERIFY_THROWS_EXCEPTION(MailError, message.build());
    }

    void attachmentsAreTypedAndDecodeToTheirBytes()
    {
        QTemporaryDir dir;
        QByteArray binary;
        // 10240 bytes: every byte value, 40 times over.
        for (int i = 0; i < 256 * 40; ++i)
            binary += char(i % 256);
        // Types follow the extension, regardless of its case as in .PNG, with
        // application/octet-stream for an unknown one; the second name also carries a blank and a
        // non-ASCII letter.
        const QStringList names = {QStringLiteral("report.pdf"), QStringLiteral("Foto Ü.PNG"), QStringLiteral("data.zz9unknown")};
        const QStringList types = {QStringLiteral("application/pdf"), QStringLiteral("image/png"),
                                   QStringLiteral("application/octet-stream")};
        OutgoingMessage message = sample();
        for (const QString &name : names) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(binary);
            file.close();
            message.attachments << OutgoingAttachment::fromFile(file.fileName());
        }
        const QByteArray calendar = "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nPRODID:-//DuzaZiver//EN\r\nEND:VCALENDAR\r\n";
        // The invitation is checked below for type text/calendar with method REPLY, charset UTF-8
        // and the file name invite.ics.
        message.attachments << OutgoingAttachment::inviteReply(calendar);

        Parsed parsed(message.build().bytes);
        GMimeObject *root = g_mime_message_get_mime_part(parsed.message);
        QVERIFY(GMIME_IS_MULTIPART(root));
        GMimeMultipart *mixed = GMIME_MULTIPART(root);
        // Five parts: the body text first, then the three files in the order they were added, then
        // the invitation.
        QCOMPARE(g_mime_multipart_get_count(mixed), 5);
        QVERIFY(GMIME_IS_TEXT_PART(g_mime_multipart_get_part(mixed, 0)));
        for (int i = 0; i < 3; ++i) {
            GMimeObject *part = g_mime_multipart_get_part(mixed, i + 1);
            char *type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(part));
            QCOMPARE(QString::fromUtf8(type), types.at(i));
            g_free(type);
            QCOMPARE(QString::fromUtf8(g_mime_part_get_filename(GMIME_PART(part))), names.at(i));
            QCOMPARE(QString::fromUtf8(g_mime_object_get_disposition(part)), QStringLiteral("attachment"));
            // Each file decodes back to the same 10240 bytes.
            QCOMPARE(decodedContent(part), binary);
        }
        GMimeObject *invite = g_mime_multipart_get_part(mixed, 4);
        GMimeContentType *type = g_mime_object_get_content_type(invite);
        char *mimeType = g_mime_content_type_get_mime_type(type);
        QCOMPARE(QByteArray(mimeType), QByteArray("text/calendar"));
        g_free(mimeType);
        QCOMPARE(QByteArray(g_mime_content_type_get_parameter(type, "method")), QByteArray("REPLY"));
        // The charset is compared lowercased, so its letter case on the wire does not matter.
        QCOMPARE(QByteArray(g_mime_content_type_get_parameter(type, "charset")).toLower(), QByteArray("utf-8"));
        QCOMPARE(QByteArray(g_mime_part_get_filename(GMIME_PART(invite))), QByteArray("invite.ics"));
        QCOMPARE(decodedContent(invite), calendar);
    }

    // A file name in Cyrillic, CJK and an emoji goes out in UTF-8 (never a
    // legacy charset): RFC 2231 in the filename, an encoded word in the
    // older name parameter. Python's email package with the strict policy
    // reads the name back exactly, and the bytes are the file's.
    void attachmentNamesGoOutInUtf8()
    {
        // The name mixes Cyrillic, CJK, an emoji and a Latin umlaut.
        const QString name = QStringLiteral("Отчёт 報告 🚀 über.pdf");
        QByteArray binary;
        for (int i = 0; i < 3000; ++i)
            binary += char((i * 7) % 256);
        OutgoingMessage message = sample();
        message.attachments << OutgoingAttachment{name, QStringLiteral("application/pdf"), binary};
        const QByteArray bytes = message.build().bytes;
        // Matches either a single filename*= or the first segment filename*0*= of an RFC 2231
        // continuation, each declaring utf-8 with an empty language.
        static const QRegularExpression utf8Filename(QStringLiteral("filename\\*(0\\*)?=utf-8''"),
                                                     QRegularExpression::CaseInsensitiveOption);
        // Reading the bytes as Latin-1 loses nothing, since they are all 7-bit.
        QVERIFY2(utf8Filename.match(QString::fromLatin1(bytes)).hasMatch(), bytes.constData());
        QVERIFY(!bytes.toLower().contains("windows-1251"));

        const char *script = R"(
import email, email.policy, sys
with open(sys.argv[1], 'rb') as f:
    message = email.message_from_binary_file(f, policy=email.policy.strict)
part = next(message.iter_attachments())
sys.stdout.buffer.write(part.get_filename().encode('utf-8') + b'\n')
sys.stdout.buffer.write(part['content-type'].params['name'].encode('utf-8') + b'\n')
sys.stdout.buffer.write(part.get_content().hex().encode('ascii'))
)";
        // The script prints the decoded filename, the decoded name parameter and the content in
        // hex, so three lines come back.
        const PythonRun run = readWithPython(bytes, script);
        QVERIFY2(run.ok, run.errors.constData());
        const QList<QByteArray> &lines = run.lines;
        QCOMPARE(lines.size(), 3);
        QCOMPARE(QString::fromUtf8(lines.at(0)), name);
        QCOMPARE(QString::fromUtf8(lines.at(1)), name);
        // Hex carries the binary content intact through stdout and the line split.
        QCOMPARE(QByteArray::fromHex(lines.at(2)), binary);
    }

    // A part's bytes arrive as they were: only text already in wire form
    // goes unencoded; anything else would have its line ends rewritten.
    void attachmentBytesAreNeverRewritten_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("encoding");
        // 7bit is expected only for text types whose data is ASCII, ends every line with CRLF and
        // has no line past 998 octets. Everything else goes as base64: the empty file, LF-only
        // text, a lone CR and UTF-8 text alike.
        QTest::newRow("ASCII octet-stream with LF") << "application/octet-stream" << QByteArray("a\nb\n") << QByteArray("base64");
        QTest::newRow("shell script with LF") << "text/x-shellscript" << QByteArray("#!/bin/sh\necho hi\n") << QByteArray("base64");
        QTest::newRow("text ending in a lone CR") << "text/plain" << QByteArray("one\r\ntwo\r") << QByteArray("base64");
        // The length is given because the bytes contain a NUL.
        QTest::newRow("binary") << "application/zip" << QByteArray("PK\x03\x04\0\xff\r\n.\r\n", 11) << QByteArray("base64");
        QTest::newRow("text line past 998 octets") << "text/plain" << QByteArray(999, 'x') + "\r\n" << QByteArray("base64");
        QTest::newRow("UTF-8 text") << "text/plain; charset=utf-8" << QByteArray("Gr\xc3\xbc\xc3\x9f\x65\r\n") << QByteArray("base64");
        QTest::newRow("CRLF text") << "text/plain" << QByteArray("one\r\n.\r\n\r\nthree \r\n") << QByteArray("7bit");
        // A missing final line end still allows 7bit.
        QTest::newRow("CRLF text without a last line end") << "text/csv" << QByteArray("a,b\r\nc,d") << QByteArray("7bit");
        QTest::newRow("text line of 998 octets") << "text/plain" << QByteArray(998, 'y') << QByteArray("7bit");
        QTest::newRow("empty file") << "application/octet-stream" << QByteArray() << QByteArray("base64");
    }
    void attachmentBytesAreNeverRewritten()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, encoding);
        OutgoingMessage message = sample();
        message.attachments = {OutgoingAttachment{QStringLiteral("file"), type, data}};
        const QByteArray bytes = message.build().bytes;
        // Already in wire form: the client's line-end conversion changes nothing.
        QVERIFY(std::all_of(bytes.begin(), bytes.end(), [](char c) { return c != '\0' && uchar(c) < 0x80; }));
        // Once every CRLF pair is removed, no CR or LF may remain, so every line end in the output
        // is CRLF.
        QCOMPARE(QByteArray(bytes).replace("\r\n", "").count('\r') + QByteArray(bytes).replace("\r\n", "").count('\n'), 0);

        Parsed parsed(bytes);
        // Part 1 is the attachment; part 0 is the body text.
        GMimeObject *part = g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(parsed.message)), 1);
        QCOMPARE(QByteArray(g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(GMIME_PART(part)))), encoding);
        // Whatever encoding was chosen, the content decodes to the original data.
        QCOMPARE(decodedContent(part), data);
    }

    // An attached message goes in the only encodings MIME allows for one
    // (7bit or 8bit; binary few servers take), which leave its lines as they
    // are; one whose lines allow neither goes as plain bytes in base64, still
    // named as a message file. Python's email package with the strict policy
    // reads each back, and the bytes are the file's.
    void attachedMessagesGoAsMimeAllows_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QString>("filename");
        // Three header lines and the blank line, shared by every row.
        const QByteArray head = "From: ann@example.org\r\nTo: bob@example.net\r\nSubject: inner\r\n\r\n";
        // CRLF lines with 7-bit or 8-bit text stay message/rfc822 in that encoding. LF line ends,
        // a line over 998 octets or a NUL turn it into application/octet-stream in base64. A name
        // without .eml gets the extension added.
        QTest::newRow("7-bit lines") << "fwd.eml" << head + "Hello.\r\n.\r\nBye.\r\n" << "message/rfc822" << "7bit"
                                     << "fwd.eml";
        QTest::newRow("8-bit lines") << "fwd.eml"
                                     << head + "Gr\xc3\xbc\xc3\x9f\x65.\r\n" << "message/rfc822" << "8bit" << "fwd.eml";
        QTest::newRow("LF line ends") << "saved.eml" << QByteArray(head).replace("\r\n", "\n") + "Hello.\n"
                                      << "application/octet-stream" << "base64" << "saved.eml";
        QTest::newRow("a line past 998 octets") << "long.eml" << head + QByteArray(1200, 'x') + "\r\n"
                                                << "application/octet-stream" << "base64" << "long.eml";
        QTest::newRow("a NUL, and a name without .eml") << "Forwarded message" << head + QByteArray("a\0b\r\n", 5)
                                                        << "application/octet-stream" << "base64"
                                                        << "Forwarded message.eml";
    }
    void attachedMessagesGoAsMimeAllows()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, data);
        QFETCH(QString, type);
        QFETCH(QString, encoding);
        QFETCH(QString, filename);
        OutgoingMessage message = sample();
        // Every row is attached as message/rfc822; the builder decides which type actually goes
        // out.
        message.attachments = {OutgoingAttachment{name, QStringLiteral("message/rfc822"), data}};
        const QByteArray bytes = message.build().bytes;

        // The attached message's bytes: its raw body where it went unencoded.
        const char *script = R"(
import email, email.policy, sys
with open(sys.argv[1], 'rb') as f:
    raw = f.read()
message = email.message_from_bytes(raw, policy=email.policy.strict)
part = next(message.iter_attachments())
sys.stdout.buffer.write(part.get_content_type().encode() + b'\n')
sys.stdout.buffer.write(part['content-transfer-encoding'].encode() + b'\n')
sys.stdout.buffer.write(part.get_filename().encode('utf-8') + b'\n')
if part.get_content_type() == 'message/rfc822':
    if part.get_content()['subject'] != 'inner':
        sys.exit('the attached message does not read back')
    start = raw.index(b'\r\n\r\n', raw.index(b'filename=')) + 4
    end = raw.index(b'\r\n--' + message.get_boundary().encode(), start)
    body = raw[start:end]
else:
    body = part.get_content()
sys.stdout.buffer.write(body.hex().encode('ascii'))
)";
        // For message/rfc822 the script slices the raw file from the blank line after the filename
        // parameter up to the CRLF before the next boundary, so the bytes compared are the ones
        // sent; otherwise it takes the decoded content.
        const PythonRun run = readWithPython(bytes, script);
        QVERIFY2(run.ok, run.errors.constData());
        const QList<QByteArray> &lines = run.lines;
        QCOMPARE(lines.size(), 4);
        QCOMPARE(QString::fromUtf8(lines.at(0)), type);
        QCOMPARE(QString::fromUtf8(lines.at(1)), encoding);
        QCOMPARE(QString::fromUtf8(lines.at(2)), filename);
        // Either way the bytes must be the file's, unchanged.
        QCOMPARE(QByteArray::fromHex(lines.at(3)), data);
    }

    void unreadableAttachmentNamesTheFile()
    {
        QTemporaryDir dir;
        try {
            // A missing path throws a MailError whose description gives the file name in double
            // quotes.
            OutgoingAttachment::fromFile(dir.filePath(QStringLiteral("gone.txt")));
            QFAIL("a missing file was attached");
        } catch (const MailError &error) {
            QVERIFY2(error.description().contains(QLatin1String("\"gone.txt\"")), qPrintable(error.description()));
        }
        // A directory cannot be attached either.
        QVERIFY_THROWS_EXCEPTION(MailError, OutgoingAttachment::fromFile(dir.path()));
    }
};

QTEST_GUILESS_MAIN(OutgoingMessageTest)
#include "tst_outgoing.moc"
