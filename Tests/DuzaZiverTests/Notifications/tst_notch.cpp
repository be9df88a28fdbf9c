// The alert panel offscreen over the demo mailbox and the real offline
// engine, with short fades and timers: which mail is announced, where the
// panel goes, what a card shows, and what each action does.

#include "../Model/ModelRig.h"

#include "Notifications/Notch.h"

#include "Engine/MailNotifications.h"
#include "Records/Log.h"
#include "Store/Database.h"
#include "Store/Store.h"

#include <QApplication>
#include <QClipboard>
#include <QEnterEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {

// Drives the alert panel controller and its cards over the demo model, checking which messages are
// announced, the log lines it writes, where the panel lands, what each card shows, and what each
// card action does. NotchRig wraps ModelRig with a controller whose hooks hand it the model and
// count window raises. Its helpers find card widgets by object name and filter the log for "panel:
// " lines. Each test builds its own rig, so the queue, the current card and the timers start
// empty. The short timings let fades and timed hides finish well inside the QTRY timeouts.
constexpr NotchController::Timing quick{20, 20, 2000, 4000, 300, 10};

// raised counts calls to the raiseMainIfOpen hook. notch is a member of the derived struct, so it
// is destroyed before the ModelRig base, and the controller goes before the model its hook
// returns.
struct NotchRig : ModelRig {
    int raised = 0;
    std::unique_ptr<NotchController> notch;

    // The model hook reads model on each call and does not capture the pointer once, so makeModel
    // only has to have run before the controller first asks for it.
    explicit NotchRig(NotchController::Timing timing = quick)
    {
        makeModel();
        NotchController::Hooks hooks;
        hooks.model = [this] { return model.get(); };
        hooks.raiseMainIfOpen = [this] { ++raised; };
        notch = std::make_unique<NotchController>(hooks, timing);
    }

    // Stored inbox messages, newest first, re-typed as the test needs.
    MessageRecord message(int index, bool bulk = false, const QString &code = {})
    {
        // at() asserts on an index past the stored threads. The copy is then overridden: the
        // default empty code means the message carries no code.
        MessageRecord m = model->threads().at(index).message;
        m.isBulk = bulk;
        m.otpCode = code;
        return m;
    }

    template<typename T = QWidget>
    T *part(const QString &name) const
    {
        // Returns nullptr while no card is shown instead of dereferencing a missing card.
        // findChild searches the card's whole widget tree by object name.
        return notch->card() ? notch->card()->findChild<T *>(name) : nullptr;
    }
    QString text(const QString &name) const
    {
        // The dynamic_cast yields null for an absent part and for a widget that is not an
        // ElidedText, so both read as an empty string in comparisons.
        const auto *label = dynamic_cast<ElidedText *>(part(name));
        return label ? label->text() : QString();
    }
    QStringList panelLines() const
    {
        QStringList lines;
        // Keeps only lines starting with "panel: ", in log order, so other lines from the engine
        // do not shift the indexes the tests read.
        for (const QString &line : engineRig.logLines()) {
            if (line.startsWith(u"panel: "))
                lines.append(line);
        }
        return lines;
    }
};

// In kind, 'b' marks bulk and 'c' adds a code, so "bc" is bulk with a code and "m" sets neither.
// uid sets the id and the thread, which keeps every message in a batch distinct.
MessageRecord typed(const QString &kind, int uid)
{
    MessageRecord m(u"A"_qs, 1, uid);
    m.id = uid;
    m.threadId = u"t%1"_qs.arg(uid);
    m.fromAddress = u"someone@example.org"_qs;
    m.isBulk = kind.contains(u'b');
    if (kind.contains(u'c'))
        m.otpCode = u"123456"_qs;
    return m;
}

} // namespace

// Runs each behaviour against a fresh NotchRig. All tests write into one log file, which is set up
// once per run in a temporary directory.
class NotchTest : public QObject {
    Q_OBJECT

