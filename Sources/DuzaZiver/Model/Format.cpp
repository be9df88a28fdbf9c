/*
 * Formats dates, hours, relative times, sizes, durations and counts with ICU. The locale comes
 * from the environment variables as Qt reads them, and the zone is the system zone. makeFormat
 * turns a style into an ICU formatter, either a fixed short or medium style or the locale's best
 * pattern for a skeleton. formatDate keeps one such formatter per style, locale and zone behind a
 * mutex. The relative, size, hour and count functions build their ICU formatter on every call.
 */
#include "Model/Format.h"

#include <QLocale>
#include <QMutex>
#include <QTimeZone>

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/numberformatter.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>

namespace DuzaZiver::Format {

namespace {

// Qt's reading of the environment for one category: LC_ALL, then the
// category's own variable, then LANG. ICU by itself would take LC_MESSAGES.
QString localeName(const char *category)
{
    QString name;
    // The first non-empty variable wins. With LC_ALL unset and LC_TIME "de_DE.UTF-8", QLocale
    // reduces it to "de_DE".
    for (const char *variable : {"LC_ALL", category, "LANG"}) {
        name = qEnvironmentVariable(variable);
        if (!name.isEmpty())
            break;
    }
    const QString parsed = QLocale(name).name();
    return parsed == QLatin1String("C") ? QStringLiteral("en_US_POSIX") : parsed;
}

QString qtString(const icu::UnicodeString &text)
{
    // ICU's UnicodeString holds UTF-16 units, the same width as QChar, so the buffer is copied
    // into the QString as it stands.
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

// The returned zone is newly made and owned by the caller, here handed to adoptTimeZone or to
// Calendar::createInstance.
icu::TimeZone *systemZone()
{
    const QByteArray id = QTimeZone::systemTimeZoneId();
    if (id.isEmpty())
        return icu::TimeZone::detectHostTimeZone();
    return icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id.constData()));
}

enum class Style { time, weekday, monthDay, full, longDate, hour, month, dayOfMonth, dayLong, hourMinute };

std::unique_ptr<icu::DateFormat> makeFormat(Style style, const icu::Locale &locale)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format;
    const char *skeleton = nullptr;
    switch (style) {
    case Style::time:
        format.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
        break;
    case Style::longDate:
        format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
        break;
    case Style::weekday:
        skeleton = "EEE";
        break;
    case Style::monthDay:
        skeleton = "MMMd";
        break;
    case Style::full:
        skeleton = "yMMMd";
        break;
    case Style::hour:
        skeleton = "j";
        break;
    case Style::month:
        skeleton = "MMM";
        break;
    case Style::dayOfMonth:
        skeleton = "d";
        break;
    case Style::dayLong:
        skeleton = "EEEEMMMMd";
        break;
    case Style::hourMinute:
        skeleton = "jmm";
        break;
    }
    // A skeleton names only the fields wanted; the generator orders and spells them for the
    // locale. The ICU calls return early once status holds a failure, so one check at the end
    // covers every step.
    if (skeleton) {
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status))
            return nullptr;
        const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
        format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    }
    if (U_FAILURE(status) || !format)
        return nullptr;
    return format;
}

// One formatter per style, locale and zone, made on first use. ICU
// formatters are not to be shared between threads unguarded.
QString formatDate(Style style, double epochMilliseconds)
{
    static QMutex lock;
    // The key holds the locale and the zone, so a changed environment or system zone makes a fresh
    // formatter instead of reusing a stale one.
    static std::map<std::tuple<int, QString, QByteArray>, std::unique_ptr<icu::DateFormat>> formats;
    const QString locale = localeName("LC_TIME");
    const QByteArray zone = QTimeZone::systemTimeZoneId();
    // The locale and zone are read before locking. The lock then guards both the map and the use
    // of the shared formatter.
    QMutexLocker locker(&lock);
    auto &format = formats[{int(style), locale, zone}];
    if (!format) {
        format = makeFormat(style, icu::Locale(locale.toLatin1().constData()));
        // A failed make leaves an empty entry, so the next call for that key tries to build the
        // formatter again.
        if (!format)
            return QString();
        format->adoptTimeZone(systemZone());
    }
    icu::UnicodeString text;
    format->format(epochMilliseconds, text);
    return qtString(text);
}

