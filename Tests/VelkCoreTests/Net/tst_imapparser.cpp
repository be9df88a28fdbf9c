// The IMAP response parser and the decoders built on it: tables of wire
// text and what must come out.

#include "Net/ImapParser.h"
#include "Net/ImapTypes.h"
#include "Net/PartDecoding.h"

#include <QtTest>

using namespace Velk::Net;

namespace {

// A canonical rendering of a value: atoms bare, strings quoted, NIL, lists.
QString render(const ImapValue &v)
{
    // Nested lists are rendered by recursion. A cut literal is shown with a CUT prefix, so the
    // tables can see which values were truncated.
    switch (v.type) {
    case ImapValue::Type::nil: return QStringLiteral("NIL");
    case ImapValue::Type::atom: return QString::fromUtf8(v.text);
    case ImapValue::Type::string: return QLatin1Char('"') + QString::fromUtf8(v.text) + QLatin1Char('"');
    case ImapValue::Type::cut: return QStringLiteral("CUT \"") + QString::fromUtf8(v.text) + QLatin1Char('"');
    case ImapValue::Type::list: {
        QStringList items;
        for (const ImapValue &i : v.items)
            items << render(i);
        return QLatin1Char('(') + items.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    }
    // Reached only for a type value outside the cases listed in the switch; it gives an empty
    // string.
    return {};
}

// Renders a response as its tag, "*" or "+", then the number, name, bracketed code with its
// rendered arguments, the data values, and last the text after "|". For example, "A1 OK [CODE 1]
// Done" becomes "A1 OK [CODE 1] |Done".
QString render(const ImapResponse &r)
{
    QStringList out;
    out << (r.kind == ImapResponse::Kind::tagged ? QString::fromUtf8(r.tag)
            : r.kind == ImapResponse::Kind::untagged ? QStringLiteral("*") : QStringLiteral("+"));
    if (r.number)
        out << QString::number(*r.number);
    if (!r.name.isEmpty())
        out << QString::fromUtf8(r.name);
    if (!r.code.isEmpty()) {
        QStringList args{QString::fromUtf8(r.code)};
        for (const ImapValue &a : r.codeArgs)
            args << render(a);
        out << QLatin1Char('[') + args.join(QLatin1Char(' ')) + QLatin1Char(']');
    }
    for (const ImapValue &v : r.data)
        out << render(v);
    if (!r.text.isEmpty())
        out << QLatin1Char('|') + QString::fromUtf8(r.text);
    return out.join(QLatin1Char(' '));
}

// Feeds the stream in slices of chunk bytes and, after each slice, takes every complete response
// the parser has. It stops at the first error and appends "error", so each table row compares one
// joined string.
QStringList parseAll(const QByteArray &stream, int chunk, qsizetype limit = 8 * 1024 * 1024,
                     qsizetype literalLimit = ImapResponseParser::unlimited)
{
    ImapResponseParser parser(limit);
    parser.setLiteralLimit(literalLimit);
    QStringList out;
    // The `|| i == 0` makes an empty stream still get one empty feed, so the parser is asked at
    // least once.
    for (qsizetype i = 0; i < stream.size() || i == 0; i += chunk) {
        // The last slice is cut to what is left. For example, 10 bytes in chunks of 3 give slices
        // of 3, 3, 3 and 1.
        parser.feed(QByteArrayView(stream).sliced(i, std::min<qsizetype>(chunk, stream.size() - i)));
        ImapResponse r;
        for (;;) {
            const auto result = parser.next(r);
            if (result == ImapResponseParser::Result::done) {
                out << render(r);
                continue;
            }
            if (result == ImapResponseParser::Result::error)
                return out << QStringLiteral("error");
            break;
        }
        // parsesResponses passes the stream size as chunk, so an empty stream means chunk 0. i
        // would then never advance, and this break ends the loop.
        if (stream.isEmpty())
            break;
    }
    return out;
}

// Wraps a BODYSTRUCTURE value in a FETCH line. A parse or decode failure yields no parts, which
// the rows expecting an empty list rely on.
QList<ImapBodyPart> structure(const QByteArray &wire)
{
    ImapResponse r;
    QString error;
    if (!parseImapResponse("* 1 FETCH (BODYSTRUCTURE " + wire + ")\r\n", r, &error))
        return {};
    ImapMessage m;
    if (!ImapDecode::fetchItems(r.data.at(0), m))
        return {};
    return m.parts;
}

} // namespace

// Table tests of the parser and decoders. Everything here runs without a network or server.
class TestImapParser : public QObject {
    Q_OBJECT

private slots:
    void parsesResponses_data();
    void parsesResponses();
    void framesTheSameInAnyChunking();
    void boundsLinesButNotLiterals();
    void keepsLiteralsOverTheLimitCut();
    void keepsHeaderFieldsCut_data();
    void keepsHeaderFieldsCut();
    void limitsLiteralsOutsideFetches();
    void flattensBodyStructure_data();
    void flattensBodyStructure();
    void decodesEnvelope();
    void decodesEncodedWords_data();
    void decodesEncodedWords();
    void decodesInternalDate_data();
    void decodesInternalDate();
    void undoesTransferEncoding_data();
    void undoesTransferEncoding();
    void readsTextByCharset_data();
    void readsTextByCharset();
    void readsAWholeMessage_data();
    void readsAWholeMessage();
    void convertsMailboxNames_data();
    void convertsMailboxNames();
    void writesAndReadsSets();
};

void TestImapParser::parsesResponses_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("expected");
    QTest::newRow("tagged with code") << QByteArray("A1 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n")
                                      << "A1 OK [COPYUID 38505 304,319:320 3956:3958] |Done";
    QTest::newRow("number and name") << QByteArray("* 23 EXISTS\r\n") << "* 23 EXISTS";
    QTest::newRow("continuation") << QByteArray("+ Ready\r\n") << "+ |Ready";
    QTest::newRow("bare continuation") << QByteArray("+\r\n") << "+";
    QTest::newRow("code with a list") << QByteArray("* OK [PERMANENTFLAGS (\\Seen \\*)] Limited\r\n")
                                      << "* OK [PERMANENTFLAGS (\\Seen \\*)] |Limited";
    // A code whose arguments do not parse is kept whole as the code text, upper-cased, with no
    // arguments, and the response as a whole still parses.
    QTest::newRow("code that is not values") << QByteArray("* NO [ALERT \"unclosed] Go away\r\n")
                                             << "* NO [ALERT \"UNCLOSED] |Go away";
    QTest::newRow("quoted escapes") << QByteArray("* LIST () \"/\" \"a \\\"b\\\" \\\\c\"\r\n")
                                    << "* LIST () \"/\" \"a \"b\" \\c\"";
    // The literal's count of 7 includes the CRLF inside it, so "he\r\nllo" is read as one value
    // and is not a line end.
    QTest::newRow("literal") << QByteArray("* 1 FETCH (BODY[1] {7}\r\nhe\r\nllo UID 3)\r\n")
                             << "* 1 FETCH (BODY[1] \"he\r\nllo\" UID 3)";
    QTest::newRow("literal8") << QByteArray("* 1 FETCH (BINARY[1] ~{3}\r\nabc)\r\n") << "* 1 FETCH (BINARY[1] \"abc\")";
    // The ")]" inside the literal must not close the list or the section. Only the counted bytes
    // belong to it.
    QTest::newRow("literal with a bracket in it")
        << QByteArray("* 2 FETCH (BODY[HEADER.FIELDS (REFERENCES \"LIST-ID\")] {3}\r\n)]\n)\r\n")
        << "* 2 FETCH (BODY[HEADER.FIELDS (REFERENCES \"LIST-ID\")] \")]\n\")";
    QTest::newRow("NIL and nesting") << QByteArray("* 1 FETCH (ENVELOPE (nil \"s\" ((NIL NIL \"a\" \"b\")) NIL))\r\n")
                                     << "* 1 FETCH (ENVELOPE (NIL \"s\" ((NIL NIL \"a\" \"b\")) NIL))";
    QTest::newRow("partial section") << QByteArray("* 1 FETCH (BODY[]<0> \"x\")\r\n") << "* 1 FETCH (BODY[]<0> \"x\")";
    QTest::newRow("search") << QByteArray("* SEARCH 2 84 882\r\n") << "* SEARCH 2 84 882";
    QTest::newRow("empty search") << QByteArray("* SEARCH\r\n") << "* SEARCH";
    QTest::newRow("LF only") << QByteArray("* 3 RECENT\n") << "* 3 RECENT";
    QTest::newRow("tag without status") << QByteArray("A1\r\n") << "error";
    QTest::newRow("tagged data") << QByteArray("A1 FETCH (UID 1)\r\n") << "error";
    QTest::newRow("unclosed list") << QByteArray("* 1 FETCH (UID 1\r\n") << "error";
    QTest::newRow("unclosed quote") << QByteArray("* 1 FETCH (X \"abc)\r\n") << "error";
    QTest::newRow("stray close") << QByteArray("* 1 FETCH )\r\n") << "error";
    // 99999999999 is larger than any 32-bit number, so the response is refused rather than wrapped
    // around.
    QTest::newRow("number too big") << QByteArray("* 99999999999 EXISTS\r\n") << "error";
    // 200 nested lists are refused, so nesting depth is bounded below 200.
    QTest::newRow("lists too deep") << QByteArray("* X " + QByteArray(200, '(') + QByteArray(200, ')') + "\r\n") << "error";
    QTest::newRow("literal length absurd") << QByteArray("* 1 FETCH (X {9999999999999999999}\r\n") << "error";
}