    // The log the panel lines are read from is this run's own: tests run
    // beside each other would write theirs into a shared one.
    QTemporaryDir m_logDir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_logDir.isValid());
        // Points the log into the temporary directory before any rig is built, so every panel line
        // of this run lands in this run's own file.
        Velk::VelkLog::setURL(m_logDir.filePath(QStringLiteral("notch.log")));
        // Fixes the default locale so that text formatted through QLocale compares the same on
        // every machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // The keep rule and its log line: batches of plain ("m"), bulk ("b")
    // and bulk-with-code ("bc") mail.
    void keepRule_data()
    {
        QTest::addColumn<QString>("batch");
        QTest::addColumn<bool>("notifyBulk");
        QTest::addColumn<QVariant>("showNotch");
        QTest::addColumn<int>("kept");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain mail, panel key absent") << "m,m" << false << QVariant() << 2
                                                      << "panel: 2 new, 2 to announce (newsletters off)";
        QTest::newRow("three newsletters") << "b,b,b" << false << QVariant(true) << 0
                                           << "panel: 3 new, 0 to announce (newsletters off)";
        QTest::newRow("newsletter with a code") << "b,bc" << false << QVariant() << 1
                                                << "panel: 2 new, 1 to announce (newsletters off)";
        QTest::newRow("newsletters asked for") << "b,m" << true << QVariant() << 2
                                               << "panel: 2 new, 2 to announce (newsletters on)";
        // With the panel switched off nothing is announced, even though the keep rule on its own
        // would keep both messages.
        QTest::newRow("panel switched off") << "m,bc" << true << QVariant(false) << 0
                                            << "panel: switched off in Settings";
    }
    void keepRule()
    {
        QFETCH(QString, batch);
        QFETCH(bool, notifyBulk);
        QFETCH(QVariant, showNotch);
        QFETCH(int, kept);
        QFETCH(QString, line);
        NotchRig rig;
        rig.preferences.setValue(u"notifyBulk"_qs, notifyBulk);
        if (showNotch.isValid())
            rig.preferences.setValue(u"showNotch"_qs, showNotch.toBool());
        QList<MessageRecord> messages;
        for (const QString &kind : batch.split(u','))
            messages.append(typed(kind, int(messages.size()) + 1));
        // keptForAlert sees only the messages and notifyBulk, not showNotch. The switched-off row
        // therefore expects 2 from it: "m", plus "bc", which is kept because newsletters are on.
        // Another example: "b,bc" with newsletters off keeps only "bc", which gives 1.
        QCOMPARE(keptForAlert(messages, notifyBulk).size(), showNotch == QVariant(false) ? 2 : kept);

        rig.notch->announce(messages);
        // value(0) returns an empty string when no panel line was logged, so a missing line fails
        // the comparison instead of reading out of range.
        QCOMPARE(rig.panelLines().value(0), line);
        QCOMPARE(bool(rig.notch->current()), kept > 0);
        // The kept messages are the shown card plus the queue: for "m,m" that is one current card
        // and one queued card.
        QCOMPARE(rig.notch->queue().size() + (rig.notch->current() ? 1 : 0), kept);
    }

    void placement_data()
    {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("at");
        // The expected points follow x = screen.x + (screen.width − 400) / 2 and y = available.y +
        // 6. Here that is (1600 − 400) / 2 = 600 and 0 + 6.
        QTest::newRow("no top panel") << QRect(0, 0, 1600, 1000) << QRect(0, 0, 1600, 1000) << QPoint(600, 6);
        QTest::newRow("27 px top panel") << QRect(0, 0, 1600, 1000) << QRect(0, 27, 1600, 973) << QPoint(600, 33);
        // 1600 + (1920 − 400) / 2 = 2360, and y is 200 + 6. A dock at the bottom only shrinks the
        // height of the available area, not its top.
        QTest::newRow("second screen, bottom dock only")
            << QRect(1600, 200, 1920, 1080) << QRect(1600, 200, 1920, 1040) << QPoint(2360, 206);
        // A default QRect has width 0, so x is (0 − 400) / 2 = −200.
        QTest::newRow("no screen") << QRect() << QRect() << QPoint(-200, 6);
    }
    void placement()
    {
        QFETCH(QRect, screen);
        QFETCH(QRect, available);
        QFETCH(QPoint, at);
        QCOMPARE(notchPlacement(screen, available, QSize(400, 120)), at);
    }

    void placedAndLogged()
    {
        NotchRig rig;
        rig.notch->announce({rig.message(0)});
        QWidget *panel = rig.notch->panel();
        QVERIFY(panel && panel->isVisible());
        QCOMPARE(panel->width(), NotchCard::width);
        // Placement is checked against the same function applied to the primary screen and the
        // panel's actual size, not against fixed numbers.
        QCOMPARE(panel->pos(), notchPlacement(QGuiApplication::primaryScreen()->geometry(),
                                              QGuiApplication::primaryScreen()->availableGeometry(), panel->size()));
        // The attribute lets the panel appear without taking the active window from whatever the
        // user is typing into.
        QVERIFY(panel->testAttribute(Qt::WA_ShowWithoutActivating));
        // Among the lines, not at a place: a notice of new mail the engine
        // sends meanwhile logs a line of its own (seen once in CI).
        const QString shown = u"panel: shown at %1,%2 size %3x%4 visible=true screens=%5"_qs.arg(panel->x())
                                  .arg(panel->y())
                                  .arg(panel->width())
                                  .arg(panel->height())
                                  .arg(QGuiApplication::screens().size());
        QVERIFY2(rig.panelLines().contains(shown), qPrintable(rig.panelLines().join(u'\n')));
        // Opacity rises to 1 and the timed hide is pending.
        QTRY_COMPARE_WITH_TIMEOUT(panel->windowOpacity(), 1.0, 30000);
        QVERIFY(rig.notch->hidePending());
    }

    // What a card shows, by message.
    void cardRows_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("bulk");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("shownSubject");
        QTest::addColumn<QStringList>("parts");
        QTest::newRow("plain") << "Ana" << "Lunch" << false << "" << "Ana" << "Lunch"
                               << QStringList{u"preview"_qs, u"buttonRow"_qs};
        // A missing name falls back to the address, and a missing subject to "(No subject)".
        QTest::newRow("no name, no subject") << "" << "" << false << "" << "ana@example.org" << "(No subject)"
                                             << QStringList{u"preview"_qs, u"buttonRow"_qs};
        // A code replaces both the preview and the button row with a code row, for bulk mail as
        // well.
        QTest::newRow("code") << "Ana" << "Your code" << false << "482913" << "Ana" << "Your code"
                              << QStringList{u"codeRow"_qs};
        QTest::newRow("bulk with code") << "Shop" << "Sign in" << true << "482913" << "Shop" << "Sign in"
                                        << QStringList{u"codeRow"_qs};
        QTest::newRow("bulk") << "Shop" << "Sale" << true << "" << "Shop" << "Sale" << QStringList{u"preview"_qs};
    }
    void cardRows()
    {
        QFETCH(QString, name);
        QFETCH(QString, subject);
        QFETCH(bool, bulk);
        QFETCH(QString, code);
        QFETCH(QString, sender);
        QFETCH(QString, shownSubject);
        QFETCH(QStringList, parts);
        MessageRecord m;
        m.fromName = name;
        m.fromAddress = u"ana@example.org"_qs;
        m.subject = subject;
        m.snippet = u"A <b>preview</b> & more"_qs;
        m.isBulk = bulk;
        m.otpCode = code;
        QStringList calls;
        NotchCardActions actions;
        actions.open = [&] { calls << u"open"_qs; };
        actions.dismiss = [&] { calls << u"dismiss"_qs; };
        actions.reply = [&](const QString &text) { calls << u"reply:"_qs + text; };
        // Each message is built twice. With 0 waiting there is no colour, and there is no "+N"
        // label and no account dot. With 3 waiting the colour is red, and both the "+3" label and
        // the dot appear.
        for (const int waiting : {0, 3}) {
            NotchCard card(m, waiting, waiting ? std::optional<QColor>(Qt::red) : std::nullopt, Qt::blue, actions);
            card.show();
            const auto text = [&](const char *part) {
                const auto *label = dynamic_cast<ElidedText *>(card.findChild<QWidget *>(QString::fromLatin1(part)));
                return label ? label->text() : QString();
            };
            QCOMPARE(text("sender"), sender);
            QCOMPARE(text("subject"), shownSubject);
            QCOMPARE(text("waiting"), waiting ? u"+3"_qs : QString());
            QCOMPARE(bool(card.findChild<QWidget *>(u"accountDot"_qs)), waiting > 0);
            for (const char *part : {"preview", "codeRow", "buttonRow"})
                QCOMPARE(bool(card.findChild<QWidget *>(QString::fromLatin1(part))), parts.contains(QLatin1String(part)));
            if (!code.isEmpty())
                QCOMPARE(text("code"), code);
        }
        // A fresh card with nothing waiting, used only to exercise the actions.
        NotchCard card(m, 0, std::nullopt, Qt::blue, actions);
        card.show();
        // The close button closes only; the header opens.
        QTest::mouseClick(card.findChild<QToolButton *>(u"close"_qs), Qt::LeftButton);
        QCOMPARE(calls, QStringList{u"dismiss"_qs});
        // The click at (2,2) lands inside the header, away from the close button.
        QTest::mouseClick(card.findChild<QWidget *>(u"header"_qs), Qt::LeftButton, {}, QPoint(2, 2));
        QCOMPARE(calls.last(), u"open"_qs);
        if (!parts.contains(u"buttonRow"_qs))
            return;
        // The reply row: Return reports even blanks; the send button is off for them.
        QTest::mouseClick(card.findChild<QPushButton *>(u"reply"_qs), Qt::LeftButton);
        QVERIFY(card.replyField());
        QCOMPARE(card.replyField()->placeholderText(), u"Reply to "_qs + sender);
        // The button row goes away after the field appears, so the test waits for its removal
        // instead of checking it at once.
        QTRY_VERIFY_WITH_TIMEOUT(!card.findChild<QWidget *>(u"buttonRow"_qs), 30000);
        card.replyField()->setText(u"  \t"_qs);
        QVERIFY(!card.findChild<QToolButton *>(u"send"_qs)->isEnabled());
        // Emitting returnPressed directly skips the disabled send button. This shows the card
        // passes even blank text on to the reply action, and leaves any filtering to whoever
        // receives it.
        emit card.replyField()->returnPressed();
        QCOMPARE(calls.last(), u"reply:  \t"_qs);
        card.replyField()->setText(u"ok"_qs);
        QVERIFY(card.findChild<QToolButton *>(u"send"_qs)->isEnabled());
    }

    // Two together: the first says "+1"; a late third does not change it;
    // the second follows after the fade.
    void queueAndFade()
    {
        NotchRig rig;
        rig.notch->announce({rig.message(0), rig.message(1)});
        QCOMPARE(rig.notch->current()->id, rig.message(0).id);
        // The "+1" counts messages waiting when the card was built. The third message queued
        // afterwards does not update it, although the queue now holds two.
        QCOMPARE(rig.text(u"waiting"_qs), u"+1"_qs);
        rig.notch->announce({rig.message(2)});
        QCOMPARE(rig.text(u"waiting"_qs), u"+1"_qs);
        QCOMPARE(rig.notch->queue().size(), 2);

        rig.notch->dismiss();
        QVERIFY(rig.notch->fading());
        QTRY_COMPARE_WITH_TIMEOUT(rig.notch->current()->id, rig.message(1).id, 30000);
        // The second card is built with only the third message waiting behind it, so it also says
        // "+1".
        QCOMPARE(rig.text(u"waiting"_qs), u"+1"_qs);
        QVERIFY(rig.notch->panel()->isVisible());

        // Opening selects the conversation under All Inboxes; the window is
        // raised only through the hook (which leaves a closed one closed).
        QTest::mouseClick(rig.notch->card()->findChild<QPushButton *>(u"open"_qs), Qt::LeftButton);
        // Opening goes through the hook exactly once. The controller does not raise the window
        // itself.
        QCOMPARE(rig.raised, 1);
        QCOMPARE(rig.model->selection(), ThreadIdSet{rig.message(1).threadId});
        QTRY_COMPARE_WITH_TIMEOUT(rig.notch->current()->id, rig.message(2).id, 30000);
        // The last card has nothing behind it, so the waiting label is absent and reads empty.
        QCOMPARE(rig.text(u"waiting"_qs), QString());
        // The timed hide ends the last card and the panel goes.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.notch->current(), 30000);
        QVERIFY(!rig.notch->panel()->isVisible());
    }

    void hoverHoldsTheCard()
    {
        NotchRig rig;
        rig.notch->announce({rig.message(0, false, u"555111"_qs)});
        QVERIFY(rig.notch->hidePending());
        // A card with a code is given longer than the plain show time before its timed hide.
        QVERIFY(rig.notch->hideRemainingMs() > quick.showMs);
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(rig.notch->card(), &enter);
        // Hovering stops the timed hide entirely, so the card stays while the pointer is over it.
        QVERIFY(!rig.notch->hidePending());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(rig.notch->card(), &leave);
        QVERIFY(rig.notch->hidePending());
        // The short wait, not the code's long one (timers may round up a little).
        QVERIFY(rig.notch->hideRemainingMs() <= quick.afterHoverMs + 50);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.notch->current(), 30000);
    }

    // A blank reply keeps the card; a typed one queues the text followed by
    // the quote, and the card goes.
    void replies()
    {
        NotchRig rig;
        const MessageRecord message = rig.message(0);
        rig.notch->announce({message});
        QTest::mouseClick(rig.part<QPushButton>(u"reply"_qs), Qt::LeftButton);
        QLineEdit *field = rig.notch->card()->replyField();
        QVERIFY(field);
        // The offscreen platform never gives keyboard focus, so there the test only requires that
        // the field exists.
        QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus() || QGuiApplication::platformName() == u"offscreen", 30000);
        const qsizetype before = rig.store().outbox(u"pending"_qs).size();

        field->setText(u"   "_qs);
        emit field->returnPressed();
        QVERIFY(!rig.notch->fading());
        QCOMPARE(rig.notch->card()->replyField(), field);
        // A blank reply neither starts a fade nor replaces the field, and adds nothing to the
        // pending outbox.
        QCOMPARE(rig.store().outbox(u"pending"_qs).size(), before);

        field->setText(u"Sounds good "_qs);
        QTest::mouseClick(rig.part<QToolButton>(u"send"_qs), Qt::LeftButton);
        // The card goes in the same step that shows the toast.
        QTRY_VERIFY_WITH_TIMEOUT(rig.model->toast() && rig.model->toast()->text == u"Sending"_qs, 30000);
        const QList<OutboxItem> pending = rig.store().outbox(u"pending"_qs);
        QCOMPARE(pending.size(), before + 1);
        const ComposeSeed seed = rig.model->replySeed(AppModel::ReplyKind::reply, *rig.store().message(*message.id));
        // The trailing space in the typed text is kept, so the text is not trimmed. The reply
        // seed's body, which starts with a blank line, is appended after it.
        QCOMPARE(pending.last().body, u"Sounds good "_qs + seed.body);
        QVERIFY(seed.body.startsWith(u"\n\n"_qs));
        QCOMPARE(pending.last().subject, seed.subject);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.notch->current(), 30000);
    }

    // The copy button puts the code on the clipboard and closes the card.
    void copiesTheCode()
    {
        NotchRig rig;
        rig.notch->announce({rig.message(0, true, u"48 29 13"_qs)});
        QTest::mouseClick(rig.part<QPushButton>(u"copy"_qs), Qt::LeftButton);
        // "48 29 13" reaches the clipboard without its spaces.
        QCOMPARE(QGuiApplication::clipboard()->text(), u"482913"_qs);
        QCOMPARE(rig.model->toast()->text, u"Code copied"_qs);
        QVERIFY(rig.notch->fading());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.notch->current(), 30000);
    }

    void startTwiceFollowsOnce()
    {
        NotchRig rig;
        rig.notch->start();
        rig.notch->start();
        // A second start must not connect a second time. The single notice must give one
        // announcement and one log line, not two.
        MailNotifications::shared().postNewMail(NewMail{{rig.message(0)}, false});
        // Queued: nothing until the post has returned.
        QVERIFY(!rig.notch->current());
        QTRY_VERIFY_WITH_TIMEOUT(rig.notch->current(), 30000);
        QCOMPARE(rig.notch->queue().size(), 0);
        QCOMPARE(rig.panelLines().count(u"panel: 1 new, 1 to announce (newsletters off)"_qs), 1);
    }

    // A second dismiss during the fade (close clicked twice, the timer firing
    // as the user acts) must not run the next card's turn twice: the second
    // card stays; the action itself still runs.
    void dismissWhileFadingKeepsTheNextCard()
    {
        // The timing differs from quick only in its second value, 150 instead of 20.
        NotchRig rig({20, 150, 2000, 4000, 300, 10});
        rig.notch->announce({rig.message(0, false, u"111222"_qs), rig.message(1)});
        QTest::mouseClick(rig.part<QToolButton>(u"close"_qs), Qt::LeftButton);
        QTest::mouseClick(rig.part<QToolButton>(u"close"_qs), Qt::LeftButton);
        QTest::mouseClick(rig.part<QPushButton>(u"copy"_qs), Qt::LeftButton);
        // The copy action still runs on a card that is already fading out.
        QCOMPARE(QGuiApplication::clipboard()->text(), u"111222"_qs);
        rig.notch->dismiss();
        QTRY_COMPARE_WITH_TIMEOUT(rig.notch->current()->id, rig.message(1).id, 30000);
        QVERIFY(!rig.notch->fading());
        // The wait is longer than the changed timing value. If a doubled turn had run, the card
        // would have moved past message 1 or the panel would have gone.
        QTest::qWait(200);
        QCOMPARE(rig.notch->current()->id, rig.message(1).id);
        QVERIFY(rig.notch->panel()->isVisible());
        QCOMPARE(rig.notch->card()->message().id, rig.message(1).id);
    }

    // A reply that could not be queued leaves the card and its text.
    void unqueuedReplyKeepsTheCard()
    {
        NotchRig rig;
        rig.notch->announce({rig.message(0)});
        rig.store().db().write([](Sql::Connection &db) {
            // The trigger aborts every insert into outbox, so queueing the reply fails and the
            // model reports the failure in a toast.
            db.run("CREATE TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        });
        QTest::mouseClick(rig.part<QPushButton>(u"reply"_qs), Qt::LeftButton);
        QLineEdit *field = rig.notch->card()->replyField();
        field->setText(u"On my way"_qs);
        emit field->returnPressed();
        QTRY_VERIFY_WITH_TIMEOUT(rig.model->toast(), 30000);
        QVERIFY(rig.model->toast()->text.startsWith(u"The message could not be queued"_qs));
        QVERIFY(!rig.notch->fading());
        // The failed send leaves the card in place, without a fade and with the typed text still
        // in the field.
        QCOMPARE(rig.notch->card()->replyField()->text(), u"On my way"_qs);
        QVERIFY(rig.notch->panel()->isVisible());
    }
};

QTEST_MAIN(NotchTest)
#include "tst_notch.moc"
