// The analysis over mail and calendars written by others: the email test
// messages of CPython and the iCalendar files of python3-icalendar's tests,
// read where Debian installs them.
#include <gmime/gmime.h>
#undef signals

#include "Analysis/Detection.h"

#include <QDir>
#include <QRegularExpression>
#include <QTest>

using namespace Velk;

namespace {

// Fixed install paths. initTestCase fails with a setup hint when either one is absent.
const QString emailFolder = u"/usr/lib/python3.11/test/test_email/data"_qs;
const QString calendarFolder = u"/usr/lib/python3/dist-packages/icalendar/tests"_qs;

// Decoded text of one message, sorted by MIME subtype. Any text subtype other than html or
// calendar goes to plain.
struct TextParts {
    QStringList plain;
    QStringList html;
    QStringList calendars;
};

// Callback for g_mime_message_foreach. It skips parts that are not text, copies the decoded text
// into a QString and frees GMime's buffer. It then files the text under html, calendars or plain
// by content type.
void collect(GMimeObject *, GMimeObject *part, gpointer data)
{
    auto *parts = static_cast<TextParts *>(data);
    if (!GMIME_IS_TEXT_PART(part))
        return;
    GMimeContentType *type = g_mime_object_get_content_type(part);
    char *raw = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    const QString text = QString::fromUtf8(raw);
    g_free(raw);
    if (g_mime_content_type_is_type(type, "text", "html"))
        parts->html.append(text);
    else if (g_mime_content_type_is_type(type, "text", "calendar"))
        parts->calendars.append(text);
    else
        parts->plain.append(text);
}

// Gives nullopt only when the file cannot be opened. A file GMime cannot build a message from
// becomes one plain part holding the whole file.
std::optional<TextParts> readMessage(const QString &path)
{
    GMimeStream *stream = g_mime_stream_file_open(QFile::encodeName(path).constData(), "rb", nullptr);
    if (!stream)
        return std::nullopt;
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    // The parser and stream are released once the message is built; only the message is used after
    // this point.
    g_object_unref(parser);
    g_object_unref(stream);
    TextParts parts;
    if (!message) {
        // Some files are message fragments without headers: take them as plain text.
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly))
            return std::nullopt;
        parts.plain.append(QString::fromUtf8(in.readAll()));
        return parts;
    }
    g_mime_message_foreach(message, collect, &parts);
    g_object_unref(message);
    return parts;
}

// A tag as an HTML reader would see it.
const QRegularExpression markup(uR"(<\s*/?\s*[a-zA-Z!][^>]*>|&(amp|lt|gt|nbsp|quot);)"_qs);

} // namespace

