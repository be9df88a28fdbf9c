#pragma once
// Dates, hours, durations and counts as the views show them, formatted with
// ICU in the locale Qt reads from the environment (LC_TIME for dates,
// LC_NUMERIC for numbers) and the system time zone. Formatters are made once
// per locale and reused.

#include <QDateTime>
#include <QString>

namespace DuzaZiver::Format {

QString time(const QDateTime &date);     // short time, no date
QString weekday(const QDateTime &date);  // "EEE"
QString monthDay(const QDateTime &date); // "MMMd"
QString full(const QDateTime &date);     // "yMMMd"
// Medium date and short time: replies, forwards and the notices that name a
// date.
QString longDate(const QDateTime &date);
// The invitation's pieces: "MMM", "d", "EEEEMMMMd" and "jmm".
QString month(const QDateTime &date);
QString dayOfMonth(const QDateTime &date);
QString dayLong(const QDateTime &date);
QString hourMinute(const QDateTime &date);
// `date` from `now` with full unit names, the largest unit that fits:
// "in 2 days", "3 hours ago".
QString relative(const QDateTime &date, const QDateTime &now);
// Bytes in SI units: "812 bytes", "12 KB", "1.4 MB", "2.35 GB".
QString fileSize(qint64 bytes);

// The list's date: the time today, "Yesterday", the weekday within six whole
// days (later dates too), else month and day, with the year when it differs.
QString listDate(const QDateTime &date, const QDateTime &now);
// An hour of the day in the locale's own hour form.
QString hour(int hour);
// "under a minute", "12 min", "3 h", "3 h 5 min", "1.2 days".
QString duration(double minutes);
// Plain grouped numbers up to 9,999, then the short compact form with two
// significant digits ("12K").
QString compact(qint64 number);

} // namespace DuzaZiver::Format
