// The clean-up sheet over the real offline engine: its rows and empty
// state, the receipt, and what each unsubscribe outcome does to a row.

#include "SheetRig.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>

#include <algorithm>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using Velk::BulkSender;

namespace {

// Stands in for the browser.
class Browser : public QObject {
    Q_OBJECT
public:
    // Each URL handed to open, in order: the outcomes test compares its size with the expected
    // number of pages opened.
    QList<QUrl> opened;
public slots:
    // A slot, because QDesktopServices::setUrlHandler calls the handler by the method name "open";
    // recording the URL here keeps any real browser from starting.
    void open(const QUrl &url) { opened.append(url); }
};

// Turns the clean-up sheet on through the model, then fetches it from the window by its Sheet key.
// The result is null when that sheet is not a CleanupSheet, so callers check it or rely on it.
CleanupSheet *openSheet(SheetRig &rig)
{
    rig.model->setShowCleanup(true);
    auto *sheet = qobject_cast<CleanupSheet *>(rig.window->sheet(MainWindow::Sheet::cleanup));
    // The spy is made only while the sheet is still loading: if loaded has already been emitted,
    // waiting for it would only run out the 30 seconds.
    if (sheet && sheet->loading()) {
        QSignalSpy loaded(sheet, &CleanupSheet::loaded);
        // The wait's result is not checked here; callers check loading() or the senders
        // afterwards.
        loaded.wait(30000);
    }
    return sheet;
}

// A linear search by exact address. When no sender matches, the result is a default BulkSender,
// whose address is empty.
BulkSender senderOf(const CleanupSheet &sheet, const QString &address)
{
    for (const BulkSender &sender : sheet.senders())
        if (sender.address == address)
            return sender;
    return {};
}

// Runs an action to its end.
void act(CleanupSheet &sheet, const std::function<void()> &action)
{
    // The spy is made before the action runs, so an actionEnded emitted during the call itself is
    // caught too.
    QSignalSpy ended(&sheet, &CleanupSheet::actionEnded);
    action();
    // Waits only when the action did not end during the call; otherwise a second actionEnded would
    // never come and the wait would use up its 30 seconds.
    if (ended.isEmpty())
        ended.wait(30000);
    SheetRig::settlePool();
}

} // namespace

