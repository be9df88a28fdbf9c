// The Ask sheet offscreen over the demo mailbox and an on-device double:
// idle, working, then the answer or the failure; the seed; the rows that
// open a conversation; closing while a question is on its way.

#include "../Model/ModelRig.h"
#include "AssistantTesting.h"

#include "Assistant/AskSheet.h"
#include "Assistant/Assistant.h"
#include "Model/Format.h"
#include "Model/Preferences.h"
#include "Records/Log.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;

namespace {

// The text of a label, or of the answer's text view.
QString labelText(QWidget *sheet, const char *name)
{
    // Looks for a label first and then a text view, because the answer is shown in a QTextEdit
    // while every other named text is a QLabel; when neither exists it returns an empty QString,
    // so comparing with QString() also passes when the widget is absent.
    const QList<QLabel *> labels = sheet->findChildren<QLabel *>(QLatin1String(name));
    if (!labels.isEmpty())
        return labels.first()->text();
    const QList<QTextEdit *> views = sheet->findChildren<QTextEdit *>(QLatin1String(name));
    return views.isEmpty() ? QString() : views.first()->toPlainText();
}

// Searches all descendants by object name, so hidden buttons are counted too; the tests rely on
// size() and on positional picks such as at(1).
QList<QPushButton *> buttons(QWidget *sheet, const char *name)
{
    return sheet->findChildren<QPushButton *>(QLatin1String(name));
}

} // namespace

// init() builds a fresh rig, model and on-device double for each test, and cleanup() tears them
// down, so call counts and stored mail start over in every test.
class AskSheetTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_logDir;
    std::unique_ptr<ModelRig> m_rig;
    std::shared_ptr<ScriptedOnDeviceModel> m_onDevice;
    // Created once with the test object and installed in initTestCase(), so a key written by one
    // test stays in the keyring for later tests unless that test removes it.
    std::shared_ptr<Velk::MemorySecretStore> m_keyring = std::make_shared<Velk::MemorySecretStore>();

    AppModel &model() { return *m_rig->model; }

    // Sets showAsk before building the sheet so that tests can later see the sheet clear it. The
    // caller never deletes the sheet: tests either watch it destroy itself through a QPointer, or
    // leave cleanup() to delete it.
    AskSheet *present()
    {
        model().setShowAsk(true);
        auto *sheet = new AskSheet(model());
        sheet->open();
        return sheet;
    }

    // A message of its own in a folder of `role`, found by a word no other
    // mail has.
    std::pair<Velk::MessageRecord, Velk::Folder> storeMessage(const QString &role, const QString &word,
                                                              Velk::MessageRecord message)
    {
        // Takes the first account; "inbox" is matched against the folder role as given, while any
        // other string is matched as "other". The last matching folder wins, and when none matches
        // a "Projects" folder of role other is created.
        Velk::Store &store = m_rig->store();
        const Velk::Account account = store.accounts().first();
        Velk::Folder folder;
        for (const Velk::Folder &candidate : store.folders(account.id))
            if (candidate.role == (role == QLatin1String("inbox") ? role : QStringLiteral("other")))
                folder = candidate;
        // An empty optional id means the loop matched no folder.
        if (!folder.id)
            folder = store.upsertFolder(account.id, QStringLiteral("Projects"), QStringLiteral("Projects"),
                                        Velk::FolderRole::other);
        // The uid is fixed and the thread id is built from the word, so openingASource can compare
        // the selection with "thread-zephyrine"; the date is one minute before the model's clock,
        // the same date longSourceRow formats again.
        message.accountId = account.id;
        message.folderId = *folder.id;
        message.uid = 900001;
        message.threadId = QStringLiteral("thread-") + word;
        message.date = model().now().toSecsSinceEpoch() - 60;
        // insertHeaders takes and returns a list; its first element carries the id that setBody
        // and the SQL update in openingASource both need.
        message = store.insertHeaders({message}, role == QLatin1String("inbox") ? Velk::FolderRole::inbox
                                                                              : Velk::FolderRole::other)
                      .first();
        store.setBody(*message.id, word + QStringLiteral(" plans"), QString(), word, QString(), false, 1);
        return {message, folder};
    }

    QLineEdit *field(AskSheet *sheet) { return sheet->findChild<QLineEdit *>(QStringLiteral("question")); }
    QPushButton *askButton(AskSheet *sheet) { return sheet->findChild<QPushButton *>(QStringLiteral("ask")); }

