// The Inbox Wrapped card and sheet: the card's words and numbers, its
// pixels on screen and in the exported image, the sheet's loads, notes,
// copy and save, over the demo mailbox and the real offline engine.

#include "SheetRig.h"

#include "Kit/Look.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using Velk::InboxStats;

namespace {

// Returns the first push button whose text matches exactly, or null. The callers dereference the
// result directly.
QPushButton *button(QWidget &parent, const QString &text)
{
    for (QPushButton *candidate : parent.findChildren<QPushButton *>())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

// Compares all four channels, alpha included, each within the tolerance, so anti-aliasing and
// gradient rounding do not fail a pixel check.
bool near(QColor a, QColor b, int tolerance = 6)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// The colour at a point of the card, in points.
QColor at(const QImage &image, qreal x, qreal y)
{
    // Exports are drawn at three pixels per point, and the point is truncated: (12, 12) reads
    // pixel (36, 36).
    return image.pixelColor(int(x * 3), int(y * 3));
}

InboxStats sample()
{
    // Thirty days, 1234 received (1000 from people and 234 automated), with 40 messages at 9:00
    // and 10 at 14:00, so 9 is the busiest hour.
    InboxStats stats(30);
    stats.received = 1234;
    stats.fromPeople = 1000;
    stats.automated = 234;
    stats.hourHistogram[9] = 40;
    stats.hourHistogram[14] = 10;
    stats.busiestHour = 9;
    return stats;
}

} // namespace

class WrappedTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { useEnglish(); }

    void percent_data()
    {
        QTest::addColumn<qint64>("part");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<QString>("text");
        // No mail received gives "0%" rather than a division by zero.
        QTest::newRow("nothing received") << qint64(0) << qint64(0) << "0%";
        QTest::newRow("1/3") << qint64(1) << qint64(3) << "33%";
        QTest::newRow("2/3") << qint64(2) << qint64(3) << "67%";
        // Halves round up: 1/8 is 12.5%, which shows as 13%, and 7/8 is 87.5%, which shows as 88%.
        QTest::newRow("1/8 half up") << qint64(1) << qint64(8) << "13%";
        QTest::newRow("7/8 half up") << qint64(7) << qint64(8) << "88%";
        // 150000 of 1000 is 15000%, printed without a group separator.
        QTest::newRow("plain, no grouping") << qint64(150000) << qint64(1000) << "15000%";
    }

    void percent()
    {
        QFETCH(qint64, part);
        QFETCH(qint64, received);
        QFETCH(QString, text);
        QCOMPARE(Card::percent(part, received), text);
    }

    void histogram()
    {
        // With no mail, each of the 24 hours gets a stub bar 2 high, and none is highlighted.
        const QList<Card::Bar> stubs = Card::histogram(InboxStats(30));
        QCOMPARE(stubs.size(), 24);
        for (const Card::Bar &bar : stubs)
            QCOMPARE(bar, (Card::Bar{2, false}));

        InboxStats ones(30);
        ones.hourHistogram[3] = 1;
        ones.hourHistogram[20] = 1;
        ones.busiestHour = 3;
        const QList<Card::Bar> full = Card::histogram(ones);
        // The tallest count reaches height 30. Only busiestHour is highlighted, even when hour 20
        // ties with it.
        QCOMPARE(full[3], (Card::Bar{30, true}));
        QCOMPARE(full[20], (Card::Bar{30, false}));
        // An hour with no mail keeps the height-2 stub.
        QCOMPARE(full[4].height, 2.0);
    }

