// The frame: the three layouts over the same views, the collapsed sidebar
// through all of them, the change hooks, the search field, the sheets and
// overlays, the accent rebuild and the welcome tour with its reveal.

#include "WindowRig.h"

#include "MainWindow/SidebarView.h"
#include "MainWindow/ThreadListView.h"
#include "MainWindow/ThreadRow.h"
#include "Kit/ToastView.h"
#include "Model/ThreadListModel.h"

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { qunsetenv("DUZAZIVER_ONBOARDING"); }

    void layouts_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("splitter");
        QTest::addColumn<bool>("wide");
        // The list's ideal: its width in three columns, its height above the reader.
        QTest::addColumn<QSize>("list");
        QTest::newRow("columns") << "columns" << "columns" << false << QSize(370, 0);
        QTest::newRow("stacked") << "stacked" << "stacked" << true << QSize(0, 290);
        QTest::newRow("focus") << "focus" << "focus" << true << QSize(0, 0);
        QTest::newRow("grid") << "grid" << "columns" << false << QSize(370, 0);
        QTest::newRow("absent") << QString() << "columns" << false << QSize(370, 0);
    }

    void layouts()
    {
        QFETCH(QString, word);
        QFETCH(QString, splitter);
        QFETCH(bool, wide);
        QFETCH(QSize, list);
        WindowRig rig;
        if (!word.isNull())
            rig.preferences.setValue(QStringLiteral("windowLayout"), word);
        MainWindow &window = rig.makeWindow();
        QCOMPARE(window.currentSplitter()->objectName(), splitter);
        QCOMPARE(window.threadList()->wide(), wide);
        QVERIFY(window.currentSplitter()->isAncestorOf(window.sidebar()));
        QVERIFY(window.currentSplitter()->isAncestorOf(window.threadList()));
        QCOMPARE(window.sidebar()->width(), 224);
        if (list.width())
            QCOMPARE(window.threadList()->width(), list.width());
        if (list.height())
            QCOMPARE(window.threadList()->height(), list.height());
        QVERIFY(window.content()->minimumWidth() == 960 && window.content()->minimumHeight() == 600);
    }

    // The same views move; a collapsed sidebar stays collapsed in each.
    void collapsedSidebarThroughAllLayouts()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        SidebarView *sidebar = window.sidebar();
        ThreadListView *list = window.threadList();
        window.setSidebarCollapsed(true);
        for (const QString &word : {QStringLiteral("stacked"), QStringLiteral("focus"), QStringLiteral("columns")}) {
            rig.model->setLayout(WindowLayout::fromWord(word).value());
            QCOMPARE(window.currentSplitter()->objectName(), word);
            QCOMPARE(window.sidebar(), sidebar);
            QCOMPARE(window.threadList(), list);
            QVERIFY(window.sidebarCollapsed());
            QCOMPARE(window.currentSplitter()->sizes().value(0), 0);
            // The one list shows the list alone until a conversation opens.
            if (word == u"focus")
                QVERIFY(window.threadList()->isVisible() && !window.reader()->isVisible());
        }
        // Only the sidebar collapses.
        QSplitter *columns = window.currentSplitter();
        QVERIFY(columns->isCollapsible(0));
        QVERIFY(!columns->isCollapsible(1) && !columns->isCollapsible(2));
    }

    // The toolbar is fixed: not movable, and no menu offers to hide it.
    void toolbarCannotBeHidden()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        QVERIFY(!window.toolbar()->isMovable());
        QCOMPARE(window.createPopupMenu(), nullptr);
        QCOMPARE(window.toolbar()->contextMenuPolicy(), Qt::PreventContextMenu);
        QCOMPARE(window.newMessageButton()->toolTip(), QStringLiteral("New message  (C)"));
    }

    // New Message heads the list column from the first frame on, not only
    // once a selection has arranged the toolbar again.
    void newMessageHeadsTheList()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        const auto left = [&](const QWidget *widget) { return widget->mapTo(&window, QPoint()).x(); };
        QCOMPARE(left(window.newMessageButton()), left(window.threadList()));
        rig.model->moveSelection(1);
        QCoreApplication::processEvents();
        QCOMPARE(left(window.newMessageButton()), left(window.threadList()));
    }

    // Hooks act on a change only: a write of the same value does nothing.
    void hooksActOnChangeOnly()
    {
        WindowRig rig;
        rig.preferences.setValue(QStringLiteral("windowLayout"), QStringLiteral("focus"));
        MainWindow &window = rig.makeWindow();
        AppModel &model = *rig.model;
        const QString first = model.visibleThreads().first().id();
        model.setSelection({first});
        model.openInPlace();
        QVERIFY(model.focusReading());
        QCOMPARE(window.backButton()->isVisible(), true);

        model.setFilter(model.filter()); // the same filter again
        QVERIFY(model.focusReading());
        model.setSearchText(model.searchText());
        QVERIFY(model.focusReading());
        rig.preferences.setValue(QStringLiteral("windowLayout"), QStringLiteral("focus"));
        QVERIFY(model.focusReading());

        model.setFilter(ListFilter::unread());
        QVERIFY(!model.focusReading());
        model.setFocusReading(true);
        model.setSearchText(QStringLiteral("a"));
        QVERIFY(!model.focusReading());
        model.setSearchText(QString());
        model.setFocusReading(true);
        model.setSelection({});
        QVERIFY(!model.focusReading());
        QVERIFY(!window.backButton()->isVisible());

        // A layout change clears reading and loads the selection's conversation.
        model.setSelection({first});
        model.setFocusReading(true);
        rig.preferences.setValue(QStringLiteral("windowLayout"), QStringLiteral("stacked"));
        QVERIFY(!model.focusReading());
        QVERIFY(!model.conversation().isEmpty());
        QCOMPARE(window.currentSplitter()->objectName(), QStringLiteral("stacked"));
    }

    // The field writes on textEdited; the model's text goes in only when it
    // differs, so the cursor and the undo history stay.
    void searchField()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        QLineEdit *field = window.searchField();
        QCOMPARE(field->placeholderText(), QStringLiteral("Search all mail"));
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("invoice"));
        QCOMPARE(rig.model->searchText(), QStringLiteral("invoice"));
        field->setCursorPosition(2);
        rig.model->setSearchText(QStringLiteral("invoice"));
        QCOMPARE(field->cursorPosition(), 2);
        QVERIFY(field->isUndoAvailable());
        rig.model->setSearchText(QStringLiteral("from:bob"));
        QCOMPARE(field->text(), QStringLiteral("from:bob"));

        field->clearFocus();
        rig.model->setFocusSearch(true);
        QVERIFY(!rig.model->focusSearch());
        QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus() || QApplication::focusWidget() == field, 30000);
    }

    // The clear button comes after the first paint, and a field made anew
    // by a rebuild has it at once.
    void searchFieldClearButton()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow(false);
        QVERIFY(!window.searchField()->isClearButtonEnabled());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY_WITH_TIMEOUT(window.searchField()->isClearButtonEnabled(), 30000);
        rig.preferences.setValue(QStringLiteral("themeAccent"), QStringLiteral("blue"));
        QCOMPARE(window.content()->objectName(), QStringLiteral("accent-blue"));
        QVERIFY(window.searchField()->isClearButtonEnabled());
    }

    void newMessage()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        window.newMessageButton()->click();
        QCOMPARE(rig.opened.size(), 1);
        QCOMPARE(rig.opened.first().accountId, rig.model->defaultAccountId());
        QVERIFY(rig.opened.first().to.isEmpty() && rig.opened.first().subject.isEmpty());
        // No opener: nothing happens.
        rig.model->setOpenCompose({});
        window.newMessageButton()->click();
        QCOMPARE(rig.opened.size(), 1);
    }

    void sheetsFollowTheirFlags()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        rig.model->setShowWrapped(true);
        QDialog *sheet = window.sheet(MainWindow::Sheet::wrapped);
        QVERIFY(sheet);
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QCOMPARE(sheet->windowTitle(), QStringLiteral("Inbox Wrapped"));
        QTRY_VERIFY_WITH_TIMEOUT(sheet->isVisible(), 30000);
        sheet->reject();
        QVERIFY(!rig.model->showWrapped());
        // And the other way: the flag closes it.
        rig.model->setShowAddAccount(true);
        QPointer<QDialog> add = window.sheet(MainWindow::Sheet::addAccount);
        QVERIFY(add);
        rig.model->setShowAddAccount(false);
        QTRY_VERIFY_WITH_TIMEOUT(!add || !add->isVisible(), 30000);
    }

    // Toast < palette < tour, all children of the content.
    void overlaysInOrder()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        rig.model->show(Toast(QStringLiteral("Moved"), Toast::Action::none(), 3));
        rig.model->setShowPalette(true);
        rig.model->setOnboardingActive(true);
        QWidget *toast = window.toastView();
        QWidget *palette = window.paletteView();
        QWidget *tour = window.tourView();
        QVERIFY(toast && palette && tour);
        const QObjectList order = window.content()->children();
        QVERIFY(order.indexOf(toast) < order.indexOf(palette));
        QVERIFY(order.indexOf(palette) < order.indexOf(tour));
        // The notice sits 22 points above the bottom, centred.
        const QRect capsule = static_cast<ToastView *>(toast)->capsule().translated(toast->pos());
        QCOMPARE(capsule.bottom(), window.content()->rect().bottom() - 22);
        QVERIFY(std::abs(toast->geometry().center().x() - window.content()->rect().center().x()) <= 1);
    }

    // Another accent word rebuilds the content (new views, state lost) and
    // installs the opener again.
    void accentRebuildsContent()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        QPointer<SidebarView> before = window.sidebar();
        rig.model->setOpenCompose({});
        rig.preferences.setValue(QStringLiteral("themeAccent"), QStringLiteral("blue"));
        QCOMPARE(window.content()->objectName(), QStringLiteral("accent-blue"));
        QVERIFY(window.sidebar() != before.data());
        QVERIFY(rig.model->hasOpenCompose());
        QCOMPARE(window.content()->palette().color(QPalette::Highlight), AccentTheme::color(AccentTheme::blue));
        // The same word again: nothing is rebuilt.
        QPointer<SidebarView> now = window.sidebar();
        rig.preferences.setValue(QStringLiteral("themeAccent"), QStringLiteral("blue"));
        QCOMPARE(window.sidebar(), now.data());
    }

    void tourStarts_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<bool>("done");
        QTest::addColumn<bool>("shown");
        QTest::newRow("1, done") << QByteArray("1") << true << true;
        QTest::newRow("1, not done") << QByteArray("1") << false << true;
        QTest::newRow("yes, done") << QByteArray("yes") << true << false;
        QTest::newRow("true, done") << QByteArray("true") << true << false;
        QTest::newRow("yes, not done") << QByteArray("yes") << false << true;
        QTest::newRow("absent, done") << QByteArray() << true << false;
        QTest::newRow("absent, not done") << QByteArray() << false << true;
    }

    void tourStarts()
    {
        QFETCH(QByteArray, variable);
        QFETCH(bool, done);
        QFETCH(bool, shown);
        if (variable.isNull())
            qunsetenv("DUZAZIVER_ONBOARDING");
        else
            qputenv("DUZAZIVER_ONBOARDING", variable);
        WindowRig rig(true, done);
        rig.model = nullptr;
        rig.makeModel();
        rig.model->setOnboardingStep(4);
        MainWindow &window = rig.makeWindow();
        qunsetenv("DUZAZIVER_ONBOARDING");
        // The opener goes in first, whatever the tour does.
        QVERIFY(rig.model->hasOpenCompose());
        QCOMPARE(rig.model->onboardingActive(), shown);
        QCOMPARE(window.chromeHidden(), shown);
        QCOMPARE(window.toolbar()->isVisible(), !shown);
        QCOMPARE(window.tourView() != nullptr, shown);
        if (shown)
            QCOMPARE(rig.model->onboardingStep(), 0);
    }

    // After finish: the default filter, the toolbar back at once, the hole
    // growing, and the tour gone at 0.85 s.
    void tourFinish()
    {
        WindowRig rig(true, false);
        rig.preferences.setValue(QStringLiteral("peopleFirst"), true);
        MainWindow &window = rig.makeWindow();
        QVERIFY(window.tourView());
        rig.model->setFilter(ListFilter::unread());
        window.finishOnboarding();
        QVERIFY(rig.preferences.onboardingDone());
        QVERIFY(!window.chromeHidden());
        QVERIFY(window.toolbar()->isVisible());
        QCOMPARE(rig.model->filter(), ListFilter::primary());
        QVERIFY(rig.model->onboardingActive());
        // Waits are bounds, not steps: a loaded machine may skip animation frames.
        QTRY_VERIFY_WITH_TIMEOUT(window.reveal() > 0, 30000);
        // A hole in the middle, the tour still over the corners.
        if (rig.model->onboardingActive()) {
            const QRect tour = window.tourView()->rect();
            if (window.reveal() < tour.height()) {
                QVERIFY(!window.tourView()->mask().contains(tour.center()));
                QVERIFY(window.tourView()->mask().contains(QPoint(2, 2)));
            }
        }
        // The removal waits on the engine clock.
        QVERIFY(rig.model->onboardingActive());
        rig.clock().advance(0.85);
        QVERIFY(!rig.model->onboardingActive());
        QCOMPARE(window.reveal(), 0.0);
        QTRY_VERIFY_WITH_TIMEOUT(!window.tourView(), 30000);
    }

    // The mend: a tour started from the menu or the palette hides the
    // toolbar as well, and its finish brings it back.
    void tourFromTheMenuHidesTheToolbar()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        QVERIFY(!window.chromeHidden());
        rig.model->setOnboardingStep(0);
        rig.model->setOnboardingActive(true);
        QVERIFY(window.chromeHidden());
        QVERIFY(!window.toolbar()->isVisible());
        window.finishOnboarding();
        QVERIFY(!window.chromeHidden());
        QVERIFY(window.toolbar()->isVisible());
        rig.clock().advance(1.0);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.model->onboardingActive(), 30000);
        // A tour ended by clearing the flag alone brings it back too.
        rig.model->setOnboardingActive(true);
        QVERIFY(!window.toolbar()->isVisible());
        rig.model->setOnboardingActive(false);
        QVERIFY(!window.chromeHidden());
        QVERIFY(window.toolbar()->isVisible());
    }
};

int main(int argc, char *argv[])
{
    useEnglish();
    QApplication app(argc, argv);
    MainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window.moc"
