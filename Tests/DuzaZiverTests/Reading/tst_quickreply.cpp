// The reply box under a conversation, over the demo mailbox (in-memory
// store, offline engine on a manual clock, animations on a hand-driven
// clock) with an assistant that counts its requests and answers when the
// test lets it.

#include "../Model/ModelRig.h"
#include "../Shell/FakePortal.h"
#include "FakeAssistant.h"

#include "Contrast.h"

#include "Reading/AssistantService.h"
#include "Reading/QuickReplyBar.h"
#include "Reading/ReaderView.h"

#include "Model/Motion.h"
#include "Model/Preferences.h"
#include "Model/Theme.h"

#include "Engine/MailNotifications.h"
#include "Store/Database.h"

#include <QApplication>
#include <QDBusConnection>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QToolButton>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {

// Shared across tests so each question gets a fresh id, and with it a fresh thread and Message-ID;
// suggestion cache entries are keyed by that id.
qint64 nextId = 5000;

// A question from someone else to the work account, a fresh id each time.
MessageRecord question(const QString &fromName = QStringLiteral("Lena Ashgrove"),
                       const QString &fromAddress = QStringLiteral("lena.ashgrove@kestrel-works.example"))
{
    MessageRecord message;
    // Pre-increment: the first question has id 5001.
    message.id = ++nextId;
    message.accountId = QStringLiteral("demo-work");
    // The thread comes from the id, so each question is its own conversation.
    message.threadId = QStringLiteral("thread-%1").arg(*message.id);
    message.messageId = QStringLiteral("<q%1@kestrel-works.example>").arg(*message.id);
    message.subject = QStringLiteral("Review on Thursday?");
    message.fromName = fromName;
    message.fromAddress = fromAddress;
    // Addressed to Mira, whose address the recipient rows treat as the account's own.
    message.toList = MessageRecord::encodeAddresses({{QStringLiteral("Mira"), QStringLiteral("mira.valden@kestrel-works.example")}});
    message.bodyText = QStringLiteral("Does Thursday work?");
    // Suggestions are wanted only for a message that asks a question.
    message.asksQuestion = true;
    message.bodyState = 1;
    message.date = 1'799'990'000;
    return message;
}

// A model over the demo mailbox with a fake assistant; compose openings are captured in opened
// instead of opening a window.
struct BarRig : ModelRig {
    FakeAssistant assistant;
    QList<ComposeSeed> opened;
    std::unique_ptr<QuickReplyBar> bar;

    BarRig()
    {
        // The model must exist before the compose hook is set on it.
        makeModel();
        model->setOpenCompose([this](const ComposeSeed &seed) { opened.append(seed); });
    }

    // Replaces any earlier bar, which unique_ptr destroys, and waits for the window to be active
    // so key clicks and focus reach it.
    QuickReplyBar &show(const MessageRecord &message)
    {
        bar = std::make_unique<QuickReplyBar>(*model, assistant, message);
        bar->resize(600, 120);
        bar->show();
        bar->activateWindow();
        if (!QTest::qWaitForWindowActive(bar.get()))
            QTest::qFail("the bar never became active", __FILE__, __LINE__);
        return *bar;
    }

    // Only pending rows, the ones a queued reply adds.
    QList<OutboxItem> outbox() const { return engineRig.store->outbox(QStringLiteral("pending")); }
};

// Installed once in initTestCase; tests move animation time with advanceBy in 16ms frames.
ManualAnimationDriver *driver = nullptr;

// One colour all over: nothing drawn on the background.
bool plain(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != image.pixel(0, 0))
                return false;
    return true;
}

// The desktop's settings portal on the test's bus. It answers from a thread
// of its own: the bar asks it with a blocking call from the main thread.
struct PortalRig {
    QThread thread;
    FakePortal portal;
    // A separate named connection to the session bus, so the service can be registered and dropped
    // without touching the default connection.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("portal"));

    explicit PortalRig(bool enableAnimations)
    {
        portal.enableAnimations = enableAnimations;
        // The portal runs in its own thread so a blocking call from the main thread can still be
        // answered.
        portal.moveToThread(&thread);
        thread.start();
        // Registers the object path and then the service name; either failing records a failure.
        if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal, QDBusConnection::ExportAllSlots) ||
            !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")))
            QTest::qFail("no portal on the test's bus", __FILE__, __LINE__);
    }
    // Drops the service and the connection first and stops the thread last.
    ~PortalRig()
    {
        bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        thread.quit();
        thread.wait();
    }
};

} // namespace

