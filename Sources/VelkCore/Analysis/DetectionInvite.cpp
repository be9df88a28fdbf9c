/*
 * Reads the first VEVENT of an iCalendar text into an Invite, and writes two calendars from one: a
 * PUBLISH copy of the stored text and a REPLY carrying the user's answer. parseInvite unfolds
 * continuation lines and keeps the first occurrence of each of eight recorded properties. It then
 * converts the dates through icsDate and readDate and unescapes the text values. The raw DTSTART
 * and ORGANIZER lines and the whole source text are kept on the Invite; inviteReply copies those
 * raw lines and calendarFile rewrites the stored text.
 */
#include "Analysis/Detection.h"

#include <QHash>
#include <QTimeZone>

#include <algorithm>

namespace Velk::Detection {

namespace {

// params is the header text after the property name, starting with its ";"; value is everything
// after the first colon; raw is the unfolded line as written.
struct Property {
    QString params;
    QString value;
    QString raw;
};

QString trimmedBlanksAndTabs(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text.at(begin) == u' ' || text.at(begin) == u'\t'))
        ++begin;
    while (end > begin && (text.at(end - 1) == u' ' || text.at(end - 1) == u'\t'))
        --end;
    return text.mid(begin, end - begin);
}

QString trimmedQuotes(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == u'"')
        ++begin;
    while (end > begin && text.at(end - 1) == u'"')
        --end;
    return text.mid(begin, end - begin);
}

// Digits at [from, from + count) of an ASCII text, or -1.
int number(QStringView text, qsizetype from, qsizetype count)
{
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// Strict fixed-format reading: "yyyyMMdd", "yyyyMMdd'T'HHmmss" with an
// optional trailing "Z"; anything else, or an impossible date, is none.
std::optional<QDateTime> readDate(QStringView value, bool withTime, const QTimeZone &zone)
{
    // Any non-digit among the first eight characters gives none, and so does an impossible part,
    // such as a month of 13, which makes the QDate invalid.
    const QDate date(number(value, 0, 4), number(value, 4, 2), number(value, 6, 2));
    if (number(value, 0, 8) < 0 || !date.isValid())
        return std::nullopt;
    QTime time(0, 0);
    if (withTime) {
        if (value.at(8) != u'T')
            return std::nullopt;
        const int h = number(value, 9, 2), m = number(value, 11, 2), s = number(value, 13, 2);
        if (h < 0 || m < 0 || s < 0 || !QTime::isValid(h, m, s))
            return std::nullopt;
        time = QTime(h, m, s);
    }
    // A result that Qt reports as invalid becomes none.
    const QDateTime result(date, time, zone);
    if (!result.isValid())
        return std::nullopt;
    return result;
}

std::optional<QDateTime> icsDate(const QString &rawValue, const QString &params)
{
    const QString value = trimmedBlanksAndTabs(rawValue);
    // Eight characters is a date alone, at local midnight. A value ending in "Z" must be 16
    // characters and is read as UTC. Any other value must be exactly 15 characters, read in its
    // TZID zone or in local time.
    if (value.size() == 8)
        return readDate(value, false, QTimeZone::systemTimeZone());
    if (value.endsWith(u'Z')) {
        if (value.size() != 16)
            return std::nullopt;
        return readDate(value, true, QTimeZone::utc());
    }
    if (value.size() != 15)
        return std::nullopt;
    QTimeZone zone = QTimeZone::systemTimeZone();
    const qsizetype at = params.indexOf(u"TZID=", 0, Qt::CaseInsensitive);
    if (at >= 0) {
        const qsizetype from = at + 5;
        qsizetype to = from;
        // The zone name runs to the next ";" or ":" and loses its surrounding quotes; an empty or
        // unknown name leaves the system zone in place.
        while (to < params.size() && params.at(to) != u';' && params.at(to) != u':')
            ++to;
        // Only names in the zone list: a name from mail never becomes a file path.
        const QByteArray name = trimmedQuotes(params.mid(from, to - from)).toUtf8();
        if (!name.isEmpty() && QTimeZone::isTimeZoneIdAvailable(name))
            zone = QTimeZone(name);
    }
    return readDate(value, true, zone);
}

// One pass, left to right: an escaped backslash followed by "n" is a
// backslash and a letter, never a line break. A line break becomes a blank.
QString unescaped(const QString &text)
{
    // Any other backslash, and a trailing one, is copied as it is, and the character after it is
    // then handled on its own.
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != u'\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        const QChar next = text.at(i + 1);
        if (next == u'n' || next == u'N')
            out += u' ';
        else if (next == u',' || next == u';' || next == u'\\')
            out += next;
        else {
            out += c;
            continue;
        }
        ++i;
    }
    return out;
}

