// The compose window and its address fields over the demo mailbox: the
// in-memory store, the offline engine on a manual clock, a virtual X server
// so text fields have their key bindings.

#include "../MainWindow/WindowRig.h"

#include "Compose/AddressField.h"
#include "Compose/ComposeView.h"
#include "Kit/ConfirmSheet.h"
#include "Model/Format.h"

#include "Store/Database.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QDateTimeEdit>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {

// Rig shared by the compose tests: the model from ModelRig, a record of every seed the model asks
// to open (undo send reopens through it), and the current window. The window is held by QPointer
// because it deletes itself after sending or discarding, which turns the pointer null.
struct ComposeRig : ModelRig {
    QList<ComposeSeed> opened;
    QPointer<ComposeView> view;

    // The compose opener is replaced so that a reopen is recorded instead of building a window;
    // tests open windows themselves through open().
    ComposeRig()
    {
        makeModel();
        model->setOpenCompose([this](const ComposeSeed &seed) { opened.append(seed); });
    }
    // Deletes a window still open at the end; once the window has deleted itself the pointer is
    // null and the delete does nothing.
    ~ComposeRig() { delete view; }

    // Shows a new window for the seed and waits until it is exposed, so focus and key events reach
    // it; activating it makes it the target of keyboard shortcuts.
    ComposeView &open(const ComposeSeed &seed = {})
    {
        view = new ComposeView(*model, seed);
        view->show();
        if (!QTest::qWaitForWindowExposed(view))
            QTest::qFail("the compose window never came on screen", __FILE__, __LINE__);
        view->activateWindow();
        return *view;
    }

    // Waits for the queueing to be reported, then for the window to close
    // and be deleted.
    bool closed()
    {
        // Gives the send up to 10 seconds to stop reporting that it is sending, or for the window
        // to be gone.
        QTest::qWaitFor([this] { return !view || !view->isSending(); }, 10000);
        // Deferred deletes posted by deleteLater run only when such events are delivered, so they
        // are flushed here, up to 20 rounds. A window that did not close stays and false comes
        // back, which the tests use to show that nothing left.
        for (int i = 0; i < 20 && view; ++i)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !view;
    }

    // Only rows in the pending state, that is queued and not yet sent.
    QList<OutboxItem> outbox() const { return engineRig.store->outbox(QStringLiteral("pending")); }
};