private slots:
    void initTestCase()
    {
        // Done once for the whole run: the log goes to the temporary directory and the keychain
        // reads from the shared memory keyring.
        Velk::VelkLog::setURL(m_logDir.filePath(QStringLiteral("ask.log")));
        Velk::Keychain::setStore(m_keyring);
    }

    void init()
    {
        m_rig = std::make_unique<ModelRig>();
        m_rig->makeModel();
        m_onDevice = std::make_shared<ScriptedOnDeviceModel>();
        // Registers the new double together with the rig's preferences, so every answer in this
        // test comes from the scripted model unless a key and provider are set.
        Assistant::setUp(&m_rig->preferences, m_onDevice);
    }

    void cleanup()
    {
        // A sheet left open by a failed check goes before its model.
        for (QWidget *window : QApplication::topLevelWidgets())
            if (qobject_cast<AskSheet *>(window))
                delete window;
        // Lets pending events and deferred deletions run before the rig, and with it the model the
        // sheet refers to, is destroyed.
        QTest::qWait(20);
        m_rig.reset();
    }

    // The rows pin the question rules. Two letters, even padded with blanks, are refused. "ab\n"
    // enables the button yet leaves nothing to send. "  abc " is sent trimmed to "abc". Four
    // regional-indicator code points are eight UTF-16 units but are still refused, so length is
    // not counted in code units.
    void questionRules_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<bool>("button");
        QTest::addColumn<QString>("sent");
        QTest::newRow("two letters") << QStringLiteral("ab") << false << QString();
        QTest::newRow("two letters in blanks") << QStringLiteral(" \tab  ") << false << QString();
        QTest::newRow("two letters and a line break") << QStringLiteral("ab\n") << true << QString();
        QTest::newRow("three letters in blanks") << QStringLiteral("  abc ") << true << QStringLiteral("abc");
        QTest::newRow("three characters as seen")
            << QString::fromUtf8("\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA") << false << QString();
    }
    void questionRules()
    {
        QFETCH(QString, question);
        QFETCH(bool, button);
        QFETCH(QString, sent);
        QCOMPARE(AskSheet::canAsk(question), button);
        // value_or turns an empty optional into an empty string, so an empty "sent" column stands
        // for nothing being sent.
        QCOMPARE(AskSheet::questionToSend(question).value_or(QString()), sent);
    }

    void idleWorkingAnswer()
    {
        m_onDevice->holdMs = 100;
        m_onDevice->answer = QStringLiteral("The total was 1,365.00 [3], quoted by the printer [1].");
        AskSheet *sheet = present();
        // While idle the sheet shows three examples and names the on-device provider; the button
        // stays disabled while the field is empty.
        QCOMPARE(buttons(sheet, "example").size(), 3);
        QCOMPARE(labelText(sheet, "footerProvider"), QStringLiteral("On your computer"));
        QVERIFY(!askButton(sheet)->isEnabled());

        // Typed with padding on purpose: the "asked" label shows the trimmed question, while the
        // field keeps exactly what was typed.
        QTest::keyClicks(field(sheet), QStringLiteral("  brochure quote review proofs ride "));
        QVERIFY(askButton(sheet)->isEnabled());
        askButton(sheet)->click();
        QVERIFY(sheet->isWorking());
        QVERIFY(!askButton(sheet)->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(labelText(sheet, "status"), QStringLiteral("Finding the right emails, then answering on your computer"), 30000);
        // Once working, the examples are either removed or hidden.
        QVERIFY(buttons(sheet, "example").isEmpty() || !buttons(sheet, "example").first()->isVisible());

        QTRY_VERIFY_WITH_TIMEOUT(!sheet->isWorking(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(labelText(sheet, "answer"), QStringLiteral("The total was 1,365.00 [2], quoted by the printer [1]."), 30000);
        QCOMPARE(labelText(sheet, "asked"), QStringLiteral("brochure quote review proofs ride"));
        QCOMPARE(field(sheet)->text(), QStringLiteral("  brochure quote review proofs ride "));
        QCOMPARE(labelText(sheet, "sourcesHeading"), QStringLiteral("FROM THESE EMAILS"));
        // The source rows may appear after the answer, so their count is polled; their number
        // labels then read 1 and 2 in order.
        QTRY_COMPARE_WITH_TIMEOUT(buttons(sheet, "source").size(), 2, 30000);
        const QList<QLabel *> numbers = sheet->findChildren<QLabel *>(QStringLiteral("number"));
        QCOMPARE(numbers.size(), 2);
        QCOMPARE(numbers.at(0)->text(), QStringLiteral("1"));
        QCOMPARE(numbers.at(1)->text(), QStringLiteral("2"));
        // The digits in the theme's deep shade.
        numbers.at(0)->ensurePolished();
        QCOMPARE(numbers.at(0)->palette().color(numbers.at(0)->foregroundRole()), AccentTheme::deepShade(AccentTheme::coral));
        QVERIFY(labelText(sheet, "providerLine").endsWith(QStringLiteral("Answered on your computer. Nothing was sent anywhere.")));
        QVERIFY(sheet->findChild<QLabel *>(QStringLiteral("providerSymbol"))); // the lock
        QCOMPARE(labelText(sheet, "warning"), QStringLiteral("AI can be wrong. Open the email to check before you rely on it."));
        // Every label must be plain text, so markup inside an answer, a subject or a sender is
        // shown as typed.
        for (QLabel *label : sheet->findChildren<QLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);

        // The footer names who would answer now; the line under the
        // answer keeps naming who did.
        m_keyring->write(QString::fromUtf16(u"ai:anthropic"), QStringLiteral("sk-test"));
        // With a key and the claude preference set, the footer switches to Claude while the line
        // under the answer still names the on-device model that did answer.
        m_rig->preferences.setValue(QLatin1String(PreferenceKey::aiProvider), QStringLiteral("claude"));
        Assistant::refreshKey();
        QTRY_COMPARE_WITH_TIMEOUT(labelText(sheet, "footerProvider"), QStringLiteral("Claude, with your key"), 30000);
        QVERIFY(labelText(sheet, "providerLine").endsWith(QStringLiteral("Answered on your computer. Nothing was sent anywhere.")));
        // Without the on-device model and without a key, no provider is left and the footer goes
        // empty.
        m_onDevice->available = false;
        m_keyring->remove(QString::fromUtf16(u"ai:anthropic"));
        Assistant::refreshKey();
        QTRY_COMPARE_WITH_TIMEOUT(labelText(sheet, "footerProvider"), QString(), 30000);
        sheet->close();
    }

    void failureThenNoMail()
    {
        m_onDevice->failure = QStringLiteral("The model is busy.");
        AskSheet *sheet = present();
        field(sheet)->setText(QStringLiteral("brochure quote"));
        sheet->ask();
        QTRY_VERIFY_WITH_TIMEOUT(labelText(sheet, "failure").endsWith(QStringLiteral("The model is busy.")), 30000);
        // After a failure the question stays in the field so it can be asked again.
        QCOMPARE(field(sheet)->text(), QStringLiteral("brochure quote"));

        // Words that match no stored mail give the fixed no-mail answer: the earlier failure is
        // cleared and no sources are listed, but the warning is still shown. Return asks, just
        // like the button.
        field(sheet)->setText(QStringLiteral("zzqx vvkw"));
        QTest::keyClick(field(sheet), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(labelText(sheet, "answer"), Assistant::noMailAnswer(), 30000);
        QCOMPARE(labelText(sheet, "failure"), QString());
        QCOMPARE(labelText(sheet, "sourcesHeading"), QString());
        QVERIFY(buttons(sheet, "source").isEmpty());
        QVERIFY(!labelText(sheet, "warning").isEmpty());
        sheet->close();
    }

    void noProviderFailureLine()
    {
        // A request that returns clears the last error first.
        m_onDevice->answer = QStringLiteral("Fine.");
        // The call succeeds, so any error left by earlier work is gone before the failure below is
        // provoked.
        QVERIFY(finish(Assistant::respond(QStringLiteral("I"), QStringLiteral("P"))).has_value());
        m_onDevice->available = false;
        AskSheet *sheet = present();
        field(sheet)->setText(QStringLiteral("brochure quote"));
        sheet->ask();
        // With no provider at all, the failure line is the generic one rather than a message from
        // the model.
        QTRY_VERIFY_WITH_TIMEOUT(labelText(sheet, "failure").endsWith(QStringLiteral("The question could not be answered right now.")), 30000);
        QCOMPARE(labelText(sheet, "footerProvider"), QString());
        sheet->close();
    }

    void seed()
    {
        // Held, so that the question is still out when the sheet is shown:
        // a quick store and model may answer before open() returns.
        m_onDevice->holdMs = 100;
        m_onDevice->answer = QStringLiteral("It is from the printer [1].");
        // A valid seed is asked at once when the sheet is presented and is cleared from the model;
        // with a single source the heading is singular.
        model().setAskSeed(QStringLiteral("brochure quote"));
        AskSheet *sheet = present();
        QVERIFY(sheet->isWorking());
        QCOMPARE(model().askSeed(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(labelText(sheet, "sourcesHeading"), QStringLiteral("FROM THIS EMAIL"), 30000);
        sheet->close();

        // A seed too short to ask is placed in the field but not sent: calls stays at 1 from the
        // first question, and the examples remain.
        model().setAskSeed(QStringLiteral("ab"));
        sheet = present();
        QCOMPARE(field(sheet)->text(), QStringLiteral("ab"));
        QVERIFY(!sheet->isWorking());
        QCOMPARE(buttons(sheet, "example").size(), 3);
        QCOMPARE(model().askSeed(), QString());
        QCOMPARE(m_onDevice->calls, 1);
        sheet->close();

        // With no seed the field opens empty.
        sheet = present();
        QCOMPARE(field(sheet)->text(), QString());
        QVERIFY(!sheet->isWorking());
        sheet->close();
    }

    void exampleAsks()
    {
        m_onDevice->answer = QStringLiteral("Nothing this week.");
        AskSheet *sheet = present();
        // Clicking an example fills the field with that example's text and asks it straight away.
        buttons(sheet, "example").at(1)->click();
        QCOMPARE(field(sheet)->text(), AskSheet::examples().at(1));
        QTRY_COMPARE_WITH_TIMEOUT(labelText(sheet, "answer"), QStringLiteral("Nothing this week."), 30000);
        sheet->close();
    }

    // "weird" is stored like "other" and then given an unknown role in the database, so the sheet
    // must fall back to opening the message's folder.
    void openingASource_data()
    {
        QTest::addColumn<QString>("role");
        QTest::newRow("inbox") << QStringLiteral("inbox");
        QTest::newRow("other") << QStringLiteral("other");
        QTest::newRow("unknown word") << QStringLiteral("weird");
    }
    void openingASource()
    {
        QFETCH(QString, role);
        Velk::MessageRecord seed;
        seed.fromAddress = QStringLiteral("zeph@x.org");
        const auto [message, folder] = storeMessage(role, QStringLiteral("zephyrine"), seed);
        if (role == QLatin1String("weird")) {
            // message is a structured binding, so it is captured through an init-capture instead
            // of the default by-reference capture.
            m_rig->store().db().write([&, &message = message](Velk::Sql::Connection &db) {
                db.prepare("UPDATE message SET role = 'weird' WHERE id = ?").bind(1, *message.id).step();
            });
        }

        // A search and an unread filter are set first so that opening a source can be seen to
        // clear them.
        model().setSearchText(QStringLiteral("invoice"));
        model().setFilter(ListFilter::unread());
        m_onDevice->answer = QStringLiteral("Zephyrine [1].");
        AskSheet *sheet = present();
        const QPointer<AskSheet> guard(sheet);
        field(sheet)->setText(QStringLiteral("zephyrine"));
        sheet->ask();
        QTRY_COMPARE_WITH_TIMEOUT(buttons(sheet, "source").size(), 1, 30000);
        // The stored message has no subject and no sender name, so the row shows the placeholder
        // subject and starts with the bare address.
        QCOMPARE(labelText(sheet, "subject"), QStringLiteral("(No subject)"));
        QVERIFY(labelText(sheet, "sender").startsWith(QStringLiteral("zeph@x.org, ")));
        // Opening a source closes the sheet, clears showAsk, the search and the filter, scopes the
        // list to the inbox role for inbox mail and to the folder otherwise, and selects the
        // message's thread.
        buttons(sheet, "source").first()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!guard, 30000);
        QVERIFY(!model().showAsk());
        QCOMPARE(model().searchText(), QString());
        QCOMPARE(model().filter(), ListFilter::all());
        if (role == QLatin1String("inbox"))
            QCOMPARE(model().scope(), Velk::MailboxScope::ofRole(Velk::FolderRole::inbox));
        else
            QCOMPARE(model().scope(), Velk::MailboxScope::ofFolder(*folder.id));
        QCOMPARE(model().selection(), ThreadIdSet{QStringLiteral("thread-zephyrine")});
    }

    // A long subject and a long sender are cut with "…" inside the sheet;
    // the date stays whole and the sender line stays quiet. A long answer
    // shows all its lines.
    void longSourceRow()
    {
        Velk::MessageRecord seed;
        // A 300-character subject and a 280-character sender name, far wider than a 600-pixel
        // sheet.
        seed.subject = QStringLiteral("Quarterly ").repeated(30);
        seed.fromName = QStringLiteral("Department of ").repeated(20);
        storeMessage(QStringLiteral("inbox"), QStringLiteral("zephyrine"), seed);
        m_onDevice->answer = QStringLiteral("Zephyrine plans ").repeated(30) + QStringLiteral("[1].");
        AskSheet *sheet = present();
        field(sheet)->setText(QStringLiteral("zephyrine"));
        sheet->ask();
        QTRY_COMPARE_WITH_TIMEOUT(buttons(sheet, "source").size(), 1, 30000);
        // Gives the layout a moment to settle before widths are measured.
        QTest::qWait(20);
        QPushButton *row = buttons(sheet, "source").first();
        const QRect inside = sheet->rect();
        // The same date storeMessage set, formatted as the list formats it; the sender label must
        // end with "…" followed by this date, so the name is cut but the date is kept whole.
        const QString date = QStringLiteral(", ") + Format::listDate(QDateTime::fromSecsSinceEpoch(model().now().toSecsSinceEpoch() - 60), model().now());
        for (const char *name : {"subject", "sender"}) {
            auto *label = row->findChild<QLabel *>(QLatin1String(name));
            QVERIFY2(label && label->isVisible(), name);
            // Across: the answer above may scroll the row out of sight.
            const QRect shown(label->mapTo(sheet, QPoint(0, 0)), label->size());
            QVERIFY2(shown.left() >= inside.left() && shown.right() <= inside.right(), name);
            QVERIFY2(label->text().endsWith(qstrcmp(name, "sender") == 0 ? QString(QChar(0x2026)) + date
                                                                         : QString(QChar(0x2026))),
                     qPrintable(label->text()));
            // The cut text must also fit the label's own width, not merely lie inside the sheet.
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(), name);
        }
        // The colour it writes in, not only the one its palette holds.
        auto *sender = row->findChild<QLabel *>(QStringLiteral("sender"));
        QVERIFY(sender->palette().color(sender->foregroundRole()).alphaF() < 0.8);
        auto *answer = sheet->findChild<QTextEdit *>(QStringLiteral("answer"));
        // The answer runs past three lines, and the view is at least as tall as its document, so
        // no line is hidden behind an inner scroll.
        QVERIFY(answer->document()->size().height() > 3 * answer->fontMetrics().lineSpacing());
        QVERIFY(answer->height() >= answer->document()->size().height());
        sheet->close();
    }

    void closedWhileAsking()
    {
        // The 150 ms hold keeps the question out while Escape closes the sheet.
        m_onDevice->holdMs = 150;
        m_onDevice->answer = QStringLiteral("Late answer [1].");
        AskSheet *sheet = present();
        const QPointer<AskSheet> guard(sheet);
        field(sheet)->setText(QStringLiteral("brochure quote"));
        sheet->ask();
        QVERIFY(sheet->isWorking());
        QTest::keyClick(sheet, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!guard, 30000);
        QVERIFY(!model().showAsk());
        // The answer arrives after the sheet is gone and is dropped.
        QTRY_COMPARE_WITH_TIMEOUT(m_onDevice->calls, 1, 30000);
        // Waits past the hold so the late answer has arrived; dropping it must not leave an error
        // behind.
        QTest::qWait(250);
        QCOMPARE(Assistant::lastError(), std::nullopt);
    }

    void doneCloses()
    {
        AskSheet *sheet = present();
        const QPointer<AskSheet> guard(sheet);
        // The sheet is window-modal with a fixed 600 by 480 size, and Done closes it and clears
        // showAsk.
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QCOMPARE(sheet->size(), QSize(600, 480));
        buttons(sheet, "done").first()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!guard, 30000);
        QVERIFY(!model().showAsk());
    }
};

// The tests create widgets, so QTEST_MAIN is expected to provide a QApplication for them.
QTEST_MAIN(AskSheetTest)
#include "tst_ask_sheet.moc"