// A SEQUENCE too large either way is kept at the largest the stored
// invitation holds, so what is stored reads back.
std::optional<qint64> sequenceNumber(const QString &text)
{
    // The digits are checked before conversion, so toLongLong sees only an optional "-" and
    // digits; it then fails only on overflow, which saturates to plus or minus largestSequence.
    QStringView digits = text;
    bool negative = false;
    if (!digits.isEmpty() && (digits.at(0) == u'+' || digits.at(0) == u'-')) {
        negative = digits.at(0) == u'-';
        digits = digits.mid(1);
    }
    if (digits.isEmpty())
        return std::nullopt;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = (negative ? u'-' + digits.toString() : digits.toString()).toLongLong(&ok);
    const qint64 largest = Invite::largestSequence;
    if (!ok)
        return negative ? -largest : largest;
    return std::clamp(value, -largest, largest);
}

QStringList linesOf(const QString &text)
{
    // Only CR LF and LF split lines here; a lone CR stays inside its line.
    QString normal = text;
    normal.replace(u"\r\n"_qs, u"\n"_qs);
    return normal.split(u'\n');
}

} // namespace

std::optional<Invite> parseInvite(const QString &ics)
{
    QStringList lines;
    for (const QString &line : linesOf(ics)) {
        // A line starting with a blank or a tab continues the previous line, with that one
        // character removed; a continuation at the very start is kept as its own line.
        if (!lines.isEmpty() && (line.startsWith(u' ') || line.startsWith(u'\t')))
            lines.last().append(QStringView(line).mid(1));
        else
            lines.append(line);
    }

    static const QStringList recorded = {u"SUMMARY"_qs, u"DTSTART"_qs,   u"DTEND"_qs, u"DURATION"_qs,
                                         u"LOCATION"_qs, u"ORGANIZER"_qs, u"UID"_qs,   u"SEQUENCE"_qs};
    QString method = u"REQUEST"_qs;
    QHash<QString, Property> properties;
    bool begun = false;
    bool inside = false;
    for (const QString &line : std::as_const(lines)) {
        const QString upper = line.toUpper();
        // METHOD is taken from any line, inside or outside the event; the last one read before the
        // scan stops wins, and REQUEST is the default.
        if (upper.startsWith(u"METHOD:"))
            method = trimmedBlanksAndTabs(line.mid(7));
        if (upper == u"BEGIN:VEVENT") {
            // A second BEGIN:VEVENT stops the scan, so only the first event is read, and a METHOD
            // line after it is never seen.
            if (begun)
                break;
            begun = inside = true;
            continue;
        }
        if (upper == u"END:VEVENT") {
            inside = false;
            continue;
        }
        if (!inside)
            continue;
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            continue;
        const QString head = line.left(colon);
        const QStringList pieces = head.split(u';', Qt::SkipEmptyParts);
        if (pieces.isEmpty())
            continue;
        const QString name = pieces.first().toUpper();
        // Only the recorded names are kept, and the first occurrence of each wins, so a later
        // DTSTART cannot replace an earlier one.
        if (!recorded.contains(name) || properties.contains(name))
            continue;
        properties.insert(name, Property{head.mid(name.size()), line.mid(colon + 1), line});
    }

    if (!properties.contains(u"UID"_qs) || !properties.contains(u"DTSTART"_qs))
        return std::nullopt;
    const Property start = properties.value(u"DTSTART"_qs);
    const auto startDate = icsDate(start.value, start.params);
    if (!startDate)
        return std::nullopt;

    Invite invite;
    // The raw, untrimmed value is counted, so an 8-character value counts as all-day even without
    // VALUE=DATE.
    invite.allDay = (start.params.toUpper().contains(u"VALUE=DATE") && !start.value.contains(u'T')) ||
                    characterCount(start.value) == 8;
    invite.start = double(startDate->toMSecsSinceEpoch()) / 1000.0;
    std::optional<QDateTime> endDate;
    if (properties.contains(u"DTEND"_qs)) {
        const Property end = properties.value(u"DTEND"_qs);
        endDate = icsDate(end.value, end.params);
    }
    // An end that is missing, unreadable or not after the start becomes the start plus a day for
    // an all-day event, or plus an hour otherwise: a timed start of 1000.0 s gives an end of
    // 4600.0.
    if (endDate && *endDate > *startDate)
        invite.end = double(endDate->toMSecsSinceEpoch()) / 1000.0;
    else
        invite.end = invite.start + (invite.allDay ? 86400.0 : 3600.0);

    if (properties.contains(u"ORGANIZER"_qs)) {
        const Property organizer = properties.value(u"ORGANIZER"_qs);
        QString email = organizer.value;
        // Every "mailto:" is removed, in any letter case.
        email.remove(u"mailto:"_qs, Qt::CaseInsensitive);
        invite.organizerEmail = trimmedBlanksAndTabs(email);
        const qsizetype cn = organizer.params.indexOf(u"CN=", 0, Qt::CaseInsensitive);
        // CN is read only from the parameters and runs to the next ";" or the end, with its quotes
        // trimmed.
        if (cn >= 0) {
            const qsizetype from = cn + 3;
            qsizetype to = organizer.params.indexOf(u';', from);
            if (to < 0)
                to = organizer.params.size();
            invite.organizerName = trimmedQuotes(organizer.params.mid(from, to - from));
        }
        invite.rawOrganizer = organizer.raw;
    }
    // A missing SUMMARY or LOCATION gives empty text, because value() returns a default Property.
    invite.summary = unescaped(properties.value(u"SUMMARY"_qs).value);
    invite.location = unescaped(properties.value(u"LOCATION"_qs).value);
    invite.uid = properties.value(u"UID"_qs).value;
    invite.method = method.toUpper();
    if (properties.contains(u"SEQUENCE"_qs))
        invite.sequence = sequenceNumber(properties.value(u"SEQUENCE"_qs).value).value_or(0);
    invite.rawStart = start.raw;
    invite.ics = ics;
    return invite;
}

