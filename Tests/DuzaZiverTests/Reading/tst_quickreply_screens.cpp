// The reply box with its suggestions in the main window, light and dark, on
// a virtual X server with its real fonts and style: the row sits in line
// with the box under it and nothing of it is cut once it has sprung in.
// Pictures go to screenshots/ to be looked at.

#include "../MainWindow/WindowRig.h"
#include "FakeAssistant.h"

#include "Reading/QuickReplyBar.h"
#include "Reading/ReaderView.h"
#include "Snapshot/Snapshot.h"

#include "Model/Motion.h"
#include "Model/Theme.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;

class QuickReplyScreensTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        m_driver = new ManualAnimationDriver(this);
        m_driver->install();
    }

    void suggestionsShown_data()
    {
        QTest::addColumn<QString>("appearance");
        QTest::newRow("light") << "light";
        QTest::newRow("dark") << "dark";
    }

    void suggestionsShown()
    {
        QFETCH(QString, appearance);
        WindowRig rig;
        rig.preferences.setValue(QStringLiteral("windowLayout"), QStringLiteral("columns"));
        rig.preferences.setValue(QStringLiteral("themeAppearance"), appearance);
        AppearanceMode::apply(rig.preferences, nullptr);
        FakeAssistant assistant;
        assistant.suggestionAnswer = {QStringLiteral("Yes, Thursday works for me."),
                                      QStringLiteral("Could we move it to Friday?"),
                                      QStringLiteral("Let me check and get back to you.")};
        MainWindow &window = rig.makeWindow(false);
        window.setReaderFactory([&assistant](AppModel &model, QWidget *parent) {
            return new ReaderView(model, assistant, parent);
        });
        window.resize(1240, 780);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *reader = qobject_cast<ReaderView *>(window.reader());
        QVERIFY(reader);

        // The first conversation whose newest message asks the user something.
        QuickReplyBar *bar = nullptr;
        for (const Velk::ThreadSummary &thread : rig.model->threads()) {
            rig.model->setSelection({thread.id()});
            rig.model->selectionChanged();
            bar = reader->quickReply();
            if (bar && bar->wantsSuggestions())
                break;
            bar = nullptr;
        }
        QVERIFY(bar);
        QTRY_COMPARE(bar->suggestions(), assistant.suggestionAnswer);
        QVERIFY(bar->rowTransition());
        m_driver->advanceBy(1000);
        QVERIFY(!bar->rowTransition());
        QTRY_VERIFY(reader->webView()->page()->url() == reader->webView()->pageUrl());

        // In line with the box and Send below it, and whole.
        QWidget *row = bar->suggestionRow();
        QCOMPARE(row->graphicsEffect(), nullptr);
        QCOMPARE(row->geometry().left(), bar->editor()->mapTo(bar, QPoint(0, 0)).x());
        QCOMPARE(row->geometry().right(), bar->sendButton()->mapTo(bar, QPoint(bar->sendButton()->width() - 1, 0)).x());
        QCOMPARE(bar->visibleRegion().boundingRect(), bar->rect());
        QCOMPARE(row->visibleRegion().boundingRect(), row->rect());
        const QList<QToolButton *> chips = row->findChildren<QToolButton *>(QStringLiteral("suggestion"));
        QCOMPARE(chips.size(), 3);
        for (QToolButton *chip : chips) {
            QVERIFY(row->rect().contains(chip->geometry()));
            QVERIFY(chip->width() >= chip->sizeHint().width());
        }

        const QString folder = QStringLiteral(SCREENSHOT_DIR);
        QVERIFY(QDir().mkpath(folder));
        const std::optional<QImage> picture = Snapshot::capture(&window);
        QVERIFY(picture);
        QVERIFY(picture->save(folder + QStringLiteral("/quick-reply-suggestions-%1.png").arg(appearance)));
    }

private:
    ManualAnimationDriver *m_driver = nullptr;
};

int main(int argc, char *argv[])
{
    useEnglish();
    MailWebView::registerScheme();
    QApplication app(argc, argv);
    QuickReplyScreensTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quickreply_screens.moc"
