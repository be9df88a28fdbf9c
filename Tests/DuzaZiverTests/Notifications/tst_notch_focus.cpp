// On a virtual X server: the panel comes and goes without taking the
// keyboard from the window being typed into, until "Reply" is clicked.

#include "../Model/ModelRig.h"

#include "Notifications/MenuBarInbox.h"
#include "Notifications/Notch.h"

#include "Store/Database.h"
#include "Store/Store.h"

#include <QApplication>
#include <QDir>
#include <QScopeGuard>
#include <QScreen>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <xcb/xcb.h>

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

xcb_atom_t atom(xcb_connection_t *connection, const QByteArray &name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.constData()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return atom;
}

// The names in a window's _NET_WM_STATE, read from the server.
QByteArrayList netWmState(xcb_connection_t *connection, xcb_window_t window)
{
    QByteArrayList names;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, window, atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 1024), nullptr);
    if (reply && reply->format == 32) {
        const auto *values = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
        for (uint32_t i = 0; i < reply->value_len; ++i) {
            xcb_get_atom_name_reply_t *name =
                xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, values[i]), nullptr);
            if (name)
                names << QByteArray(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
            free(name);
        }
    }
    free(reply);
    return names;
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

    // A task list or a pager, reading the panel's window from the server as
    // any other client does, leaves it out and still keeps it above. Again
    // for the next batch, after the window manager cleared the state of the
    // withdrawn window.
    void staysOutOfTaskLists()
    {
        ModelRig rig;
        rig.makeModel();
        NotchController::Hooks hooks;
        hooks.model = [&] { return rig.model.get(); };
        NotchController notch(hooks, {10, 10, 60000, 60000, 60000, 10});
        xcb_connection_t *taskList = xcb_connect(nullptr, nullptr);
        const auto guard = qScopeGuard([&] { xcb_disconnect(taskList); });
        QVERIFY(!xcb_connection_has_error(taskList));

        for (int batch = 0; batch < 2; ++batch) {
            notch.announce({rig.model->threads().at(batch).message});
            QVERIFY(QTest::qWaitForWindowExposed(notch.panel()));
            const auto window = xcb_window_t(notch.panel()->winId());
            const QByteArrayList state = netWmState(taskList, window);
            for (const char *name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"})
                QVERIFY2(state.contains(name), (QByteArray(name) + " not in " + state.join(' ')).constData());

            notch.dismiss();
            QTRY_VERIFY_WITH_TIMEOUT(!notch.panel()->isVisible(), 30000);
            // What a window manager does to a withdrawn window.
            xcb_delete_property(taskList, window, atom(taskList, "_NET_WM_STATE"));
            QVERIFY(netWmState(taskList, window).isEmpty());
        }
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
