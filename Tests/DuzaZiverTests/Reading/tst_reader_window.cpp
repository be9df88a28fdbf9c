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
    QCoro::Task<QString> respond(QString, QString) override
    {
        ++calls;
        co_return answer;
    }
    QString answer;
    int calls = 0;
};

} // namespace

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

    // The reply box over the program's own assistant: the suggestions and
    // the draft come from the model that answers, through the same wiring
    // the program uses; with AI switched off no draft is offered.
    void replyBarWithTheAssistant()
    {
        WindowRig rig;
        auto model = std::make_shared<AnsweringModel>();
        model->answer = QStringLiteral("1. Yes, Friday at 10 works.\n2. Can we do Monday?\n3. Let me check.");
        Assistant::setUp(&rig.preferences, model);
        const auto restore = qScopeGuard([] { Assistant::setUp(nullptr); });
        MainWindow &window = rig.makeWindow(false);
        window.setReaderFactory([](AppModel &m, QWidget *parent) {
            return new ReaderView(m, ReaderAssistant::shared(), parent);
        });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *reader = qobject_cast<ReaderView *>(window.reader());
        QVERIFY(reader);
        QString question;
        for (const Velk::ThreadSummary &row : rig.model->threads())
            if (row.message.asksQuestion && !row.message.isBulk && row.message.bodyState == 1 &&
                row.message.fromAddress != rig.model->account(row.message.accountId)->email)
                question = row.id();
        QVERIFY2(!question.isEmpty(), "the demo mailbox has a question");
        rig.model->setSelection({question});
        rig.model->selectionChanged();
        QTRY_VERIFY(reader->quickReply());
        QuickReplyBar *bar = reader->quickReply();
        QVERIFY(bar->draftButton()->isVisible());
        QTRY_COMPARE(bar->suggestions(),
                     (QStringList{QStringLiteral("Yes, Friday at 10 works."), QStringLiteral("Can we do Monday?"),
                                  QStringLiteral("Let me check.")}));
        QVERIFY(model->calls >= 1);
        const QString draft = QStringLiteral("Hi Maren, Friday at 10 works for me.");
        model->answer = draft;
        bar->draftButton()->click();
        QTRY_COMPARE(bar->editor()->toPlainText(), draft);

        rig.preferences.setValue(QString::fromLatin1(PreferenceKey::aiEnabled), false);
        rig.model->setSelection({});
        rig.model->selectionChanged();
        rig.model->setSelection({question});
        rig.model->selectionChanged();
        QTRY_VERIFY(reader->quickReply());
        QVERIFY(!reader->quickReply()->draftButton()->isVisible());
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
