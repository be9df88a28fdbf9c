/*
 * Tests the calendar invitation code. parseInvite reads iCalendar text into an Invite,
 * calendarFile rewrites the stored text for export, and inviteReply builds the REPLY an attendee
 * sends back. The `calendar` helper wraps event lines in a VCALENDAR with a head line and one
 * VEVENT. The `seconds` helper turns a QDateTime into the seconds since the epoch that Invite
 * stores in start and end. The cases cover unfolding and unescaping, rejection, times and zones,
 * how far the scan reads, and a SEQUENCE kept in range across encode and decode.
 */
#include "Analysis/Detection.h"

#include <QTest>
#include <QTimeZone>

using namespace Velk;

namespace {

// Builds a minimal calendar with CR LF line ends. Passing an empty `head` leaves out the METHOD
// line.
QString calendar(const QString &eventLines, const QString &head = u"METHOD:REQUEST\r\n"_qs)
{
    return u"BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"_qs + head + u"BEGIN:VEVENT\r\n"_qs + eventLines +
           u"END:VEVENT\r\nEND:VCALENDAR\r\n"_qs;
}

// Goes through milliseconds into a double so the result compares directly with Invite::start and
// Invite::end.
double seconds(const QDateTime &date)
{
    return double(date.toMSecsSinceEpoch()) / 1000.0;
}

} // namespace

class DetectionInviteTest : public QObject {
    Q_OBJECT
private slots:
    // One event covering most properties. The lower-case METHOD value comes back upper-cased, and
    // "+2" reads as sequence 2. The folded SUMMARY continuation loses its line break and one of
    // its two blanks. Escapes are undone, and the second SUMMARY is ignored because the first one
    // wins.
    void fullInvitation()
    {
        const QString ics = calendar(u"UID:abc-1@example.com\r\n"
                                     "SEQUENCE:+2\r\n"
                                     "DTSTART:20300105T140000Z\r\n"
                                     "DTEND:20300105T153000Z\r\n"
                                     "SUMMARY:Plan\\, review\\; and\r\n"
                                     "  lunch\\nlater\r\n"
                                     "LOCATION:Room 1\\\\2\r\n"
                                     "ORGANIZER;RSVP=TRUE;CN=\"Ann Lee\":MAILTO:ann@example.com\r\n"
                                     "SUMMARY:second summary is ignored\r\n"_qs,
                                     u"method:request\r\n"_qs);
        const auto invite = Detection::parseInvite(ics);
        QVERIFY(invite);
        QCOMPARE(invite->uid, u"abc-1@example.com"_qs);
        QCOMPARE(invite->method, u"REQUEST"_qs);
        QCOMPARE(invite->summary, u"Plan, review; and lunch later"_qs);
        QCOMPARE(invite->location, u"Room 1\\2"_qs);
        QCOMPARE(invite->start, seconds(QDateTime(QDate(2030, 1, 5), QTime(14, 0), QTimeZone::utc())));
        // DTEND 15:30 minus DTSTART 14:00 is 90 minutes, or 5400 seconds.
        QCOMPARE(invite->end - invite->start, 5400.0);
        QVERIFY(!invite->allDay);
        QCOMPARE(invite->organizerName, u"Ann Lee"_qs);
        QCOMPARE(invite->organizerEmail, u"ann@example.com"_qs);
        // The raw lines keep their parameters and MAILTO scheme as written. organizerEmail drops
        // the scheme and organizerName drops the quotes.
        QCOMPARE(invite->rawOrganizer, u"ORGANIZER;RSVP=TRUE;CN=\"Ann Lee\":MAILTO:ann@example.com"_qs);
        QCOMPARE(invite->rawStart, u"DTSTART:20300105T140000Z"_qs);
        QCOMPARE(invite->sequence, 2);
        QCOMPARE(invite->ics, ics);
        QVERIFY(!invite->response);
    }

