// The reader pane in the main window, as the program builds it: a
// conversation clicked in the list shows in the reader of each layout.

#include "ReaderTestSupport.h"
#include "../MainWindow/WindowRig.h"

#include "Reading/AssistantService.h"
#include "Reading/ConversationHeader.h"
#include "Reading/QuickReplyBar.h"
#include "Reading/ReaderView.h"

#include "Assistant/Assistant.h"
#include "Assistant/OnDeviceModel.h"
#include "Model/Preferences.h"
#include "Shell/ReaderAssistant.h"

#include "MainWindow/ThreadListView.h"
#include "Model/ThreadListModel.h"

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QToolButton>
#include <QTest>

using namespace DuzaZiver;
using DuzaZiver::Testing::WindowRig;

namespace {

// The on-device model this computer lacks, answering what the test sets.
class AnsweringModel final : public OnDeviceModel {
public:
    bool isAvailable() const override { return true; }
    // Ignores both arguments, counts each call and returns whatever answer holds at that moment,
    // so the test can change answer between the suggestions request and the draft request.
    QCoro::Task<QString> respond(QString, QString) override
    {
        ++calls;
        co_return answer;
    }
    QString answer;
    int calls = 0;
};

} // namespace

// Qt Test runs the private slots in order, with initTestCase first; each slot with a _data twin
// runs once for each row that twin adds.
class ReaderWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { Testing::useEnglish(); }

    // Each row names a value for the windowLayout preference; longAddressAtMinimumSize reuses the
    // same three rows.
    void clickedConversationShows_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::newRow("three columns") << "columns";
        QTest::newRow("reader below") << "stacked";
        QTest::newRow("one list") << "focus";
    }

    void clickedConversationShows()
    {
        QFETCH(QString, layout);
        WindowRig rig;
        // Set before makeWindow so the window is built in this layout from the start.
        rig.preferences.setValue(QStringLiteral("windowLayout"), layout);
        MainWindow &window = rig.makeWindow(false);
        // The reader this factory builds gets AssistantService::unavailable(), so this test does
        // no assistant work.
        window.setReaderFactory([](AppModel &model, QWidget *parent) {
            return new ReaderView(model, AssistantService::unavailable(), parent);
        });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *reader = qobject_cast<ReaderView *>(window.reader());
        QVERIFY(reader);
        // Before any click the reader shows its empty pane.
        QCOMPARE(reader->pane(), ReaderView::Pane::empty);

        // The one list opens a conversation with Alt-click; the others with a click.
        ThreadListView &list = *window.threadList();
        const QModelIndex row = list.rows()->index(1);
        // Only the "focus" layout needs Alt; for "columns" and "stacked" the modifier is
        // Qt::NoModifier.
        const Qt::KeyboardModifiers modifiers = layout == u"focus" ? Qt::AltModifier : Qt::NoModifier;
        QTest::mouseClick(list.list()->viewport(), Qt::LeftButton, modifiers, list.list()->visualRect(row).center());
        // Read from the same row 1 that was clicked, so the selection must hold exactly that
        // thread id.
        const QString thread = list.rows()->rows().at(1).id();
        QCOMPARE(rig.model->selection(), ThreadIdSet{thread});

        // The pane changes asynchronously; QTRY polls for up to 30000 ms.
        QTRY_COMPARE_WITH_TIMEOUT(reader->pane(), ReaderView::Pane::conversation, 30000);
        QVERIFY(reader->isVisible());
        // The model's conversation must now be the clicked thread's: its first message carries
        // that thread id and supplies the subject the header label shows.
        const Velk::MessageRecord first = rig.model->conversation().first();
        QCOMPARE(first.threadId, thread);
        QCOMPARE(reader->header()->findChild<QLabel *>(QStringLiteral("subject"))->text(), first.subject);
        // The page on screen is this conversation's: a card a message, the
        // newest one's sender among them.
        QTRY_VERIFY_WITH_TIMEOUT(reader->webView()->page()->url() == reader->webView()->pageUrl(), 30000);
        // One .msg card for each message of the conversation.
        QTRY_COMPARE_WITH_TIMEOUT(ReaderTest::evaluate(*reader->webView(), QStringLiteral("document.querySelectorAll('.msg').length")).toInt(),
                     int(rig.model->conversation().size()), 30000);
        const QString addresses = ReaderTest::evaluate(*reader->webView(),
            QStringLiteral("[...document.querySelectorAll('.addr')].map(e => e.textContent).join(' ')")).toString();
        // On failure QVERIFY2 prints the joined .addr texts.
        QVERIFY2(addresses.contains(rig.model->conversation().last().fromAddress), qPrintable(addresses));
    }

    // At the window's smallest size a sender with a long address: the
    // name and address line stops short of the date and elides the rest.
    void longAddressAtMinimumSize_data() { clickedConversationShows_data(); }

    void longAddressAtMinimumSize()
    {
        QFETCH(QString, layout);
        WindowRig rig;
        rig.preferences.setValue(QStringLiteral("windowLayout"), layout);
        const Velk::Account account = rig.store().accounts().first();
        const Velk::Folder inbox = rig.engineRig.folder(account.id, Velk::FolderRole::inbox);
        // Filed in the first account's inbox; the record has no id until insertHeaders returns the
        // stored copy.
        Velk::MessageRecord record(account.id, *inbox.id, 900001);
        record.messageId = QStringLiteral("<long-sender@example.org>");
        record.threadId = QStringLiteral("long-sender");
        record.subject = QStringLiteral("Quarterly figures");
        record.fromName = QStringLiteral("Bartholomew Featherstonehaugh-Cholmondeley");
        record.fromAddress = QStringLiteral("bartholomew.featherstonehaugh-cholmondeley@accounts-receivable.example.org");
        record.toList = Velk::MessageRecord::encodeAddresses({Velk::MailAddress{account.displayName, account.email}});
        // Dated relative to the rig's clock, so it is recent to the program whatever the wall
        // time.
        record.date = rig.clock().now() - 60;
        record.isRead = true;
        const QList<Velk::MessageRecord> stored = rig.store().insertHeaders({record}, Velk::FolderRole::inbox);
        // The stored id is checked here because setBody dereferences it.
        QVERIFY(!stored.isEmpty() && stored.first().id);
        rig.store().setBody(*stored.first().id, QStringLiteral("The figures are attached."), QString(),
                            QStringLiteral("The figures are attached."), QString(), false, 1);

        MainWindow &window = rig.makeWindow(false);
        window.setReaderFactory([](AppModel &model, QWidget *parent) {
            return new ReaderView(model, AssistantService::unavailable(), parent);
        });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Asking for 0 by 0 leaves the window at its minimum size.
        window.resize(0, 0); // held at its minimum: 960 by 654 on a desktop, less here without a title bar
        // The failure message shows the actual width×height.
        QTRY_VERIFY2_WITH_TIMEOUT(window.width() == 960 && window.height() <= 654, qPrintable(QStringLiteral("%1×%2").arg(window.width()).arg(window.height())), 30000);
        auto *reader = qobject_cast<ReaderView *>(window.reader());
        QVERIFY(reader);
        // The selection is set on the model directly instead of clicking, and selectionChanged()
        // is called by hand to announce it.
        rig.model->setSelection({record.threadId});
        rig.model->selectionChanged();
        // In the one-list layout the reader shows only once focus reading is on.
        if (layout == u"focus")
            rig.model->setFocusReading(true);
        QTRY_COMPARE_WITH_TIMEOUT(reader->pane(), ReaderView::Pane::conversation, 30000);
        QVERIFY(reader->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(reader->webView()->page()->url() == reader->webView()->pageUrl(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(ReaderTest::evaluate(*reader->webView(), QStringLiteral("document.querySelectorAll('.msg').length")).toInt(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(reader->webView()->width() > 0, 30000);
        // The page whole inside the window: a date past its edge is not shown either.
        const int pageRight = reader->webView()->mapTo(&window, QPoint(reader->webView()->width(), 0)).x();
        QVERIFY2(pageRight <= window.width(), qPrintable(QString::number(pageRight)));

        const QString measure = QStringLiteral(
            "(() => { const line = document.querySelector('.msg .who>div'), time = document.querySelector('.msg .time');"
            " const l = line.getBoundingClientRect(), t = time.getBoundingClientRect();"
            " return [l.right, t.left, t.right, t.width, line.scrollWidth, line.clientWidth,"
            " getComputedStyle(line).textOverflow, document.documentElement.clientWidth]; })()");
        // The page lays out again as the view takes its size: measure once it holds.
        QVariantList values;
        // The script is re-run until it returns all 8 values and the page's clientWidth equals the
        // view's width, meaning layout has settled at its final size.
        QTRY_VERIFY_WITH_TIMEOUT((values = ReaderTest::evaluate(*reader->webView(), measure).toList()).size() == 8 &&
                    values.at(7).toInt() == reader->webView()->width(), 30000);
        const QString shown = QStringLiteral("line right %1, date %2–%3, line %4 of %5 wide, page %6")
                                  .arg(values.at(0).toDouble()).arg(values.at(1).toDouble()).arg(values.at(2).toDouble())
                                  .arg(values.at(5).toInt()).arg(values.at(4).toInt()).arg(values.at(7).toInt());
        // The name line must end at or before the date starts, within half a pixel: a line right
        // of 500.3 against a date left of 500 passes, 501 fails.
        QVERIFY2(values.at(0).toDouble() <= values.at(1).toDouble() + 0.5, qPrintable(shown));
        // The date has a width and its right edge lies inside the page.
        QVERIFY2(values.at(3).toDouble() > 0 && values.at(2).toDouble() <= values.at(7).toDouble() + 0.5, qPrintable(shown));
        // scrollWidth above clientWidth means the line's text is longer than the room it gets, so
        // it is cut short.
        QVERIFY2(values.at(4).toInt() > values.at(5).toInt(), qPrintable(shown));
        QCOMPARE(values.at(6).toString(), QStringLiteral("ellipsis"));
    }

    // The reply box over the program's own assistant: the suggestions and
    // the draft come from the model that answers, through the same wiring
    // the program uses; with AI switched off no draft is offered.
    void replyBarWithTheAssistant()
    {
        WindowRig rig;
        auto model = std::make_shared<AnsweringModel>();
        model->answer = QStringLiteral("1. Yes, Friday at 10 works.\n2. Can we do Monday?\n3. Let me check.");
        // Installs the answering model behind the program's assistant; the scope guard undoes this
        // when the test leaves, including on an early return from a failed check.
        Assistant::setUp(&rig.preferences, model);
        const auto restore = qScopeGuard([] { Assistant::setUp(nullptr); });
        MainWindow &window = rig.makeWindow(false);
        window.setReaderFactory([](AppModel &m, QWidget *parent) {
            // ReaderAssistant::shared() is the assistant service the program's own reader uses.
            return new ReaderView(m, ReaderAssistant::shared(), parent);
        });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *reader = qobject_cast<ReaderView *>(window.reader());
        QVERIFY(reader);
        QString question;
        // Keeps overwriting, so the last thread in the list that asks a question, is not bulk, has
        // bodyState 1 and was not sent from its own account's address is chosen.
        for (const Velk::ThreadSummary &row : rig.model->threads())
            if (row.message.asksQuestion && !row.message.isBulk && row.message.bodyState == 1 &&
                row.message.fromAddress != rig.model->account(row.message.accountId)->email)
                question = row.id();
        QVERIFY2(!question.isEmpty(), "the demo mailbox has a question");
        rig.model->setSelection({question});
        rig.model->selectionChanged();
        // The quick reply bar appears asynchronously after the selection changes.
        QTRY_VERIFY_WITH_TIMEOUT(reader->quickReply(), 30000);
        QuickReplyBar *bar = reader->quickReply();
        QVERIFY(bar->draftButton()->isVisible());
        // The expected suggestions are the three numbered lines of the model's answer, without
        // their "1. " to "3. " prefixes.
        QTRY_COMPARE_WITH_TIMEOUT(bar->suggestions(),
                     (QStringList{QStringLiteral("Yes, Friday at 10 works."), QStringLiteral("Can we do Monday?"),
                                  QStringLiteral("Let me check.")}), 30000);
        // At least one call shows the suggestions came from the model.
        QVERIFY(model->calls >= 1);
        const QString draft = QStringLiteral("Hi Maren, Friday at 10 works for me.");
        // Changed before the click so the draft request gets this text back.
        model->answer = draft;
        bar->draftButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(bar->editor()->toPlainText(), draft, 30000);

        // With AI off, clearing and then restoring the selection makes the reader build a fresh
        // bar, which must not show the draft button.
        rig.preferences.setValue(QString::fromLatin1(PreferenceKey::aiEnabled), false);
        rig.model->setSelection({});
        rig.model->selectionChanged();
        rig.model->setSelection({question});
        rig.model->selectionChanged();
        QTRY_VERIFY_WITH_TIMEOUT(reader->quickReply(), 30000);
        QVERIFY(!reader->quickReply()->draftButton()->isVisible());
    }
};

int main(int argc, char **argv)
{
    // Called before the QApplication is constructed.
    MailWebView::prepareEngine();
    QApplication app(argc, argv);
    ReaderWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_reader_window.moc"
