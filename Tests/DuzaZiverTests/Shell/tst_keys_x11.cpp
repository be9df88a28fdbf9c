// Keys in text fields on a real X server (Xvfb), where the platform binds
// Ctrl+Backspace to deleting a word; the offscreen platform binds nothing
// and would hide what happens. A line edit does not claim that key from a
// window shortcut by itself, so the menu's Move to Trash would take it.

#include "Shell/AppMenus.h"
#include "Shell/KeyShortcuts.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QTest>
#include <QVBoxLayout>

using namespace DuzaZiver;

class KeysX11Test : public QObject {
    Q_OBJECT
private slots:
    void ctrlBackspaceInTheSearchFieldDeletesAWord()
    {
        QCOMPARE(QGuiApplication::platformName(), u"xcb"_qs);
        QStringList calls;
        // The key handler knows the main window by its name.
        QMainWindow window;
        window.setObjectName(u"main"_qs);
        MenuCommands commands;
        commands.trash = [&] { calls << u"menu trash"_qs; };
        AppMenus menus(window.menuBar(), commands);

        auto *central = new QWidget;
        auto *layout = new QVBoxLayout(central);
        auto *search = new QLineEdit;
        auto *list = new QListWidget;
        layout->addWidget(search);
        layout->addWidget(list);
        window.setCentralWidget(central);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow(); // no window manager gives it the focus
        QTRY_VERIFY_WITH_TIMEOUT(window.isActiveWindow(), 30000);

        search->setFocus();
        QTest::keyClicks(search, u"from:ann invoice"_qs);
        // Left to Qt, the menu takes the key from the field.
        QTest::keyClick(search, Qt::Key_Backspace, Qt::ControlModifier);
        QCOMPARE(search->text(), u"from:ann invoice"_qs);
        QCOMPARE(calls, QStringList{u"menu trash"_qs});
        calls.clear();

        ShortcutFilter filter([](KeyInput &in) { in.model = KeyInput::ModelState{}; },
                              [&](KeyAction action) { calls << u"key %1"_qs.arg(int(action)); });
        qApp->installEventFilter(&filter);
        QTest::keyClick(search, Qt::Key_Backspace, Qt::ControlModifier);
        QCOMPARE(search->text(), u"from:ann "_qs);
        QTest::keyClick(search, Qt::Key_Backspace);
        QCOMPARE(search->text(), u"from:ann"_qs);
        QCOMPARE(calls, QStringList{});

        // Outside the field the same key is the menu's Move to Trash, and a
        // plain Backspace is the key handler's.
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Backspace, Qt::ControlModifier);
        QTest::keyClick(list, Qt::Key_Backspace);
        QCOMPARE(calls, (QStringList{u"menu trash"_qs, u"key %1"_qs.arg(int(KeyAction::trash))}));
        qApp->removeEventFilter(&filter);
    }
};

QTEST_MAIN(KeysX11Test)
#include "tst_keys_x11.moc"
