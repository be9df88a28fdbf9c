// The reply box with its suggestions in the main window, light and dark, on
// a virtual X server with its real fonts and style: the row sits in line
// with the box under it and nothing of it is cut once it has sprung in.
// Pictures go to screenshots/ to be looked at.

#include "../MainWindow/WindowRig.h"
#include "FakeAssistant.h"
#include "ReaderTestSupport.h"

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

namespace {

// Everywhere the colour of its corner.
// The share of the image's pixels that differ from its corner: a page's
// text covers a few percent, a frame not yet drawn next to none.
double inked(const QImage &image)
{
    int differing = 0;
    int sampled = 0;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            ++sampled;
            differing += image.pixel(x, y) != image.pixel(0, 0);
        }
    }
    return sampled ? double(differing) / sampled : 0.0;
}

} // namespace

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
        QTRY_COMPARE_WITH_TIMEOUT(bar->suggestions(), assistant.suggestionAnswer, 30000);
        m_driver->advanceBy(1000); // the dark run has them from the cache, at once
        QVERIFY(!bar->rowTransition());
        // The page drawn, for the picture.
        QTRY_VERIFY_WITH_TIMEOUT(ReaderTest::evaluate(*reader->webView(), QStringLiteral("document.querySelectorAll('.msg').length"))
                        .toInt() > 0, 30000);

        const QString folder = QStringLiteral(SCREENSHOT_DIR);
        QVERIFY(QDir().mkpath(folder));
        // Its first frame comes a little after the load.
        const QRect page(reader->webView()->mapTo(&window, QPoint(0, 0)), reader->webView()->size());
        std::optional<QImage> picture;
        QTRY_VERIFY_WITH_TIMEOUT((picture = Snapshot::capture(&window)) && inked(picture->copy(page)) > 0.01, 30000);
        QVERIFY(picture->save(folder + QStringLiteral("/quick-reply-suggestions-%1.png").arg(appearance)));

        // In line with the box and Send below it, and whole.
        QWidget *row = bar->suggestionRow();
        QCOMPARE(row->graphicsEffect(), nullptr);
        QCOMPARE(row->geometry().left(), bar->editor()->mapTo(bar, QPoint(0, 0)).x());
        QCOMPARE(row->geometry().right(), bar->sendButton()->mapTo(bar, QPoint(bar->sendButton()->width() - 1, 0)).x());
        QCOMPARE(bar->visibleRegion().boundingRect(), bar->rect());
        QCOMPARE(row->visibleRegion().boundingRect(), row->rect());
        const QList<QToolButton *> chips = row->findChildren<QToolButton *>(QStringLiteral("suggestion"));
        QCOMPARE(chips.size(), 3);
        // Short of room, a chip keeps its number and cuts its suggestion
        // with an ellipsis, inside its 10 points of inset.
        for (qsizetype i = 0; i < chips.size(); ++i) {
            QToolButton *chip = chips.at(i);
            QVERIFY(row->rect().contains(chip->geometry()));
            QVERIFY(chip->text().startsWith(QStringLiteral("%1  ").arg(i + 1)));
            const QString whole = QStringLiteral("%1  %2").arg(i + 1).arg(assistant.suggestionAnswer.at(i));
            QVERIFY2(chip->text() == whole || chip->text().endsWith(QStringLiteral("…")), qPrintable(chip->text()));
            QVERIFY(chip->fontMetrics().horizontalAdvance(chip->text()) <= chip->width() - 20);
        }
    }

private:
    ManualAnimationDriver *m_driver = nullptr;
};

int main(int argc, char *argv[])
{
    useEnglish();
    MailWebView::prepareEngine();
    QApplication app(argc, argv);
    QuickReplyScreensTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quickreply_screens.moc"