void TestImapParser::parsesResponses()
{
    QFETCH(QByteArray, wire);
    QFETCH(QString, expected);
    QCOMPARE(parseAll(wire, int(wire.size())).join(QLatin1Char('\n')), expected);
}

// The same responses must come out however the stream is cut. Chunks of 1 to 31 bytes split the
// literal announcements, the literal bytes and the empty literal {0}.
void TestImapParser::framesTheSameInAnyChunking()
{
    const QByteArray stream = "* OK [CAPABILITY IMAP4rev1] hi\r\n"
                              "* 1 FETCH (UID 5 BODY[1] {10}\r\n0123456789 BODY[2] {0}\r\n FLAGS (\\Seen))\r\n"
                              "* 4 EXPUNGE\r\n"
                              "A1 OK done\r\n";
    const QStringList whole = parseAll(stream, int(stream.size()));
    QCOMPARE(whole.size(), 4);
    for (int chunk : {1, 2, 3, 7, 31})
        QCOMPARE(parseAll(stream, chunk), whole);
}

void TestImapParser::boundsLinesButNotLiterals()
{
    const QByteArray big(5000, 'x');
    // With a line limit of 64, a 5000-byte literal is still accepted, because the limit applies to
    // line text, not to literal bytes.
    QCOMPARE(parseAll("* 1 FETCH (BODY[1] {5000}\r\n" + big + ")\r\n", 100, 64),
             QStringList{"* 1 FETCH (BODY[1] \"" + QString::fromLatin1(big) + "\")"});
    QCOMPARE(parseAll("* OK " + big + "\r\n", 100, 64), QStringList{"error"});
    // Without a line end the bound still holds.
    QCOMPARE(parseAll("* OK " + big, 100, 64), QStringList{"error"});
}