double epochMilliseconds(const QDateTime &date)
{
    return double(date.toMSecsSinceEpoch());
}

} // namespace

QString time(const QDateTime &date)
{
    return formatDate(Style::time, epochMilliseconds(date));
}

QString weekday(const QDateTime &date)
{
    return formatDate(Style::weekday, epochMilliseconds(date));
}

QString monthDay(const QDateTime &date)
{
    return formatDate(Style::monthDay, epochMilliseconds(date));
}

QString full(const QDateTime &date)
{
    return formatDate(Style::full, epochMilliseconds(date));
}

QString longDate(const QDateTime &date)
{
    return formatDate(Style::longDate, epochMilliseconds(date));
}

QString month(const QDateTime &date)
{
    return formatDate(Style::month, epochMilliseconds(date));
}

QString dayOfMonth(const QDateTime &date)
{
    return formatDate(Style::dayOfMonth, epochMilliseconds(date));
}

QString dayLong(const QDateTime &date)
{
    return formatDate(Style::dayLong, epochMilliseconds(date));
}

QString hourMinute(const QDateTime &date)
{
    return formatDate(Style::hourMinute, epochMilliseconds(date));
}

QString relative(const QDateTime &date, const QDateTime &now)
{
    const qint64 seconds = now.secsTo(date);
    const qint64 magnitude = seconds < 0 ? -seconds : seconds;
    // The largest unit that fits at least once.
    struct Step {
        qint64 seconds;
        URelativeDateTimeUnit unit;
    };
    // The steps go from largest to smallest, and the first that fits wins. Three days ahead is
    // 259200 seconds: below a week, at least a day, so the unit is day with count 3.
    static constexpr Step steps[] = {{365 * 86400, UDAT_REL_UNIT_YEAR}, {30 * 86400, UDAT_REL_UNIT_MONTH},
                                     {7 * 86400, UDAT_REL_UNIT_WEEK},   {86400, UDAT_REL_UNIT_DAY},
                                     {3600, UDAT_REL_UNIT_HOUR},        {60, UDAT_REL_UNIT_MINUTE}};
    Step chosen{1, UDAT_REL_UNIT_SECOND};
    for (const Step &step : steps) {
        if (magnitude >= step.seconds) {
            chosen = step;
            break;
        }
    }
    // Integer division truncates toward zero, keeping the sign. 90 minutes ago is -5400 s, which
    // gives -1 with unit hour; under a minute falls through to seconds.
    const double count = double(seconds / chosen.seconds);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(localeName("LC_TIME").toLatin1().constData());
    icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status))
        return QString();
    const icu::UnicodeString text = formatter.formatNumericToValue(count, chosen.unit, status).toString(status);
    return U_FAILURE(status) ? QString() : qtString(text);
}

QString fileSize(qint64 bytes)
{
    const icu::Locale locale(localeName("LC_NUMERIC").toLatin1().constData());
    UErrorCode status = U_ZERO_ERROR;
    icu::number::LocalizedNumberFormatter formatter = icu::number::NumberFormatter::withLocale(locale);
    double value = double(bytes);
    int decimals = 0;
    QString unit = bytes == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes");
    // The unit sets the decimals. 1,400,000 bytes is 1.4 with one decimal in MB, 12,345 is 12 with
    // none in KB, and 999 stays in bytes.
    if (bytes >= 1000LL * 1000 * 1000) {
        value /= 1e9, decimals = 2, unit = QStringLiteral(" GB");
    } else if (bytes >= 1000 * 1000) {
        value /= 1e6, decimals = 1, unit = QStringLiteral(" MB");
    } else if (bytes >= 1000) {
        value /= 1e3, unit = QStringLiteral(" KB");
    }
    const icu::UnicodeString text =
        formatter.precision(icu::number::Precision::fixedFraction(decimals)).formatDouble(value, status).toString(status);
    // If ICU fails, the number is printed with a plain decimal point instead of the locale's own.
    return (U_FAILURE(status) ? QString::number(value, 'f', decimals) : qtString(text)) + unit;
}

