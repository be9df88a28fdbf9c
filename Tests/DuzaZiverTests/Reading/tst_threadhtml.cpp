// The conversation page's document and data, without a web view.

#include "ReaderTestSupport.h"

#include "Reading/MailWebView.h"
#include "Engine/Engine.h"
#include "Reading/ThreadHTML.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace DuzaZiver;
using ReaderTest::accounts;
using Velk::AttachmentInfo;
using Velk::MailAddress;
using Velk::MessageRecord;

using Messages = QList<MessageRecord>;

namespace {

// Builds a stored message in thread "acc:root" from a fixed sender and date, so rows differ only
// in what they change; the rows use body state 0 for never fetched, 1 for stored and 2 for failed,
// and the snippet is the first 20 characters of the text.
MessageRecord message(qint64 id, const QString &text = QStringLiteral("Hello"), qint64 bodyState = 1)
{
    MessageRecord m(QStringLiteral("acc"), 1, id);
    m.id = id;
    m.threadId = QStringLiteral("acc:root");
    m.fromName = QStringLiteral("Ada Lovelace");
    m.fromAddress = QStringLiteral("ada@example.com");
    m.date = 1'700'000'000;
    m.bodyState = bodyState;
    m.bodyText = text;
    m.snippet = text.left(20);
    return m;
}

// Takes the record by value and returns the changed copy, so one base message can feed several
// rows; the cc list defaults to empty.
MessageRecord withRecipients(MessageRecord m, const QList<MailAddress> &to, const QList<MailAddress> &cc = {})
{
    m.toList = MessageRecord::encodeAddresses(to);
    m.ccList = MessageRecord::encodeAddresses(cc);
    return m;
}

// Returns a copy whose HTML body is set, leaving the plain text from message() in place so the
// tests can check which of the two the item shows.
MessageRecord withHTML(MessageRecord m, const QString &html)
{
    m.bodyHTML = html;
    return m;
}

// Parses the items JSON back into an array; on a parse error it only warns, and the array it then
// returns is empty, so the caller's size comparison fails.
QJsonArray decoded(const QString &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        qWarning() << error.errorString();
    return document.array();
}

// The value under `key` as compact JSON, or "absent".
QString field(const QJsonObject &object, const QString &key)
{
    if (!object.contains(key))
        return QStringLiteral("absent");
    const QJsonValue value = object.value(key);
    // QJsonDocument holds only an object or an array, so a lone value is wrapped in a one-element
    // array to be serialised.
    QJsonArray wrapper{value};
    const QString text = QString::fromUtf8(QJsonDocument(wrapper).toJson(QJsonDocument::Compact));
    // Strips the surrounding brackets, leaving the value as JSON: strings keep their quotes, so
    // the rows expect "\"Me\"", while booleans and numbers come out bare as true or 1.
    return text.mid(1, text.size() - 2);
}

// Concatenates the piece the given number of times; zero or a negative count gives an empty
// string.
QString repeated(const QString &piece, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

// Checks the thread page without a web view: the per-message items and their JSON, the full page
// with its policy and nonce, linkified plain text, attachment badges and the view's cache
// signature.
class ThreadHTMLTest : public QObject {
    Q_OBJECT
private slots:
    // Each row names one message in the list, one key of its JSON item and the compact JSON
    // expected there, or "absent" when the key is left out.
    void items_data()
    {
        QTest::addColumn<Messages>("messages");
        QTest::addColumn<bool>("expandAll");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");

        const Messages three = {message(1), message(2), message(3)};
        // With three messages the first is collapsed and the last open; passing expandAll opens
        // every one.
        QTest::newRow("three: first collapsed") << three << false << 0 << "collapsed" << "true";
        QTest::newRow("three: last open") << three << false << 2 << "collapsed" << "false";
        QTest::newRow("three, expand all") << three << true << 0 << "collapsed" << "false";
        // A thread of two collapses neither message.
        QTest::newRow("two: none collapsed") << Messages{message(1), message(2)} << false << 0 << "collapsed" << "false";

        // The sender address differs from the accounts' own only in case, and the rows still
        // expect it to be named Me.
        MessageRecord mine = message(1);
        mine.fromAddress = QStringLiteral("Me@Example.ORG");
        QTest::newRow("own sender is Me") << Messages{mine} << false << 0 << "name" << "\"Me\"";
        QTest::newRow("Me keeps the address") << Messages{mine} << false << 0 << "address" << "\"Me@Example.ORG\"";
        // Initials still come from the stored sender name, Ada Lovelace, not from the displayed
        // Me.
        QTest::newRow("Me keeps the initials") << Messages{mine} << false << 0 << "initials" << "\"AL\"";
        MessageRecord nameless = message(1);
        nameless.fromName.clear();
        // With no sender name, the address stands in as the name.
        QTest::newRow("no name: address") << Messages{nameless} << false << 0 << "name" << "\"ada@example.com\"";

        // d has no display name, so it is listed by its address; me differs from the own address
        // only in case.
        const MailAddress a{QStringLiteral("A"), QStringLiteral("a@x")}, b{QStringLiteral("B"), QStringLiteral("b@x")},
            c{QStringLiteral("C"), QStringLiteral("c@x")}, d{QString(), QStringLiteral("d@x")},
            e{QStringLiteral("E"), QStringLiteral("e@x")}, me{QStringLiteral("Someone"), QStringLiteral("ME@example.org")};
        QTest::newRow("to: four") << Messages{withRecipients(message(1), {a, b, c, d})} << false << 0 << "to"
                                  << "\"to A, B, C, d@x\"";
        // The cc entry counts toward the total: four are listed and the fifth is reported as "and
        // 1 more".
        QTest::newRow("to: five, cc counts") << Messages{withRecipients(message(1), {a, b, c, d}, {e})} << false << 0
                                             << "to" << "\"to A, B, C, d@x and 1 more\"";
        // An own address among the recipients is listed as "me", in the order the recipients were
        // given.
        QTest::newRow("to: me") << Messages{withRecipients(message(1), {me, a})} << false << 0 << "to" << "\"to me, A\"";
        // With no recipients the key is still present, holding an empty string.
        QTest::newRow("to: none") << Messages{message(1)} << false << 0 << "to" << "\"\"";

        // Quote split: the stripped text must be shorter by more than eight
        // user-perceived characters; accents count once with their letter.
        const QString accented = QStringLiteral("e\u0301");
        // Stripping the quote removes "\n> " plus five accented letters, 3 + 5 = 8 perceived
        // characters, which is not more than eight, so the text stays whole; with six letters it
        // is 9 and the quote splits off.
        const QString eight = QStringLiteral("Hello there\n> ") + repeated(accented, 5);
        const QString nine = QStringLiteral("Hello there\n> ") + repeated(accented, 6);
        // The kept text is HTML-escaped, so the quote marker arrives as &gt;.
        QTest::newRow("8 shorter: whole") << Messages{message(1, eight)} << false << 0 << "text"
                                          << QString(QStringLiteral("\"Hello there\\n&gt; ") + repeated(accented, 5) + QStringLiteral("\""));
        QTest::newRow("8 shorter: no quote") << Messages{message(1, eight)} << false << 0 << "quoted" << "absent";
        QTest::newRow("9 shorter: split") << Messages{message(1, nine)} << false << 0 << "text" << "\"Hello there\"";
        QTest::newRow("9 shorter: quoted tail") << Messages{message(1, nine)} << false << 0 << "quoted"
                                                << QString(QStringLiteral("\"&gt; ") + repeated(accented, 6) + QStringLiteral("\""));
        // A quoted line between two ordinary lines does not split the message; the rows expect no
        // quoted tail.
        const QString middle = QStringLiteral("First line\n> quoted line in the middle\nLast line of the text");
        QTest::newRow("stripped text not in body: whole") << Messages{message(1, middle)} << false << 0 << "quoted"
                                                          << "absent";

        // A body never fetched shows as loading and carries neither text nor html.
        QTest::newRow("loading: flag") << Messages{message(1, QString(), 0)} << false << 0 << "loading" << "true";
        QTest::newRow("loading: no text") << Messages{message(1, QString(), 0)} << false << 0 << "text" << "absent";
        QTest::newRow("loading: no html") << Messages{message(1, QString(), 0)} << false << 0 << "html" << "absent";
        // A stored body that is empty shows the no-text note instead of an empty card.
        QTest::newRow("stored, empty") << Messages{message(1, QString(), 1)} << false << 0 << "text"
                                       << "\"(This message has no text.)\"";
        // A failed fetch with no recorded reason is not loading and also falls back to the no-text
        // note.
        QTest::newRow("failed, empty") << Messages{message(1, QString(), 2)} << false << 0 << "loading" << "false";
        QTest::newRow("failed, empty: text") << Messages{message(1, QString(), 2)} << false << 0 << "text"
                                             << "\"(This message has no text.)\"";

        // Too large to show: the note, and the whole message as the first chip.
        MessageRecord large = message(7, QString(), MessageRecord::bodyTooLarge);
        // 3,100,000 bytes is expected to show as "3.1 MB" and the 12,400-byte attachment as "12
        // KB".
        large.size = 3'100'000;
        large.attachments = MessageRecord::encodeAttachments(
            {AttachmentInfo{QStringLiteral("2"), QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), 12'400, {}}});
        QTest::newRow("too large: note") << Messages{large} << false << 0 << "text"
                                         << "\"This message is too large to show. Download it to open it in another program.\"";
        QTest::newRow("too large: not loading") << Messages{large} << false << 0 << "loading" << "false";
        // Besides the note, the whole message is offered as message.eml with an empty section,
        // placed ahead of the stored attachments.
        QTest::newRow("too large: whole message first")
            << Messages{large} << false << 0 << "attachments"
            << "[{\"icon\":\"EML\",\"name\":\"message.eml\",\"section\":\"\",\"size\":\"3.1 MB\"},"
               "{\"icon\":\"PDF\",\"name\":\"report.pdf\",\"section\":\"2\",\"size\":\"12 KB\"}]";

        // The first image is one pixel by one pixel on a remote host and the second uses an
        // upper-case CID scheme.
        const MessageRecord tracked =
            withHTML(message(1), QStringLiteral("<p>Hi</p><img src=\"https://t.example/p.gif\" width=\"1\" height=\"1\">"
                                                "<img src=\"CID:logo@x\">"));
        // The one-pixel remote image counts as a tracker and is removed, so no remote image
        // remains to be allowed.
        QTest::newRow("html: trackers") << Messages{tracked} << false << 0 << "trackers" << "1";
        QTest::newRow("html: no remote left") << Messages{tracked} << false << 0 << "remoteImages" << "false";
        // The cid scheme is recognised regardless of case.
        QTest::newRow("html: cid in capitals") << Messages{tracked} << false << 0 << "hasCid" << "true";
        // A message with an HTML body sends html and leaves the text key out.
        QTest::newRow("html: no text") << Messages{tracked} << false << 0 << "text" << "absent";
        // A remote image with an upper-case scheme that is not a tracker leaves remoteImages true.
        const MessageRecord remote = withHTML(message(1), QStringLiteral("<img src=\"HTTPS://img.example/a.png\">"));
        QTest::newRow("html: remote") << Messages{remote} << false << 0 << "remoteImages" << "true";

        // Each attachment becomes a chip with its section, name, formatted size and badge.
        MessageRecord attached = message(7);
        attached.attachments = MessageRecord::encodeAttachments(
            {AttachmentInfo{QStringLiteral("2"), QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), 12'400, {}}});
        QTest::newRow("chips") << Messages{attached} << false << 0 << "attachments"
                               << "[{\"icon\":\"PDF\",\"name\":\"report.pdf\",\"section\":\"2\",\"size\":\"12 KB\"}]";
        // A message with no id is sent with id 0 rather than leaving the key out or sending null.
        MessageRecord unsaved = message(1);
        unsaved.id.reset();
        QTest::newRow("no id: 0") << Messages{unsaved} << false << 0 << "id" << "0";
    }

    // Builds items for the row's messages, serialises them and checks that there is one item per
    // message before comparing the chosen key.
    void items()
    {
        QFETCH(Messages, messages);
        QFETCH(bool, expandAll);
        QFETCH(int, index);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        const QJsonArray array = decoded(ThreadHTML::itemsJSON(ThreadHTML::items(messages, accounts(), expandAll)));
        QCOMPARE(array.size(), messages.size());
        QCOMPARE(field(array.at(index).toObject(), key), expected);
    }

    // A fetch that failed says why in place of the body, and is not shown as
    // loading; a body stored since then is shown whatever was recorded; one
    // fetched again after the prefetch could not bring it is loading.
    void failedFetch_data()
    {
        QTest::addColumn<int>("bodyState");
        QTest::addColumn<QString>("reason"); // empty: none recorded
        QTest::addColumn<bool>("fetching");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("loading");
        const QString down = QStringLiteral("The server is down.");
        const QString told = QStringLiteral("This message could not be loaded. The server is down.");
        // A recorded reason is prefixed with the could-not-be-loaded sentence and replaces the
        // text, whether the body was never fetched or failed.
        QTest::newRow("never fetched") << 0 << down << false << told << "absent" << false;
        QTest::newRow("failed in the prefetch too") << 2 << down << false << told << "absent" << false;
        // A body stored after the failure wins: the reason is ignored and the text shown.
        QTest::newRow("stored since") << 1 << down << false << "absent" << "\"Hi\"" << false;
        // Not a failure to load: the sentence stands alone.
        QTest::newRow("gone from the server") << 2 << Velk::MailEngine::messageGoneText() << false
                                              << "This message is no longer on the server." << "absent" << false;
        // With no reason and a fetch running for the message, the item is loading and shows
        // neither a failure nor text.
        QTest::newRow("fetched again") << 2 << QString() << true << "absent" << "absent" << true;
        QTest::newRow("not fetched again") << 2 << QString() << false << "absent" << "\"(This message has no text.)\""
                                           << false;
    }

    // Passes the failures keyed by message id and the set of ids being fetched as the two extra
    // arguments to items().
    void failedFetch()
    {
        QFETCH(int, bodyState);
        QFETCH(QString, reason);
        QFETCH(bool, fetching);
        QFETCH(QString, failure);
        QFETCH(QString, text);
        QFETCH(bool, loading);
        // Only the stored state gets body text, so the other states test the empty-body path.
        const MessageRecord m = message(1, bodyState == 1 ? QStringLiteral("Hi") : QString(), bodyState);
        QHash<qint64, QString> failures;
        if (!reason.isEmpty())
            failures.insert(1, reason);
        const QSet<qint64> running = fetching ? QSet<qint64>{1} : QSet<qint64>{};
        const QJsonObject item =
            decoded(ThreadHTML::itemsJSON(ThreadHTML::items({m}, accounts(), false, failures, running))).at(0).toObject();
        // failure is read as a plain string rather than through field(), so expected values carry
        // no JSON quotes.
        QCOMPARE(item.contains("failure") ? item.value("failure").toString() : QStringLiteral("absent"), failure);
        QCOMPARE(field(item, "text"), text);
        QCOMPARE(item.value("loading").toBool(), loading);
    }

    // Keys in card order, optional ones left out rather than null.
    void jsonKeepsTheCardOrder()
    {
        MessageRecord m = message(1);
        m.attachments = MessageRecord::encodeAttachments({AttachmentInfo{"1", "a", "text/plain", 1, {}}});
        const QString json = ThreadHTML::itemsJSON(ThreadHTML::items({m}, accounts(), false));
        static const QRegularExpression keys(QStringLiteral("\"([a-zA-Z]+)\":"));
        QStringList order;
        for (auto it = keys.globalMatch(json); it.hasNext();)
            order += it.next().captured(1);
        // The last four names are the attachment chip's keys; html, quoted, failure and message
        // keys not set here must not appear at all.
        QCOMPARE(order, QStringList({"id", "name", "address", "initials", "color", "to", "time", "snippet", "collapsed",
                                     "text", "loading", "trackers", "remoteImages", "hasCid", "attachments", "section", "name",
                                     "size", "icon"}));
        // Optional values are omitted, never written as null.
        QVERIFY(!json.contains(QLatin1String("null")));
    }

    // Markup anywhere in the data cannot end the script element or put the
    // parser into its escaped state: no "<" reaches the JSON text.
    void markupCannotLeaveTheScript_data()
    {
        // Each row is placed in the HTML body, sender name, snippet, attachment fields and a
        // plain-text body.
        QTest::addColumn<QString>("hostile");
        QTest::newRow("end tag") << "</script><script>alert(1)</script>";
        QTest::newRow("comment opener") << "<!--<script>";
        QTest::newRow("mixed case") << "</ScRiPt >";
        // U+2028 and U+2029 are valid inside JSON strings but are line terminators in older
        // JavaScript, so they too must be escaped.
        QTest::newRow("separators") << QStringLiteral("a\u2028b\u2029c");
    }

    void markupCannotLeaveTheScript()
    {
        QFETCH(QString, hostile);
        MessageRecord m = withHTML(message(1), hostile);
        m.fromName = hostile;
        m.snippet = hostile;
        m.attachments = MessageRecord::encodeAttachments({AttachmentInfo{hostile, hostile, hostile, 1, {}}});
        // A second message carries the hostile text as plain text, so the text path is tested
        // alongside the HTML path.
        MessageRecord plain = message(2, hostile);
        const QString json = ThreadHTML::itemsJSON(ThreadHTML::items({m, plain}, accounts(), false));
        // No literal "<" may reach the JSON, so any markup must come out escaped.
        QVERIFY(!json.contains(QLatin1Char('<')));
        QVERIFY(!json.contains(QChar(0x2028)) && !json.contains(QChar(0x2029)));
        const QJsonArray array = decoded(json);
        // Decoding the escaped JSON must give back the exact original strings, so escaping loses
        // nothing.
        QCOMPARE(array.at(0).toObject().value("html").toString(), hostile);
        QCOMPARE(array.at(0).toObject().value("name").toString(), hostile);

        const QString page = ThreadHTML::page({m, plain}, accounts(), false, false, {});
        // Exactly one opening and one closing script tag, in any case, means none of the data
        // introduced its own.
        QCOMPARE(page.count(QLatin1String("<script"), Qt::CaseInsensitive), 1);
        QCOMPARE(page.count(QLatin1String("</script"), Qt::CaseInsensitive), 1);
        QVERIFY(page.endsWith(QLatin1String("</script>\n</body></html>")));
    }

    // A lone high surrogate cannot be encoded as UTF-8, so the items are expected to carry U+FFFD
    // in its place.
    void loneSurrogateBecomesAReplacement()
    {
        MessageRecord m = message(1);
        m.snippet = QString(QChar(0xD800)) + QStringLiteral("x");
        const QJsonArray array = decoded(ThreadHTML::itemsJSON(ThreadHTML::items({m}, accounts(), false)));
        QCOMPARE(array.at(0).toObject().value("snippet").toString(), QStringLiteral("\uFFFDx"));
    }

    // Rows pick the image permission and theme, then list text the page must contain and text it
    // must not.
    void document_data()
    {
        QTest::addColumn<bool>("allowImages");
        QTest::addColumn<QString>("accent");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        QTest::newRow("coral, light, no images")
            << false << "coral" << false
            << QStringList{"img-src data: cid:; font-src", "--accent:#E8431F", "--accent:#FF5C39", "@media not all{",
                           "const ALLOW_IMAGES = false;const frames"}
            << QStringList{"https:", "#FF7A4D", "prefers-color-scheme"};
        QTest::newRow("graphite, dark, images")
            << true << "graphite" << true
            << QStringList{"img-src data: cid: https: http:; font-src", "--accent:#4B5563", "--accent:#6B7280",
                           "@media all{", "const ALLOW_IMAGES = true;"}
            << QStringList{"#E8431F", "#FF7A4D", "not all"};
        // An accent name the page does not know falls back to coral's values.
        QTest::newRow("unknown accent reads as coral")
            << false << "teal" << false << QStringList{"--accent:#E8431F", "--accent:#FF5C39"} << QStringList{};
    }

    void document()
    {
        QFETCH(bool, allowImages);
        QFETCH(QString, accent);
        QFETCH(bool, dark);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        // The fourth argument is passed as false in every test here; the last is the accent and
        // dark flag as a brace list.
        const QString page = ThreadHTML::page({message(1)}, accounts(), allowImages, false, {accent, dark});
        for (const QString &text : present)
            QVERIFY2(page.contains(text), qPrintable(text));
        for (const QString &text : absent)
            QVERIFY2(!page.contains(text), qPrintable(text));
    }

    // Checks the exact frame of the page with a given nonce and no messages: policy, style, thread
    // container and script start.
    void documentShape()
    {
        const QString page = ThreadHTML::document({}, false, {}, QStringLiteral("abc"));
        // The nonce appears in script-src as 'nonce-abc', so only the page's own script element
        // may run.
        QVERIFY(page.startsWith(QLatin1String(
            "<!doctype html><html><head><meta charset=\"utf-8\">\n<meta http-equiv=\"Content-Security-Policy\" "
            "content=\"default-src 'none'; script-src 'nonce-abc'; style-src 'unsafe-inline'; img-src data: cid:; "
            "font-src data:; frame-src about: data:\">\n<style>")));
        QVERIFY(page.contains(QLatin1String(
            "</style></head><body><div id=\"thread\"></div>\n<script nonce=\"abc\">const MESSAGES = []; "
            "const ALLOW_IMAGES = false;")));
        QVERIFY(page.endsWith(QLatin1String("</script>\n</body></html>")));
    }

    // Two renders of the same messages must differ only in the nonce.
    void freshNonceEachRender()
    {
        const Messages messages{message(1), message(2)};
        const QString first = ThreadHTML::page(messages, accounts(), false, false, {});
        const QString second = ThreadHTML::page(messages, accounts(), false, false, {});
        // The nonce is expected as 32 lowercase hex characters.
        static const QRegularExpression nonce(QStringLiteral("nonce=\"([0-9a-f]{32})\""));
        const QString a = nonce.match(first).captured(1), b = nonce.match(second).captured(1);
        QVERIFY(!a.isEmpty() && !b.isEmpty());
        QVERIFY(a != b);
        // Both places the nonce appears, the policy and the script tag, must hold the same value.
        QCOMPARE(first.count(a), 2); // the policy and the script element
        // Replacing each nonce with one letter makes the two pages equal, proving nothing else
        // varies between renders.
        QCOMPARE(QString(first).replace(a, "N"), QString(second).replace(b, "N"));
    }

    // Rows pair plain text with the exact HTML expected, covering escaping and linking.
    void textHTML_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("html");
        // &, <, > and the double quote are escaped; the single quote is left as it is.
        QTest::newRow("escapes") << "a & b < c > d \"e\" 'f'" << "a &amp; b &lt; c &gt; d &quot;e&quot; 'f'";
        // Angle brackets around a link stay outside it, escaped.
        QTest::newRow("angle brackets") << "<https://x.example/a>"
                                        << "&lt;<a href=\"https://x.example/a\">https://x.example/a</a>&gt;";
        // A trailing full stop is left out of the link, and the & inside it is escaped in both the
        // href and the text.
        QTest::newRow("sentence end") << "See http://x.example/a?b=1&c=2."
                                      << "See <a href=\"http://x.example/a?b=1&amp;c=2\">http://x.example/a?b=1&amp;c=2</a>.";
        // Several trailing punctuation marks are all left out of the link.
        QTest::newRow("several stops") << "go https://a.example!?" << "go <a href=\"https://a.example\">https://a.example</a>!?";
        // Only lower-case schemes are linked.
        QTest::newRow("capital scheme") << "HTTPS://a.example" << "HTTPS://a.example";
        // A closing parenthesis is left out of the link.
        QTest::newRow("parenthesis") << "(http://a.example/x)" << "(<a href=\"http://a.example/x\">http://a.example/x</a>)";
        QTest::newRow("two links, newline") << "http://a.example\nhttps://b.example"
                                            << "<a href=\"http://a.example\">http://a.example</a>\n"
                                               "<a href=\"https://b.example\">https://b.example</a>";
        // Only http and https are linked; other schemes stay plain text.
        QTest::newRow("javascript is text") << "javascript:alert(1)" << "javascript:alert(1)";
    }

    void textHTML()
    {
        QFETCH(QString, text);
        QFETCH(QString, html);
        QCOMPARE(ThreadHTML::textHTML(text), html);
    }

    // Rows pair a MIME type with the badge text expected for it.
    void icon_data()
    {
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("badge");
        // The type is matched regardless of case.
        QTest::newRow("image caps") << "IMAGE/PNG" << "IMG";
        QTest::newRow("pdf") << "application/pdf" << "PDF";
        QTest::newRow("zip") << "application/x-compressed" << "ZIP";
        QTest::newRow("excel") << "application/vnd.ms-excel" << "XLS";
        // The spreadsheet type contains "officedocument" yet gets XLS, so the sheet match wins
        // over the document match.
        QTest::newRow("sheet and document") << "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" << "XLS";
        QTest::newRow("word document") << "application/vnd.openxmlformats-officedocument.wordprocessingml.document" << "DOC";
        QTest::newRow("audio") << "audio/mpeg" << "AUD";
        QTest::newRow("video") << "video/mp4" << "VID";
        QTest::newRow("calendar") << "text/calendar" << "ICS";
        // Types that match nothing get the FILE badge.
        QTest::newRow("other") << "application/octet-stream" << "FILE";
    }

    void icon()
    {
        QFETCH(QString, mime);
        QFETCH(QString, badge);
        QCOMPARE(ThreadHTML::icon(mime), badge);
    }

    // Rows give messages, image permission and theme, and the signature string expected from the
    // view.
    void signature_data()
    {
        QTest::addColumn<Messages>("messages");
        QTest::addColumn<bool>("allowImages");
        QTest::addColumn<QString>("accent");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("expected");
        MessageRecord html = withHTML(message(4, QStringLiteral("abc")), QStringLiteral("<p>x</p>"));
        MessageRecord unsaved = message(0, QString(), 0);
        unsaved.id.reset();
        QTest::newRow("empty") << Messages{} << false << "coral" << false << "|false|coral|light";
        // Per-message parts are joined by commas, then the image flag, accent and light or dark
        // follow, each after a bar; with no messages the string starts with the bar.
        QTest::newRow("two") << Messages{html, unsaved} << true << "blue" << true << "4:1:8:3,0:0:0:0|true|blue|dark";
    }

    void signature()
    {
        QFETCH(Messages, messages);
        QFETCH(bool, allowImages);
        QFETCH(QString, accent);
        QFETCH(bool, dark);
        QFETCH(QString, expected);
        // The signature is compared as a whole string, so the order and separators of its parts
        // are part of what is tested.
        QCOMPARE(MailWebView::signature(messages, allowImages, {accent, dark}), expected);
    }
};

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(ThreadHTMLTest)
#include "tst_threadhtml.moc"