void TestImapParser::keepsLiteralsOverTheLimitCut()
{
    const QByteArray stream = "* 1 FETCH (UID 5 BODY[1] {12}\r\n0123456789ab BODY[2] {4}\r\nabcd)\r\n* 2 EXISTS\r\n";
    const QStringList expected{"* 1 FETCH (UID 5 BODY[1] CUT \"0123456789\" BODY[2] \"abcd\")", "* 2 EXISTS"};
    // With a literal limit of 10, the 12-byte literal is kept as its first 10 bytes marked cut.
    // The 4-byte one and the following EXISTS are unaffected at every chunk size.
    for (int chunk : {1, 5, int(stream.size())})
        QCOMPARE(parseAll(stream, chunk, 64, 10), expected);
    // A literal of the limit's length is kept.
    QCOMPARE(parseAll(stream, 3, 64, 12).first(), QStringLiteral("* 1 FETCH (UID 5 BODY[1] \"0123456789ab\" BODY[2] \"abcd\")"));
    // Its message keeps every other item and notes the one it lost.
    ImapResponseParser parser;
    parser.setLiteralLimit(10);
    parser.feed(stream);
    ImapResponse r;
    QCOMPARE(parser.next(r), ImapResponseParser::Result::done);
    ImapMessage m;
    // Passing the response lets fetchItems reach the literal bytes. The cut BODY[1] is left out of
    // the sections and named in unreadableItems, while UID and section 2 are kept.
    QVERIFY(ImapDecode::fetchItems(r.data.at(0), m, &r));
    QCOMPARE(m.uid, 5u);
    QCOMPARE(m.sections.keys(), QStringList{"2"});
    QCOMPARE(m.unreadableItems, QList<QByteArray>{"BODY[1]"});

    // What is over the limit is held only up to it, by the parser's own count: a
    // megabyte fed in pieces of 4 KB; one that is kept counts whole.
    const QByteArray piece(4096, 'x');
    // 256 pieces of 4096 bytes make exactly the announced 1048576. Each one must leave the
    // response incomplete until ")\r\n" arrives.
    auto feedLiteral = [&](ImapResponseParser &streaming) {
        streaming.feed("* 1 FETCH (BODY[1] {1048576}\r\n");
        for (int i = 0; i < 256; ++i) {
            streaming.feed(piece);
            QCOMPARE(streaming.next(r), ImapResponseParser::Result::needMore);
        }
        streaming.feed(")\r\n");
        QCOMPARE(streaming.next(r), ImapResponseParser::Result::done);
    };
    // mostHeld is a class-wide high-water mark, so it is reset before the skipping parser is
    // measured.
    ImapResponseParser::resetMostHeld();
    ImapResponseParser skipping;
    skipping.setLiteralLimit(10);
    feedLiteral(skipping);
    QCOMPARE(r.data.at(0).items.back().type, ImapValue::Type::cut);
    QCOMPARE(r.bytesOf(r.data.at(0).items.back()).size(), 10);
    // While skipping, the parser holds less than 16 KB at any time, though a whole megabyte passed
    // through.
    QVERIFY2(ImapResponseParser::mostHeld() < 16 * 1024, qPrintable(QString::number(ImapResponseParser::mostHeld())));
    ImapResponseParser keeping;
    keeping.setLiteralLimit(ImapResponseParser::unlimited);
    feedLiteral(keeping);
    QCOMPARE(r.bytesOf(r.data.at(0).items.back()).size(), 1048576);
    QVERIFY(ImapResponseParser::mostHeld() >= 1048576);
    // After next handed out the response, the keeping parser itself holds under 1 KB, so the
    // megabyte left with the response.
    QVERIFY(keeping.held() < 1024); // the literal went out with its response
}