// Each test builds its own SheetRig, so no state is carried from one test to the next.
class CleanupTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before every other test, so the English texts compared below match what the
    // widgets show.
    void initTestCase() { useEnglish(); }

    void rowsAndEmptyState()
    {
        SheetRig rig;
        rig.makeWindow();
        CleanupSheet *sheet = openSheet(rig);
        QVERIFY(sheet && !sheet->loading());
        // The sheet lists exactly what the store's bulkSenders(200) returns, in the same order.
        QVERIFY(sheet->senders() == rig.store().bulkSenders(200));
        QVERIFY(!sheet->senders().isEmpty());
        const BulkSender first = sheet->senders().first();
        // Each row is found by the object name "row:" followed by the sender's address.
        auto *row = sheet->findChild<QWidget *>(QStringLiteral("row:") + first.address);
        QVERIFY(row && row->isVisibleTo(sheet));
        // The opened figure is count minus unread: a sender with 10 messages, 4 of them unread,
        // reads "6 of 10 opened".
        const QString opened =
            QStringLiteral("%1 of %2 opened").arg(first.count - first.unread).arg(first.count);
        bool found = false;
        // It is enough for one label anywhere in the row to carry that text.
        for (const QLabel *label : row->findChildren<QLabel *>())
            found = found || label->text() == opened;
        QVERIFY(found);
        QCOMPARE(sheet->findChild<QLabel *>(QStringLiteral("summary"))->text(), Card::summary(sheet->senders()));
        // No receipt button is shown while nothing has been done.
        QVERIFY(!sheet->receiptButton()->isVisibleTo(sheet));
        // Escape closes the sheet by clearing showCleanup on the model.
        QTest::keyClick(sheet, Qt::Key_Escape);
        QVERIFY(!rig.model->showCleanup());

        SheetRig empty(false);
        // A sender with a single message and an empty third argument gives no row, so this sheet's
        // list stays empty.
        empty.addSender(QStringLiteral("once@list.example"), 1, QString());
        empty.makeWindow();
        CleanupSheet *none = openSheet(empty);
        QVERIFY(none->senders().isEmpty());
        // An empty list gives an empty summary, as Card::summary({}) does in the Wrapped tests.
        QCOMPARE(none->findChild<QLabel *>(QStringLiteral("summary"))->text(), QString());
        bool shown = false;
        for (const QLabel *label : none->findChildren<QLabel *>())
            shown = shown || (label->text() == u"Nothing to clean up" && label->isVisibleTo(none));
        QVERIFY(shown);
    }

    // The demo mailbox, offline: a one-click sender ends unsubscribed and
    // cleared, with its receipt, toast, activity row and undo.
    void oneClickOnTheDemo()
    {
        SheetRig rig;
        rig.makeWindow();
        CleanupSheet *sheet = openSheet(rig);
        BulkSender sender;
        // The isEmpty check keeps the first one-click sender found, not the last.
        for (const BulkSender &candidate : sheet->senders())
            if (candidate.oneClick && sender.address.isEmpty())
                sender = candidate;
        QVERIFY(!sender.address.isEmpty());
        // The activity count is read before the unsubscribe so it can be compared with before + 1
        // afterwards.
        const qint64 before = rig.activity(QStringLiteral("unsubscribed"));
        // The threads are read before the unsubscribe, because afterwards the inbox has none for
        // this sender. Their number sets both the toast text and the count expected after undo.
        const QStringList threads = rig.store().inboxThreads(sender.address);

        act(*sheet, [&] { sheet->unsubscribe(sender); });
        QCOMPARE(sheet->done().value(sender.address), QStringLiteral("Unsubscribed and cleared"));
        // The receipt counts one unsubscribe plus that sender's message count and bytes. A plain
        // Archive All adds messages and bytes but leaves the first figure at 0.
        QCOMPARE(sheet->receipt(), Velk::CleanupReceipt(1, sender.count, sender.bytes));
        QVERIFY(rig.store().inboxThreads(sender.address).isEmpty());
        QCOMPARE(rig.activity(QStringLiteral("unsubscribed")), before + 1);
        const std::optional<Toast> toast = rig.model->toast();
        QVERIFY(toast);
        // One thread gives "Conversation archived", and any other number n gives "n conversations
        // archived", for example "3 conversations archived".
        QCOMPARE(toast->text, threads.size() == 1 ? QStringLiteral("Conversation archived")
                                                  : QStringLiteral("%1 conversations archived").arg(threads.size()));
        QVERIFY(toast->action == Toast::Action::undoChange());
        // The toast stays up exactly as long as the engine's undo window, so its undo button lasts
        // as long as undo is possible.
        QCOMPARE(toast->duration, rig.engine().undoWindow());

        // The receipt button and its popover under it.
        QVERIFY(sheet->receiptButton()->isVisibleTo(sheet));
        sheet->receiptButton()->click();
        QWidget *popover = sheet->receiptPopover();
        QVERIFY(popover && popover->isVisible());
        // The popover is a Popup window whose top lies at or below the button's bottom edge, in
        // global coordinates.
        QVERIFY(popover->windowFlags().testFlag(Qt::Popup));
        QVERIFY(popover->geometry().top() >=
                sheet->receiptButton()->mapToGlobal(QPoint(0, sheet->receiptButton()->height())).y());
        QVERIFY(popover->findChild<ReceiptCard *>());
        // A 50 ms delay lets the QTRY below see copied go back to false quickly. It is true right
        // after the click.
        sheet->setCopiedDelay(50);
        popover->findChild<QPushButton *>(QStringLiteral("copy"))->click();
        QVERIFY(sheet->copied());
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->copied(), 30000);

        // Undo brings the mail back; the note and the receipt stay.
        rig.model->undo();
        // Undo restores the archived threads, but the row's note and the receipt are left as they
        // were.
        rig.reloadAfterNotices();
        QCOMPARE(rig.store().inboxThreads(sender.address).size(), threads.size());
        QCOMPARE(sheet->done().value(sender.address), QStringLiteral("Unsubscribed and cleared"));
        QCOMPARE(sheet->receipt(), Velk::CleanupReceipt(1, sender.count, sender.bytes));
    }

    // pages is the number of URLs the fake browser should get, and composed is the number of
    // compose seeds; with no handlers neither comes, and no note is set.
    void outcomes_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("handlers"); // a browser and a compose opener
        QTest::addColumn<QString>("note");
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("composed");
        QTest::newRow("page") << "page@list.example" << true << "Finish on their page" << 1 << 0;
        QTest::newRow("page, no browser") << "page@list.example" << false << QString() << 0 << 0;
        QTest::newRow("mailto") << "mail@list.example" << true << "Send the request" << 0 << 1;
        QTest::newRow("mailto, no opener") << "mail@list.example" << false << QString() << 0 << 0;
        // A sender with no unsubscribe header gets its note without anything being opened.
        QTest::newRow("none") << "none@list.example" << true << "No unsubscribe offered" << 0 << 0;
    }

    // A hand-over that did not happen leaves the row ready, with no note.
    void outcomes()
    {
        QFETCH(QString, address);
        QFETCH(bool, handlers);
        QFETCH(QString, note);
        QFETCH(int, pages);
        QFETCH(int, composed);
        SheetRig rig(false);
        // There are four senders: a one-click https link, a plain https page, a mailto link with a
        // subject, and no header at all.
        rig.addSender(QStringLiteral("click@list.example"), 2, QStringLiteral("<https://unsub.example/c>"),
                      QStringLiteral("List-Unsubscribe=One-Click"));
        rig.addSender(QStringLiteral("page@list.example"), 2, QStringLiteral("<https://unsub.example/p>"));
        rig.addSender(QStringLiteral("mail@list.example"), 3,
                      QStringLiteral("<mailto:leave@list.example?Subject=bye>"));
        rig.addSender(QStringLiteral("none@list.example"), 2, QString());
        rig.makeModel();
        Browser browser;
        if (handlers) {
            // Handlers are set only for rows that have them: https URLs go to browser.open, and
            // compose requests are recorded in rig.opened.
            QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
            rig.model->setOpenCompose([&rig](const ComposeSeed &seed) { rig.opened.append(seed); });
        }
        CleanupSheet sheet(*rig.model);
        QSignalSpy loaded(&sheet, &CleanupSheet::loaded);
        QVERIFY(loaded.wait(30000));
        // All four senders have rows, the one-click one included, although this test never acts on
        // it.
        QCOMPARE(sheet.senders().size(), 4);
        const BulkSender sender = senderOf(sheet, address);

        act(sheet, [&] { sheet.unsubscribe(sender); });
        // Unset straight after the action, so the handler, which points at this row's local
        // Browser, does not carry over to the next data row.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(sheet.done().value(sender.address), note);
        // A note is stored exactly when one is expected, so an empty note means the address has no
        // entry in done at all.
        QCOMPARE(sheet.done().contains(sender.address), !note.isEmpty());
        QCOMPARE(browser.opened.size(), pages);
        QCOMPARE(rig.opened.size(), composed);
        if (composed) {
            QCOMPARE(rig.opened[0].to, QStringLiteral("leave@list.example"));
            QCOMPARE(rig.opened[0].subject, QStringLiteral("bye"));
            QCOMPARE(rig.opened[0].body, QStringLiteral("unsubscribe"));
            QCOMPARE(rig.opened[0].accountId, rig.account.id);
        }
        // Nothing archived or counted; a row without a note is ready.
        QCOMPARE(sheet.receipt(), Velk::CleanupReceipt(0, 0, 0));
        QVERIFY(sheet.busy().isEmpty());
        auto *row = sheet.findChild<QWidget *>(QStringLiteral("row:") + address);
        // The first push button in the row is taken as its unsubscribe button.
        auto *unsubscribe = row->findChild<QPushButton *>();
        // The button stays enabled in every case; it is hidden only when the row has a note.
        QCOMPARE(unsubscribe->isVisibleTo(&sheet), note.isEmpty());
        QVERIFY(unsubscribe->isEnabled());
    }

    // Rows come a few at a time: by the end one for each sender, in order.
    void manySendersOneRowEach()
    {
        SheetRig rig(false);
        for (int i = 0; i < 20; ++i)
            rig.addSender(QStringLiteral("list%1@news.example").arg(i), 2 + i % 3, QString());
        rig.makeModel();
        CleanupSheet sheet(*rig.model);
        QSignalSpy loaded(&sheet, &CleanupSheet::loaded);
        // The first screen is in the list before the rest, once.
        int rowsAtFirstScreen = -1;
        // listShown marks the first screen. The rows counted at that moment show how many came
        // before the rest.
        connect(&sheet, &CleanupSheet::listShown, this, [&] {
            rowsAtFirstScreen = int(sheet.findChildren<QWidget *>(QRegularExpression(QStringLiteral("^row:"))).size());
        });
        QVERIFY(loaded.wait(30000));
        QVERIFY(!sheet.loading());
        QCOMPARE(sheet.senders().size(), 20);
        // A count strictly between 0 and 20 shows that the rows arrived in more than one batch.
        QVERIFY2(rowsAtFirstScreen > 0 && rowsAtFirstScreen < 20, qPrintable(QString::number(rowsAtFirstScreen)));
        // In the list's order on screen, top to bottom.
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        QList<const QWidget *> shown;
        for (const QWidget *row : sheet.findChildren<QWidget *>(QRegularExpression(QStringLiteral("^row:")))) {
            QVERIFY(row->isVisibleTo(&sheet));
            shown.append(row);
        }
        std::sort(shown.begin(), shown.end(), [&](const QWidget *a, const QWidget *b) {
            return a->mapTo(&sheet, QPoint()).y() < b->mapTo(&sheet, QPoint()).y();
        });
        QStringList rows, expected;
        for (const QWidget *row : std::as_const(shown))
            rows.append(row->objectName());
        for (const BulkSender &sender : sheet.senders())
            expected.append(QStringLiteral("row:") + sender.address);
        QCOMPARE(rows, expected);
        // However many batches there are, loaded is emitted once.
        QCOMPARE(loaded.size(), 1);
    }

    void archiveAll()
    {
        SheetRig rig(false);
        rig.addSender(QStringLiteral("news@list.example"), 3, QString());
        rig.makeModel();
        auto sheet = std::make_unique<CleanupSheet>(*rig.model);
        QSignalSpy loaded(sheet.get(), &CleanupSheet::loaded);
        QVERIFY(loaded.wait(30000));
        const BulkSender sender = sheet->senders().value(0);
        // Busy until the change is staged: a second press stages nothing.
        act(*sheet, [&] {
            sheet->archiveAll(sender, QStringLiteral("Cleared"));
            QVERIFY(sheet->busy().contains(sender.address));
            sheet->archiveAll(sender, QStringLiteral("Cleared"));
        });
        QCOMPARE(sheet->done().value(sender.address), QStringLiteral("Cleared"));
        // The receipt has 0 unsubscribes, because Archive All does not unsubscribe, plus the
        // sender's 3 messages and 3000 bytes.
        QCOMPARE(sheet->receipt(), Velk::CleanupReceipt(0, 3, 3000));
        QCOMPARE(rig.model->toast()->text, QStringLiteral("3 conversations archived"));

        // Archive All with the mail gone: nothing happens, the row stays.
        rig.model->undo();
        rig.addSender(QStringLiteral("gone@list.example"), 2, QString());
        auto again = std::make_unique<CleanupSheet>(*rig.model);
        QSignalSpy loadedAgain(again.get(), &CleanupSheet::loaded);
        QVERIFY(loadedAgain.wait(30000));
        const BulkSender gone = senderOf(*again, QStringLiteral("gone@list.example"));
        // The engine archives this sender's mail directly before Archive All runs, so Archive All
        // finds nothing: it sets no note and leaves the receipt at zero.
        rig.engine().archive(rig.store().inboxThreads(gone.address));
        act(*again, [&] { again->archiveAll(gone, QStringLiteral("Cleared")); });
        QVERIFY(!again->done().contains(gone.address));
        QCOMPARE(again->receipt(), Velk::CleanupReceipt(0, 0, 0));

        // A sheet closed while its request runs: the archive and its toast
        // still happen through the model.
        const BulkSender news = senderOf(*again, QStringLiteral("news@list.example"));
        again->archiveAll(news, QStringLiteral("Cleared"));
        // The sheet is destroyed while its request is still running. The model alone completes the
        // archive and raises the toast.
        again.reset();
        SheetRig::settlePool();
        QVERIFY(rig.store().inboxThreads(news.address).isEmpty());
        // Three conversations: the three news threads that undo restored above.
        QCOMPARE(rig.model->toast()->text, QStringLiteral("3 conversations archived"));
    }
};

QTEST_MAIN(CleanupTest)
#include "tst_cleanup.moc"