class tst_QuickReply : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // English locale so placeholders and toasts compare as written.
        qputenv("LC_ALL", "en_US.UTF-8");
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // One driver for every test; it owns animation time, so animations advance only when a
        // test moves the clock.
        driver = new ManualAnimationDriver(this);
        driver->install();
    }

    // Someone else's mail: the placeholder names the sender, else their address, and suggestions
    // are wanted. Mail from the own address, matched in any case, names the first To, else its
    // address, and without a decodable To says "Reply to everyone".
    void recipient_data()
    {
        QTest::addColumn<QString>("fromName");
        QTest::addColumn<QString>("fromAddress");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("placeholder");
        QTest::addColumn<bool>("wants");
        const QString to = MessageRecord::encodeAddresses({{QStringLiteral("Jonah Pell"), QStringLiteral("j@x.example")}});
        QTest::newRow("someone else") << "Lena" << "lena@x.example" << to << "Reply to Lena" << true;
        QTest::newRow("someone without a name") << "" << "lena@x.example" << to << "Reply to lena@x.example" << true;
        QTest::newRow("own, any case") << "Mira" << "MIRA.Valden@kestrel-works.example" << to << "Reply to Jonah Pell"
                                       << false;
        QTest::newRow("own, nameless To")
            << "Mira" << "mira.valden@kestrel-works.example"
            << MessageRecord::encodeAddresses({{QString(), QStringLiteral("j@x.example")}}) << "Reply to j@x.example"
            << false;
        // An empty JSON list and text that is not JSON both fall back to "Reply to everyone".
        QTest::newRow("own, no To") << "Mira" << "mira.valden@kestrel-works.example" << "[]" << "Reply to everyone"
                                    << false;
        QTest::newRow("own, undecodable To")
            << "Mira" << "mira.valden@kestrel-works.example" << "not json" << "Reply to everyone" << false;
    }

    void recipient()
    {
        QFETCH(QString, fromName);
        QFETCH(QString, fromAddress);
        QFETCH(QString, to);
        QFETCH(QString, placeholder);
        QFETCH(bool, wants);
        BarRig rig;
        MessageRecord message = question(fromName, fromAddress);
        message.toList = to;
        QuickReplyBar &bar = rig.show(message);
        QCOMPARE(bar.editor()->placeholderText(), placeholder);
        QCOMPARE(bar.wantsSuggestions(), wants);
        // One request, made when the bar is shown, when suggestions are wanted; none otherwise.
        QCOMPARE(rig.assistant.suggestionRequests, wants ? 1 : 0);
    }

    // Suggestions only for a question from someone else, with an assistant.
    void wantsSuggestions_data()
    {
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("bulk");
        QTest::addColumn<bool>("asks");
        QTest::addColumn<bool>("wants");
        // Each row turns off one condition: no assistant, bulk mail, or no question.
        QTest::newRow("question") << true << false << true << true;
        QTest::newRow("no assistant") << false << false << true << false;
        QTest::newRow("bulk") << true << true << true << false;
        QTest::newRow("no question") << true << false << false << false;
    }

    void wantsSuggestions()
    {
        QFETCH(bool, available);
        QFETCH(bool, bulk);
        QFETCH(bool, asks);
        QFETCH(bool, wants);
        BarRig rig;
        rig.assistant.available = available;
        MessageRecord message = question();
        message.isBulk = bulk;
        message.asksQuestion = asks;
        QuickReplyBar &bar = rig.show(message);
        QCOMPARE(bar.wantsSuggestions(), wants);
        // Polled because the row may change after the bar is first shown.
        QTRY_COMPARE_WITH_TIMEOUT(bar.suggestionRow()->isVisible(), wants, 30000);
        // The draft button depends only on the assistant; Expand shows in every row.
        QCOMPARE(bar.draftButton()->isVisible(), available);
        QVERIFY(bar.expandButton()->isVisible());
    }

    // Blanks only: Send off and Ctrl+Return inert. Leading blanks are sent;
    // the box empties and lets go of the focus once the reply is queued, and
    // until then takes no typing and no second send.
    void send()
    {
        BarRig rig;
        const MessageRecord message = question();
        QuickReplyBar &bar = rig.show(message);
        bar.editor()->setFocus();
        QTest::keyClicks(bar.editor(), QStringLiteral("  "));
        // A plain Return adds no send, and with blanks only Send stays disabled.
        QTest::keyClick(bar.editor(), Qt::Key_Return);
        QVERIFY(!bar.sendButton()->isEnabled());
        // Ctrl+Return on blanks queues nothing.
        QTest::keyClick(bar.editor(), Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(rig.outbox().isEmpty());

        // The leading blanks are kept and sent as typed.
        bar.editor()->setPlainText(QStringLiteral("  Yes, see you."));
        QVERIFY(bar.sendButton()->isEnabled());
        bar.editor()->setFocus();
        // The store's writer held, so the queueing waits meanwhile.
        rig.store().db().batch([&] {
            QTest::keyClick(bar.editor(), Qt::Key_Return, Qt::ControlModifier);
            // While sending the editor is read-only, Send disabled, and further typing and a
            // second Ctrl+Return change nothing.
            QVERIFY(bar.isSending());
            QVERIFY(bar.editor()->isReadOnly());
            QVERIFY(!bar.sendButton()->isEnabled());
            QTest::keyClicks(bar.editor(), QStringLiteral("x"));
            QTest::keyClick(bar.editor(), Qt::Key_Return, Qt::ControlModifier);
            QCOMPARE(bar.editor()->toPlainText(), QStringLiteral("  Yes, see you."));
        });
        // The batch is released, so the queueing completes and the bar returns to normal.
        QTRY_VERIFY_WITH_TIMEOUT(!bar.isSending(), 30000);
        QVERIFY(!bar.editor()->isReadOnly());
        const QList<OutboxItem> rows = rig.outbox();
        QCOMPARE(rows.size(), 1);
        const ComposeSeed seed = rig.model->replySeed(AppModel::ReplyKind::reply, message);
        // The body is the typed text followed by the reply seed's body, which holds the quotation.
        QCOMPARE(rows.first().body, QStringLiteral("  Yes, see you.") + seed.body);
        QVERIFY(rows.first().body.contains(QStringLiteral("\n\nOn ")));
        QCOMPARE(rows.first().inReplyTo, message.messageId);
        QCOMPARE(rows.first().subject, QStringLiteral("Re: Review on Thursday?"));
        // The reply goes to the sender alone.
        QCOMPARE(MessageRecord::decodeAddresses(rows.first().toList), (QList<MailAddress>{{QStringLiteral("Lena Ashgrove"),
                                                        QStringLiteral("lena.ashgrove@kestrel-works.example")}}));
        QVERIFY(bar.editor()->toPlainText().isEmpty());
        // The editor empties and gives up focus once queued.
        QVERIFY(!bar.editor()->hasFocus());
        QCOMPARE(rig.model->toast()->text, QStringLiteral("Sending"));
    }

    // Ctrl+Return sends from anywhere in the bar, not only the text; the
    // accent chosen while the bar is open colours its Send at once.
    void sendKeyAndAccentAcrossTheBar()
    {
        BarRig rig;
        QuickReplyBar &bar = rig.show(question());
        // An accent's colour name, as it appears in the Send button's style sheet.
        const auto accentOf = [] (AccentTheme::Case theme) { return AccentTheme::color(theme).name(); };
        rig.preferences.setValue(QString::fromLatin1(PreferenceKey::themeAccent), AccentTheme::word(AccentTheme::green));
        // Changing the preference colours Send at once, and the earlier accent leaves the style
        // sheet.
        QVERIFY(bar.sendButton()->styleSheet().contains(accentOf(AccentTheme::green)));
        rig.preferences.setValue(QString::fromLatin1(PreferenceKey::themeAccent), AccentTheme::word(AccentTheme::purple));
        QVERIFY(bar.sendButton()->styleSheet().contains(accentOf(AccentTheme::purple)));
        QVERIFY(!bar.sendButton()->styleSheet().contains(accentOf(AccentTheme::green)));

        bar.editor()->setPlainText(QStringLiteral("On my way"));
        // Focus on the Expand button, not the editor.
        bar.expandButton()->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(bar.expandButton()->hasFocus(), 30000);
        // Ctrl+Return on Expand sends the text instead of expanding: nothing opens compose.
        QTest::keyClick(bar.expandButton(), Qt::Key_Return, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(rig.outbox().size(), 1, 30000);
        QVERIFY(rig.outbox().first().body.startsWith(QStringLiteral("On my way")));
        QVERIFY(rig.opened.isEmpty());
    }

    // The look switched while the bar is open under a conversation: its
    // disabled Send takes the new look's grey, the same as a bar opened in
    // that look.
    void disabledSendFollowsTheLook()
    {
        BarRig rig;
        // Sets the appearance, applies it and processes events so palette changes reach the
        // widgets.
        const auto look = [&](const QString &word) {
            rig.preferences.setValue(QString::fromLatin1(PreferenceKey::themeAppearance), word);
            AppearanceMode::apply(rig.preferences, nullptr);
            QCoreApplication::processEvents();
        };
        // In a window, as the reader holds it.
        const auto sendIn = [&](QWidget &window) {
            auto *bar = new QuickReplyBar(*rig.model, rig.assistant, question(), &window);
            bar->resize(600, 120);
            window.resize(600, 120);
            window.show();
            if (!QTest::qWaitForWindowExposed(&window))
                QTest::qFail("the window never came on screen", __FILE__, __LINE__);
            return bar->sendButton();
        };
        // The text colour read from a grab of the button.
        const auto ink = [](QPushButton *send) { return Velk::Test::textColours(send->grab().toImage()).text; };
        look(QStringLiteral("light"));
        // Puts the light look back when the test ends, even after a failure.
        const auto restore = qScopeGuard([&] { look(QStringLiteral("light")); });
        QWidget reader;
        QPushButton *send = sendIn(reader);
        QVERIFY(!send->isEnabled());
        const QColor light = ink(send);
        look(QStringLiteral("dark"));
        // The disabled Send on screen changes its grey with the look.
        QVERIFY(ink(send) != light);
        QWidget later;
        QPushButton *opened = sendIn(later);
        QVERIFY(!opened->isEnabled());
        // It matches a bar created after the switch.
        QCOMPARE(ink(send), ink(opened));
    }

    // A sender's display name cannot add a recipient to the reply.
    void hostileSenderName()
    {
        BarRig rig;
        // The display name holds a comma and an address; the To must stay one entry with that
        // whole text as the name.
        QuickReplyBar &bar = rig.show(question(QStringLiteral("x@attacker.example, Bob"), QStringLiteral("bob@x.example")));
        bar.editor()->setPlainText(QStringLiteral("Hi"));
        // send() is called directly, with no keys.
        bar.send();
        QTRY_COMPARE_WITH_TIMEOUT(rig.outbox().size(), 1, 30000);
        QCOMPARE(MessageRecord::decodeAddresses(rig.outbox().first().toList),
                 (QList<MailAddress>{{QStringLiteral("x@attacker.example, Bob"), QStringLiteral("bob@x.example")}}));
    }

    // A reply that cannot be queued stays in the box, with the toast.
    void queueingFailureKeepsTheText()
    {
        BarRig rig;
        // Dropping the outbox table makes every queueing attempt fail.
        rig.store().db().write([](Sql::Connection &db) { db.executeScript(QStringLiteral("DROP TABLE outbox")); });
        QuickReplyBar &bar = rig.show(question());
        bar.editor()->setPlainText(QStringLiteral("Yes"));
        bar.send();
        QTRY_VERIFY_WITH_TIMEOUT(!bar.isSending(), 30000);
        // The text stays, editable, with Send enabled, and the toast starts with the failure
        // message.
        QCOMPARE(bar.editor()->toPlainText(), QStringLiteral("Yes"));
        QVERIFY(!bar.editor()->isReadOnly());
        QVERIFY(bar.sendButton()->isEnabled());
        QVERIFY(rig.model->toast()->text.startsWith(QStringLiteral("The message could not be queued: ")));
    }

    // Expanding opens compose with the typed text before the quotation.
    void expand()
    {
        BarRig rig;
        const MessageRecord message = question();
        QuickReplyBar &bar = rig.show(message);
        bar.editor()->setPlainText(QStringLiteral("Typed"));
        // Expanding calls the compose hook once and empties the editor.
        bar.expandButton()->click();
        QCOMPARE(rig.opened.size(), 1);
        const ComposeSeed seed = rig.model->replySeed(AppModel::ReplyKind::reply, message);
        // The typed text comes before the seed's body; the recipients are the seed's own.
        QCOMPARE(rig.opened.first().body, QStringLiteral("Typed") + seed.body);
        QCOMPARE(rig.opened.first().to, seed.to);
        QVERIFY(bar.editor()->toPlainText().isEmpty());
    }

    // Asked once per message: a new bar for it hits the cache; a chip and a
    // draft replace the text.
    void suggestionsAndDraft()
    {
        BarRig rig;
        const MessageRecord message = question();
        QuickReplyBar &bar = rig.show(message);
        // One request, made when the bar was shown.
        QCOMPARE(rig.assistant.suggestionRequests, 1);
        QTRY_COMPARE_WITH_TIMEOUT(bar.suggestions(), rig.assistant.suggestionAnswer, 30000);
        QVERIFY(bar.suggestionRow()->isVisible());
        // Hiding and showing the bar again asks nothing more.
        bar.hide();
        bar.show();
        bar.findChild<QToolButton *>(QStringLiteral("hideSuggestions"))->click();
        // A second of animation time lets the row finish sliding out.
        driver->advanceBy(1000);
        QVERIFY(!bar.suggestionRow()->isVisible());
        // A new bar for the same message answers from the cache: still one request.
        QuickReplyBar &again = rig.show(message);
        QCOMPARE(again.suggestions(), rig.assistant.suggestionAnswer);
        QCOMPARE(rig.assistant.suggestionRequests, 1);

        again.editor()->setPlainText(QStringLiteral("typed"));
        // A chip replaces the typed text, takes the focus and sends nothing.
        again.findChildren<QToolButton *>(QStringLiteral("suggestion")).at(1)->click();
        QCOMPARE(again.editor()->toPlainText(), rig.assistant.suggestionAnswer.at(1));
        QVERIFY(again.editor()->hasFocus());
        QVERIFY(rig.outbox().isEmpty());

        again.editor()->setPlainText(QStringLiteral("typed"));
        // While hold is set the assistant answers only on release().
        rig.assistant.hold = true;
        // While drafting the draft button is disabled.
        again.draftButton()->click();
        QVERIFY(again.isDrafting());
        QVERIFY(!again.draftButton()->isEnabled());
        rig.assistant.release();
        QTRY_VERIFY_WITH_TIMEOUT(!again.isDrafting(), 30000);
        // The draft answer replaces the typed text.
        QCOMPARE(again.editor()->toPlainText(), *rig.assistant.draftAnswer);

        // With no draft answer the draft fails and the toast reports it; the editor ends with the
        // text compared below.
        rig.assistant.draftAnswer.reset();
        again.draft();
        rig.assistant.release();
        QTRY_VERIFY_WITH_TIMEOUT(!again.isDrafting(), 30000);
        QCOMPARE(again.editor()->toPlainText(), QStringLiteral("Thanks, I will be there."));
        QCOMPARE(rig.model->toast()->text, QStringLiteral("A reply could not be drafted."));
    }

    // An answer springs up into the row from its bottom edge, fading in, and
    // is then drawn directly, in place; hiding slides it back out before the
    // row goes. With reduced motion it only fades. A cache hit and an empty
    // answer change the row at once.
    void suggestionRowMotion_data()
    {
        QTest::addColumn<bool>("reduced");
        QTest::newRow("motion") << false;
        QTest::newRow("reduced motion") << true;
    }

    void suggestionRowMotion()
    {
        QFETCH(bool, reduced);
        // The portal reports animations on or off; off stands for reduced motion.
        PortalRig portal(!reduced);
        BarRig rig;
        rig.assistant.hold = true;
        const MessageRecord message = question();
        QuickReplyBar &bar = rig.show(message);
        QWidget *row = bar.suggestionRow();
        // The row shows while the answer is awaited.
        QVERIFY(row->isVisible()); // waiting for the answer

        rig.assistant.release();
        QTRY_COMPARE_WITH_TIMEOUT(bar.suggestions(), rig.assistant.suggestionAnswer, 30000);
        // A QPointer, because the transition goes away when it finishes and the test checks it
        // turns null.
        QPointer<RowTransition> transition = bar.rowTransition();
        QVERIFY(transition);
        QCOMPARE(row->graphicsEffect(), transition.data());
        QCoreApplication::processEvents(); // the row's new layout
        // It starts invisible; with motion it sits a full row height down, with reduced motion in
        // place.
        QCOMPARE(transition->opacity(), 0.0);
        QCOMPARE(transition->shift(), reduced ? 0.0 : qreal(row->height()));
        // Nothing of the row is drawn yet.
        QVERIFY(plain(bar.grab(row->geometry()).toImage())); // nothing of it drawn yet

        // One 16ms frame moves opacity between 0 and 1, and the shift too unless motion is
        // reduced.
        driver->advanceBy(16);
        QVERIFY(transition);
        QVERIFY(transition->opacity() > 0 && transition->opacity() < 1);
        if (reduced)
            QCOMPARE(transition->shift(), 0.0);
        else
            QVERIFY(transition->shift() > 0 && transition->shift() < row->height());
        // Past its place once, then settled: response 0.4 s, damping 0.85.
        // The spring's own time: Qt may start it a few frames late.
        const SpringAnimation *spring = bar.findChild<SpringAnimation *>();
        qreal furthest = 0;
        // Up to 200 frames, 3.2 seconds, while the transition lives; the highest progress is kept
        // to show the overshoot past 1.
        for (int frame = 0; transition && frame < 200; ++frame) {
            furthest = std::max(furthest, transition->progress());
            driver->advanceBy(16);
        }
        QVERIFY2(furthest > 1.0, qPrintable(QString::number(furthest)));
        // The spring's own time, 400 to 1000ms, stays within bounds even if Qt started it a few
        // frames late.
        QVERIFY2(spring->currentTime() > 400 && spring->currentTime() < 1000, qPrintable(QString::number(spring->currentTime())));
        QVERIFY(!transition);
        // Once settled the effect is removed and the chips are drawn directly.
        QCOMPARE(row->graphicsEffect(), nullptr);
        const QList<QToolButton *> chips = row->findChildren<QToolButton *>(QStringLiteral("suggestion"));
        QCOMPARE(chips.size(), 2);
        for (QToolButton *chip : chips)
            QVERIFY(row->rect().contains(chip->geometry()));
        QVERIFY(!plain(bar.grab(row->geometry()).toImage()));

        // Hidden: drawn as it was while it slides out, then gone.
        bar.findChild<QToolButton *>(QStringLiteral("hideSuggestions"))->click();
        // Hiding empties the suggestions at once and starts a transition back from 1.
        QVERIFY(bar.suggestions().isEmpty());
        transition = bar.rowTransition();
        QVERIFY(transition);
        QCOMPARE(transition->progress(), 1.0);
        qreal last = 1;
        for (int frame = 0; transition && frame < 200; ++frame) {
            QVERIFY(row->isVisible());
            // Progress only falls, staying within 0 to 1, while the row stays visible.
            QVERIFY(transition->progress() <= last && transition->progress() >= 0);
            last = transition->progress();
            driver->advanceBy(16);
        }
        QVERIFY(!transition);
        // The row hides only after the transition ends.
        QVERIFY(!row->isVisible());

        // A cache hit shows the row at once, without a transition.
        QuickReplyBar &again = rig.show(message);
        QVERIFY(again.suggestionRow()->isVisible());
        QVERIFY(!again.rowTransition());

        // An empty answer hides the row at once, without a transition.
        rig.assistant.suggestionAnswer.clear();
        QuickReplyBar &unanswered = rig.show(question());
        QVERIFY(unanswered.suggestionRow()->isVisible());
        rig.assistant.release();
        QTRY_VERIFY_WITH_TIMEOUT(!unanswered.isSuggesting(), 30000);
        QVERIFY(!unanswered.suggestionRow()->isVisible());
        QVERIFY(!unanswered.rowTransition());
    }

    // An answer for the message before a newer one is dropped; the newer one
    // is asked about when its body state changes.
    void lateAnswerDropped()
    {
        BarRig rig;
        rig.assistant.hold = true;
        const MessageRecord first = question();
        QuickReplyBar &bar = rig.show(first);
        QVERIFY(bar.isSuggesting());
        // Same thread and body state as the first question, but a different id.
        MessageRecord newer = question();
        newer.threadId = first.threadId;
        newer.bodyState = first.bodyState;
        bar.setMessage(newer);
        // The first question's answer arrives after the switch: it is dropped.
        rig.assistant.release();
        QTRY_VERIFY_WITH_TIMEOUT(!bar.isSuggesting(), 30000);
        QVERIFY(bar.suggestions().isEmpty());
        // The dropped answer is not cached either.
        QCOMPARE(SuggestionCache::shared().lookup(*first.id), std::nullopt);
        // A change of body state makes the bar ask again: the second request.
        newer.bodyState = 2;
        bar.setMessage(newer);
        QCOMPARE(rig.assistant.suggestionRequests, 2);
        rig.assistant.release();
        QTRY_COMPARE_WITH_TIMEOUT(bar.suggestions(), rig.assistant.suggestionAnswer, 30000);
    }

    // The 301st entry empties the cache; its answer still shows.
    void cacheLimit()
    {
        BarRig rig;
        SuggestionCache &cache = SuggestionCache::shared();
        // Fills the shared cache with empty entries up to its limit.
        for (qint64 id = 100'000; cache.size() < SuggestionCache::limit; ++id)
            cache.store(id, {});
        QuickReplyBar &bar = rig.show(question());
        QTRY_COMPARE_WITH_TIMEOUT(bar.suggestions(), rig.assistant.suggestionAnswer, 30000);
        // The store of this answer empties the whole cache, itself included, while the bar still
        // shows the answer.
        QCOMPARE(cache.size(), 0);
        QCOMPARE(cache.lookup(*bar.message().id), std::nullopt);
    }

    // R posts the focus notice; the bar on screen takes the keyboard.
    void focusNotice()
    {
        BarRig rig;
        QuickReplyBar &bar = rig.show(question());
        bar.activateWindow();
        // Posting the notice moves the focus at once: it is checked right after, without waiting.
        MailNotifications::shared().postFocusQuickReply();
        QVERIFY(bar.editor()->hasFocus());
    }

    // The reader keeps the bar while the thread stays; another thread gets
    // a fresh one.
    void readerPlacesTheBar()
    {
        BarRig rig;
        ReaderView reader(*rig.model, rig.assistant);
        reader.resize(800, 700);
        reader.show();
        const QList<ThreadSummary> threads = rig.model->threads();
        QVERIFY(threads.size() >= 2);
        // Selecting a thread and announcing it makes the reader build its conversation and a bar.
        rig.model->setSelection({threads.at(0).id()});
        rig.model->selectionChanged();
        QuickReplyBar *bar = reader.quickReply();
        QVERIFY(bar);
        // The bar answers the conversation's last message.
        QCOMPARE(bar->message().id, rig.model->conversation().last().id);
        bar->editor()->setPlainText(QStringLiteral("draft"));

        // A new message in the same thread: the bar answers it, text kept.
        MessageRecord newer = rig.model->conversation().last();
        // Without an id the store assigns one; a different uid and Message-ID make it another
        // message, and a later date puts it last.
        newer.id.reset();
        newer.uid += 100'000;
        newer.messageId = QStringLiteral("<newer@kestrel-works.example>");
        newer.date += 60;
        const QList<MessageRecord> stored = rig.store().insertHeaders({newer}, FolderRole::inbox);
        QCOMPARE(stored.size(), 1);
        // The model re-reads the conversation and finds the new message last.
        rig.model->selectionChanged();
        QCOMPARE(rig.model->conversation().last().id, stored.first().id);
        // The same bar object now answers the new message, keeping the typed draft.
        QCOMPARE(reader.quickReply(), bar);
        QCOMPARE(bar->message().id, stored.first().id);
        QCOMPARE(bar->editor()->toPlainText(), QStringLiteral("draft"));

        // Another thread gets a bar for that thread with an empty editor.
        rig.model->setSelection({threads.at(1).id()});
        rig.model->selectionChanged();
        QVERIFY(reader.quickReply());
        QCOMPARE(reader.quickReply()->message().threadId, threads.at(1).id());
        QVERIFY(reader.quickReply()->editor()->toPlainText().isEmpty());
    }
};

int main(int argc, char **argv)
{
    // The reader hosts a web view, so engine setup comes before QApplication here too.
    MailWebView::prepareEngine();
    QApplication app(argc, argv);
    tst_QuickReply test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_quickreply.moc"