// What a message keeps of an item over the literal limit (20 bytes here): a
// header field is kept cut to the limit, never emptied; a part is not kept.
void TestImapParser::keepsHeaderFieldsCut_data()
{
    // Builds an ENVELOPE with a given subject and sender name and the message id "<m@x>". The
    // 36-byte subject is cut to its first 20 bytes, and a NIL name gives an empty from.
    QTest::addColumn<QByteArray>("items");
    QTest::addColumn<QString>("kept");
    auto envelopeWith = [](const QByteArray &subject, const QByteArray &name) {
        return "ENVELOPE (NIL " + subject + " ((" + name + " NIL \"a\" \"x.org\")) NIL NIL NIL NIL NIL NIL \"<m@x>\")";
    };
    const QByteArray longSubject = "Quarterly numbers for the whole team";
    QTest::newRow("subject over the limit")
        << envelopeWith("{" + QByteArray::number(longSubject.size()) + "}\r\n" + longSubject, "\"Ann\"")
        << "subject=Quarterly numbers fo|from=Ann|id=<m@x>";
    QTest::newRow("subject at the limit")
        << envelopeWith("{20}\r\nQuarterly numbers fo", "NIL") << "subject=Quarterly numbers fo|from=|id=<m@x>";
    const QByteArray longName = "Alexandrina Victoria Hanover";
    QTest::newRow("sender's name over the limit")
        << envelopeWith("\"Hi\"", "{" + QByteArray::number(longName.size()) + "}\r\n" + longName)
        << "subject=Hi|from=Alexandrina Victoria|id=<m@x>";
    const QByteArray headers = "References: <a@x> <b@x>\r\nList-ID: <l.x>\r\n\r\n";
    // The header block is cut at 20 bytes, so only a partial References value survives, and
    // List-ID, which lies past the cut, is lost.
    QTest::newRow("header block over the limit")
        << "BODY[HEADER.FIELDS (List-ID References)] {" + QByteArray::number(headers.size()) + "}\r\n" + headers
        << "References=<a@x> <b";
    const QByteArray part(64, 'p');
    QTest::newRow("part over the limit") << "BODY[1] {64}\r\n" + part << "unreadable=BODY[1]";
}

void TestImapParser::keepsHeaderFieldsCut()
{
    QFETCH(QByteArray, items);
    QFETCH(QString, kept);
    // largestLiteralKept is a class-wide mark. It is reset so that the check at the end covers
    // this row alone.
    ImapResponseParser::resetLargestLiteralKept();
    ImapResponseParser parser;
    parser.setLiteralLimit(20);
    // Feeds one byte at a time, so the literal limit is applied while a literal arrives in the
    // smallest pieces.
    for (char c : "* 1 FETCH (UID 3 " + items + ")\r\n")
        parser.feed(QByteArrayView(&c, 1));
    ImapResponse r;
    QCOMPARE(parser.next(r), ImapResponseParser::Result::done);
    ImapMessage m;
    QVERIFY(ImapDecode::fetchItems(r.data.at(0), m, &r));
    QStringList seen;
    if (m.envelope) {
        const QList<ImapMailbox> from = flattenAddresses(m.envelope->from);
        seen << QStringLiteral("subject=") + m.envelope->subject.value_or(QString())
             << QStringLiteral("from=") + (from.isEmpty() ? QString() : from[0].name)
             << QStringLiteral("id=") + m.envelope->messageId.value_or(QString());
    }
    for (const auto &[name, value] : m.headerFields)
        seen << name + QLatin1Char('=') + value;
    for (const QByteArray &item : m.unreadableItems)
        seen << QStringLiteral("unreadable=") + QString::fromLatin1(item);
    QCOMPARE(seen.join(QLatin1Char('|')), kept);
    // No literal larger than the limit of 20 was kept whole on any path, cut header fields
    // included.
    QVERIFY(ImapResponseParser::largestLiteralKept() <= 20);
}

void TestImapParser::limitsLiteralsOutsideFetches()
{
    // A folder name or a status text has no use for a large literal: without
    // a limit of its own a response's literal is held to the default one.
    const QByteArray name(ImapResponseParser::defaultLiteralLimit + 1, 'n');
    ImapResponseParser parser;
    parser.feed("* LIST () \"/\" {" + QByteArray::number(name.size()) + "}\r\n" + name + "\r\n* LIST () \"/\" {3}\r\nabc\r\n");
    ImapResponse r;
    QCOMPARE(parser.next(r), ImapResponseParser::Result::done);
    // data holds the attribute list, the delimiter and the name, so index 2 is the name: cut to
    // exactly the default limit. The next LIST's 3-byte name is still read whole.
    QCOMPARE(r.data.at(2).type, ImapValue::Type::cut);
    QCOMPARE(r.data.at(2).text.size(), ImapResponseParser::defaultLiteralLimit);
    QCOMPARE(parser.next(r), ImapResponseParser::Result::done);
    QCOMPARE(r.bytesOf(r.data.at(2)), QByteArray("abc"));
    // An announcement alone holds no memory: the largest literal the syntax
    // allows waits for its bytes without taking room for them.
    parser.setLiteralLimit(ImapResponseParser::unlimited);
    // A 15-digit announcement with no limit. Only two bytes follow, and the buffer stays under 1
    // KB, so no room was taken for the announced size.
    parser.feed("* 1 FETCH (BODY[] {999999999999999}\r\nab");
    QCOMPARE(parser.next(r), ImapResponseParser::Result::needMore);
    QVERIFY(parser.buffered() < 1024);
}