    // Escapes are undone in one pass: an escaped backslash never joins the
    // letter after it into a second escape.
    void unescaping_data()
    {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("summary");
        // The escaped backslash becomes one backslash, and the "n" after it stays a letter rather
        // than a line break.
        QTest::newRow("escaped backslash before n") << u"C:\\\\new"_qs << u"C:\\new"_qs;
        QTest::newRow("escaped backslash before comma") << u"a\\\\,b"_qs << u"a\\,b"_qs;
        QTest::newRow("two escaped backslashes") << u"\\\\\\\\"_qs << u"\\\\"_qs;
        QTest::newRow("line breaks") << u"one\\ntwo\\Nthree"_qs << u"one two three"_qs;
        QTest::newRow("comma and semicolon") << u"a\\,b\\;c"_qs << u"a,b;c"_qs;
        // An escape other than these, such as \t, keeps its backslash, and so does a lone
        // backslash at the end.
        QTest::newRow("unknown escape kept") << u"a\\tb"_qs << u"a\\tb"_qs;
        QTest::newRow("backslash at the end") << u"end\\"_qs << u"end\\"_qs;
    }
    void unescaping()
    {
        QFETCH(QString, written);
        QFETCH(QString, summary);
        // An eight-character DTSTART is an all-day date, which is enough for a valid invitation.
        const auto invite = Detection::parseInvite(calendar(u"UID:x\r\nDTSTART:20300101\r\nSUMMARY:"_qs + written + u"\r\n"_qs));
        QVERIFY(invite);
        QCOMPARE(invite->summary, summary);
    }

    // parseInvite returns nothing when the text has no VEVENT, the event lacks a UID or DTSTART,
    // or DTSTART is not a valid date or time. A UID found only in a second event does not count,
    // because the scan stops at the first event's end.
    void rejected_data()
    {
        QTest::addColumn<QString>("ics");
        QTest::newRow("empty") << QString();
        // UID and DTSTART outside any VEVENT are not read as event properties.
        QTest::newRow("no event") << u"BEGIN:VCALENDAR\r\nUID:x\r\nDTSTART:20300101\r\nEND:VCALENDAR"_qs;
        QTest::newRow("no UID") << calendar(u"DTSTART:20300101T100000Z\r\n"_qs);
        QTest::newRow("no DTSTART") << calendar(u"UID:x\r\n"_qs);
        QTest::newRow("DTSTART is no date") << calendar(u"UID:x\r\nDTSTART:tomorrow\r\n"_qs);
        // Month 13 with day 45 makes this date impossible.
        QTest::newRow("impossible date") << calendar(u"UID:x\r\nDTSTART:20301345T100000Z\r\n"_qs);
        // Hour 25 makes this time impossible.
        QTest::newRow("impossible time") << calendar(u"UID:x\r\nDTSTART:20300101T250000\r\n"_qs);
        QTest::newRow("UID of a second event") << calendar(u"DTSTART:20300101\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:x\r\n"_qs);
    }
    void rejected()
    {
        QFETCH(QString, ics);
        QVERIFY(!Detection::parseInvite(ics));
    }

    // All-day values start at local midnight, last one day when DTEND is missing, and are
    // recognised by an eight-character value even without VALUE=DATE. A date-time lasts one hour
    // when DTEND is missing, unreadable, or not after the start. A TZID the system knows is used.
    // An unknown TZID, and a value with neither Z nor TZID, fall back to the system zone.
    void times_data()
    {
        QTest::addColumn<QString>("lines");
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<double>("length");
        QTest::addColumn<bool>("allDay");
        const QTimeZone local = QTimeZone::systemTimeZone();
        const QDate day(2030, 6, 1);
        QTest::newRow("all-day without end") << u"DTSTART;VALUE=DATE:20300601\r\n"_qs << QDateTime(day, QTime(0, 0), local)
                                             << 86400.0 << true;
        QTest::newRow("eight characters are all-day") << u"DTSTART:20300601\r\nDTEND:20300603\r\n"_qs
                                                      << QDateTime(day, QTime(0, 0), local) << 172800.0 << true;
        QTest::newRow("date-time without end") << u"DTSTART:20300601T090000Z\r\n"_qs
                                               << QDateTime(day, QTime(9, 0), QTimeZone::utc()) << 3600.0 << false;
        QTest::newRow("end before start") << u"DTSTART:20300601T090000Z\r\nDTEND:20300601T080000Z\r\n"_qs
                                          << QDateTime(day, QTime(9, 0), QTimeZone::utc()) << 3600.0 << false;
        QTest::newRow("end equal to start") << u"DTSTART:20300601T090000Z\r\nDTEND:20300601T090000Z\r\n"_qs
                                            << QDateTime(day, QTime(9, 0), QTimeZone::utc()) << 3600.0 << false;
        QTest::newRow("unreadable end") << u"DTSTART:20300601T090000Z\r\nDTEND:soon\r\n"_qs
                                        << QDateTime(day, QTime(9, 0), QTimeZone::utc()) << 3600.0 << false;
        QTest::newRow("known zone") << u"DTSTART;TZID=\"America/New_York\":20300601T090000\r\n"_qs
                                    << QDateTime(day, QTime(9, 0), QTimeZone("America/New_York")) << 3600.0 << false;
        // In June, Berlin is UTC+2 and London UTC+1. So 09:00 Berlin is 07:00 UTC and 09:00 London
        // is 08:00 UTC: a real hour between them, read across zones.
        QTest::newRow("end in another zone")
            << u"DTSTART;TZID=Europe/Berlin:20300601T090000\r\nDTEND;TZID=Europe/London:20300601T090000\r\n"_qs
            << QDateTime(day, QTime(9, 0), QTimeZone("Europe/Berlin")) << 3600.0 << false;
        QTest::newRow("unknown zone") << u"DTSTART;TZID=Eastern Standard Time:20300601T090000\r\n"_qs
                                      << QDateTime(day, QTime(9, 0), local) << 3600.0 << false;
        // A TZID shaped like a file path is treated like any other unknown name and gives local
        // time.
        QTest::newRow("zone name that is a path") << u"DTSTART;TZID=../../../etc/passwd:20300601T090000\r\n"_qs
                                                  << QDateTime(day, QTime(9, 0), local) << 3600.0 << false;
        QTest::newRow("no zone") << u"DTSTART:20300601T090000\r\n"_qs << QDateTime(day, QTime(9, 0), local) << 3600.0
                                 << false;
        // Blanks around a DTSTART value are trimmed before it is read.
        QTest::newRow("value with blanks") << u"DTSTART: 20300601T090000Z \r\n"_qs
                                           << QDateTime(day, QTime(9, 0), QTimeZone::utc()) << 3600.0 << false;
    }
    void times()
    {
        QFETCH(QString, lines);
        QFETCH(QDateTime, start);
        QFETCH(double, length);
        QFETCH(bool, allDay);
        const auto invite = Detection::parseInvite(calendar(u"UID:t\r\n"_qs + lines));
        QVERIFY(invite);
        QCOMPARE(invite->start, seconds(start));
        QCOMPARE(invite->end - invite->start, length);
        QCOMPARE(invite->allDay, allDay);
    }

