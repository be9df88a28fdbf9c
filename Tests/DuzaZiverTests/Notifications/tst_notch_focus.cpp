// On a virtual X server: the panel comes and goes without taking the
// keyboard from the window being typed into, until "Reply" is clicked.

#include "../Model/ModelRig.h"

#include "Notifications/MenuBarInbox.h"
#include "Notifications/Notch.h"

#include "Store/Database.h"
#include "Store/Store.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {

// The screen around a window, as X draws it, to <build>/screenshots/.
void picture(const QWidget &window, const QString &name)
{
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    const QRect around = window.frameGeometry().adjusted(-24, -6, 24, 24);
    QGuiApplication::primaryScreen()
        ->grabWindow(0, around.x(), around.y(), around.width(), around.height())
        .save(QStringLiteral(SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
}

} // namespace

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
        QTRY_COMPARE_WITH_TIMEOUT(notch.current()->id, rig.model->threads().at(1).message.id, 30000);
        QTest::qWait(100);
        QCOMPARE(QApplication::activeWindow(), &editor);

        // "Reply" asks for the keyboard, and the field gets it.
        QTest::mouseClick(notch.card()->findChild<QPushButton *>(u"reply"_qs), Qt::LeftButton);
        QLineEdit *field = notch.card()->replyField();
        QVERIFY(field);
        QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus(), 30000);
        QTest::keyClicks(field, u"Yes"_qs);
        QCOMPARE(field->text(), u"Yes"_qs);
        QCOMPARE(editor.text(), u"Dear Sir"_qs);
        picture(*notch.panel(), u"notch-reply"_qs);
    }

    // Pictures to look at: a card with a code, one waiting behind another,
    // and the tray's inbox.
    void pictures()
    {
        ModelRig rig;
        rig.makeModel();
        NotchController::Hooks hooks;
        hooks.model = [&] { return rig.model.get(); };
        NotchController notch(hooks, {10, 10, 60000, 60000, 60000, 10});
        QList<MessageRecord> messages;
        for (int i = 0; i < 3; ++i)
            messages << rig.model->threads().at(i).message;
        messages[1].otpCode = u"482913"_qs;
        notch.announce(messages);
        QVERIFY(QTest::qWaitForWindowExposed(notch.panel()));
        QTRY_COMPARE_WITH_TIMEOUT(notch.panel()->windowOpacity(), 1.0, 30000);
        QTest::qWait(100);
        picture(*notch.panel(), u"notch-card"_qs);
        notch.dismiss();
        QTRY_VERIFY_WITH_TIMEOUT(notch.current() && !notch.current()->otpCode.isEmpty(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(notch.panel()->windowOpacity(), 1.0, 30000);
        QTest::qWait(100);
        picture(*notch.panel(), u"notch-code"_qs);

        const QList<ThreadSummary> threads = rig.model->threads();
        rig.store().db().write([&](Sql::Connection &db) {
            db.run("UPDATE message SET otpCode = '731904' WHERE id = ?", *threads.at(1).message.id);
        });
        MenuBarInbox inbox(*rig.model, {});
        inbox.move(200, 200);
        inbox.show();
        QVERIFY(QTest::qWaitForWindowExposed(&inbox));
        QTest::qWait(100);
        picture(inbox, u"menubar-inbox"_qs);
    }
};

QTEST_MAIN(NotchFocusTest)
#include "tst_notch_focus.moc"