    void tilesAndLabels()
    {
        // With no mail, the busiest-hour and median-reply tiles read "n/a".
        const QList<Card::Tile> empty = Card::tiles(InboxStats(7));
        QCOMPARE(empty.value(1), (Card::Tile{QStringLiteral("n/a"), QStringLiteral("busiest hour")}));
        QCOMPARE(empty.value(2), (Card::Tile{QStringLiteral("n/a"), QStringLiteral("median reply")}));
        InboxStats stats(30);
        stats.archived = 1200;
        stats.trashed = 34;
        stats.busiestHour = 9;
        stats.medianReplyMinutes = 12;
        const QList<Card::Tile> tiles = Card::tiles(stats);
        // The cleared tile adds archived and trashed, 1200 + 34 = 1234, grouped under English as
        // "1,234".
        QCOMPARE(tiles.value(4), (Card::Tile{QStringLiteral("1,234"), QStringLiteral("cleared")}));
        QVERIFY(tiles.value(1).value != u"n/a");
        QVERIFY(tiles.value(2).value != u"n/a");

        QCOMPARE(Card::periodLabel(7), QStringLiteral("Last 7 days"));
        QCOMPARE(Card::periodLabel(30), QStringLiteral("Last 30 days"));
        QCOMPARE(Card::periodLabel(365), QStringLiteral("Last 12 months"));
        // 90 days, like 365, is labelled "Last 12 months".
        QCOMPARE(Card::periodLabel(90), QStringLiteral("Last 12 months"));
    }

    // A tile's value shrinks to fit its tile before an ellipsis may cut it:
    // the longest reply times and counts show whole, on screen and in the
    // exported picture.
    void tileValuesFit_data()
    {
        QTest::addColumn<QString>("value");
        for (const char *value : {"19 h 12 min", "23 h 59 min", "2.5 days", "123,456"})
            QTest::newRow(value) << QString::fromUtf8(value);
    }

    void tileValuesFit()
    {
        QFETCH(QString, value);
        SheetRig rig;
        WrappedCard card(sample(), CardStyle::paper, rig.preferences);
        // Three times the card size at a device pixel ratio of 3: the same geometry the export
        // draws on.
        QImage exported(WrappedCard::cardSize * 3, QImage::Format_ARGB32);
        exported.setDevicePixelRatio(3);
        // Both the on-screen card and the export image are checked, because fonts can measure
        // differently on each device.
        for (const QPaintDevice *device : std::initializer_list<const QPaintDevice *>{&card, &exported}) {
            const QFont tile = Look::font(17, QFont::Bold, device);
            const QFont font = Card::fitted(value, tile, Card::tileTextWidth, 0.6, device);
            const QFontMetricsF metrics(font, device);
            // The fitted value must fit the tile width, and eliding it to that width must leave it
            // unchanged.
            QVERIFY2(metrics.horizontalAdvance(value) <= Card::tileTextWidth, qPrintable(font.toString()));
            QCOMPARE(metrics.elidedText(value, Qt::ElideRight, Card::tileTextWidth), value);
        }
    }

    void styles()
    {
        QVERIFY(Card::style(QStringLiteral("Paper")) == CardStyle::paper);
        // Style names match case-sensitively: only "Paper" is found.
        QVERIFY(!Card::style(QStringLiteral("paper")));
        QVERIFY(!Card::style(QStringLiteral("PAPER")));
        QVERIFY(Card::allStyles() == (QList{CardStyle::coral, CardStyle::paper, CardStyle::ink}));

        SheetRig rig;
        // Paper's accent follows the themeAccent preference: (FF, 5C, 39) without it, (2F, 7B, F6)
        // under blue. Ink follows the same preference, and coral gives white under blue.
        QCOMPARE(Card::accent(CardStyle::paper, rig.preferences), QColor(0xFF, 0x5C, 0x39));
        rig.preferences.setValue(QStringLiteral("themeAccent"), QStringLiteral("blue"));
        QCOMPARE(Card::accent(CardStyle::paper, rig.preferences), QColor(0x2F, 0x7B, 0xF6));
        QCOMPARE(Card::accent(CardStyle::ink, rig.preferences), QColor(0x2F, 0x7B, 0xF6));
        QCOMPARE(Card::accent(CardStyle::coral, rig.preferences), QColor(Qt::white));
    }

