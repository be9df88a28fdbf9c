// On a virtual X server: the panel comes and goes without taking the
// keyboard from the window being typed into, until "Reply" is clicked.

#include "../Model/ModelRig.h"

#include "Notifications/Notch.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

class NotchFocusTest : public QObject {
    Q_OBJECT

private slots:
    void typingKeepsTheKeyboard()
    {
        ModelRig rig;
        rig.makeModel();
        NotchController::Hooks hooks;
        hooks.model = [&] { return rig.model.get(); };
        NotchController notch(hooks, {20, 20, 5000, 5000, 300, 50});

        QLineEdit editor;
        editor.resize(300, 40);
        editor.move(100, 300);
        editor.show();
        editor.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&editor));
        editor.setFocus();
        QTest::keyClicks(&editor, u"Dear"_qs);

        notch.announce({rig.model->threads().at(0).message, rig.model->threads().at(1).message});
        QVERIFY(QTest::qWaitForWindowExposed(notch.panel()));
        QTest::qWait(100);
        QCOMPARE(QApplication::activeWindow(), &editor);
        QVERIFY(editor.hasFocus());
        QTest::keyClicks(&editor, u" Sir"_qs);
        QCOMPARE(editor.text(), u"Dear Sir"_qs);

        // The next card takes no focus either.
        notch.dismiss();
        QTRY_COMPARE(notch.current()->id, rig.model->threads().at(1).message.id);
        QTest::qWait(100);
        QCOMPARE(QApplication::activeWindow(), &editor);

        // "Reply" asks for the keyboard, and the field gets it.
        QTest::mouseClick(notch.card()->findChild<QPushButton *>(u"reply"_qs), Qt::LeftButton);
        QLineEdit *field = notch.card()->replyField();
        QVERIFY(field);
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClicks(field, u"Yes"_qs);
        QCOMPARE(field->text(), u"Yes"_qs);
        QCOMPARE(editor.text(), u"Dear Sir"_qs);
    }
};

QTEST_MAIN(NotchFocusTest)
#include "tst_notch_focus.moc"