QString listDate(const QDateTime &date, const QDateTime &now)
{
    const QDate day = date.toLocalTime().date();
    const QDate today = now.toLocalTime().date();
    if (day == today)
        return time(date);
    // The day check uses local calendar days, so 00:10 today and 23:50 yesterday are one day
    // apart.
    if (day == today.addDays(-1))
        return QStringLiteral("Yesterday");
    // Whole 24-hour days, not calendar days; a later date counts as none.
    const qint64 wholeDays = date.msecsTo(now) / (24 * 3600 * 1000);
    // msecsTo is negative for a date after now, so every future date takes the weekday form.
    if (wholeDays <= 6)
        return weekday(date);
    return day.year() == today.year() ? monthDay(date) : full(date);
}

QString hour(int hour)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(systemZone(), status));
    double moment = epochMilliseconds(QDateTime::currentDateTime());
    if (U_SUCCESS(status)) {
        calendar->clear();
        // A fixed day with the wanted hour gives a moment that the "j" pattern can show as a 12-
        // or 24-hour clock. If the calendar fails, the current moment is formatted instead.
        calendar->set(2001, UCAL_JANUARY, 1, hour, 0, 0);
        const UDate made = calendar->getTime(status);
        if (U_SUCCESS(status))
            moment = made;
    }
    // A new formatter every call.
    std::unique_ptr<icu::DateFormat> format =
        makeFormat(Style::hour, icu::Locale(localeName("LC_TIME").toLatin1().constData()));
    if (!format)
        return QString::number(hour);
    format->adoptTimeZone(systemZone());
    icu::UnicodeString text;
    format->format(moment, text);
    return qtString(text);
}

QString duration(double minutes)
{
    // Written as a negation so that NaN also lands here, as do zero and negative values.
    if (!(minutes >= 1))
        return QStringLiteral("under a minute");
    if (minutes < 60)
        return QString::number(std::llround(minutes)) + QStringLiteral(" min");
    const double hours = minutes / 60;
    // 1440 minutes is 24 hours and prints "1.0 days"; to_chars writes without the locale.
    if (hours >= 24) {
        // "%.1f" as C rounds it (1.25 gives 1.2), with a decimal point
        // whatever the user's locale.
        char digits[64];
        const auto result = std::to_chars(digits, digits + sizeof digits, hours / 24, std::chars_format::fixed, 1);
        return QString::fromLatin1(digits, result.ptr - digits) + QStringLiteral(" days");
    }
    const long long whole = (long long)hours;
    // 125 minutes gives 2 whole hours and 5 left, so the result is "2 h 5 min"; exactly 180 gives
    // "3 h".
    const long long rest = std::llround(minutes - 60.0 * double(whole));
    if (rest == 0)
        return QString::number(whole) + QStringLiteral(" h");
    return QString::number(whole) + QStringLiteral(" h ") + QString::number(rest) + QStringLiteral(" min");
}

QString compact(qint64 number)
{
    const icu::Locale locale(localeName("LC_NUMERIC").toLatin1().constData());
    UErrorCode status = U_ZERO_ERROR;
    icu::number::LocalizedNumberFormatter formatter = icu::number::NumberFormatter::withLocale(locale);
    // 9,999 stays plain; 12,345 becomes compact with two significant digits.
    if (number > 9999)
        formatter = formatter.notation(icu::number::Notation::compactShort())
                        .precision(icu::number::Precision::fixedSignificantDigits(2));
    const icu::UnicodeString text = formatter.formatInt(number, status).toString(status);
    if (U_FAILURE(status))
        return QString::number(number);
    return qtString(text);
}

} // namespace DuzaZiver::Format