void TestImapParser::flattensBodyStructure_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QStringList>("parts");
    // A single part gets section "1". Each line holds the section, the content type with its
    // parameters, and then only the optional fields that are present.
    QTest::newRow("single text part")
        << QByteArray("(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 1152 23 NIL NIL NIL NIL)")
        << QStringList{"1 TEXT/PLAIN; CHARSET=utf-8 enc=7BIT size=1152"};
    // The attachment's file name comes from its name parameter, because the inline disposition has
    // no parameters.
    QTest::newRow("mixed with alternative and a named attachment")
        << QByteArray("(((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 10 1)"
                      "(\"text\" \"html\" NIL NIL NIL \"quoted-printable\" 20 1) \"alternative\")"
                      "(\"image\" \"png\" (\"name\" \"a b.png\") \"<cid1@x>\" NIL \"base64\" 300 NIL (\"inline\" NIL) NIL)"
                      " \"mixed\" (\"boundary\" \"xyz\") NIL NIL)")
        << QStringList{" multipart/mixed; boundary=xyz", "1 multipart/alternative", "1.1 text/plain; charset=us-ascii enc=7bit size=10",
                       "1.2 text/html enc=quoted-printable size=20",
                       "2 image/png; name=\"a b.png\" enc=base64 size=300 id=<cid1@x> dsp=inline file=a b.png"};
    // A forwarded message keeps its own section (2), and its inner multipart is listed again under
    // 2, with parts 2.1 and 2.2.
    QTest::newRow("forwarded message with its own parts")
        << QByteArray("((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1)"
                      "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 900 (NIL \"fw\" NIL NIL NIL NIL NIL NIL NIL NIL)"
                      " ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1)(\"application\" \"pdf\" NIL NIL NIL \"base64\" 400 NIL"
                      " (\"attachment\" (\"filename\" \"x.pdf\")) NIL) \"mixed\") 30 NIL NIL NIL NIL) \"mixed\")")
        << QStringList{" multipart/mixed", "1 text/plain enc=7bit size=5", "2 message/rfc822 enc=7bit size=900",
                       "2 multipart/mixed", "2.1 text/plain enc=7bit size=3",
                       "2.2 application/pdf enc=base64 size=400 dsp=attachment file=x.pdf"};
    // Inside a forwarded single-part message the text part is section 1.1.
    QTest::newRow("forwarded single-part message")
        << QByteArray("(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 90 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)"
                      " (\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1) 3)")
        << QStringList{"1 message/rfc822 enc=7bit size=90", "1.1 text/plain enc=7bit size=3"};
    // The RFC 2231 pieces are joined in order, and the piece marked with * is percent-decoded in
    // its stated charset.
    QTest::newRow("RFC 2231 file name in pieces")
        << QByteArray("(\"application\" \"pdf\" NIL NIL NIL \"base64\" 4 NIL (\"attachment\" (\"filename*0*\" "
                      "\"utf-8''R%C3%A9\" \"filename*1\" \"sum.pdf\")) NIL)")
        << QStringList{"1 application/pdf enc=base64 size=4 dsp=attachment file=R\u00e9sum.pdf"};
    // With no size the line shows no size field, and the file name is taken from the decoded name
    // parameter.
    QTest::newRow("encoded-word name parameter, no size")
        << QByteArray("(\"application\" \"octet-stream\" (\"name\" \"=?UTF-8?Q?caf=C3=A9.txt?=\") NIL NIL NIL NIL)")
        << QStringList{QStringLiteral("1 application/octet-stream; name=\"caf\u00e9.txt\" file=caf\u00e9.txt")};
    QTest::newRow("not a body structure") << QByteArray("(\"text\")") << QStringList{};
    // Loose structures of real servers: a media type that does not read is
    // text/plain in US-ASCII; a structure off the grammar gives no parts.
    QTest::newRow("type with a blank and no subtype")
        << QByteArray("(\"TEXT PLAIN\" NIL NIL NIL NIL \"7BIT\" 24 1)")
        << QStringList{"1 text/plain; charset=us-ascii enc=7BIT size=24"};
    // The unreadable type is replaced by text/plain, the unknown charset by us-ascii, and the name
    // parameter is kept as the file name.
    QTest::newRow("NIL subtype, the charset replaced")
        << QByteArray("(\"BINARY\" NIL (\"charset\" \"x-unknown\" \"name\" \"a.bin\") NIL NIL \"7BIT\" 24)")
        << QStringList{"1 text/plain; charset=us-ascii; name=a.bin enc=7BIT size=24 file=a.bin"};
    QTest::newRow("multipart without parts") << QByteArray("(() \"ALTERNATIVE\" NIL NIL NIL)") << QStringList{};
    // One part with too few fields leaves the whole structure with no parts; the valid first part
    // is not kept either.
    QTest::newRow("a part with too few fields")
        << QByteArray("((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1)(\"text\" \"html\" NIL) \"mixed\")") << QStringList{};
}