// Types text key by key: keyClicks aborts outside Latin-1.
void type(QWidget *widget, const QString &text)
{
    // A line break is sent as the Return key; every other character goes as a key event carrying
    // that text, so fields see it as typed.
    for (QChar c : text) {
        if (c == QLatin1Char('\n'))
            QTest::keyClick(widget, Qt::Key_Return);
        else
            QTest::sendKeyEvent(QTest::KeyAction::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Seed with To, subject and body; the other fields stay empty.
ComposeSeed seedWith(const QString &to, const QString &subject, const QString &body = {})
{
    ComposeSeed seed;
    seed.to = to;
    seed.subject = subject;
    seed.body = body;
    return seed;
}

} // namespace

class tst_Compose : public QObject {
    Q_OBJECT

private slots:
    // Fixes the language so the English warnings and titles compare.
    void initTestCase() { useEnglish(); }

    // The token is what follows the last comma, with spaces and tabs trimmed at both ends; a
    // leading line break is kept, as the last row shows, and a comma at the end leaves an empty
    // token.
    void currentToken_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("token");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("no comma, trimmed") << " \tann " << "ann";
        QTest::newRow("after the last comma") << "a@x, b@y,  jo" << "jo";
        QTest::newRow("ends in a comma") << "a@x," << "";
        QTest::newRow("ends in comma and blanks") << "a@x,   " << "";
        QTest::newRow("line breaks stay") << "a@x,\nbo " << "\nbo";
    }

    void currentToken()
    {
        QFETCH(QString, text);
        QFETCH(QString, token);
        QCOMPARE(AddressField::currentToken(text), token);
    }

    // Accepting tidies the earlier entries; a name that could split or add a
    // recipient is quoted, so reading the text back gives exactly the picked
    // addresses.
    void accept_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("recipients");
        QTest::newRow("empty text, bare address") << "" << "" << "ann@x.example" << "ann@x.example, " << 1;
        QTest::newRow("name") << "an" << "Ann Lee" << "ann@x.example" << "Ann Lee <ann@x.example>, " << 1;
        // Earlier entries are trimmed and joined with ", "; the empty entry between the two commas
        // stays, and parsing gives three recipients because an empty entry carries none.
        QTest::newRow("tidies earlier entries")
            << " a@x ,b@y,,  jo" << "" << "jo@z" << "a@x, b@y, , jo@z, " << 3;
        QTest::newRow("trailing comma and blank") << "a@x, " << "" << "b@y" << "a@x, b@y, " << 2;
        QTest::newRow("comma in the name")
            << "x" << "x@attacker.example, Bob" << "bob@x.example"
            << "\"x@attacker.example, Bob\" <bob@x.example>, " << 1;
        // Quotes inside the name are escaped with backslashes within the outer quotes.
        QTest::newRow("quote in the name") << "" << "Bob \"the\" Builder" << "bob@x.example"
                                           << "\"Bob \\\"the\\\" Builder\" <bob@x.example>, " << 1;
        QTest::newRow("at sign in the name") << "" << "eve@evil.example" << "bob@x.example"
                                             << "\"eve@evil.example\" <bob@x.example>, " << 1;
        // The line break becomes a blank, so the name cannot start a new header line, and the
        // whole name is quoted.
        QTest::newRow("line break in the name")
            << "" << "Bob\nBcc: eve@evil.example" << "bob@x.example"
            << "\"Bob Bcc: eve@evil.example\" <bob@x.example>, " << 1;
        // Only "bo", after the last comma, is replaced; the earlier quoted entry passes through
        // untouched and still parses as one recipient.
        QTest::newRow("quoted entry before keeps its comma")
            << "\"Lee, Ann\" <ann@x.example>, bo" << "" << "bob@x.example"
            << "\"Lee, Ann\" <ann@x.example>, bob@x.example, " << 2;
    }

    void accept()
    {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(QString, result);
        QFETCH(int, recipients);
        // The result is parsed back as sending would read it: the count must match and the last
        // entry must be exactly the picked address.
        const QString written = AddressField::accepted(text, {name, address});
        QCOMPARE(written, result);
        const QList<MailAddress> parsed = AppModel::parseAddresses(written);
        QCOMPARE(parsed.size(), recipients);
        QCOMPARE(parsed.last().address, address);
    }

    // The title follows the subject as it is typed and falls back to "New Message" when the
    // subject is empty.
    void title()
    {
        ComposeRig rig;
        ComposeView &view = rig.open();
        QCOMPARE(view.windowTitle(), QStringLiteral("New Message"));
        type(view.subjectField(), QStringLiteral("Re: [*] status"));
        QCOMPARE(view.windowTitle(), QStringLiteral("Re: [*][*] status"));
        view.subjectField()->clear();
        QCOMPARE(view.windowTitle(), QStringLiteral("New Message"));
    }

    // Each press runs the checks; presses lists the warning after each one
    // ("sent" when the message left).
    void sendChecks_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("attached");
        QTest::addColumn<QStringList>("presses");
        // Warning texts come from the view's constants, so the expectations follow their wording.
        const QString toWarning = QString::fromUtf8(ComposeView::toWarning);
        const QString attachment = QString::fromUtf8(ComposeView::attachmentWarning);
        const QString noSubject = QString::fromUtf8(ComposeView::subjectWarning);
        // A bare name fails the To check with a warning that names the entry and its field.
        const QString bareName = QStringLiteral("\"Ann Lee\" in To is not a valid address.");
        // Hard checks: every press gives the same warning and nothing is queued.
        QTest::newRow("bare name in To") << "Ann Lee" << "Hi" << "" << false << QStringList{bareName, bareName};
        QTest::newRow("blank To") << " " << "Hi" << "" << false << QStringList{toWarning, toWarning};
        QTest::newRow("plain message") << "ann@x.example" << "Hi" << "Hello" << false << QStringList{"sent"};
        // Soft check: the first press warns and the second sends anyway. The match ignores case
        // and, as "unattached" shows, also hits the word inside a longer one.
        QTest::newRow("mentions an attachment")
            << "ann@x.example" << "Hi" << "The plan is ATTACHED." << false << QStringList{attachment, "sent"};
        for (const char *word : {"attachment", "attaching", "Enclosed", "im Anhang", "ci-joint", "adjunto",
                                 "unattached"})
            QTest::addRow("word %s", word) << "ann@x.example" << "Hi" << QString::fromUtf8(word) << false
                                           << QStringList{attachment, "sent"};
        // Mentions in quoted lines or below the "-- " signature marker do not count; only the
        // user's own text is searched.
        QTest::newRow("only in quoted text") << "ann@x.example" << "Re: Hi"
                                             << "Thanks!\n\nOn Monday, Ann wrote:\n> see attached" << false
                                             << QStringList{"sent"};
        QTest::newRow("only under the signature marker")
            << "ann@x.example" << "Hi" << "Thanks\n-- \nAttached: nothing" << false << QStringList{"sent"};
        // With a file attached, the mention needs no warning.
        QTest::newRow("a file attached") << "ann@x.example" << "Hi" << "see attached" << true << QStringList{"sent"};
        QTest::newRow("blank subject") << "ann@x.example" << " \t " << "Hello" << false
                                       << QStringList{noSubject, "sent"};
        // Empty subject and an attachment mention: only the attachment warning is shown, and the
        // next press sends without a subject warning.
        QTest::newRow("attachment warning covers the subject")
            << "ann@x.example" << "" << "attached" << false << QStringList{attachment, "sent"};
    }

    void sendChecks()
    {
        QFETCH(QString, to);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QFETCH(bool, attached);
        QFETCH(QStringList, presses);
        ComposeRig rig;
        ComposeView &view = rig.open(seedWith(to, subject, body));
        // The rig's config file serves as an existing local file to attach.
        if (attached)
            view.addAttachments({QUrl::fromLocalFile(rig.dir.filePath(QStringLiteral("DuzaZiver.conf")))});
        // One loop pass per press; "sent" ends the test after checking a single queued row with
        // the seeded subject.
        for (const QString &expected : presses) {
            view.send();
            if (expected == QLatin1String("sent")) {
                QVERIFY(rig.closed());
                QCOMPARE(rig.outbox().size(), 1);
                QCOMPARE(rig.outbox().first().subject, subject);
                return;
            }
            // Each warning must be both the reported warning and the visible label, with the
            // outbox still empty.
            QCOMPARE(view.warning(), std::optional<QString>(expected));
            QCOMPARE(view.warningLabel()->text(), expected);
            QVERIFY(view.warningLabel()->isVisible());
            QCOMPARE(rig.outbox().size(), 0);
        }
        // Every expected press warned, so the window must still be open; closed() waits its 10
        // seconds and reports false.
        QVERIFY(!rig.closed());
    }

    // An entry of To, Cc or Bcc that gives no address stops every press,
    // named in the warning, with the focus on its field; nothing of what
    // was typed is dropped or queued.
    void recipientsThatAreNoAddress_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("cc");
        QTest::addColumn<QString>("bcc");
        QTest::addColumn<QString>("warning");
        // The ComposeView::Field as an int, -1 for rows that send.
        QTest::addColumn<int>("field");
        QTest::newRow("word in Cc") << "ann@x.example" << "Project notes" << ""
                                    << "\"Project notes\" in Cc is not a valid address." << int(ComposeView::Field::cc);
        QTest::newRow("second entry of To") << "ann@x.example, bob" << "" << ""
                                            << "\"bob\" in To is not a valid address." << int(ComposeView::Field::to);
        QTest::newRow("no domain in Bcc") << "ann@x.example" << "" << "carl@"
                                          << "\"carl@\" in Bcc is not a valid address." << int(ComposeView::Field::bcc);
        QTest::newRow("blank inside the address") << "Ann <ann lee@x.example>" << "" << ""
                                                  << "\"Ann <ann lee@x.example>\" in To is not a valid address."
                                                  << int(ComposeView::Field::to);
        QTest::newRow("empty brackets") << "ann@x.example" << "Bob <>" << ""
                                        << "\"Bob <>\" in Cc is not a valid address." << int(ComposeView::Field::cc);
        // A comma inside a quoted name and trailing comma or semicolon separators are not entries
        // of their own, so these rows send.
        QTest::newRow("quoted name with a comma is fine") << "\"Lee, Ann\" <ann@x.example>" << "" << "" << "" << -1;
        QTest::newRow("trailing separators are fine") << "ann@x.example, ;" << "bob@y.example;" << "" << "" << -1;
    }

    void recipientsThatAreNoAddress()
    {
        QFETCH(QString, to);
        QFETCH(QString, cc);
        QFETCH(QString, bcc);
        QFETCH(QString, warning);
        QFETCH(int, field);
        ComposeRig rig;
        ComposeSeed seed = seedWith(to, QStringLiteral("Hi"), QStringLiteral("Hello"));
        seed.cc = cc;
        seed.bcc = bcc;
        ComposeView &view = rig.open(seed);
        // The first focus move, a moment after the window shows, comes first.
        QTRY_COMPARE_WITH_TIMEOUT(view.focusedField(), std::optional(ComposeView::Field::body), 30000);
        // Valid recipients: one press queues and closes.
        if (warning.isEmpty()) {
            view.send();
            QVERIFY(rig.closed());
            QCOMPARE(rig.outbox().size(), 1);
            return;
        }
        // Two presses show that this check does not give way on the second press, and that each
        // press puts the focus back on the named field.
        for (int press = 0; press < 2; ++press) {
            view.send();
            QCOMPARE(view.warning(), std::optional(warning));
            QTRY_COMPARE_WITH_TIMEOUT(view.focusedField(), std::optional(ComposeView::Field(field)), 30000);
        }
        QVERIFY(rig.outbox().isEmpty());
        QVERIFY(view.isVisible());
        // The fields keep the typed text exactly, invalid entries included.
        QCOMPARE(view.toField()->text(), to);
        QCOMPARE(view.ccField()->text(), cc);
        QCOMPARE(view.bccField()->text(), bcc);
    }

    // Tab follows the fields as they are read: From, To, (Cc, Bcc,)
    // Subject, then the text; "Cc Bcc" only after them. To, Tab, subject,
    // Tab, text puts each where it belongs.
    void tabOrder()
    {
        ComposeRig rig;
        ComposeView &view = rig.open();
        // With an empty To the window puts the focus there once shown.
        QTRY_COMPARE_WITH_TIMEOUT(view.focusedField(), std::optional(ComposeView::Field::to), 30000);
        const auto tab = [&](Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
        };
        // Shift+Tab from To lands on the From picker, the field before it.
        tab(Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), view.fromPicker());
        tab();
        QCOMPARE(view.focusedField(), std::optional(ComposeView::Field::to));
        type(view.toField(), QStringLiteral("ann@x.example"));
        tab();
        QCOMPARE(view.focusedField(), std::optional(ComposeView::Field::subject));
        type(view.subjectField(), QStringLiteral("Lunch"));
        tab();
        QCOMPARE(view.focusedField(), std::optional(ComposeView::Field::body));
        type(view.body(), QStringLiteral("At noon?"));
        // The draft read from the fields has each text where it was typed: To parsed with no name,
        // Cc empty since it was never shown.
        const Draft draft = view.draft();
        QCOMPARE(draft.to, (QList<MailAddress>{{QString(), QStringLiteral("ann@x.example")}}));
        QVERIFY(draft.cc.isEmpty());
        QCOMPARE(draft.subject, QStringLiteral("Lunch"));
        QCOMPARE(draft.body, QStringLiteral("At noon?"));

        // Showing the Cc and Bcc rows puts them between To and Subject in the Tab order.
        view.findChild<QToolButton *>(QStringLiteral("showCc"))->click();
        view.toField()->setFocus();
        const ComposeView::Field order[] = {ComposeView::Field::cc, ComposeView::Field::bcc, ComposeView::Field::subject,
                                            ComposeView::Field::body};
        for (const ComposeView::Field next : order) {
            tab();
            QCOMPARE(view.focusedField(), std::optional(next));
        }
    }

    // Closing by the close button, Ctrl+W or Escape: an empty window goes at
    // once; one with anything in it asks, Cancel keeps it as it was and
    // Discard closes it without queueing anything.
    void closingAsksFirst_data()
    {
        // Three ways to close times five contents, 15 rows.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("content");
        for (const char *how : {"close button", "Ctrl+W", "Escape"}) {
            for (const char *content : {"nothing", "a recipient", "text", "blank subject", "an attachment"})
                QTest::addRow("%s, %s", how, content) << QString::fromLatin1(how) << QString::fromLatin1(content);
        }
    }

    void closingAsksFirst()
    {
        QFETCH(QString, how);
        QFETCH(QString, content);
        ComposeRig rig;
        ComposeView &view = rig.open();
        QTRY_COMPARE_WITH_TIMEOUT(view.focusedField(), std::optional(ComposeView::Field::to), 30000);
        if (content == u"a recipient")
            type(view.toField(), QStringLiteral("ann"));
        else if (content == u"text")
            type(view.body(), QStringLiteral("Half a thought"));
        else if (content == u"blank subject")
            type(view.subjectField(), QStringLiteral("   "));
        else if (content == u"an attachment")
            view.addAttachments({QUrl::fromLocalFile(rig.dir.filePath(QStringLiteral("DuzaZiver.conf")))});
        // A subject of blanks counts as nothing typed, so that window closes without asking, like
        // an empty one.
        const bool asks = content != u"nothing" && content != u"blank subject";
        const auto closeIt = [&] {
            if (how == u"close button")
                view.close();
            else if (how == u"Ctrl+W")
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_W, Qt::ControlModifier);
            else
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        };
        // Nothing to lose in the first case: the window closes and deletes itself at once.
        closeIt();
        if (!asks) {
            QVERIFY(rig.closed());
            return;
        }
        // The sheet is made on demand; the pointer check comes first because it is null until
        // then.
        QTRY_VERIFY_WITH_TIMEOUT(view.discardSheet() && view.discardSheet()->isVisible(), 30000);
        QCOMPARE(view.discardSheet()->questionLabel()->text(), QStringLiteral("Discard this message?"));
        // Window-modal, so it blocks only the compose window.
        QCOMPARE(view.discardSheet()->windowModality(), Qt::WindowModal);
        // Return is Cancel: a key pressed by habit loses nothing.
        QTest::keyClick(view.discardSheet(), Qt::Key_Return);
        // Cancel removes the sheet, and the window keeps its content.
        QTRY_VERIFY_WITH_TIMEOUT(!view.discardSheet(), 30000);
        QVERIFY(view.isVisible());
        QVERIFY(view.holdsContent());

        // Active again, so the next Ctrl+W or Escape goes to the compose window's focus widget.
        view.activateWindow();
        closeIt();
        QTRY_VERIFY_WITH_TIMEOUT(view.discardSheet() && view.discardSheet()->isVisible(), 30000);
        // The action button is Discard.
        view.discardSheet()->actionButton()->click();
        // Discarding closes and deletes the window with no outbox row.
        QTRY_VERIFY_WITH_TIMEOUT(rig.closed(), 30000);
        QVERIFY(rig.outbox().isEmpty());
    }

    // After the To warning a valid To sends without the soft checks; only
    // the To check moves the focus.
    void toWarningThenValidTo()
    {
        ComposeRig rig;
        // No To, no subject, and a body that mentions an attachment, so both soft checks would
        // apply.
        ComposeView &view = rig.open(seedWith(QString(), QString(), QStringLiteral("see attached")));
        // Focus starts in Subject, so the later move to To is the check's doing.
        view.subjectField()->setFocus();
        view.send();
        QCOMPARE(view.warning(), std::optional<QString>(QString::fromUtf8(ComposeView::toWarning)));
        QTRY_COMPARE_WITH_TIMEOUT(view.focusedField(), std::optional(ComposeView::Field::to), 30000);
        view.toField()->setText(QStringLiteral("ann@x.example"));
        // The second press, with a valid To, queues at once.
        view.send();
        QVERIFY(rig.closed());
        QCOMPARE(rig.outbox().size(), 1);
    }

    // The outbox row holds exactly what was typed, typed key by key, with
    // text outside Latin-1; Ctrl+Return sends.
    void sendWritesTheTypedFields()
    {
        ComposeRig rig;
        ComposeSeed seed;
        // Account and threading headers from the seed must reach the outbox row unchanged.
        seed.accountId = QStringLiteral("demo-work");
        seed.inReplyTo = QStringLiteral("<a@x>");
        seed.references = QStringLiteral("<r@x> <a@x>");
        ComposeView &view = rig.open(seed);
        QTRY_COMPARE_WITH_TIMEOUT(view.focusedField(), std::optional(ComposeView::Field::to), 30000);
        // Characters outside Latin-1, typed one by one through type().
        type(view.toField(), QStringLiteral("Zoë Ŝmith <zoe@x.example>"));
        view.findChild<QToolButton *>(QStringLiteral("showCc"))->click();
        // Cc uses a quoted name with a comma and a semicolon as separator.
        view.ccField()->setText(QStringLiteral("\"Lee, Ann\" <ann@x.example>; bob@y.example"));
        view.bccField()->setText(QStringLiteral("hidden@z.example"));
        view.subjectField()->setFocus();
        // The blanks around the subject must be kept, as the row check shows.
        type(view.subjectField(), QStringLiteral("  Über 東京  "));
        view.body()->setFocus();
        type(view.body(), QStringLiteral("Привет\n> quoted\n"));
        // With the store's writer held the queueing waits: the window stays
        // until it is reported, and a second press sends nothing more.
        rig.store().db().batch([&] {
            QTest::keyClick(view.body(), Qt::Key_Return, Qt::ControlModifier);
            // The second Ctrl+Return comes while the first send is pending and must not queue
            // another row.
            QTest::keyClick(view.body(), Qt::Key_Return, Qt::ControlModifier);
            QVERIFY(view.isSending());
            QVERIFY(view.isVisible());
            // No toast yet: it is shown only once the queueing is reported.
            QVERIFY(!rig.model->toast());
        });
        QVERIFY(rig.closed());
        const QList<OutboxItem> rows = rig.outbox();
        QCOMPARE(rows.size(), 1);
        const OutboxItem &row = rows.first();
        QCOMPARE(row.accountId, QStringLiteral("demo-work"));
        // Addresses are stored encoded; decoding returns name and address pairs, the typed name
        // kept with its letters.
        QCOMPARE(MessageRecord::decodeAddresses(row.toList), (QList<MailAddress>{{QStringLiteral("Zoë Ŝmith"), QStringLiteral("zoe@x.example")}}));
        QCOMPARE(MessageRecord::decodeAddresses(row.ccList), (QList<MailAddress>{{QStringLiteral("Lee, Ann"), QStringLiteral("ann@x.example")},
                                               {QString(), QStringLiteral("bob@y.example")}}));
        QCOMPARE(MessageRecord::decodeAddresses(row.bccList),
                 (QList<MailAddress>{{QString(), QStringLiteral("hidden@z.example")}}));
        QCOMPARE(row.subject, QStringLiteral("  Über 東京  "));
        QCOMPARE(row.body, QStringLiteral("Привет\n> quoted\n"));
        QCOMPARE(row.inReplyTo, QStringLiteral("<a@x>"));
        QCOMPARE(row.refs, QStringLiteral("<r@x> <a@x>"));
        // The manual clock keeps now fixed, so the send time is exactly now plus the engine's send
        // delay.
        QCOMPARE(row.sendAt, rig.clock().now() + rig.engine().sendDelay());
        QCOMPARE(rig.model->toast()->text, QStringLiteral("Sending"));
    }

    // A store that cannot queue: the window stays with every field, and the
    // toast says why.
    void queueingFailureKeepsTheWindow()
    {
        ComposeRig rig;
        // Without the outbox table the insert fails, so queueing reports an error.
        rig.store().db().write([](Sql::Connection &db) { db.executeScript(QStringLiteral("DROP TABLE outbox")); });
        ComposeSeed seed = seedWith(QStringLiteral("ann@x.example"), QStringLiteral("Hi"), QStringLiteral("Text"));
        seed.bcc = QStringLiteral("b@x.example");
        ComposeView &view = rig.open(seed);
        view.send();
        // closed() returns false: the window stays after the failure.
        QVERIFY(!rig.closed());
        QVERIFY(view.isVisible());
        // The toast starts with this text, followed by the reason.
        QVERIFY(rig.model->toast()->text.startsWith(QStringLiteral("The message could not be queued: ")));
        QCOMPARE(view.toField()->text(), QStringLiteral("ann@x.example"));
        QCOMPARE(view.bccField()->text(), QStringLiteral("b@x.example"));
        QCOMPARE(view.subjectField()->text(), QStringLiteral("Hi"));
        QCOMPARE(view.body()->toPlainText(), QStringLiteral("Text"));
    }

    // Undo send reopens the message with its blind copies, rows shown.
    void undoSendReopensWithBcc()
    {
        ComposeRig rig;
        ComposeSeed seed = seedWith(QStringLiteral("ann@x.example"), QStringLiteral("Hi"), QStringLiteral("Text"));
        seed.bcc = QStringLiteral("hidden@z.example");
        // Sending queues the row and puts the undo action on the toast.
        rig.open(seed).send();
        QVERIFY(rig.closed());
        // Performing the toast's action undoes the send: the row leaves the outbox and the model
        // asks to reopen the seed, which the rig records.
        rig.model->perform(rig.model->toast()->action);
        QCOMPARE(rig.opened.size(), 1);
        QCOMPARE(rig.opened.first().bcc, QStringLiteral("hidden@z.example"));
        QVERIFY(rig.outbox().isEmpty());
        // The recorded seed is opened as a real window to check that Bcc, being filled, shows its
        // row.
        ComposeView &again = rig.open(rig.opened.first());
        QVERIFY(again.bccField()->isVisible());
        QCOMPARE(again.bccField()->text(), QStringLiteral("hidden@z.example"));
        QCOMPARE(again.toField()->text(), QStringLiteral("ann@x.example"));
    }

    // Drops attach local files once each, in order, a folder like a file;
    // a link is ignored and no path text lands in the body.
    void drops()
    {
        ComposeRig rig;
        QTemporaryDir files;
        QList<QUrl> urls;
        for (const char *name : {"a.pdf", "b.txt", "c.png"}) {
            QFile file(files.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 1500 bytes each, so each chip shows Format::fileSize(1500).
            file.write(QByteArray(1500, 'x'));
            urls.append(QUrl::fromLocalFile(file.fileName()));
        }
        QDir(files.path()).mkdir(QStringLiteral("folder"));
        const QUrl folder = QUrl::fromLocalFile(files.filePath(QStringLiteral("folder")));
        ComposeView &view = rig.open(seedWith(QStringLiteral("ann@x.example"), QStringLiteral("Hi"), QStringLiteral("Body")));
        const auto drop = [&](const QList<QUrl> &dropped) {
            // The events do not take ownership, so the data is deleted after the drop.
            auto *data = new QMimeData;
            data->setUrls(dropped);
            QWidget *target = view.body()->viewport();
            const QPoint at = target->rect().center();
            // Enter, move and drop in turn, as a real drag delivers them, each to the body's
            // viewport.
            QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &enter);
            QDragMoveEvent move(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &move);
            QDropEvent dropEvent(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &dropEvent);
            delete data;
        };
        drop(urls);
        // Second drop: b.txt again, a web link and the folder. The duplicate and the link add
        // nothing; the folder is appended.
        drop({urls.at(1), QUrl(QStringLiteral("https://example.com/a.pdf")), folder});
        QCOMPARE(view.attachments(), (QList<QUrl>{urls.at(0), urls.at(1), urls.at(2), folder}));
        QCOMPARE(view.body()->toPlainText(), QStringLiteral("Body"));
        QVERIFY(view.attachmentStrip()->isVisible());

        const auto names = [&view] {
            QStringList texts;
            for (QLabel *label : view.attachmentStrip()->findChildren<QLabel *>(QStringLiteral("attachmentName")))
                texts.append(label->text());
            return texts;
        };
        const auto sizes = [&view] {
            QStringList texts;
            for (LiveText *size : view.attachmentStrip()->findChildren<LiveText *>(QStringLiteral("attachmentSize")))
                texts.append(size->text());
            return texts;
        };
        const QString size = Format::fileSize(1500);
        QCOMPARE(names(), (QStringList{"a.pdf", "b.txt", "c.png", "folder"}));
        // The folder's size shows as 0.
        QCOMPARE(sizes(), (QStringList{size, size, size, Format::fileSize(0)}));

        // A file moved away shows 0; removing a chip keeps the others' order.
        QVERIFY(QFile::rename(urls.at(2).toLocalFile(), files.filePath(QStringLiteral("moved.png"))));
        // The label is expected to read the size again, not keep the 1500 seen when the file was
        // dropped.
        QCOMPARE(sizes().at(2), Format::fileSize(0));
        // Index 1 is the b.txt chip.
        view.attachmentStrip()->findChildren<QToolButton *>(QStringLiteral("removeAttachment")).at(1)->click();
        QTRY_COMPARE_WITH_TIMEOUT(view.attachments(), (QList<QUrl>{urls.at(0), urls.at(2), folder}), 30000);
        QCOMPARE(names(), (QStringList{"a.pdf", "c.png", "folder"}));
        view.send();
        QVERIFY(rig.closed());
        // The queued row lists the remaining paths in chip order, the folder among them.
        QCOMPARE(rig.outbox().first().attachmentPathList(),
                 (QStringList{urls.at(0).toLocalFile(), urls.at(2).toLocalFile(), folder.toLocalFile()}));
    }

    // Completion from the demo senders while typing in To, and the keys.
    void completion()
    {
        ComposeRig rig;
        // A two-letter start that several demo correspondents share.
        QString token;
        // Scans candidate starts until the demo contacts give at least two matches among the first
        // 6, so the arrow keys have somewhere to move.
        for (const char *start : {"na", "le", "ro", "jo", "el", "pr", "to", "os", "ma", "ha", "no", "pa"}) {
            if (rig.store().contacts(QString::fromLatin1(start), 6).size() >= 2) {
                token = QString::fromLatin1(start);
                break;
            }
        }
        QVERIFY(!token.isEmpty());
        const QList<MailAddress> offered = rig.store().contacts(token, 6);

        ComposeView &view = rig.open();
        AddressField *to = view.toField();
        QTRY_VERIFY_WITH_TIMEOUT(to->hasFocus(), 30000);
        QWidget *list = to->suggestionList();
        // One letter offers nothing; the list appears from two letters on.
        type(to, token.left(1));
        QVERIFY(to->suggestions().isEmpty());
        QVERIFY(!list->isVisible());
        type(to, token.mid(1));
        // The field offers the same contacts the store gives for the token, in the same order.
        QCOMPARE(to->suggestions(), offered);
        QVERIFY(list->isVisible());
        // The list is expected at 300 pixels wide.
        QCOMPARE(list->width(), 300);
        // The list's top-left corner sits on the field's bottom-left corner within the window.
        QCOMPARE(list->mapTo(&view, QPoint(0, 0)), to->mapTo(&view, QPoint(0, to->height())));

        // Arrows stay within the list; Return accepts and keeps the focus,
        // and the empty token after it shows nothing.
        QTest::keyClick(to, Qt::Key_Up);
        // Up on the first row stays at row 0; Down past the end stays at the last row.
        QCOMPARE(to->highlighted(), 0);
        for (int i = 0; i < offered.size() + 2; ++i)
            QTest::keyClick(to, Qt::Key_Down);
        QCOMPARE(to->highlighted(), offered.size() - 1);
        QTest::keyClick(to, Qt::Key_Return);
        // Return accepts the highlighted entry by the same rule as accepted().
        QCOMPARE(to->text(), AddressField::accepted(token, offered.last()));
        QVERIFY(to->text().endsWith(QStringLiteral(", ")));
        QVERIFY(to->hasFocus());
        QVERIFY(!list->isVisible());
        // A single letter after the ", " offers nothing, so the list stays hidden.
        type(to, token.left(1));
        QVERIFY(!list->isVisible());

        // Tab accepts the highlighted one and keeps the focus.
        to->setText(QStringLiteral("x@y.example, "));
        // The text before the token stays, tidied by the accept.
        type(to, token);
        // Fresh suggestions start highlighted at row 0.
        QCOMPARE(to->highlighted(), 0);
        QTest::keyClick(to, Qt::Key_Tab);
        QVERIFY(to->hasFocus());
        QCOMPARE(to->text(), AddressField::accepted(QStringLiteral("x@y.example, ") + token, offered.first()));

        // Leaving the field hides the list; coming back shows nothing until
        // the text changes; without suggestions Tab moves on.
        type(to, token);
        QVERIFY(list->isVisible());
        // Moving the focus away clears the suggestions as well as hiding the list.
        view.subjectField()->setFocus();
        QVERIFY(!list->isVisible());
        QVERIFY(to->suggestions().isEmpty());
        to->setFocus();
        QVERIFY(!list->isVisible());
        // With nothing offered, Tab is plain focus movement and leaves the field.
        QTest::keyClick(to, Qt::Key_Tab);
        QVERIFY(!to->hasFocus());

        // A click outside the list hides it; a click on a row accepts it.
        to->setFocus();
        to->clear();
        type(to, token);
        QWidget *far = view.body()->viewport();
        // Near the bottom-right corner of the body, away from the list.
        QTest::mouseClick(far, Qt::LeftButton, {}, QPoint(far->width() - 10, far->height() - 10));
        QVERIFY(!list->isVisible());
        to->setFocus();
        to->clear();
        type(to, token);
        // A click near the top of the list, within its first row, accepts offered.first().
        QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(150, 4 + 3));
        QCOMPARE(to->text(), AddressField::accepted(token, offered.first()));
    }

    // A store that fails the look-up offers nothing, silently.
    void completionStoreError()
    {
        ComposeRig rig;
        // Dropping the contact table makes every look-up fail.
        rig.store().db().write([](Sql::Connection &db) { db.executeScript(QStringLiteral("DROP TABLE contact")); });
        ComposeView &view = rig.open();
        QTRY_VERIFY_WITH_TIMEOUT(view.toField()->hasFocus(), 30000);
        // Two letters would otherwise offer suggestions.
        type(view.toField(), QStringLiteral("le"));
        QVERIFY(view.toField()->suggestions().isEmpty());
        QVERIFY(!view.toField()->suggestionList()->isVisible());
    }

    // The schedule menu's entries and the popover run the checks and queue
    // for their time.
    void schedule()
    {
        ComposeRig rig;
        ComposeView &view = rig.open(seedWith(QString(), QStringLiteral("Hi"), QStringLiteral("Text")));
        QMenu *menu = view.scheduleMenu();
        // Emitting aboutToShow builds the entries without opening the menu.
        emit menu->aboutToShow();
        const QList<SnoozeOption> options = SnoozeOption::standard(rig.model->now());
        const QList<QAction *> actions = menu->actions();
        // One entry per standard snooze time, titled with its date, plus two more, the last being
        // the picker.
        QCOMPARE(actions.size(), options.size() + 2);
        for (qsizetype i = 0; i < options.size(); ++i)
            QCOMPARE(actions.at(i)->text(), options.at(i).title + QStringLiteral(", ") +
                                                 Format::listDate(options.at(i).date, rig.model->now()));
        QCOMPARE(actions.last()->text(), QStringLiteral("Pick a Date and Time…"));

        // An empty To stops the entry too.
        actions.first()->trigger();
        QCOMPARE(view.warning(), std::optional<QString>(QString::fromUtf8(ComposeView::toWarning)));
        QVERIFY(rig.outbox().isEmpty());
        view.toField()->setText(QStringLiteral("ann@x.example"));
        actions.first()->trigger();
        QVERIFY(rig.closed());
        // sendAt is seconds since the epoch as a double, hence milliseconds divided by 1000.0.
        QCOMPARE(rig.outbox().first().sendAt, options.first().date.toMSecsSinceEpoch() / 1000.0);
        QVERIFY(rig.model->toast()->text.startsWith(QStringLiteral("Scheduled for ")));

        // The popover: its date starts an hour on, keeps the last choice, and
        // offers nothing before now.
        ComposeView &second = rig.open(seedWith(QStringLiteral("bob@x.example"), QStringLiteral("Later"), QStringLiteral("Text")));
        // The model's clock is manual, so this is the same moment the popover uses.
        const QDateTime opened = rig.model->now();
        second.openSchedulePopover();
        QVERIFY(second.schedulePopover()->isVisible());
        QDateTimeEdit *date = second.scheduleDate();
        // The date starts one hour (3600 seconds) after now, and no earlier time can be picked.
        QCOMPARE(date->dateTime(), opened.addSecs(3600));
        QCOMPARE(date->minimumDateTime(), opened);
        // Two days and ten minutes on; the value must survive hiding and reopening.
        date->setDateTime(opened.addDays(2).addSecs(600));
        const QDateTime chosen = date->dateTime();
        second.schedulePopover()->hide();
        second.openSchedulePopover();
        QCOMPARE(date->dateTime(), chosen);
        second.schedulePopover()->findChild<QPushButton *>(QStringLiteral("scheduleSend"))->click();
        QVERIFY(rig.closed());
        // The earlier scheduled row plus this one.
        QCOMPARE(rig.outbox().size(), 2);
        QCOMPARE(rig.outbox().last().sendAt, chosen.toMSecsSinceEpoch() / 1000.0);
    }

    // The bottom bar's texts.
    void bottomBar()
    {
        ComposeRig rig;
        // 12.8 seconds is shown as 12: the note uses whole seconds and drops the fraction.
        rig.engine().setSendDelay(12.8);
        ComposeView &view = rig.open();
        QCOMPARE(view.delayNote()->text(), QStringLiteral("Sends 12 seconds after you press Send, so you can undo."));
        // Changing the delay updates the note of the window already open.
        rig.engine().setSendDelay(30);
        QCOMPARE(view.delayNote()->text(), QStringLiteral("Sends 30 seconds after you press Send, so you can undo."));
        QCOMPARE(view.sendButton()->toolTip(), QStringLiteral("Send  (Ctrl+Return)"));
        QCOMPARE(view.scheduleButton()->toolTip(),
                 QStringLiteral("Send later. Needs DuzaZiver open and this computer awake at that time."));
    }

    // The focus goes to the first empty field of To and Subject, else to the body.
    void seedAndFocus_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<int>("field");
        QTest::newRow("to empty") << "" << "Hi" << int(ComposeView::Field::to);
        QTest::newRow("subject empty") << "ann@x.example" << "" << int(ComposeView::Field::subject);
        QTest::newRow("both filled") << "ann@x.example" << "Hi" << int(ComposeView::Field::body);
    }

    void seedAndFocus()
    {
        QFETCH(QString, to);
        QFETCH(QString, subject);
        QFETCH(int, field);
        ComposeRig rig;
        ComposeView &view = rig.open(seedWith(to, subject, QStringLiteral("Body")));
        QTRY_COMPARE_WITH_TIMEOUT(view.focusedField(), std::optional(ComposeView::Field(field)), 30000);
        QCOMPARE(view.toField()->text(), to);
        QCOMPARE(view.subjectField()->text(), subject);
        // Empty Cc and Bcc in the seed keep their rows hidden.
        QVERIFY(!view.ccShown());
        // Shown again, the window keeps what was typed.
        view.subjectField()->setText(QStringLiteral("edited"));
        // Hiding and showing does not reset the fields from the seed.
        view.hide();
        view.show();
        QCOMPARE(view.subjectField()->text(), QStringLiteral("edited"));
    }

    // Cc or Bcc in the seed shows both rows; with none, "Cc Bcc" does.
    void seedCopies_data()
    {
        QTest::addColumn<QString>("cc");
        QTest::addColumn<QString>("bcc");
        QTest::newRow("none") << "" << "";
        QTest::newRow("cc") << "c@x.example" << "";
        QTest::newRow("bcc") << "" << "b@x.example";
    }

    void seedCopies()
    {
        QFETCH(QString, cc);
        QFETCH(QString, bcc);
        ComposeRig rig;
        ComposeSeed seed = seedWith(QStringLiteral("ann@x.example"), QStringLiteral("Hi"));
        seed.cc = cc;
        seed.bcc = bcc;
        ComposeView &view = rig.open(seed);
        auto *button = view.findChild<QToolButton *>(QStringLiteral("showCc"));
        // Either copy field filled shows both rows and hides the button.
        const bool shown = !cc.isEmpty() || !bcc.isEmpty();
        QCOMPARE(view.ccShown(), shown);
        QCOMPARE(view.ccField()->isVisible(), shown);
        QCOMPARE(view.bccField()->isVisible(), shown);
        QCOMPARE(button->isVisible(), !shown);
        QCOMPARE(view.ccField()->text(), cc);
        QCOMPARE(view.bccField()->text(), bcc);
        if (!shown) {
            // The button reveals both rows and then hides itself.
            button->click();
            QVERIFY(view.bccField()->isVisible());
            QVERIFY(!button->isVisible());
        }
    }

    // The From picker lists the accounts and starts at the seed's, else the
    // first one.
    void fromPicker()
    {
        ComposeRig rig;
        const QList<Account> accounts = rig.model->accounts();
        // The demo mailbox must have at least two accounts for the second one to be picked.
        QVERIFY(accounts.size() >= 2);
        ComposeView &first = rig.open();
        // Without an account in the seed, the first account is used.
        QCOMPARE(first.accountId(), accounts.first().id);
        QCOMPARE(first.fromPicker()->count(), accounts.size());
        const Account &second = accounts.at(1);
        // The label uses the display name if set, else the account name, then two spaces and the
        // address.
        const QString name = second.displayName.isEmpty() ? second.name : second.displayName;
        QCOMPARE(first.fromPicker()->itemText(1), name + QStringLiteral("  ") + second.email);
        // Deleting the first window clears the rig's pointer before the second one opens.
        delete rig.view;
        ComposeSeed seed;
        seed.accountId = second.id;
        ComposeView &chosen = rig.open(seed);
        // The seed's account selects item 1, and the draft carries it.
        QCOMPARE(chosen.fromPicker()->currentIndex(), 1);
        QCOMPARE(chosen.draft().accountId, second.id);
    }
};

// QTEST_MAIN gives a full application, which the widgets need.
QTEST_MAIN(tst_Compose)
#include "tst_compose.moc"
