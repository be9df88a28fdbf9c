// Ctrl+K on a real X server (Xvfb): a line edit there claims the key to
// delete to the end of the line, so left alone it would eat the palette's
// key in the window's search field and in the palette's own field. The
// offscreen platform binds nothing and would hide this.

#include "WindowRig.h"

#include "MainWindow/CommandPalette.h"
#include "Shell/AppMenus.h"

#include <QLineEdit>
#include <QMenuBar>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;

class PaletteKeysX11Test : public QObject {
    Q_OBJECT
private slots:
    void ctrlKOpensAndClosesThePalette()
    {
        QCOMPARE(QGuiApplication::platformName(), u"xcb"_qs);
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        MenuCommands commands;
        commands.togglePalette = [&] { rig.model->setShowPalette(!rig.model->showPalette()); };
        AppMenus menus(window.menuBar(), commands);
        window.activateWindow(); // no window manager gives it the focus
        QTRY_VERIFY_WITH_TIMEOUT(window.isActiveWindow(), 30000);

        QLineEdit *search = window.searchField();
        search->setFocus();
        QTest::keyClicks(search, u"invoice"_qs);
        QTest::keyClick(search, Qt::Key_Home);
        QTest::keyClick(search, Qt::Key_K, Qt::ControlModifier);
        QVERIFY(rig.model->showPalette());
        QCOMPARE(search->text(), u"invoice"_qs);

        auto *palette = qobject_cast<CommandPalette *>(window.paletteView());
        QVERIFY(palette);
        QTRY_VERIFY_WITH_TIMEOUT(palette->field()->hasFocus(), 30000);
        QTest::keyClicks(palette->field(), u"go to"_qs);
        QTest::keyClick(palette->field(), Qt::Key_Home);
        QTest::keyClick(palette->field(), Qt::Key_K, Qt::ControlModifier);
        QVERIFY(!rig.model->showPalette());
        QCOMPARE(palette->field()->text(), u"go to"_qs);
        // The focus goes back where it was.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), search, 30000);

        // Other keys of the field still edit: Ctrl+K is let through alone.
        QTest::keyClick(search, Qt::Key_End);
        QTest::keyClick(search, Qt::Key_Backspace);
        QCOMPARE(search->text(), u"invoic"_qs);
    }
};

int main(int argc, char **argv)
{
    useEnglish();
    QApplication app(argc, argv);
    PaletteKeysX11Test test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_palette_keys_x11.moc"