QString calendarFile(const Invite &invite)
{
    QStringList lines = linesOf(invite.ics);
    bool replaced = false;
    // Every METHOD line becomes PUBLISH; folded lines stay folded, because linesOf does not unfold
    // them.
    for (QString &line : lines) {
        if (line.toUpper().startsWith(u"METHOD:")) {
            line = u"METHOD:PUBLISH"_qs;
            replaced = true;
        }
    }
    // With no METHOD line, one is inserted right after BEGIN:VCALENDAR; without that line, the
    // text goes out with no METHOD at all.
    if (!replaced) {
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines.at(i).toUpper() == u"BEGIN:VCALENDAR") {
                lines.insert(i + 1, u"METHOD:PUBLISH"_qs);
                break;
            }
        }
    }
    return lines.join(u"\r\n");
}

QString inviteReply(const Invite &invite, const QString &attendeeEmail, const QString &attendeeName,
                    const QString &status, const QDateTime &now)
{
    QStringList lines = {u"BEGIN:VCALENDAR"_qs, u"PRODID:-//DuzaZiver//EN"_qs, u"VERSION:2.0"_qs,
                         u"METHOD:REPLY"_qs,    u"BEGIN:VEVENT"_qs};
    // UID and SEQUENCE are copied from the invitation, and DTSTART and ORGANIZER are the raw lines
    // as received, parameters included.
    lines << u"UID:"_qs + invite.uid;
    lines << u"SEQUENCE:"_qs + QString::number(invite.sequence);
    lines << u"DTSTAMP:"_qs + now.toUTC().toString(u"yyyyMMdd'T'HHmmss'Z'"_qs);
    lines << invite.rawStart;
    if (!invite.rawOrganizer.isEmpty())
        lines << invite.rawOrganizer;
    QString attendee = u"ATTENDEE;PARTSTAT="_qs + status;
    if (!attendeeName.isEmpty())
        attendee += u";CN=\""_qs + QString(attendeeName).remove(u'"') + u'"';
    lines << attendee + u":mailto:"_qs + attendeeEmail;
    QString summary = invite.summary;
    // Backslashes are escaped first, so the backslashes added for commas and semicolons are not
    // doubled: "a,b\c" becomes "a\,b\\c".
    summary.replace(u"\\"_qs, u"\\\\"_qs);
    summary.replace(u","_qs, u"\\,"_qs);
    summary.replace(u";"_qs, u"\\;"_qs);
    lines << u"SUMMARY:"_qs + summary;
    lines << u"END:VEVENT"_qs << u"END:VCALENDAR"_qs;
    // The join leaves the last line without an ending, so a CR LF is appended to end it like every
    // other line.
    return lines.join(u"\r\n"_qs) + u"\r\n"_qs;
}

} // namespace Velk::Detection