// Runs the analysis functions over every test message and a fixed list of calendar files. The
// checks are that output stays free of markup and within its limits, and that no call fails on
// real-world input.
class RealMailTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // GMime must be set up before any parsing; cleanupTestCase shuts it down.
        g_mime_init();
        QVERIFY2(QDir(emailFolder).exists(), "libpython3.11-testsuite is not installed (make setup)");
        QVERIFY2(QDir(calendarFolder).exists(), "python3-icalendar is not installed (make setup)");
    }

    void cleanupTestCase() { g_mime_shutdown(); }

    void messages_data()
    {
        QTest::addColumn<QString>("path");
        // One row per msg_*.txt file, in name order. 40 files or fewer means the test-suite
        // install is incomplete.
        const QStringList files = QDir(emailFolder).entryList({u"msg_*.txt"_qs}, QDir::Files, QDir::Name);
        QVERIFY(files.size() > 40);
        for (const QString &file : files)
            QTest::newRow(qPrintable(file)) << QDir(emailFolder).filePath(file);
    }
    void messages()
    {
        QFETCH(QString, path);
        const auto parts = readMessage(path);
        QVERIFY(parts);
        // HTML made plain, and its snippet, must contain no tag and none of the listed entities.
        // Tracker stripping may only shrink the HTML. hasRemoteImages is called only to run it on
        // real input.
        for (const QString &html : parts->html) {
            const QString text = Detection::plainText(html);
            QVERIFY2(!markup.match(text).hasMatch(), qPrintable(text.left(300)));
            const QString snippet = Detection::snippet(text, 180);
            QVERIFY2(!markup.match(snippet).hasMatch(), qPrintable(snippet));
            const auto stripped = Detection::strippingTrackers(html);
            QVERIFY(stripped.removed >= 0 && stripped.html.size() <= html.size());
            Detection::hasRemoteImages(html);
        }
        // The body as the body fetch picks it: plain text first, else HTML made plain.
        const QString body = !parts->plain.isEmpty() ? parts->plain.first()
                             : !parts->html.isEmpty() ? Detection::plainText(parts->html.first())
                                                      : QString();
        // A 180-character snippet has at most 180 characters and no line break, and it is never
        // empty while the body has non-space text.
        const QString snippet = Detection::snippet(body, 180);
        QVERIFY(Detection::characterCount(snippet) <= 180);
        QVERIFY(!snippet.contains(u'\n'));
        if (!body.trimmed().isEmpty())
            QVERIFY2(!snippet.isEmpty(), qPrintable(body.left(200)));
        // These results are not compared; the calls are made so that each one runs over every real
        // message body.
        Detection::signInCode(QString(), body);
        Detection::asksQuestion(body);
        Detection::strippingQuotes(body);
        for (const QString &calendar : parts->calendars)
            Detection::parseInvite(calendar);
    }

    void calendars_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("uid");
        // Each row names a file and the UID its invitation must carry. A null UID marks a file for
        // which parseInvite must give nothing.
        QTest::newRow("america_new_york") << "america_new_york.ics" << "noend123";
        QTest::newRow("encoding") << "encoding.ics" << "123456";
        QTest::newRow("issue_112") << "issue_112_missing_tzinfo_on_exdate.ics"
                                   << "ak30b02u7858q1oo6ji9dm4mgg@google.com";
        QTest::newRow("issue_53") << "issue_53_parsing_failure.ics" << "event_qtkfrcyqkbnb@meetup.com";
        QTest::newRow("pacific_fiji") << "pacific_fiji.ics" << "noend123";
        QTest::newRow("timezone_rdate") << "timezone_rdate.ics" << "123";
        QTest::newRow("timezone_same_start") << "timezone_same_start.ics"
                                             << "040000008200E00074C5B7101A82E0080000000090E19664858ED201000000000000"
                                                "00";
        QTest::newRow("timezone_same_start_and_offset") << "timezone_same_start_and_offset.ics" << "blafoobar";
        QTest::newRow("timezoned") << "timezoned.ics" << "123456";
        QTest::newRow("x_location") << "x_location.ics" << "BFE33ADD-5553-48B5-B5A5-F9DA5CA4C393";
        // Without a UID in the first event, or with a blank line inside the
        // folded UID, no invitation; without an event, none either.
        QTest::newRow("recurrence") << "recurrence.ics" << QString();
        QTest::newRow("multiple") << "multiple.ics" << QString();
        QTest::newRow("time") << "time.ics" << QString();
    }
    void calendars()
    {
        QFETCH(QString, file);
        QFETCH(QString, uid);
        QFile in(QDir(calendarFolder).filePath(file));
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QString ics = QString::fromUtf8(in.readAll());
        const auto invite = Detection::parseInvite(ics);
        // isNull, not isEmpty, tells apart the rows that expect no invitation.
        QCOMPARE(invite.has_value(), !uid.isNull());
        if (!invite)
            return;
        QCOMPARE(invite->uid, uid);
        // A parsed invitation ends after it starts, keeps its raw DTSTART line and exports as a
        // PUBLISH calendar. A reply to it carries the same UID on a line of its own.
        QVERIFY(invite->end > invite->start);
        QVERIFY(invite->rawStart.startsWith(u"DTSTART"_qs));
        QVERIFY(Detection::calendarFile(*invite).contains(u"METHOD:PUBLISH\r\n"_qs));
        const QString reply = Detection::inviteReply(*invite, u"me@example.com"_qs, u"Me"_qs, u"ACCEPTED"_qs,
                                                     QDateTime::currentDateTimeUtc());
        QVERIFY(reply.contains(u"\r\nUID:"_qs + uid + u"\r\n"_qs));
    }

    void allCalendarFilesAreListed()
    {
        // A new file in the package should get its own row above.
        const QStringList files = QDir(calendarFolder).entryList({u"*.ics"_qs}, QDir::Files);
        // 13 files match the 13 rows of calendars_data, so a file added to the package breaks this
        // count.
        QCOMPARE(files.size(), 13);
    }
};

QTEST_GUILESS_MAIN(RealMailTest)
#include "tst_realmail.moc"
