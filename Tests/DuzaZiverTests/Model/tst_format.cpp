// Dates, hours, durations and counts in en_US and de_DE, in Berlin time.
// The locale comes from LC_ALL as Qt reads it, set per row.

#include "Model/Format.h"

#include <QApplication>
#include <QTest>
#include <QTimeZone>

#include <ctime>

using namespace DuzaZiver;

namespace {

// 2025-03-12 is a Wednesday; 15:04 Berlin time (UTC+1 then).
const QDateTime wednesday(QDate(2025, 3, 12), QTime(15, 4), QTimeZone("Europe/Berlin"));

// Sets only LC_ALL, which overrides LANG and every LC_ category; locale names are plain ASCII, so
// Latin-1 bytes carry them unchanged.
void useLocale(const QString &name)
{
    qputenv("LC_ALL", name.toLatin1());
}

} // namespace

class FormatTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this after every row of every function, so an LC_ALL left by dates or compact
    // cannot mask the LC_TIME and LC_NUMERIC checks below.
    void cleanup() { qunsetenv("LC_ALL"); }

    void dates_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("weekday");
        QTest::addColumn<QString>("monthDay");
        QTest::addColumn<QString>("full");
        QTest::addColumn<QString>("longDate");
        QTest::addColumn<QString>("hour");
        // The en_US strings put a narrow no-break space (U+202F) before PM, so they are built with
        // QStringLiteral rather than plain ASCII.
        QTest::newRow("en_US") << "en_US.UTF-8" << QStringLiteral("3:04\u202FPM") << "Wed" << "Mar 12"
                               << "Mar 12, 2025" << QStringLiteral("Mar 12, 2025, 3:04\u202FPM")
                               << QStringLiteral("3\u202FPM");
        // In both rows "full" holds the date alone and "longDate" the date with its time; German
        // weekdays are abbreviated without a dot and hours read "15 Uhr".
        QTest::newRow("de_DE") << "de_DE.UTF-8" << "15:04" << "Mi" << "12. März" << "12. März 2025"
                               << "12.03.2025, 15:04" << "15 Uhr";
    }
    void dates()
    {
        QFETCH(QString, locale);
        useLocale(locale);
        QTEST(Format::time(wednesday), "time");
        QTEST(Format::weekday(wednesday), "weekday");
        QTEST(Format::monthDay(wednesday), "monthDay");
        QTEST(Format::full(wednesday), "full");
        QTEST(Format::longDate(wednesday), "longDate");
        // hour takes a bare hour of the day, here 15 to match the 15:04 of wednesday.
        QTEST(Format::hour(15), "hour");
    }

    // LC_TIME decides the dates even when LANG says otherwise.
    void timeCategoryWins()
    {
        // LC_ALL has been unset by cleanup, so only the category variables and LANG are left to
        // decide.
        qputenv("LANG", "en_US.UTF-8");
        qputenv("LC_TIME", "de_DE.UTF-8");
        QCOMPARE(Format::weekday(wednesday), QStringLiteral("Mi"));
        // With LC_TIME gone the date falls back to LANG and its English abbreviation; LANG stays
        // set after this function.
        qunsetenv("LC_TIME");
        QCOMPARE(Format::weekday(wednesday), QStringLiteral("Wed"));
    }

    void listDate_data()
    {
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<QString>("shown");
        // wednesday is also the "now" passed to listDate, so each row is judged by its distance
        // from Wed 12 March 15:04.
        const QDate today = wednesday.date();
        const QTimeZone berlin("Europe/Berlin");
        // The same calendar day as now gives a time, and 00:01 shows on the 12-hour clock as
        // 12:01.
        QTest::newRow("one minute after midnight") << QDateTime(today, QTime(0, 1), berlin)
                                                   << QStringLiteral("12:01\u202FAM");
        QTest::newRow("yesterday noon") << QDateTime(today.addDays(-1), QTime(12, 0), berlin) << "Yesterday";
        QTest::newRow("three days ago") << wednesday.addDays(-3) << "Sun";
        // Six days and one hour back is Thu 6 March 14:04, still inside the week, so a weekday;
        // exactly seven days back switches to month and day.
        QTest::newRow("six days and a bit ago") << wednesday.addSecs(-(6 * 86400 + 3600)) << "Thu";
        QTest::newRow("exactly seven days ago") << wednesday.addDays(-7) << "Mar 5";
        // 200 days back falls in 2024, so the year is added.
        QTest::newRow("an earlier year") << wednesday.addDays(-200) << "Aug 24, 2024";
        QTest::newRow("tomorrow") << wednesday.addDays(1) << "Thu";
        // Future dates get a weekday however far ahead: 40 days on is Mon 21 April.
        QTest::newRow("next month") << wednesday.addDays(40) << "Mon";
    }
    void listDate()
    {
        QFETCH(QDateTime, date);
        QFETCH(QString, shown);
        useLocale(QStringLiteral("en_US.UTF-8"));
        QCOMPARE(Format::listDate(date, wednesday), shown);
    }

    void duration_data()
    {
        QTest::addColumn<double>("minutes");
        QTest::addColumn<QString>("text");
        QTest::newRow("half a minute") << 0.5 << "under a minute";
        // 12.5 becomes 13, not 12: ties round away from zero, not to even.
        QTest::newRow("rounds half away from zero") << 12.5 << "13 min";
        // 59.6 is below an hour, so it stays in minutes even though it rounds to 60.
        QTest::newRow("59.6 rounds to 60 min") << 59.6 << "60 min";
        QTest::newRow("an hour") << 60.0 << "1 h";
        QTest::newRow("90") << 90.0 << "1 h 30 min";
        // From a day up the value is days with one decimal: 1440 / 1440 = 1.0, and 1980 / 1440 =
        // 1.375 shows as 1.4.
        QTest::newRow("a day") << 1440.0 << "1.0 days";
        // 1.25 days: C's "%.1f" rounds the tie to even, Qt's own printf up.
        QTest::newRow("1,800 minutes") << 1800.0 << "1.2 days";
        QTest::newRow("1,980 minutes") << 1980.0 << "1.4 days";
    }
    void duration()
    {
        QFETCH(double, minutes);
        // The decimal point stays a point in a locale with a decimal comma.
        useLocale(QStringLiteral("de_DE.UTF-8"));
        QTEST(Format::duration(minutes), "text");
    }

    void compact_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<qint64>("number");
        QTest::addColumn<QString>("text");
        QTest::newRow("en 9999 plain, grouped") << "en_US.UTF-8" << qint64(9999) << "9,999";
        // From 10000 up numbers take the compact form with two significant digits: 12345 gives 12K
        // and 1234567 gives 1.2M.
        QTest::newRow("en 10000 compact") << "en_US.UTF-8" << qint64(10000) << "10K";
        QTest::newRow("en two significant digits") << "en_US.UTF-8" << qint64(12345) << "12K";
        QTest::newRow("en millions") << "en_US.UTF-8" << qint64(1234567) << "1.2M";
        QTest::newRow("de 9999") << "de_DE.UTF-8" << qint64(9999) << "9.999";
        // The German compact form uses a decimal comma and a no-break space (U+00A0) before the
        // abbreviation.
        QTest::newRow("de millions") << "de_DE.UTF-8" << qint64(1234567) << QStringLiteral("1,2\u00A0Mio.");
    }
    void compact()
    {
        QFETCH(QString, locale);
        QFETCH(qint64, number);
        useLocale(locale);
        QTEST(Format::compact(number), "text");
    }

    // LC_NUMERIC decides the numbers.
    void numericCategoryWins()
    {
        qputenv("LANG", "en_US.UTF-8");
        qputenv("LC_NUMERIC", "de_DE.UTF-8");
        // Same order as for dates: LC_NUMERIC above LANG, with LC_ALL unset.
        QCOMPARE(Format::compact(9999), QStringLiteral("9.999"));
        qunsetenv("LC_NUMERIC");
        QCOMPARE(Format::compact(9999), QStringLiteral("9,999"));
    }
};

int main(int argc, char **argv)
{
    // TZ is set and tzset called before QApplication exists, so the C library and Qt both treat
    // Berlin as local time and any conversion to local time keeps Berlin's calendar days.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    QApplication app(argc, argv);
    // qExec is called by hand instead of QTEST_MAIN so the time zone can be set before the
    // application is built.
    FormatTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_format.moc"