void TestImapParser::flattensBodyStructure()
{
    QFETCH(QByteArray, wire);
    QFETCH(QStringList, parts);
    QStringList got;
    for (const ImapBodyPart &p : structure(wire)) {
        QString line = p.sectionText() + QLatin1Char(' ') + p.contentType();
        if (p.transferEncoding)
            line += QStringLiteral(" enc=") + *p.transferEncoding;
        if (p.size)
            line += QStringLiteral(" size=") + QString::number(*p.size);
        if (p.contentId)
            line += QStringLiteral(" id=") + *p.contentId;
        if (p.disposition)
            line += QStringLiteral(" dsp=") + *p.disposition;
        if (p.filename)
            line += QStringLiteral(" file=") + *p.filename;
        got << line;
    }
    QCOMPARE(got, parts);
}

void TestImapParser::decodesEnvelope()
{
    ImapResponse r;
    QVERIFY(parseImapResponse("* 1 FETCH (ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" "
                              "\"=?ISO-8859-1?Q?Gr=FC=DFe?= aus =?UTF-8?B?S8O2bG4=?=\" "
                              "((\"=?UTF-8?Q?J=C3=B6rg?=\" NIL \"joerg\" \"example.com\")) NIL NIL "
                              "((NIL NIL \"Team\" NIL)(\"Anna\" NIL \"anna\" \"x.org\")(NIL NIL \"bob\" \"x.org\")(NIL NIL NIL NIL)"
                              "(NIL NIL \"undisclosed\" NIL))"
                              " NIL NIL \"<a@b>\" \"<id@example.com>\"))\r\n",
                              r, nullptr));
    ImapMessage m;
    QVERIFY(ImapDecode::fetchItems(r.data.at(0), m));
    QVERIFY(m.envelope);
    const ImapEnvelope &e = *m.envelope;
    QCOMPARE(e.subject, QStringLiteral("Gr\u00fc\u00dfe aus K\u00f6ln"));
    // The time at -0700 has to come back in UTC, seven hours later: 09:23:25.
    QCOMPARE(e.date, QDateTime(QDate(1996, 7, 17), QTime(9, 23, 25), Qt::UTC));
    QCOMPARE(e.from.size(), 1);
    // The From name joins a decoded encoded word, and the address is built from mailbox and host.
    QCOMPARE(e.from[0].mailboxes, (QList<ImapMailbox>{{QStringLiteral("J\u00f6rg"), QStringLiteral("joerg@example.com")}}));
    QCOMPARE(e.to.size(), 2);
    QCOMPARE(e.to[0].group, std::optional<QString>(QStringLiteral("Team")));
    // (NIL NIL "Team" NIL) opens a group and (NIL NIL NIL NIL) closes it. Anna and bob belong to
    // Team, while "undisclosed" is a second group with no members.
    QCOMPARE(e.to[0].mailboxes.size(), 2);
    QCOMPARE(e.to[1].group, std::optional<QString>(QStringLiteral("undisclosed")));
    // Flattening drops group markers, and the empty group adds no mailbox, leaving 2.
    QCOMPARE(flattenAddresses(e.to).size(), 2);
    QVERIFY(e.cc.isEmpty());
    QCOMPARE(e.inReplyTo, std::optional<QString>(QStringLiteral("<a@b>")));
    QCOMPARE(e.messageId, std::optional<QString>(QStringLiteral("<id@example.com>")));
}

// Every word of a header, also when neighbouring base64 words end in
// padding; a character split between two words is joined again.
void TestImapParser::decodesEncodedWords_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("text");
    // Blanks between adjacent encoded words are dropped; the blanks in the result come from inside
    // the words.
    QTest::newRow("three padded base64 words") << QByteArray("=?UTF-8?B?QW5u?= =?UTF-8?B?IExlZQ==?= =?UTF-8?B?IFNtaXRo?=")
                                               << QStringLiteral("Ann Lee Smith");
    QTest::newRow("three words of one letter each") << QByteArray("=?utf-8?b?w6k=?= =?utf-8?b?w6k=?= =?utf-8?b?w6k=?=")
                                                    << QStringLiteral("\u00e9\u00e9\u00e9");
    QTest::newRow("a character split between words") << QByteArray("=?UTF-8?B?w6nD?= =?UTF-8?B?qcOp?= =?UTF-8?B?IFg=?=")
                                                     << QStringLiteral("\u00e9\u00e9\u00e9 X");
    QTest::newRow("folded quoted-printable words") << QByteArray("=?utf-8?q?Ann?=\r\n =?utf-8?q?_Lee?=\r\n =?utf-8?q?_Smith?=")
                                                   << QStringLiteral("Ann Lee Smith");
    QTest::newRow("charsets and forms mixed")
        << QByteArray("=?ISO-8859-1?Q?J=F6rg?= =?UTF-8?B?IE3DvGxsZXI=?= =?UTF-8?Q?_=E2=82=AC?=")
        << QStringLiteral("J\u00f6rg M\u00fcller \u20ac");
    // Blanks next to a plain word are kept, so the result has one blank on each side of "and".
    QTest::newRow("plain words between keep their blanks") << QByteArray("=?UTF-8?B?QQ==?= and =?UTF-8?B?Qg==?=")
                                                           << QStringLiteral("A and B");
}

void TestImapParser::decodesEncodedWords()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, text);
    // phrase and headerText are expected to agree on every row.
    QCOMPARE(ImapDecode::phrase(raw), text);
    QCOMPARE(ImapDecode::headerText(raw), text);
}