    void scanRules()
    {
        // No METHOD line means a request; a later METHOD line wins, even after the event.
        QCOMPARE(Detection::parseInvite(calendar(u"UID:x\nDTSTART:20300101\n"_qs, QString()))->method, u"REQUEST"_qs);
        // This METHOD line comes after END:VCALENDAR, and its value " cancel" is trimmed and
        // upper-cased.
        const QString cancelled = calendar(u"UID:x\nDTSTART:20300101\n"_qs) + u"METHOD: cancel\r\n"_qs;
        QCOMPARE(Detection::parseInvite(cancelled)->method, u"CANCEL"_qs);
        // A second event stops the scan: its properties and later METHOD lines are never read.
        const QString two = calendar(u"UID:first\r\nDTSTART:20300101\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n"
                                     "UID:second\r\nSUMMARY:second\r\nMETHOD:CANCEL\r\n"_qs);
        const auto first = Detection::parseInvite(two);
        QCOMPARE(first->uid, u"first"_qs);
        QCOMPARE(first->summary, QString());
        QCOMPARE(first->method, u"REQUEST"_qs);
        // Lines of a nested alarm count as event lines; a bad SEQUENCE is 0.
        const QString alarm = calendar(u"BEGIN:VALARM\r\nSUMMARY:alarm\r\nEND:VALARM\r\nUID:x\r\n"
                                       "DTSTART:20300101\r\nSEQUENCE: 3\r\n"_qs);
        // The alarm's SUMMARY is the first SUMMARY met, so the event takes it.
        QCOMPARE(Detection::parseInvite(alarm)->summary, u"alarm"_qs);
        // SEQUENCE is not trimmed the way DTSTART is, so " 3" with a leading blank reads as 0.
        QCOMPARE(Detection::parseInvite(alarm)->sequence, 0);
        // The organizer without a name.
        const auto plain = Detection::parseInvite(calendar(u"UID:x\r\nDTSTART:20300101\r\nORGANIZER:mailto:a@b.c\r\n"_qs));
        QCOMPARE(plain->organizerName, QString());
        QCOMPARE(plain->organizerEmail, u"a@b.c"_qs);
    }