    void texts_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("bytes");
        QTest::newRow("en_US") << "en_US" << "2 senders, 1,204 emails in your inbox" << "1.2 MB";
        // Only the separators differ by locale: 1200 + 4 emails read "1,204" and 1,200,000 bytes
        // read "1.2 MB" in en_US, but "1.204" and "1,2 MB" in de_DE.
        QTest::newRow("de_DE") << "de_DE" << "2 senders, 1.204 emails in your inbox" << "1,2 MB";
    }

    void texts()
    {
        QFETCH(QString, locale);
        QFETCH(QString, summary);
        QFETCH(QString, bytes);
        // setDefault changes number formatting for all later code, so the last line puts en_US
        // back for the tests that follow.
        QLocale::setDefault(QLocale(locale));
        Velk::BulkSender a, b;
        a.count = 1200;
        b.count = 4;
        QCOMPARE(Card::summary({a, b}), summary);
        QCOMPARE(Card::summary({}), QString());
        // One sender is written in the singular.
        QCOMPARE(Card::summary({a}).section(u',', 0, 0), QStringLiteral("1 sender"));
        QCOMPARE(Card::bytes(1'200'000), bytes);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // The pixels: sizes, clear corners, the gradient, the accent bar, the
    // receipt's deep shade.
    void pixels()
    {
        SheetRig rig;
        // Amber sets the paper card's accent bar and the receipt's deep shade checked below.
        rig.preferences.setValue(QStringLiteral("themeAccent"), QStringLiteral("amber"));

        WrappedCard coral(sample(), CardStyle::coral, rig.preferences);
        const QImage image = *CardExport::image(coral);
        // 1080 × 1350 pixels is the 360 × 450 point card at three pixels per point.
        QCOMPARE(image.size(), QSize(1080, 1350));
        // All four corners are fully transparent, so the card's corners are cut clear.
        for (const QPoint corner : {QPoint(0, 0), QPoint(1079, 0), QPoint(0, 1349), QPoint(1079, 1349)})
            QCOMPARE(image.pixelColor(corner).alpha(), 0);
        // The coral gradient is light near the top left and deeper near the bottom right, at point
        // (348, 438).
        QVERIFY(near(at(image, 12, 12), QColor(0xFF, 0x7A, 0x4D), 10));
        QVERIFY(near(at(image, 348, 438), QColor(0xE8, 0x43, 0x1F), 10));

        WrappedCard paper(sample(), CardStyle::paper, rig.preferences);
        const QImage light = *CardExport::image(paper);
        // Bars end 30 points above the hour labels; hour 9 is the busiest.
        const qreal barWidth = (312 - 23 * 2.5) / 24;
        const auto barCentre = [&](int hour) { return 24 + hour * (barWidth + 2.5) + barWidth / 2; };
        QCOMPARE(at(light, barCentre(9), 366), QColor(0xF2, 0x91, 0x00));
        // The hour 14 bar must differ clearly, by more than 40 in some channel, from the busiest
        // bar's amber.
        QVERIFY(!near(at(light, barCentre(14), 366), QColor(0xF2, 0x91, 0x00), 40));
        // Dark ink somewhere in the big number.
        bool dark = false;
        // Scans the area from x 24 to 200 and y 70 to 135 points, pixel by pixel, and stops at the
        // first pixel with lightness under 60.
        for (int x = 24 * 3; x < 200 * 3 && !dark; ++x)
            for (int y = 70 * 3; y < 135 * 3 && !dark; ++y)
                dark = light.pixelColor(x, y).lightness() < 60;
        QVERIFY(dark);

        ReceiptCard receipt(Velk::CleanupReceipt(3, 12, 1'200'000), rig.clock().nowDate(), rig.preferences);
        const std::optional<QByteArray> png = CardExport::png(receipt);
        QVERIFY(png);
        const QImage printed = QImage::fromData(*png, "PNG");
        // The receipt is 300 × 330 points, exported at three pixels per point.
        QCOMPARE(printed.size(), QSize(900, 990));
        QCOMPARE(printed.pixelColor(0, 0).alpha(), 0);
        // The total in amber's deep shade, at the right of its row.
        bool deep = false;
        for (int x = 200 * 3; x < 274 * 3 && !deep; ++x)
            for (int y = 150 * 3; y < 250 * 3 && !deep; ++y)
                deep = near(printed.pixelColor(x, y), QColor(0xB8, 0x6E, 0x00), 4);
        QVERIFY(deep);
    }

    void clipboard()
    {
        SheetRig rig;
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("kept"));
        QWidget nothing;
        nothing.resize(40, 40);
        // A widget that is neither card gives false, and the clipboard keeps its text.
        QVERIFY(!CardExport::copy(nothing));
        QCOMPARE(clipboard->text(), QStringLiteral("kept"));

        WrappedCard card(sample(), CardStyle::ink, rig.preferences);
        QVERIFY(CardExport::copy(card));
        const QMimeData *held = clipboard->mimeData();
        QVERIFY(held->hasImage());
        // A copied card puts only an image on the clipboard, with no text.
        QVERIFY(!held->hasText());
        QCOMPARE(clipboard->image().size(), QSize(1080, 1350));
    }

    // Opens on 30 days and coral with one load; a period loads once, a
    // style not at all; Escape closes like Done.
    void sheetLoads()
    {
        SheetRig rig;
        MainWindow &window = rig.makeWindow();
        rig.model->setShowWrapped(true);
        auto *sheet = qobject_cast<WrappedSheet *>(window.sheet(MainWindow::Sheet::wrapped));
        QVERIFY(sheet);
        QSignalSpy started(sheet, &WrappedSheet::loadStarted);
        QSignalSpy loaded(sheet, &WrappedSheet::loaded);
        QCOMPARE(sheet->days(), 30);
        QCOMPARE(sheet->style(), CardStyle::coral);
        QVERIFY(loaded.wait(30000));
        QCOMPARE(loaded.size(), 1);
        const InboxStats expected = rig.store().stats(30, rig.model->now());
        QCOMPARE(sheet->card()->stats(), expected);
        QVERIFY(expected.received > 0);
        QCOMPARE(sheet->card()->periodLabel(), QStringLiteral("Last 30 days"));

        button(*sheet, QStringLiteral("12 months"))->click();
        QCOMPARE(started.size(), 1);
        // The period button starts one load, and its argument is the day count, 365.
        QCOMPARE(started.at(0).at(0).toInt(), 365);
        // Busy: the figures and their label stay, copy and save are off.
        QVERIFY(sheet->loading());
        QCOMPARE(sheet->card()->periodLabel(), QStringLiteral("Last 30 days"));
        QVERIFY(sheet->findChild<QProgressBar *>(QStringLiteral("busy"))->isVisibleTo(sheet));
        QVERIFY(!sheet->findChild<QPushButton *>(QStringLiteral("copy"))->isEnabled());
        QVERIFY(loaded.wait(30000));
        QCOMPARE(sheet->card()->stats().days, 365);
        QCOMPARE(sheet->card()->periodLabel(), QStringLiteral("Last 12 months"));

        button(*sheet, QStringLiteral("Ink"))->click();
        QCOMPARE(sheet->card()->style(), CardStyle::ink);
        // A style change restyles the card without a new load, so started stays at 1.
        QCOMPARE(started.size(), 1);

        // Two periods in a row: the last one wins.
        button(*sheet, QStringLiteral("7 days"))->click();
        button(*sheet, QStringLiteral("30 days"))->click();
        SheetRig::settlePool();
        // After the 7-day and 30-day presses, the card shows the 30-day figures once the pool has
        // settled.
        QCOMPARE(sheet->card()->stats().days, 30);
        QVERIFY(!sheet->loading());

        QTest::keyClick(sheet, Qt::Key_Escape);
        QVERIFY(!rig.model->showWrapped());
    }

    void notes()
    {
        SheetRig empty(false);
        empty.makeModel();
        WrappedSheet nothing(*empty.model);
        QSignalSpy loaded(&nothing, &WrappedSheet::loaded);
        QVERIFY(loaded.wait(30000));
        // With an empty mailbox the note explains that the numbers fill in as mail downloads.
        QCOMPARE(nothing.findChild<QLabel *>(QStringLiteral("note"))->text(),
                 QStringLiteral("No mail in this period yet. The numbers fill in as your mail finishes downloading."));

        SheetRig some(false);
        some.addSender(QStringLiteral("news@list.example"), 2, QString());
        some.makeModel();
        WrappedSheet noReplies(*some.model);
        QSignalSpy loadedSome(&noReplies, &WrappedSheet::loaded);
        QVERIFY(loadedSome.wait(30000));
        // With mail but no replies sent, the note explains when the reply time will appear.
        QCOMPARE(noReplies.findChild<QLabel *>(QStringLiteral("note"))->text(),
                 QStringLiteral("Reply time shows once DuzaZiver has seen replies you sent in this period."));
    }

    // The raster painter waits on the global pool for parts of its fills:
    // the sheets' reads never queue there, so a full global pool holds up
    // neither them nor the frames behind them.
    void loadsWhileTheGlobalPoolIsFull()
    {
        SheetRig rig(false);
        rig.makeModel();
        QThreadPool &global = *QThreadPool::globalInstance();
        const int threads = global.maxThreadCount();
        QSemaphore release;
        // One blocked task for each thread fills every thread of the global pool until the
        // semaphore is released.
        for (int i = 0; i < threads; ++i)
            global.start([&release] { release.acquire(); });
        WrappedSheet sheet(*rig.model);
        QSignalSpy loaded(&sheet, &WrappedSheet::loaded);
        const bool done = loaded.wait(30000);
        // The tasks are released and the pool drained before QVERIFY, so a failed wait does not
        // leave the global pool blocked for the rest of the run.
        release.release(threads);
        global.waitForDone();
        QVERIFY(done);
    }

    // Each press has its own reset: a second press does not stretch the
    // first one's time. The second press's reset is an hour away, so only
    // the first one's can end "Copied".
    void copyTwice()
    {
        SheetRig rig;
        rig.makeModel();
        WrappedSheet sheet(*rig.model);
        QSignalSpy loaded(&sheet, &WrappedSheet::loaded);
        QVERIFY(loaded.wait(30000));
        sheet.setCopiedDelay(300);
        sheet.copyCard();
        QVERIFY(sheet.copied());
        QCOMPARE(sheet.findChild<QPushButton *>(QStringLiteral("copy"))->text(), QStringLiteral("Copied"));
        sheet.setCopiedDelay(3600 * 1000);
        sheet.copyCard();
        QVERIFY(sheet.copied());
        // Only the first press's 300 ms reset can clear copied within the timeout; the label then
        // goes back to "Copy as Image".
        QTRY_VERIFY_WITH_TIMEOUT(!sheet.copied(), 30000);
        QCOMPARE(sheet.findChild<QPushButton *>(QStringLiteral("copy"))->text(), QStringLiteral("Copy as Image"));
    }

    void save()
    {
        SheetRig rig;
        rig.makeModel();
        WrappedSheet sheet(*rig.model);
        QSignalSpy loaded(&sheet, &WrappedSheet::loaded);
        QVERIFY(loaded.wait(30000));
        sheet.setStyle(CardStyle::paper);
        QTemporaryDir dir;
        QLabel *error = sheet.findChild<QLabel *>(QStringLiteral("saveError"));

        // Cancel writes nothing.
        sheet.saveCard();
        // A QPointer, so a dialog that is deleted after closing reads as null instead of a
        // dangling pointer.
        QPointer<QFileDialog> dialog = sheet.saveDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        QCOMPARE(dialog->defaultSuffix(), QStringLiteral("png"));
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        // The suggested name is "Inbox Wrapped.png".
        QVERIFY(dialog->selectedFiles().value(0).endsWith(u"/Inbox Wrapped.png"));
        dialog->reject();
        QVERIFY(QDir(dir.path()).isEmpty());

        // A path under a regular file fails, also as root.
        QFile blocker(dir.filePath(QStringLiteral("file")));
        // A regular file named "file" makes "file/card.png" impossible to create, whatever the
        // permissions.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        sheet.saveCard();
        sheet.saveDialog()->selectFile(dir.filePath(QStringLiteral("file/card.png")));
        // QFileDialog declares accept as protected, so the cast reaches it through QDialog's
        // public slot; virtual dispatch still runs QFileDialog's version.
        static_cast<QDialog *>(sheet.saveDialog())->accept();
        QVERIFY(error->isVisibleTo(&sheet));
        QVERIFY(error->text().startsWith(u"The image could not be saved: "));

        // Confirmed: the PNG of the card as shown; the line goes.
        const QString path = dir.filePath(QStringLiteral("card.png"));
        sheet.saveCard();
        sheet.saveDialog()->selectFile(path);
        static_cast<QDialog *>(sheet.saveDialog())->accept();
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // The saved bytes equal a fresh PNG export of the card as shown, here in paper style.
        QCOMPARE(written.readAll(), *CardExport::png(*sheet.card()));
        QVERIFY(!error->isVisibleTo(&sheet));
    }
};

QTEST_MAIN(WrappedTest)
#include "tst_wrapped.moc"