void TestImapParser::decodesInternalDate_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QDateTime>("expected");
    // Converted to UTC: 02:44:25 at -0700 gives 09:44:25, and 23:00 at +0130 gives 21:30. A bad
    // month or a missing zone gives no value, compared here as an invalid QDateTime.
    QTest::newRow("zone west") << QByteArray("17-Jul-1996 02:44:25 -0700") << QDateTime(QDate(1996, 7, 17), QTime(9, 44, 25), Qt::UTC);
    QTest::newRow("padded day") << QByteArray(" 3-Feb-2026 23:00:00 +0130") << QDateTime(QDate(2026, 2, 3), QTime(21, 30), Qt::UTC);
    QTest::newRow("bad month") << QByteArray("17-Foo-1996 02:44:25 -0700") << QDateTime();
    QTest::newRow("no zone") << QByteArray("17-Jul-1996 02:44:25") << QDateTime();
}

void TestImapParser::decodesInternalDate()
{
    QFETCH(QByteArray, text);
    QFETCH(QDateTime, expected);
    QCOMPARE(ImapDecode::internalDate(text).value_or(QDateTime()), expected);
}

void TestImapParser::undoesTransferEncoding_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("output");
    // Base64 ignores line breaks and blanks, and padding may be missing.
    QTest::newRow("base64 with breaks and blanks") << "BASE64" << QByteArray("SGVs\r\nbG8g\r\n d29y bGQ=\r\n") << QByteArray("Hello world");
    QTest::newRow("base64 without padding") << "base64" << QByteArray("SGVsbG8") << QByteArray("Hello");
    // Quoted-printable removes blanks at a line end and joins soft breaks written as "=\r\n" or
    // "=\n". An escape that is not hex, such as "=zz", is kept as written.
    QTest::newRow("quoted-printable") << "quoted-printable"
                                      << QByteArray("caf=C3=A9 =3D ok  \r\nsoft=\r\nbreak=\nx =zz")
                                      << QByteArray("caf\xC3\xA9 = ok\r\nsoftbreakx =zz");
    QTest::newRow("quoted-printable: blanks inside a line") << "quoted-printable" << QByteArray("a  b=  \r\n c \t")
                                                            << QByteArray("a  b c");
    // The first padding ends the data: what follows "SGk=" is not decoded.
    QTest::newRow("base64: padding ends the data") << "base64" << QByteArray("SGk=SGVsbG8=") << QByteArray("Hi");
    QTest::newRow("quoted-printable: stray equals signs") << "quoted-printable" << QByteArray("==") << QByteArray("=");
    // "=4" followed by "=\r\n" is a cut-short escape kept as written, while the soft break after
    // it is still removed. The final "=4" is kept too.
    QTest::newRow("quoted-printable: an escape cut short") << "quoted-printable" << QByteArray("a=4=\r\n=4")
                                                           << QByteArray("a=4=4");
    // 8bit and any unknown encoding are passed through unchanged.
    QTest::newRow("8bit untouched") << "8bit" << QByteArray("=41") << QByteArray("=41");
    QTest::newRow("unknown word untouched") << "x-uuencode" << QByteArray("SGVs") << QByteArray("SGVs");
}

void TestImapParser::undoesTransferEncoding()
{
    QFETCH(QString, encoding);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, output);
    QCOMPARE(PartDecoding::undoTransferEncoding(input, encoding), output);
    // The same in pieces, as slices of a large part arrive: cut in two at
    // every place, and one byte at a time.
    for (qsizetype cut = 0; cut <= input.size(); ++cut) {
        PartDecoding::TransferDecoder decoder(encoding);
        QByteArray pieces = decoder.feed(QByteArrayView(input).first(cut));
        pieces += decoder.feed(QByteArrayView(input).sliced(cut));
        pieces += decoder.finish();
        QVERIFY2(pieces == output, qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(QString::fromLatin1(pieces))));
    }
    PartDecoding::TransferDecoder decoder(encoding);
    QByteArray bytewise;
    for (char c : input)
        bytewise += decoder.feed(QByteArrayView(&c, 1));
    QCOMPARE(bytewise + decoder.finish(), output);
}

void TestImapParser::readsTextByCharset_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QString>("text");
    // A declared charset is used when it fits the bytes. When it is unknown, or the bytes are
    // valid UTF-8 despite a declared us-ascii, they are read as UTF-8. With no charset, the
    // expected text shows the encoding is detected.
    QTest::newRow("declared latin-1") << QByteArray("caf\xE9") << "text/plain; charset=\"ISO-8859-1\"" << QStringLiteral("caf\u00e9");
    QTest::newRow("unknown charset read as UTF-8") << QByteArray("caf\xC3\xA9") << "text/plain; charset=x-nonsense"
                                                   << QStringLiteral("caf\u00e9");
    QTest::newRow("wrong charset, guessed UTF-8") << QByteArray("caf\xC3\xA9") << "text/plain; charset=us-ascii"
                                                  << QStringLiteral("caf\u00e9");
    QTest::newRow("no charset, ISO-2022-JP") << QByteArray("\x1b$B$3$s$K$A$O\x1b(B") << "text/plain"
                                             << QStringLiteral("\u3053\u3093\u306b\u3061\u306f");
    QTest::newRow("no charset, Shift_JIS") << QByteArray("\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd") << "text/plain"
                                           << QStringLiteral("\u3053\u3093\u306b\u3061\u306f");
    QTest::newRow("no charset, Windows-1252") << QByteArray("\x93quoted\x94 caf\xE9") << "text/plain"
                                              << QStringLiteral("\u201cquoted\u201d caf\u00e9");
}