    // A SEQUENCE past what the stored invitation holds is kept at its
    // largest, and what is stored reads back, so the card shows.
    void sequenceKeptInRange_data()
    {
        QTest::addColumn<QString>("written");
        QTest::addColumn<qint64>("sequence");
        QTest::newRow("ordinary") << "7" << qint64(7);
        // 2^63-1 and anything larger both land on Invite::largestSequence, and a huge negative
        // lands on its negation.
        QTest::newRow("largest 64-bit number") << "9223372036854775807" << Invite::largestSequence;
        QTest::newRow("past 64 bits") << "99999999999999999999999" << Invite::largestSequence;
        QTest::newRow("past 64 bits, negative") << "-99999999999999999999999" << -Invite::largestSequence;
    }
    void sequenceKeptInRange()
    {
        QFETCH(QString, written);
        QFETCH(qint64, sequence);
        const auto invite = Detection::parseInvite(calendar(u"UID:x\r\nDTSTART:20300101\r\nSEQUENCE:"_qs + written + u"\r\n"_qs));
        QVERIFY(invite);
        QCOMPARE(invite->sequence, sequence);
        // Encoding then decoding must give back an equal Invite, so a clamped sequence has to fit
        // the stored form.
        QCOMPARE(Invite::decode(invite->encoded()), invite);
    }

    // calendarFile sets METHOD to PUBLISH. It replaces an existing METHOD line, or inserts one
    // right after a BEGIN:VCALENDAR line matched in any case. It turns LF line ends into CR LF and
    // leaves folded lines alone. Text with no calendar line only gets the line-end change, and a
    // last line without an end stays without one.
    void calendarFile_data()
    {
        QTest::addColumn<QString>("ics");
        QTest::addColumn<QString>("file");
        QTest::newRow("method replaced, folding kept")
            << "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nSUMMARY:a\r\n b\r\nEND:VCALENDAR\r\n"
            << "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nSUMMARY:a\r\n b\r\nEND:VCALENDAR\r\n";
        QTest::newRow("method inserted second, LF becomes CR LF")
            << "begin:vcalendar\nVERSION:2.0\nEND:VCALENDAR" << "begin:vcalendar\r\nMETHOD:PUBLISH\r\nVERSION:2.0\r\nEND:VCALENDAR";
        QTest::newRow("no calendar line") << "X:1\n" << "X:1\r\n";
        QTest::newRow("empty") << "" << "";
    }
    void calendarFile()
    {
        QFETCH(QString, ics);
        QFETCH(QString, file);
        Invite invite;
        invite.ics = ics;
        QCOMPARE(Detection::calendarFile(invite), file);
    }

    // The reply copies UID and SEQUENCE, repeats the raw DTSTART and ORGANIZER lines, stamps
    // DTSTAMP in UTC and escapes the summary again. Berlin on 1 May 2030 is UTC+2, so 08:30:15
    // becomes 063015Z. Double quotes are removed from the attendee name before it is quoted as CN.
    void inviteReply()
    {
        Invite invite;
        invite.uid = u"u1"_qs;
        invite.sequence = 4;
        invite.rawStart = u"DTSTART;TZID=Europe/Berlin:20300601T090000"_qs;
        invite.rawOrganizer = u"ORGANIZER;CN=Ann:mailto:ann@example.com"_qs;
        invite.summary = u"a\\b, c; d"_qs;
        const QDateTime now(QDate(2030, 5, 1), QTime(8, 30, 15), QTimeZone("Europe/Berlin"));
        const QString reply =
            Detection::inviteReply(invite, u"me@example.com"_qs, u"Me \"Boss\""_qs, u"ACCEPTED"_qs, now);
        QCOMPARE(reply, u"BEGIN:VCALENDAR\r\nPRODID:-//DuzaZiver//EN\r\nVERSION:2.0\r\nMETHOD:REPLY\r\n"
                        "BEGIN:VEVENT\r\nUID:u1\r\nSEQUENCE:4\r\nDTSTAMP:20300501T063015Z\r\n"
                        "DTSTART;TZID=Europe/Berlin:20300601T090000\r\nORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
                        "ATTENDEE;PARTSTAT=ACCEPTED;CN=\"Me Boss\":mailto:me@example.com\r\n"
                        "SUMMARY:a\\\\b\\, c\\; d\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"_qs);

        // With no organizer the ORGANIZER line is left out, and an empty name leaves out CN. That
        // gives 13 lines instead of the full reply's 14.
        invite.rawOrganizer.clear();
        const QString bare = Detection::inviteReply(invite, u"me@example.com"_qs, QString(), u"DECLINED"_qs, now);
        QCOMPARE(bare.count(u"\r\n"_qs), 13);
        QVERIFY(bare.contains(u"\r\nATTENDEE;PARTSTAT=DECLINED:mailto:me@example.com\r\n"_qs));
    }
};

QTEST_GUILESS_MAIN(DetectionInviteTest)
#include "tst_detection_invite.moc"
