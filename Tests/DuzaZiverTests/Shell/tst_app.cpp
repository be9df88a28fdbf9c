// The whole shell in this process over the demo mailbox, on a session bus
// of its own: links before and after the main window, the real program as
// a later copy, the launcher badge, the desktop's colour scheme from a
// portal that answers like Debian's, menus and keys reaching the model,
// the Ask sheet from its menu item and the settings window's AI tab.

#include "Assistant/AISettings.h"
#include "Assistant/AskSheet.h"
#include "Assistant/Assistant.h"
#include "Assistant/OnDeviceModel.h"
#include "Kit/ConfirmSheet.h"
#include "MainWindow/MainWindow.h"
#include "MainWindow/ThreadListView.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"
#include "Notifications/Notch.h"
#include "Desktop/SystemNotifier.h"
#include "Reading/MailWebView.h"
#include "Reading/ReaderView.h"
#include "Setup/AddAccountSheet.h"
#include "Setup/SettingsView.h"
#include "Shell/App.h"
#include "Shell/QuitNotice.h"
#include "Shell/Shutdown.h"
#include "FakePortal.h"
#include "Desktop/DesktopEntry.h"
#include "Shell/SingleInstance.h"
#include "Shell/WindowPlacement.h"

#include "Analysis/Providers.h"
#include "Engine/Engine.h"
#include "Engine/MailNotifications.h"
#include "Records/Log.h"
#include "Store/DemoData.h"
#include "Store/Store.h"
#include "SessionFixtures.h"
#include "SmtpServer.h"

#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QSignalSpy>
#include <QTest>

using namespace DuzaZiver;
using Velk::Test::SmtpServer;

namespace {

class BadgeListener final : public QObject {
    Q_OBJECT
public:
    QList<qint64> counts;
public slots:
    void update(const QDBusMessage &message)
    {
        counts.append(qdbus_cast<QVariantMap>(message.arguments().value(1)).value(u"count"_qs).toLongLong());
    }
};

// An on-device model that is there and answers at once.
class ReadyModel final : public OnDeviceModel {
public:
    bool isAvailable() const override { return true; }
    QCoro::Task<QString> respond(QString, QString) override { co_return u"The quote is in [1]."_qs; }
};

QAction *menuItem(QMenuBar *bar, const QString &title)
{
    for (QAction *top : bar->actions()) {
        for (QAction *action : top->menu()->actions()) {
            if (action->text() == title)
                return action;
        }
    }
    return nullptr;
}

struct Shell {
    QTemporaryDir dir;
    std::shared_ptr<Velk::Store> store = std::make_shared<Velk::Store>();
    std::unique_ptr<App> app;

    // Over the demo mailbox, or with `account` as the one account.
    explicit Shell(const std::optional<Velk::Account> &account = std::nullopt)
    {
        if (account)
            store->save(*account);
        else
            Velk::DemoData::install(*store, QDateTime::currentDateTime());
        app = std::make_unique<App>(store, !account, dir.filePath(u"settings.conf"_qs));
        // The tour would hold the keys.
        app->preferences().setValue(u"onboardingDone"_qs, true);
    }

    QAction *menuItem(const QString &text) const
    {
        for (QAction *menu : app->mainWindow()->menuBar()->actions()) {
            for (QAction *action : menu->menu()->actions()) {
                if (action->text() == text)
                    return action;
            }
        }
        return nullptr;
    }

    QStringList composeFields() const
    {
        QStringList fields;
        for (QWidget *window : app->composeWindows())
            fields << window->findChild<QLineEdit *>(u"to"_qs)->text() + u'|' +
                          window->findChild<QLineEdit *>(u"subject"_qs)->text();
        fields.sort();
        return fields;
    }
};

} // namespace

class AppTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        Velk::VelkLog::setURL(m_home.filePath(u"shell.log"_qs));
        qputenv("DUZAZIVER_SEND_TEST", "1");
        // The window's place is kept in the state folder: never the user's,
        // which other runs write too.
        qputenv("XDG_STATE_HOME", m_home.filePath(u"shared-state"_qs).toUtf8());
    }

    void publishesTheModelAndBuildsTheWindow()
    {
        Shell shell;
        QVERIFY(App::model());
        QCOMPARE(&App::model()->engine(), &shell.app->engine());
        shell.app->finishLaunching();
        MainWindow *window = shell.app->mainWindow();
        QVERIFY(window->isVisible());
        QCOMPARE(window->objectName(), u"main"_qs);
        QCOMPARE(window->size(), QSize(1240, 780));
        // The reader comes after the first paint, once keys and pointer rest,
        // into the same place, and the list the window painted with stays.
        QWidget *blankReader = window->reader();
        QWidget *list = window->threadList();
        QVERIFY(!qobject_cast<ReaderView *>(blankReader));
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<ReaderView *>(window->reader()), 30000);
        QCOMPARE(window->threadList(), list);
        QVERIFY(window->reader()->isVisible());
        QVERIFY(window->centralWidget()->isAncestorOf(window->reader()));
        // The three demo accounts have their items after All Inboxes.
        QStringList mailbox;
        for (QAction *action : window->menuBar()->actions()[2]->menu()->actions())
            mailbox << (action->isSeparator() ? u"-"_qs : action->text());
        const qsizetype all = mailbox.indexOf(u"All Inboxes"_qs);
        QCOMPARE(mailbox.indexOf(u"-"_qs, all) - all - 1, 3);
        shell.app.reset();
        QCOMPARE(App::model(), nullptr);
    }

    // Links that come before the main window wait for it and open in their
    // order; dropping them would lose every cold start from a link.
    void linksBeforeTheWindowWaitForIt()
    {
        Shell shell;
        shell.app->openLinks({u"mailto:ann@example.com?subject=One"_qs, u"https://example.com"_qs,
                              u"MAILTO:bob@example.com?Subject=Two&bcc=eve@example.com"_qs});
        QCOMPARE(shell.app->composeWindows().size(), 0);
        shell.app->finishLaunching();
        QCOMPARE(shell.composeFields(), (QStringList{u"ann@example.com|One"_qs, u"bob@example.com|Two"_qs}));
        for (QWidget *window : shell.app->composeWindows()) {
            // Titled by the subject.
            QCOMPARE(window->windowTitle(), window->findChild<QLineEdit *>(u"subject"_qs)->text());
            QCOMPARE(window->size(), QSize(640, 560));
        }
        // After the window, a link opens at once.
        shell.app->openLinks({u"mailto:?to=cy@example.com"_qs});
        QCOMPARE(shell.app->composeWindows().size(), 3);
    }

    // The real program started again: with a link it opens one compose
    // window here, without one it brings back the hidden main window.
    void laterCopiesReachTheRunningShell()
    {
        Shell shell;
        SingleInstance instance(DesktopEntry::applicationId(true));
        QCOMPARE(instance.claim({}), SingleInstance::Role::first);
        connect(&instance, &SingleInstance::openRequested, shell.app.get(), &App::openLinks);
        connect(&instance, &SingleInstance::activateRequested, shell.app.get(), &App::showMainWindow);
        shell.app->finishLaunching();
        shell.app->mainWindow()->close();
        QVERIFY(!shell.app->mainWindow()->isVisible());

        const auto runCopy = [&](const QStringList &arguments) {
            QProcess copy;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(u"DUZAZIVER_DEMO"_qs, u"1"_qs);
            env.insert(u"XDG_RUNTIME_DIR"_qs, m_home.path());
            copy.setProcessEnvironment(env);
            copy.start(QStringLiteral(DUZAZIVER_BINARY), arguments);
            QDeadlineTimer deadline(30000);
            while (copy.state() != QProcess::NotRunning && !deadline.hasExpired())
                QTest::qWait(20);
            return copy.exitCode();
        };
        QCOMPARE(runCopy({u"mailto:ann@example.com?subject=Hi"_qs}), 0);
        QCOMPARE(shell.composeFields(), QStringList{u"ann@example.com|Hi"_qs});
        QVERIFY(!shell.app->mainWindow()->isVisible());
        QCOMPARE(runCopy({}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(shell.app->mainWindow()->isVisible(), 30000);
        QCOMPARE(shell.app->composeWindows().size(), 1);
    }

    // Keys in the main window reach the model and the compose opener;
    // closing the window hides it and keeps its place for the next start.
    void keysAndTheMainWindow()
    {
        qputenv("XDG_STATE_HOME", m_home.filePath(u"state"_qs).toUtf8());
        {
            Shell shell;
            shell.app->finishLaunching();
            MainWindow *window = shell.app->mainWindow();
            QTest::keyClick(window, Qt::Key_Slash, Qt::NoModifier);
            // The window takes the request: the field has the focus, the flag is down.
            QVERIFY(!App::model()->focusSearch());
            QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), window->searchField(), 30000);
            // In the field a letter is text; in the list it is a command.
            QTest::keyClick(window->searchField(), Qt::Key_C, Qt::NoModifier);
            QCOMPARE(shell.app->composeWindows().size(), 0);
            window->threadList()->list()->setFocus();
            QTest::keyClick(window->threadList()->list(), Qt::Key_C, Qt::NoModifier);
            QCOMPARE(shell.composeFields(), QStringList{u"|"_qs});
            QCOMPARE(shell.app->composeWindows().constFirst()->objectName(), u"compose"_qs); // not the main window

            window->resize(1000, 700); // the content's least is 960 by 600
            QVERIFY(window->close());
            QVERIFY(!window->isVisible());
            QVERIFY(QFile::exists(m_home.filePath(u"state/DuzaZiver/window.conf"_qs)));
        }
        Shell again;
        QCOMPARE(again.app->mainWindow(), nullptr);
        again.app->finishLaunching();
        QCOMPARE(again.app->mainWindow()->size(), QSize(1000, 700));
        qputenv("XDG_STATE_HOME", m_home.filePath(u"shared-state"_qs).toUtf8());
    }

    // Fresh preferences on a computer without an on-device model: the Ask
    // item is there all the same and its sheet says nothing can answer; the
    // AI tab says why. With a model that can answer, the item presents a new
    // sheet over the main window that asks the seed at once; Escape or the
    // flag going false closes it.
    void askSheetAndTheAITab()
    {
        Shell shell;
        shell.app->finishLaunching();
        MainWindow *window = shell.app->mainWindow();
        AppModel &model = *App::model();
        QAction *ask = menuItem(window->menuBar(), u"Ask AI…"_qs);
        QVERIFY(ask);
        QVERIFY(ask->isVisible());
        QVERIFY(ask->isEnabled());
        QVERIFY(!Assistant::isAvailable());
        model.setAskSeed(u"brochure quote"_qs);
        ask->trigger();
        QPointer<AskSheet> unanswered = shell.app->askSheet();
        QVERIFY(unanswered);
        QTRY_VERIFY_WITH_TIMEOUT(!unanswered->isWorking(), 30000);
        QLabel *failure = unanswered->findChild<QLabel *>(u"failure"_qs);
        QVERIFY(failure);
        QVERIFY(!failure->text().isEmpty());
        model.setShowAsk(false);
        QTRY_VERIFY_WITH_TIMEOUT(!unanswered, 30000);

        shell.app->showSettings();
        auto *settings = shell.app->settingsWindow()->findChild<AISettings *>();
        QVERIFY(settings);
        auto *tabs = shell.app->settingsWindow()->findChild<QTabWidget *>();
        QCOMPARE(tabs->tabText(tabs->indexOf(settings)), u"AI"_qs);
        QVERIFY(!tabs->tabIcon(tabs->indexOf(settings)).isNull()); // drawn, not a theme's
        QVERIFY(settings->findChild<QRadioButton *>(u"apple"_qs)->isChecked());
        QCOMPARE(settings->findChild<QLabel *>(u"providerNote"_qs)->text(),
                 u"This computer has no on-device AI model. The rest of DuzaZiver works without it."_qs);
        QVERIFY(settings->findChild<QWidget *>(u"claudeSection"_qs)->isHidden());

        Assistant::setUp(&shell.app->preferences(), std::make_shared<ReadyModel>());
        QVERIFY(ask->isVisible());
        model.setAskSeed(u"brochure quote"_qs);
        ask->trigger();
        QVERIFY(model.showAsk());
        QPointer<AskSheet> sheet = shell.app->askSheet();
        QVERIFY(sheet);
        QCOMPARE(sheet->parentWidget(), window);
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QTRY_VERIFY_WITH_TIMEOUT(sheet->isVisible(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->isWorking(), 30000);
        auto *answer = sheet->findChild<QTextEdit *>(u"answer"_qs);
        QVERIFY(answer);
        QCOMPARE(answer->toPlainText(), u"The quote is in [1]."_qs);
        QVERIFY(model.askSeed().isEmpty());
        QTest::keyClick(sheet, Qt::Key_Escape);
        QVERIFY(!model.showAsk());
        QTRY_VERIFY_WITH_TIMEOUT(!sheet, 30000);

        // Each presentation starts afresh, idle.
        model.setShowAsk(true);
        sheet = shell.app->askSheet();
        QVERIFY(sheet);
        QCOMPARE(sheet->findChildren<QPushButton *>(u"example"_qs).size(), 3);
        model.setShowAsk(false);
        QTRY_VERIFY_WITH_TIMEOUT(!sheet, 30000);
        Assistant::setUp(nullptr);
    }

    // A window that opens goes over the main window, moved in to lie whole
    // in the screen's free part (a panel's strip is not free), and no larger.
    void newWindowPlace_data()
    {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QRect>("free");
        QTest::addColumn<QPoint>("centre");
        QTest::addColumn<QRect>("placed");
        QTest::newRow("fits where it is") << QSize(560, 470) << QRect(0, 0, 1280, 770) << QPoint(640, 400)
                                          << QRect(360, 165, 560, 470);
        QTest::newRow("a panel below") << QSize(660, 590) << QRect(0, 0, 1280, 770) << QPoint(640, 700)
                                       << QRect(310, 180, 660, 590);
        QTest::newRow("a panel on the left") << QSize(560, 470) << QRect(48, 0, 1232, 800) << QPoint(60, 400)
                                             << QRect(48, 165, 560, 470);
        QTest::newRow("larger than the screen") << QSize(1400, 900) << QRect(0, 30, 1280, 740) << QPoint(640, 400)
                                                << QRect(0, 30, 1280, 740);
    }

    void newWindowPlace()
    {
        QFETCH(QSize, frame);
        QFETCH(QRect, free);
        QFETCH(QPoint, centre);
        QTEST(placedFrame(frame, free, centre), "placed");
    }

    // Ctrl+, opens the one settings window; its "Add Account…" brings the
    // hidden main window back with a fresh sheet over it, as the Mailbox
    // menu's item does; closing a sheet clears the model's flag.
    void settingsAndTheAddAccountSheet()
    {
        Shell shell;
        shell.app->finishLaunching();
        MainWindow *window = shell.app->mainWindow();
        QApplication::setActiveWindow(window);
        QTRY_VERIFY_WITH_TIMEOUT(window->isActiveWindow(), 30000);
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        const auto settingsWindows = [] {
            QList<SettingsView *> found;
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *view = qobject_cast<SettingsView *>(widget); view && view->isVisible())
                    found.append(view);
            }
            return found;
        };
        QCOMPARE(settingsWindows().size(), 1);
        SettingsView *settings = settingsWindows().constFirst();
        QCOMPARE(settings->objectName(), u"settings"_qs);
        QCOMPARE(settings->size(), QSize(560, 440));
        QVERIFY(settings->screen()->availableGeometry().contains(settings->frameGeometry()));
        QCOMPARE(settings->tabs()->count(), 6);
        shell.menuItem(u"Settings…"_qs)->trigger();
        QCOMPARE(settingsWindows(), QList<SettingsView *>{settings});

        QVERIFY(window->close());
        settings->tabs()->setCurrentIndex(2);
        QPushButton *add = nullptr;
        for (QPushButton *button : settings->findChildren<QPushButton *>()) {
            if (button->text() == u"Add Account…"_qs)
                add = button;
        }
        QVERIFY(add);
        QTest::mouseClick(add, Qt::LeftButton);
        QVERIFY(App::model()->showAddAccount());
        QVERIFY(window->isVisible());
        QPointer<AddAccountSheet> sheet = window->findChild<AddAccountSheet *>();
        QVERIFY(sheet && sheet->isVisible());
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QCOMPARE(sheet->parentWidget(), window);
        sheet->reject();
        QVERIFY(!App::model()->showAddAccount());
        QTRY_VERIFY_WITH_TIMEOUT(!sheet, 30000);

        shell.menuItem(u"Add Account…"_qs)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(sheet = window->findChild<AddAccountSheet *>(), 30000);
        QVERIFY(sheet->isVisible());
        QTest::keyClick(sheet, Qt::Key_Escape);
        QVERIFY(!App::model()->showAddAccount());
    }

    void badgeFollowsUnread()
    {
        BadgeListener listener;
        QVERIFY(QDBusConnection::sessionBus().connect(QString(), QString(), u"com.canonical.Unity.LauncherEntry"_qs,
                                                      u"Update"_qs, &listener, SLOT(update(QDBusMessage))));
        Shell shell;
        QTRY_VERIFY_WITH_TIMEOUT(!listener.counts.isEmpty(), 30000);
        QCOMPARE(listener.counts.last(), App::model()->unreadTotal());
        QVERIFY(listener.counts.last() > 0);
    }

    void paletteFollowsThePortal()
    {
        QDBusConnection portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"portal"_qs);
        FakePortal portal;
        portal.scheme = 1;
        QVERIFY(portalBus.registerObject(u"/org/freedesktop/portal/desktop"_qs, &portal, QDBusConnection::ExportAllSlots));
        QVERIFY(portalBus.registerService(u"org.freedesktop.portal.Desktop"_qs));

        Shell shell;
        shell.app->finishLaunching();
        QTRY_VERIFY_WITH_TIMEOUT(qApp->palette().color(QPalette::Window).lightness() < 128, 30000); // dark
        QDBusMessage signal = QDBusMessage::createSignal(u"/org/freedesktop/portal/desktop"_qs,
                                                         u"org.freedesktop.portal.Settings"_qs, u"SettingChanged"_qs);
        signal << u"org.freedesktop.appearance"_qs << u"color-scheme"_qs << QVariant::fromValue(QDBusVariant(0u));
        QVERIFY(portalBus.send(signal));
        QTRY_VERIFY_WITH_TIMEOUT(qApp->palette().color(QPalette::Window).lightness() > 128, 30000); // light

        // A chosen appearance wins over the desktop.
        shell.app->preferences().setValue(u"themeAppearance"_qs, u"dark"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(qApp->palette().color(QPalette::Window).lightness() < 128, 30000);

        // A held look (the screenshot harness's) stays through the desktop's
        // change, and the setting is left as it was.
        shell.app->holdAppearance(false);
        QVERIFY(qApp->palette().color(QPalette::Window).lightness() > 128);
        QSignalSpy schemeChanged(&shell.app->colorScheme(), &PortalColorScheme::changed);
        QDBusMessage toDark = QDBusMessage::createSignal(u"/org/freedesktop/portal/desktop"_qs,
                                                         u"org.freedesktop.portal.Settings"_qs, u"SettingChanged"_qs);
        toDark << u"org.freedesktop.appearance"_qs << u"color-scheme"_qs << QVariant::fromValue(QDBusVariant(1u));
        QVERIFY(portalBus.send(toDark));
        QVERIFY(schemeChanged.wait(30000));
        QCoreApplication::processEvents();
        QVERIFY(qApp->palette().color(QPalette::Window).lightness() > 128);
        QCOMPARE(shell.app->preferences().value(u"themeAppearance"_qs).toString(), u"dark"_qs);

        portalBus.unregisterService(u"org.freedesktop.portal.Desktop"_qs);
        QDBusConnection::disconnectFromBus(u"portal"_qs);
    }

    // The launch starts the panel and the notifications; new mail shows a
    // card, and opening it selects the conversation without bringing back a
    // window the user closed.
    void newMailWithTheWindowClosed()
    {
        Shell shell;
        shell.app->finishLaunching();
        QVERIFY(shell.app->notch() && shell.app->notch()->started());
        QVERIFY(SystemNotifier::shared().started());
        shell.app->mainWindow()->close();
        QVERIFY(!shell.app->mainWindow()->isVisible());

        const Velk::MessageRecord message = App::model()->threads().at(2).message;
        Velk::MailNotifications::shared().postNewMail(Velk::NewMail{{message}, false});
        QTRY_VERIFY_WITH_TIMEOUT(shell.app->notch()->card(), 30000);
        QTest::mouseClick(shell.app->notch()->card()->findChild<QWidget *>(u"header"_qs), Qt::LeftButton, {},
                          QPoint(2, 2));
        QCOMPARE(App::model()->selection(), ThreadIdSet{message.threadId});
        QVERIFY(!shell.app->mainWindow()->isVisible());
    }

    // Last, both: a quit that goes through ends the event loop, after which
    // no local loop (QSignalSpy::wait) runs in this process.

    // Quit with compose windows that hold a message asks once for all of
    // them: Cancel ends nothing, Discard closes them and the quit goes on.
    // Empty windows never ask.
    void quitAsksOnceForUnsentMessages()
    {
        {
            Shell shell;
            shell.app->finishLaunching();
            shell.menuItem(u"New Message"_qs)->trigger();
            QCOMPARE(shell.app->composeWindows().size(), 1);
            shell.menuItem(u"Quit"_qs)->trigger();
            QVERIFY(!shell.app->quitQuestion());
            QVERIFY(shell.app->shutdown().isFinished());
        }
        Shell shell;
        shell.app->finishLaunching();
        shell.app->openLinks({u"mailto:ann@example.com?subject=One"_qs, u"mailto:bob@example.com"_qs});
        shell.menuItem(u"New Message"_qs)->trigger();
        QCOMPARE(shell.app->composeWindows().size(), 3);
        shell.menuItem(u"Quit"_qs)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(shell.app->quitQuestion() && shell.app->quitQuestion()->isVisible(), 30000);
        auto *question = qobject_cast<ConfirmSheet *>(shell.app->quitQuestion());
        QCOMPARE(question->questionLabel()->text(), u"Discard 2 unsent messages?"_qs);
        QVERIFY(!shell.app->shutdown().isRunning());
        // A second Quit while it asks raises the same question.
        shell.app->quit();
        QCOMPARE(shell.app->quitQuestion(), question);
        question->cancelButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!shell.app->quitQuestion(), 30000);
        QCOMPARE(shell.app->composeWindows().size(), 3);
        QVERIFY(!shell.app->shutdown().isRunning());

        shell.app->quit();
        QTRY_VERIFY_WITH_TIMEOUT(shell.app->quitQuestion(), 30000);
        qobject_cast<ConfirmSheet *>(shell.app->quitQuestion())->actionButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(shell.app->shutdown().isFinished(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(shell.app->composeWindows().size(), 1, 30000); // the empty one is left to the end of the program
    }

    // While the quit waits for the mail server, which holds a message it
    // is taking, a small window says so; Quit Now ends at once.
    void quitNoticeWhileSending()
    {
        SmtpServer server(SmtpServer::Security::startTls);
        QVERIFY2(server.start(), qPrintable(server.error()));
        Velk::Keychain::setStore(std::make_shared<Velk::MemorySecretStore>());
        // Its mailbox is never reached: the engine does not start here.
        Velk::Account account = Velk::Test::localAccount(1, u"custom"_qs, SmtpServer::userName());
        account.smtpHost = server.host();
        account.smtpPort = server.port();
        Velk::Keychain::setPassword(SmtpServer::password(), account.id);
        Shell shell(account);
        Velk::EngineNetwork network;
        network.extraCaCertificates = server.caCertificates();
        network.loopbackSecurity = Velk::Net::TransportSecurity::startTls;
        shell.app->engine().setNetwork(network);
        shell.app->engine().setSendDelay(0);
        shell.app->finishLaunching();
        Velk::Draft draft;
        draft.accountId = account.id;
        draft.to = {Velk::MailAddress{u"Hal"_qs, u"hold@example.org"_qs}};
        draft.subject = u"Held"_qs;
        draft.body = u"Hi."_qs;
        shell.app->engine().send(draft);
        QTRY_VERIFY2_WITH_TIMEOUT(server.holding(), "the server taking the message and holding its answer", 60000);

        shell.menuItem(u"Quit"_qs)->trigger();
        QTRY_VERIFY2_WITH_TIMEOUT(shell.app->quitNotice() && shell.app->quitNotice()->isVisible(),
                                  "the notice that the quit waits for the server", 30000);
        QWidget *notice = shell.app->quitNotice();
        QCOMPARE(notice->findChild<QLabel *>(u"sending"_qs)->text(), u"Sending 1 message…"_qs);
        QVERIFY(!shell.app->shutdown().isFinished());
        notice->findChild<QPushButton *>(u"quitNow"_qs)->click();
        QVERIFY(shell.app->shutdown().isFinished());
        // The quit's wait for the next change ends here, not with the process.
        Velk::MailNotifications::shared().postMailChanged();
        QCoreApplication::processEvents();
    }

    // One delivery runs at a time, so the count of several is shown here.
    void quitNoticeCountsMessages()
    {
        QuitNotice notice([] {});
        notice.setSending(2);
        QCOMPARE(notice.findChild<QLabel *>(u"sending"_qs)->text(), u"Sending 2 messages…"_qs);
    }
};

int main(int argc, char **argv)
{
    MailWebView::prepareEngine(); // the reader pane's, as the program does
    QApplication app(argc, argv);
    AppTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_app.moc"