void TestImapParser::readsTextByCharset()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, contentType);
    QFETCH(QString, text);
    QCOMPARE(PartDecoding::text(bytes, contentType), std::optional<QString>(text));
}

void TestImapParser::readsAWholeMessage_data()
{
    QTest::addColumn<QByteArray>("raw");
    // text and contentType are empty when messageText finds no body text.
    QTest::addColumn<QString>("text");        // empty for none
    QTest::addColumn<QString>("contentType");
    const QByteArray head("Subject: Notes\r\nMIME-Version: 1.0\r\n");
    // In an alternative the HTML is chosen even though the plain part comes first. An attachment
    // alone, or the text of an attached message, gives no body.
    QTest::newRow("html before its plain alternative")
        << head + "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\n"
                  "Content-Type: text/plain\r\n\r\nplain\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>rich</p>\r\n--b--\r\n"
        << "<p>rich</p>" << "text/html";
    QTest::newRow("an attachment alone has no text")
        << head + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                  "Content-Type: application/pdf\r\nContent-Disposition: attachment\r\n\r\n%PDF\r\n--b--\r\n"
        << QString() << QString();
    QTest::newRow("an attached message's text is not the body")
        << head + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
                  "Subject: Inner\r\nContent-Type: text/plain\r\n\r\nnot this one's\r\n--b--\r\n"
        << QString() << QString();
    // The boundary written without its leading "--": nothing reads as a
    // part, and the text after the header block is shown as it stands.
    const QByteArray broken = "b1\r\nContent-Type: text/plain\r\n\r\nMeet at caf\xC3\xA9 Z\r\nb1--\r\n";
    QTest::newRow("broken delimiters")
        << head + "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n" + broken
        << QString::fromUtf8(broken) << "text/plain";
    // With broken delimiters the charset of the top-level header is used, and LF-only line ends
    // are kept as they are.
    QTest::newRow("broken delimiters, the header's charset")
        << head + "Content-Type: multipart/mixed; charset=iso-8859-1; boundary=b1\n\ncaf\xE9\n"
        << QStringLiteral("caf\u00e9\n") << "text/plain";
    // Without a charset, a byte that is not valid UTF-8 becomes U+FFFD, and the rest of the text
    // is kept.
    QTest::newRow("broken delimiters, no charset and no UTF-8")
        << head + "Content-Type: multipart/mixed; boundary=b1\r\n\r\ncaf\xE9\r\n"
        << QStringLiteral("caf\ufffd\r\n") << "text/plain";
}

void TestImapParser::readsAWholeMessage()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, text);
    QFETCH(QString, contentType);
    const auto read = PartDecoding::messageText(raw);
    QCOMPARE(read ? read->text : QString(), text);
    QCOMPARE(read ? read->contentType : QString(), contentType);
}

void TestImapParser::convertsMailboxNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("wire");
    // Mailbox names on the wire: ASCII stays as it is, '&' is written "&-", and other characters
    // go into runs between '&' and '-'. Each row is checked both ways.
    QTest::newRow("ASCII") << "Sent Items" << QByteArray("Sent Items");
    QTest::newRow("ampersand") << "A & B" << QByteArray("A &- B");
    QTest::newRow("umlaut") << QStringLiteral("\u00c4pfel") << QByteArray("&AMQ-pfel");
    QTest::newRow("CJK run") << QStringLiteral("\u53f0\u5317") << QByteArray("&U,BTFw-");
    QTest::newRow("astral") << QStringLiteral("x\U0001F600") << QByteArray("x&2D3eAA-");
}

void TestImapParser::convertsMailboxNames()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, wire);
    QCOMPARE(MailboxName::encode(name), wire);
    QCOMPARE(MailboxName::decode(wire), name);
}

void TestImapParser::writesAndReadsSets()
{
    // Numbers are sorted and duplicates dropped, then runs are joined: {9,1,2,3,3,7,10} becomes
    // "1:3,7,9:10".
    QCOMPARE(ImapSet::fromNumbers({9, 1, 2, 3, 3, 7, 10}), QByteArray("1:3,7,9:10"));
    // A reversed range such as 5:3 expands in ascending order to 3,4,5. A "*" cannot be expanded
    // and gives nullopt.
    QCOMPARE(ImapSet::toNumbers("304,319:320,5:3"), std::optional<QList<quint32>>({304, 319, 320, 3, 4, 5}));
    QCOMPARE(ImapSet::toNumbers("1:*"), std::nullopt);
    // With a second argument of 1000, a range of over four billion numbers is refused.
    QCOMPARE(ImapSet::toNumbers("1:4294967295", 1000), std::nullopt);
}

// No GUI is needed: the tests only parse and decode data held in memory.
QTEST_GUILESS_MAIN(TestImapParser)
#include "tst_imapparser.moc"
