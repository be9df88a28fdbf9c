// Pictures of the demo mailbox in each layout, light and dark, written to
// screens/ beside the test program for a person to look at.

#include "WindowRig.h"

#include "MainWindow/ThreadListView.h"
#include "Model/Theme.h"

#include <QDir>
#include <QImage>
#include <QPixmap>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;

class MainWindowScreensTest : public QObject {
    Q_OBJECT
private slots:
    // Six rows, the three layouts times the two appearances, each named like "stacked-dark" and
    // carrying the two words the test stores as preferences.
    void screens_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("appearance");
        for (const char *layout : {"columns", "stacked", "focus"})
            for (const char *appearance : {"light", "dark"})
                QTest::newRow(QByteArray(layout) + "-" + appearance)
                    << QString::fromLatin1(layout) << QString::fromLatin1(appearance);
    }

    void screens()
    {
        QFETCH(QString, layout);
        QFETCH(QString, appearance);
        WindowRig rig;
        // Both words are written before anything is built, so the model and the window are made in
        // the chosen layout and look.
        rig.preferences.setValue(QStringLiteral("windowLayout"), layout);
        rig.preferences.setValue(QStringLiteral("themeAppearance"), appearance);
        AppearanceMode::apply(rig.preferences, nullptr);
        rig.makeModel();
        MainWindow &window = rig.makeWindow();
        window.resize(1240, 780);
        // A conversation selected, as the user would have it.
        rig.model->moveSelection(1);
        // Queued events run here, so the resize and the new selection reach the views before the
        // picture is taken.
        QCoreApplication::processEvents();
        const QImage image = window.grab().toImage();
        QVERIFY(!image.isNull());
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screens");
        QVERIFY(QDir().mkpath(folder));
        // The file name holds both words, e.g. screens/main-focus-light.png, so each of the six
        // rows writes its own picture.
        const QString path = folder + QStringLiteral("/main-%1-%2.png").arg(layout, appearance);
        QVERIFY(image.save(path));
        // Not one colour: the views drew something.
        const QColor corner = image.pixelColor(image.width() / 2, image.height() / 2);
        int differing = 0;
        // At 1240 by 780 a 37-pixel step gives 34 columns and 22 rows, 748 samples, of which more
        // than 50 must differ from the reference.
        for (int y = 0; y < image.height(); y += 37)
            for (int x = 0; x < image.width(); x += 37)
                differing += image.pixelColor(x, y) != corner;
        QVERIFY(differing > 50);
    }
};

int main(int argc, char *argv[])
{
    useEnglish();
    QApplication app(argc, argv);
    MainWindowScreensTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window_screens.moc"
