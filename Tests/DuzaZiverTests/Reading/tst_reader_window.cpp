// The reader pane in the main window, as the program builds it: a
// conversation clicked in the list shows in the reader of each layout.

#include "ReaderTestSupport.h"
#include "../MainWindow/WindowRig.h"

#include "Reading/AssistantService.h"
#include "Reading/ConversationHeader.h"
#include "Reading/ReaderView.h"

#include "MainWindow/ThreadListView.h"
#include "Model/ThreadListModel.h"

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QTest>

using namespace DuzaZiver;
using DuzaZiver::Testing::WindowRig;

class ReaderWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { Testing::useEnglish(); }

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
        rig.preferences.setValue(QStringLiteral("windowLayout"), layout);
        MainWindow &window = rig.makeWindow(false);
        window.setReaderFactory([](AppModel &model, QWidget *parent) {
            return new ReaderView(model, AssistantService::unavailable(), parent);
        });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *reader = qobject_cast<ReaderView *>(window.reader());
        QVERIFY(reader);
        QCOMPARE(reader->pane(), ReaderView::Pane::empty);

        // The one list opens a conversation with Alt-click; the others with a click.
        ThreadListView &list = *window.threadList();
        const QModelIndex row = list.rows()->index(1);
        const Qt::KeyboardModifiers modifiers = layout == u"focus" ? Qt::AltModifier : Qt::NoModifier;
        QTest::mouseClick(list.list()->viewport(), Qt::LeftButton, modifiers, list.list()->visualRect(row).center());
        const QString thread = list.rows()->rows().at(1).id();
        QCOMPARE(rig.model->selection(), ThreadIdSet{thread});

        QTRY_COMPARE(reader->pane(), ReaderView::Pane::conversation);
        QVERIFY(reader->isVisible());
        const Velk::MessageRecord first = rig.model->conversation().first();
        QCOMPARE(first.threadId, thread);
        QCOMPARE(reader->header()->findChild<QLabel *>(QStringLiteral("subject"))->text(), first.subject);
        // The page on screen is this conversation's: a card a message, the
        // newest one's sender among them.
        QTRY_VERIFY(reader->webView()->page()->url() == reader->webView()->pageUrl());
        QTRY_COMPARE(ReaderTest::evaluate(*reader->webView(), QStringLiteral("document.querySelectorAll('.msg').length")).toInt(),
                     int(rig.model->conversation().size()));
        const QString addresses = ReaderTest::evaluate(*reader->webView(),
            QStringLiteral("[...document.querySelectorAll('.addr')].map(e => e.textContent).join(' ')")).toString();
        QVERIFY2(addresses.contains(rig.model->conversation().last().fromAddress), qPrintable(addresses));
    }
};

int main(int argc, char **argv)
{
    MailWebView::prepareEngine();
    QApplication app(argc, argv);
    ReaderWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_reader_window.moc"
