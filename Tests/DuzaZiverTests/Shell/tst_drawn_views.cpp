// The drawn pictures, a few pixels each: the avatar's colour and white
// initials, the layout miniatures' parts, the mark's square and disc.

#include "Model/Avatar.h"
#include "Kit/DrawnViews.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>

using namespace DuzaZiver;

namespace {

QImage draw(int width, int height, const std::function<void(QPainter &)> &paint)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter);
    return image;
}

bool near(const QColor &a, const QColor &b, int slack = 24)
{
    return std::abs(a.red() - b.red()) <= slack && std::abs(a.green() - b.green()) <= slack &&
           std::abs(a.blue() - b.blue()) <= slack;
}

} // namespace

class DrawnViewsTest : public QObject {
    Q_OBJECT
private slots:
    void avatar()
    {
        const QImage image = draw(40, 40, [](QPainter &p) {
            AvatarView::paint(p, QRectF(0, 0, 40, 40), u"Ann Lee"_qs, u"ann@example.com"_qs);
        });
        const QColor colour = Avatar::color(u"ann@example.com"_qs);
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);            // outside the circle
        QVERIFY(near(image.pixelColor(20, 4), colour.lighter(118)));  // lighter on top
        QVERIFY(near(image.pixelColor(20, 36), colour.darker(108)));
        // Somewhere in the middle the initials are white.
        bool white = false;
        for (int x = 8; x < 32 && !white; ++x)
            white = image.pixelColor(x, 20) == QColor(Qt::white);
        QVERIFY(white);
    }

    void layoutThumbnails()
    {
        QPalette palette;
        palette.setColor(QPalette::Base, Qt::white);
        palette.setColor(QPalette::WindowText, Qt::black);
        const QColor accent(0xFF, 0x5C, 0x39);
        const auto thumbnail = [&](WindowLayout::Case layout, bool selected) {
            return draw(92, 60, [&](QPainter &p) { LayoutThumbnail::paint(p, palette, layout, selected, accent); });
        };
        const QImage columns = thumbnail(WindowLayout::columns, false);
        QCOMPARE(columns.pixelColor(46, 1).alpha(), 255); // the frame is filled
        QVERIFY(near(columns.pixelColor(11, 30), QColor(230, 230, 230)));        // sidebar: 10 % ink on white
        QVERIFY(near(columns.pixelColor(30, 7), QColor(199, 199, 199)));         // a list bar: 22 %
        QCOMPARE(columns.pixelColor(30, 50).rgb(), QColor(Qt::white).rgb());     // below the five bars
        QCOMPARE(columns.pixelColor(70, 30).rgb(), QColor(Qt::white).rgb());     // inside the reader

        const QImage selected = thumbnail(WindowLayout::columns, true);
        QVERIFY(near(selected.pixelColor(30, 7), accent, 40)); // bars in the accent
        QVERIFY(near(selected.pixelColor(46, 0), accent, 40)); // and the border

        const QImage focus = thumbnail(WindowLayout::focus, false);
        QVERIFY(near(focus.pixelColor(70, 7), QColor(199, 199, 199))); // bars across
        QCOMPARE(focus.pixelColor(70, 50).rgb(), QColor(Qt::white).rgb());

        const QImage stacked = thumbnail(WindowLayout::stacked, false);
        QVERIFY(near(stacked.pixelColor(70, 7), QColor(199, 199, 199)));
        QCOMPARE(stacked.pixelColor(70, 40).rgb(), QColor(Qt::white).rgb()); // the reader below
    }

    void mark()
    {
        const QColor accent(0x2F, 0x7B, 0xF6);
        const QImage image = draw(100, 100, [&](QPainter &p) { VelkMark::paint(p, QRectF(0, 0, 100, 100), false, accent); });
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0); // a rounded corner
        QCOMPARE(image.pixelColor(10, 50).rgb(), QColor(0x1D, 0x1D, 0x1F).rgb());
        QCOMPARE(image.pixelColor(50, 50).rgb(), accent.rgb());
        QCOMPARE(image.pixelColor(50, 32).rgb(), QColor(0x1D, 0x1D, 0x1F).rgb()); // the disc is 34 wide
    }
};

QTEST_MAIN(DrawnViewsTest)
#include "tst_drawn_views.moc"
