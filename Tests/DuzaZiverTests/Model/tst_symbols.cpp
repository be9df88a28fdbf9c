// A symbol's icon draws its pixmaps only when asked for them; whatever a view
// asks, in whatever order, it must get what an icon holding every pixmap
// from the start (1x and 2x, normal and disabled) gives.

#include "Model/Symbols.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QTest>

using namespace DuzaZiver;

namespace {

// Normal pixmaps use ink and disabled ones faint, the same colours handed to Symbols::icon so both
// icons can match pixel for pixel.
const QColor ink(0x20, 0x40, 0x90);
const QColor faint(0xb0, 0xb0, 0xb0);

// Draws one pixmap of points × ratio device pixels, e.g. 16 points at 2.0 gives 32 × 32, with the
// ratio set so painting is in points.
QPixmap drawn(const QString &symbol, const QColor &color, int points, qreal ratio)
{
    QPixmap pixmap(QSize(points, points) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new QPixmap holds undefined pixels, so it is cleared before the symbol is painted.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    Symbols::paint(painter, QRectF(0, 0, points, points), symbol, color);
    return pixmap;
}

// The reference: every pixmap drawn up front, 1x and 2x, plus disabled ones in faint when asked;
// without them QIcon derives the disabled look itself.
QIcon whole(const QString &symbol, int points, bool withDisabled)
{
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0})
        icon.addPixmap(drawn(symbol, ink, points, ratio));
    if (withDisabled) {
        for (const qreal ratio : {1.0, 2.0})
            icon.addPixmap(drawn(symbol, faint, points, ratio), QIcon::Disabled);
    }
    return icon;
}

} // namespace

class SymbolsTest : public QObject {
    Q_OBJECT
private slots:
    void answersAsTheWholeIcon_data()
    {
        QTest::addColumn<int>("points");
        QTest::addColumn<bool>("withDisabled");
        QTest::addColumn<QList<QSize>>("sizes");
        QTest::addColumn<QList<qreal>>("ratios");
        QTest::addColumn<int>("mode");
        const QList<QSize> one{{16, 16}};
        // A button's 16 for a symbol of 12: the 1x pixmap, not the 2x scaled.
        QTest::newRow("smaller symbol, larger box") << 12 << false << QList<QSize>{{16, 16}} << QList<qreal>{1.0}
                                                    << int(QIcon::Normal);
        // The order of requests must not change the answer: asking for 2x first must not make the
        // 1x come from it.
        QTest::newRow("2x asked first, then 1x") << 16 << false << one << QList<qreal>{2.0, 1.0} << int(QIcon::Normal);
        QTest::newRow("1x, then 2x") << 16 << false << one << QList<qreal>{1.0, 2.0} << int(QIcon::Normal);
        QTest::newRow("a smaller box") << 16 << false << QList<QSize>{{10, 10}, {12, 8}} << QList<qreal>{1.0, 2.0}
                                       << int(QIcon::Normal);
        // Ratios between and above the drawn ones make both icons pick and scale a pixmap, and the
        // results must still agree.
        QTest::newRow("a scale between") << 16 << false << one << QList<qreal>{1.25, 1.5, 1.75, 3.0}
                                         << int(QIcon::Normal);
        QTest::newRow("disabled in its colour") << 16 << true << one << QList<qreal>{2.0, 1.0}
                                                << int(QIcon::Disabled);
        // No disabled colour is given, so both icons leave the greying to Qt.
        QTest::newRow("disabled, greyed by Qt") << 16 << false << one << QList<qreal>{1.0, 2.0}
                                                << int(QIcon::Disabled);
        QTest::newRow("selected") << 16 << true << one << QList<qreal>{1.0} << int(QIcon::Selected);
        // The 24 box is larger than the 14-point symbol drawn.
        QTest::newRow("active") << 14 << true << QList<QSize>{{14, 14}, {24, 24}} << QList<qreal>{1.0, 2.0}
                                << int(QIcon::Active);
    }

    void answersAsTheWholeIcon()
    {
        QFETCH(int, points);
        QFETCH(bool, withDisabled);
        QFETCH(QList<QSize>, sizes);
        QFETCH(QList<qreal>, ratios);
        QFETCH(int, mode);
        const QString symbol = QStringLiteral("calendar.badge.plus");
        // With faint, disabled pixmaps get their own colour; without it only normal pixmaps are
        // drawn.
        const QIcon lazy = withDisabled ? Symbols::icon(symbol, ink, faint, points) : Symbols::icon(symbol, ink, points);
        const QIcon expected = whole(symbol, points, withDisabled);
        const auto iconMode = QIcon::Mode(mode);
        QVERIFY(!lazy.isNull());
        for (const QSize &size : sizes) {
            // For the first size this is asked before any pixmap has been requested, so the lazy
            // icon must know its sizes before drawing.
            QCOMPARE(lazy.actualSize(size, iconMode), expected.actualSize(size, iconMode));
            for (const qreal ratio : ratios) {
                const QPixmap got = lazy.pixmap(size, ratio, iconMode);
                const QPixmap want = expected.pixmap(size, ratio, iconMode);
                QCOMPARE(got.size(), want.size());
                QCOMPARE(got.devicePixelRatio(), want.devicePixelRatio());
                // Pixel for pixel, not only size and ratio.
                QCOMPARE(got.toImage(), want.toImage());

                // Painted as a view paints it, on a surface of that scale.
                QImage surface(QSize(40, 40) * ratio, QImage::Format_ARGB32_Premultiplied);
                surface.setDevicePixelRatio(ratio);
                // Same size and ratio; both images are cleared below before painting.
                QImage reference = surface;
                for (auto [icon, target] : {std::pair{&lazy, &surface}, std::pair{&expected, &reference}}) {
                    target->fill(Qt::transparent);
                    QPainter painter(target);
                    icon->paint(&painter, QRect(QPoint(3, 5), size), Qt::AlignCenter, iconMode);
                }
                QCOMPARE(surface, reference);
            }
        }
        // After all the requests the sizes reported still match those of the full icon.
        QCOMPARE(lazy.availableSizes(iconMode), expected.availableSizes(iconMode));
    }
};

int main(int argc, char **argv)
{
    // QIcon and QPixmap need a GUI application.
    QApplication app(argc, argv);
    SymbolsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_symbols.moc"
