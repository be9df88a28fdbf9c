// The settings window over the demo mailbox and an offline engine: what a
// fresh install shows, each control's key and its reaction, stored words no
// control offers, following writes from elsewhere, removing and adding
// accounts, and the desktop services on a bus of the test's own.

#include "SetupRig.h"

#include "Desktop/SystemNotifier.h"
#include "Setup/AddAccountSheet.h"
#include "Setup/SettingsView.h"
#include "Model/Symbols.h"

#include "Records/Log.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {

// Always reports a notification server and grants every request, counting the requests, so a test
// can tell whether only the user's click on the systemNotifications box asks: none on load, none
// on turning it off, one on turning it back on.
struct CountingNotifier final : SystemNotifier {
    int requests = 0;
    bool available() const override { return true; }
    // Each call counts one request and completes with true.
    QCoro::Task<bool> requestPermission() override
    {
        ++requests;
        co_return true;
    }
};

// A model rig with a settings view built over it and the counting notifier, so permission requests
// stay inside the test.
struct SettingsRig : ModelRig {
    CountingNotifier notifier;
    std::unique_ptr<SettingsView> view;

    explicit SettingsRig(bool demo = true) : ModelRig(demo)
    {
        // Without the demo mailbox the one account "A" is stored before the model is made, so
        // accountsTab starts from a list of exactly one.
        if (!demo)
            engineRig.storeAccount(u"A"_qs);
        makeModel();
        // Only the notifier is given; the other two options stay null.
        view = std::make_unique<SettingsView>(*model, nullptr, SettingsOptions{&notifier, nullptr, nullptr});
    }
    // The default type lets segment, layout and accent buttons be clicked by object name; a
    // missing name gives null.
    template<typename T = QAbstractButton>
    T *find(const QString &name) const { return view->findChild<T *>(name); }
    // Collects what follows `prefix` in the names of checked buttons, sorted, so comparisons do
    // not depend on child order. One prefix can span several groups: with "segment-" the defaults
    // give "comfortable", "system" and "velk".
    QStringList checked(const QString &prefix) const
    {
        QStringList words;
        for (QAbstractButton *b : view->findChildren<QAbstractButton *>())
            if (b->objectName().startsWith(prefix) && b->isChecked())
                words << b->objectName().mid(prefix.size());
        words.sort();
        return words;
    }
    // What the preferences hold under `key`, read as text, for comparing with a control's word.
    QString text(const char *key) const { return preferences.value(QString::fromLatin1(key)).toString(); }
};

// A notification server or a file manager on the test's session bus.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public slots:
    // The one exported method; once this object and the service name are on the bus,
    // notificationsOnTheBus expects available() to turn true.
    Q_SCRIPTABLE QString GetServerInformation() { return u"fake"_qs; }
};

// Records the URIs it was asked to show instead of showing them.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public slots:
    // The second argument is ignored; each call adds its URIs, so showTheDatabase can check that
    // only one call ever reached it.
    Q_SCRIPTABLE void ShowItems(const QStringList &uris, const QString &) { shown += uris; }
};

// Stands in for the desktop's handler of file URLs, keeping what would have been opened.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls.append(url); }
};

// Runs a task to its end on this thread's event loop, polling every 5 ms for up to 30 seconds; on
// timeout it returns T{}, false or an empty string, which the caller's comparison then reports.
template<typename T>
T finished(QCoro::Task<T> task)
{
    std::optional<T> result;
    // A Task is awaited only from a coroutine, so this wrapper awaits it and writes its value into
    // `result`.
    [](QCoro::Task<T> t, std::optional<T> &out) -> QCoro::Task<void> { out = co_await t; }(std::move(task), result);
    QDeadlineTimer deadline(30000);
    // qWait processes events, letting the task's timers and bus replies run while the test waits.
    while (!result && !deadline.hasExpired())
        QTest::qWait(5);
    return result.value_or(T{});
}

} // namespace

class SettingsTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    // The log goes to the test's own folder, where notificationsOnTheBus measures its size and
    // reads it back.
    void initTestCase()
    {
        VelkLog::setURL(m_dir.filePath(u"velk.log"_qs));
    }

    void freshInstall()
    {
        SettingsRig rig;
        // The same size the shell test expects of the settings window.
        QCOMPARE(rig.view->size(), QSize(560, 440));
        QStringList tabs;
        for (int i = 0; i < rig.view->tabs()->count(); ++i)
            tabs << rig.view->tabs()->tabText(i);
        // The order matters below: index 1 is Appearance and index 5 is Privacy.
        QCOMPARE(tabs, (QStringList{u"General"_qs, u"Appearance"_qs, u"Accounts"_qs, u"AI"_qs, u"Shortcuts"_qs,
                                    u"Privacy"_qs}));
        QCOMPARE(rig.find<QComboBox>(u"undoWindow"_qs)->currentText(), u"6 seconds"_qs);
        QCOMPARE(rig.find<QComboBox>(u"sendDelay"_qs)->currentText(), u"8 seconds"_qs);
        QVERIFY(rig.find<QCheckBox>(u"showNotch"_qs)->isChecked());
        QVERIFY(rig.find<QCheckBox>(u"systemNotifications"_qs)->isChecked());
        QVERIFY(!rig.find<QCheckBox>(u"notifyBulk"_qs)->isChecked());
        QVERIFY(!rig.find<QCheckBox>(u"alwaysLoadImages"_qs)->isChecked());
        QCOMPARE(rig.checked(u"layout-"_qs), QStringList{u"columns"_qs});
        QCOMPARE(rig.checked(u"accent-"_qs), QStringList{u"coral"_qs});
        // Three groups share the "segment-" prefix, and one button is checked in each.
        QCOMPARE(rig.checked(u"segment-"_qs), (QStringList{u"comfortable"_qs, u"system"_qs, u"velk"_qs}));
        auto *rows = rig.find<QListWidget>(u"shortcuts"_qs);
        // Twenty rows for the default preset; the apple preset shows twelve.
        QCOMPARE(rows->count(), 20);
        // The keys of a row are kept in its UserRole data, not its text.
        QCOMPARE(rows->item(0)->data(Qt::UserRole).toString(), u"J / K"_qs);
        QVERIFY(rig.find<QLabel>(u"presetText"_qs)->text().endsWith(u"E done, H remind, J and K to move."_qs));
        QCOMPARE(rig.find<QListWidget>(u"accounts"_qs)->count(), rig.model->accounts().size());
        // Where mail goes, as it does here: the AI service, unsubscribe
        // addresses and image hosts too, the database under the home folder.
        QStringList privacy;
        // Index 5 is the Privacy tab, per the order checked above.
        for (QLabel *label : rig.view->tabs()->widget(5)->findChildren<QLabel *>())
            privacy << label->text();
        QVERIFY(privacy.contains(u"DuzaZiver connects only to your mail providers, and to an AI service, unsubscribe "
                                 "addresses or image hosts when you ask for them. There is no DuzaZiver server, no "
                                 "account and no analytics. Passwords are kept in the keyring. Mail is stored in a "
                                 "database in your home folder on this computer."_qs));
        // Showing the stored values wrote none.
        for (const QString &key : Preferences::keys())
            QVERIFY2(!rig.preferences.contains(key) || key == u"customTabs"_qs, qPrintable(key));
        // Building and showing the view asked the notifier nothing.
        QCOMPARE(rig.notifier.requests, 0);
    }

    // Stored values load without a reaction; the user's changes store and react.
    void controlsStoreAndReact()
    {
        SettingsRig rig;
        rig.preferences.setValue(u"undoWindow"_qs, 10);
        rig.engine().setUndoWindow(6); // the model passed the write on; the view must not
        // A fresh view reads the stored 10 when it is built; replacing rig.view destroys the first
        // one.
        rig.view = std::make_unique<SettingsView>(*rig.model, nullptr, SettingsOptions{&rig.notifier, nullptr, nullptr});
        QCOMPARE(rig.find<QComboBox>(u"undoWindow"_qs)->currentText(), u"10 seconds"_qs);
        // The engine keeps 6: loading a stored value into a control is no change of the user's.
        QCOMPARE(rig.engine().undoWindow(), 6.0);

        auto *undo = rig.find<QComboBox>(u"undoWindow"_qs);
        // setCurrentIndex does not emit activated, which a user's choice would, so the test emits
        // it itself; index 3 is 20 seconds here.
        undo->setCurrentIndex(3);
        emit undo->activated(3);
        QCOMPARE(rig.preferences.undoWindow(), std::optional<double>(20));
        QCOMPARE(rig.engine().undoWindow(), 20.0);

        auto *hold = rig.find<QComboBox>(u"sendDelay"_qs);
        hold->setCurrentIndex(3);
        // Index 3 of the send delay is 30 seconds.
        emit hold->activated(3);
        QCOMPARE(rig.preferences.sendDelay(), std::optional<double>(30));
        Draft draft;
        draft.accountId = rig.model->accounts().value(0).id;
        draft.to = {MailAddress{u"Bo"_qs, u"bo@example.org"_qs}};
        draft.subject = u"Hello"_qs;
        const OutboxItem item = rig.engine().send(draft);
        // A message sent now is held for the 30 seconds just chosen: sendAt minus now is 30.
        QCOMPARE(item.sendAt - rig.clock().now(), 30.0);

        rig.find<QCheckBox>(u"notifyBulk"_qs)->click();
        QCOMPARE(rig.preferences.notifyBulk(), true);
        rig.find<QCheckBox>(u"showNotch"_qs)->click();
        QCOMPARE(rig.preferences.showNotch(), false);
        rig.find<QCheckBox>(u"alwaysLoadImages"_qs)->click();
        QCOMPARE(rig.preferences.alwaysLoadImages(), true);
        auto *notify = rig.find<QCheckBox>(u"systemNotifications"_qs);
        notify->click();
        QCOMPARE(rig.preferences.systemNotifications(), false);
        // Turning notifications off asks nothing.
        QCOMPARE(rig.notifier.requests, 0);
        notify->click();
        // Turning them on again asks once.
        QCOMPARE(rig.notifier.requests, 1);

        rig.find(u"layout-stacked"_qs)->click();
        QCOMPARE(rig.text("windowLayout"), u"stacked"_qs);
        QCOMPARE(rig.checked(u"layout-"_qs), QStringList{u"stacked"_qs});
        rig.find(u"segment-dark"_qs)->click();
        QCOMPARE(rig.text("themeAppearance"), u"dark"_qs);
        // Lightness below 128 is taken as a dark palette, above 128 as light.
        QVERIFY(qApp->palette().color(QPalette::Window).lightness() < 128);
        rig.find(u"segment-light"_qs)->click();
        QVERIFY(qApp->palette().color(QPalette::Window).lightness() > 128);
        rig.find(u"segment-roomy"_qs)->click();
        QCOMPARE(rig.text("listDensity"), u"roomy"_qs);
        // Appearance and density changed; "velk" is left as it was.
        QCOMPARE(rig.checked(u"segment-"_qs), (QStringList{u"light"_qs, u"roomy"_qs, u"velk"_qs}));

        // The Appearance tab is made current so the test can check that choosing an accent keeps
        // it there.
        rig.view->tabs()->setCurrentIndex(1);
        rig.find(u"accent-graphite"_qs)->click();
        QCOMPARE(rig.text("themeAccent"), u"graphite"_qs);
        QCOMPARE(rig.checked(u"accent-"_qs), QStringList{u"graphite"_qs});
        // The accent colour reaches both the selection and link colours of the view.
        QCOMPARE(rig.view->palette().color(QPalette::Highlight), QColor(u"#6B7280"_qs));
        QCOMPARE(rig.view->palette().color(QPalette::Link), QColor(u"#6B7280"_qs));
        QCOMPARE(rig.view->tabs()->currentIndex(), 1);

        rig.find(u"segment-apple"_qs)->click();
        QCOMPARE(rig.text("shortcutPreset"), u"apple"_qs);
        auto *rows = rig.find<QListWidget>(u"shortcuts"_qs);
        // The apple preset has twelve rows and starts with the arrow keys.
        QCOMPARE(rows->count(), 12);
        QCOMPARE(rows->item(0)->data(Qt::UserRole).toString(), u"↑ / ↓"_qs);
        QCOMPARE(rig.find<QLabel>(u"presetText"_qs)->text(),
                 u"No single keys. Use the arrow keys and Apple Mail's Ctrl shortcuts."_qs);
    }

    // The AI tab's symbol is ours, in the look's text colour: switched while
    // the window is open, the look redraws it in the new one.
    void aiSymbolFollowsTheLook()
    {
        SettingsRig rig;
        rig.view->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.view.get()));
        // Found by its widget rather than a fixed index.
        const int ai = rig.view->tabs()->indexOf(rig.view->findChild<QWidget *>(u"AISettings"_qs));
        const auto drawn = [&] { return rig.view->tabs()->tabIcon(ai).pixmap(16, 16).toImage(); };
        // The reference image is drawn fresh each time, in the current text colour of the
        // application's palette.
        const auto inTheLook = [] {
            return Symbols::icon(u"sparkles"_qs, qApp->palette().color(QPalette::WindowText)).pixmap(16, 16).toImage();
        };
        // Light first, so the comparisons start from a known look.
        rig.find(u"segment-light"_qs)->click();
        QVERIFY(drawn() == inTheLook());
        rig.find(u"segment-dark"_qs)->click();
        // The view itself turned dark before its tab icon is compared.
        QVERIFY(rig.view->palette().color(QPalette::Window).lightness() < 128);
        QVERIFY(drawn() == inTheLook());
        rig.find(u"segment-light"_qs)->click();
        QVERIFY(drawn() == inTheLook());
    }

    // Words no control offers mark nothing; writes from elsewhere show at once.
    void unknownWordsAndOtherWindows()
    {
        SettingsRig rig;
        // 7 is no choice of the combo box and "soon" is not a number, so neither selects an entry.
        rig.preferences.setValue(u"undoWindow"_qs, 7);
        rig.preferences.setValue(u"sendDelay"_qs, u"soon"_qs);
        rig.preferences.setValue(u"themeAccent"_qs, u"teal"_qs);
        // "Dark" differs in case from the control's "dark" and marks nothing; only the density's
        // "comfortable" stays checked.
        rig.preferences.setValue(u"themeAppearance"_qs, u"Dark"_qs);
        rig.preferences.setValue(u"shortcutPreset"_qs, u"dvorak"_qs);
        rig.preferences.setValue(u"windowLayout"_qs, u"grid"_qs);
        QCOMPARE(rig.find<QComboBox>(u"undoWindow"_qs)->currentIndex(), -1);
        QCOMPARE(rig.find<QComboBox>(u"sendDelay"_qs)->currentIndex(), -1);
        QCOMPARE(rig.checked(u"accent-"_qs), QStringList());
        QCOMPARE(rig.checked(u"layout-"_qs), QStringList());
        QCOMPARE(rig.checked(u"segment-"_qs), QStringList{u"comfortable"_qs});
        // An unknown preset keeps the default twenty rows.
        QCOMPARE(rig.find<QListWidget>(u"shortcuts"_qs)->count(), 20);
        // An unknown accent keeps the default coral highlight.
        QCOMPARE(rig.view->palette().color(QPalette::Highlight), QColor(u"#FF5C39"_qs));
        // The view leaves a word it cannot show stored as it was.
        QCOMPARE(rig.preferences.value(u"undoWindow"_qs).toString(), u"7"_qs);

        rig.preferences.setValue(u"notifyBulk"_qs, true);
        QVERIFY(rig.find<QCheckBox>(u"notifyBulk"_qs)->isChecked());
        rig.preferences.setValue(u"themeAccent"_qs, u"green"_qs);
        QCOMPARE(rig.checked(u"accent-"_qs), QStringList{u"green"_qs});
        QCOMPARE(rig.notifier.requests, 0);
        // Off then on from elsewhere: unlike a click, neither write asks for permission.
        rig.preferences.setValue(u"systemNotifications"_qs, false);
        rig.preferences.setValue(u"systemNotifications"_qs, true);
        QCOMPARE(rig.notifier.requests, 0); // another window's change asks nothing
    }

    void accountsTab()
    {
        // One stored account, no demo mailbox.
        SettingsRig rig(false);
        auto *list = rig.find<QListWidget>(u"accounts"_qs);
        QCOMPARE(list->count(), 1);
        // An account without a sync error gets no error label.
        QCOMPARE(list->findChildren<QLabel *>(u"accountError"_qs).size(), 0);

        // A long sync error is cut after three lines.
        QString long_;
        for (int i = 0; i < 40; ++i)
            long_ += u"The server did not answer in time. "_qs;
        const QFont font = rig.view->font();
        const QString cut = SettingsView::cutToLines(long_, font, 380, 3);
        QVERIFY(cut.endsWith(u"…"_qs));
        QVERIFY(cut.size() < long_.size());
        // Text that fits comes back unchanged, with no ellipsis.
        QCOMPARE(SettingsView::cutToLines(u"Short."_qs, font, 380, 3), u"Short."_qs);

        // Remove, with the real engine.
        list->findChild<QPushButton *>(u"remove"_qs)->click();
        // Removal goes through the engine and finishes later, so the model is waited for first,
        // then the list that follows it.
        QTRY_COMPARE_WITH_TIMEOUT(rig.model->accounts().size(), 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 0, 30000);
        QCOMPARE(rig.store().accounts().size(), 0);
        screenshot(*rig.view, u"settings-accounts-empty"_qs);

        // Add Account… with the main window hidden: it comes up, then the sheet.
        QWidget window;
        window.resize(800, 600);
        // The sheet follows the model's showAddAccount flag; until the flag goes true the window
        // stays hidden.
        AddAccountSheet::follow(*rig.model, &window, AddAccountOptions{});
        QVERIFY(!window.isVisible());
        rig.find<QPushButton>(u"addAccount"_qs)->click();
        // The button only raises the flag; the window and the sheet follow it.
        QVERIFY(rig.model->showAddAccount());
        QVERIFY(window.isVisible());
        auto *sheet = window.findChild<AddAccountSheet *>();
        QVERIFY(sheet);
        QTRY_VERIFY_WITH_TIMEOUT(sheet->isVisible(), 30000);
        // A guarded pointer turns null once the sheet is deleted.
        QPointer<AddAccountSheet> gone(sheet);
        sheet->reject();
        // Rejecting clears the flag at once, while the sheet itself goes later, hence the wait on
        // `gone`.
        QVERIFY(!rig.model->showAddAccount());
        QTRY_VERIFY_WITH_TIMEOUT(!gone, 30000);
        // Raising the flag directly presents a new sheet.
        rig.model->setShowAddAccount(true);
        QTRY_VERIFY_WITH_TIMEOUT(window.findChild<AddAccountSheet *>(), 30000);
    }

    void notificationsOnTheBus()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.isConnected());
        SystemNotifier notifier;
        // The log's size before asking, to show that a refusal with no server writes nothing.
        const qint64 logBefore = QFile(VelkLog::url()).size();
        QVERIFY(!notifier.available());
        // No server on the bus: the request fails without asking.
        QCOMPARE(finished(notifier.requestPermission()), false);
        QCOMPARE(QFile(VelkLog::url()).size(), logBefore);

        FakeNotifications server;
        QVERIFY(bus.registerObject(u"/org/freedesktop/Notifications"_qs, &server, QDBusConnection::ExportScriptableSlots));
        // The object and then the name, both on the test's own session bus.
        QVERIFY(bus.registerService(u"org.freedesktop.Notifications"_qs));
        QVERIFY(notifier.available());
        QCOMPARE(finished(notifier.requestPermission()), true);
        const auto logText = [] {
            QFile log(VelkLog::url());
            return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
        };
        // The grant is logged, possibly later, so the log is polled.
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("notifications: permission granted"), 30000);
        // The name and object are taken down again so later tests see no server.
        bus.unregisterService(u"org.freedesktop.Notifications"_qs);
        bus.unregisterObject(u"/org/freedesktop/Notifications"_qs);
    }

    void showTheDatabase()
    {
        OpenedUrls opened;
        // Opening a file URL now lands in `opened` instead of the desktop; it is undone at the
        // end.
        QDesktopServices::setUrlHandler(u"file"_qs, &opened, "open");
        const QString file = m_dir.filePath(u"mail.sqlite"_qs);
        // An empty file, just so the path exists.
        QFile(file).open(QIODevice::WriteOnly);

        // No file manager: the folder opens; no folder: nothing.
        QCOMPARE(finished(SettingsView::revealDatabase(file)), u"folder"_qs);
        // The folder opened is the file's folder.
        QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(m_dir.path())});
        // No folder to open: nothing is opened and the answer says so.
        QCOMPARE(finished(SettingsView::revealDatabase(u"/nonexistent/DuzaZiver/mail.sqlite"_qs)), u"nothing"_qs);

        FakeFileManager manager;
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.registerObject(u"/org/freedesktop/FileManager1"_qs, &manager, QDBusConnection::ExportScriptableSlots));
        QVERIFY(bus.registerService(u"org.freedesktop.FileManager1"_qs));
        // With a file manager on the bus, the file itself is shown in it.
        QCOMPARE(finished(SettingsView::revealDatabase(file)), u"file"_qs);
        QCOMPARE(manager.shown, QStringList{QUrl::fromLocalFile(file).toString()});
        // The file gone: its folder instead.
        QFile::remove(file);
        QCOMPARE(finished(SettingsView::revealDatabase(file)), u"folder"_qs);
        // A missing file goes to the folder, and the manager was not asked again.
        QCOMPARE(manager.shown.size(), 1);
        QDesktopServices::unsetUrlHandler(u"file"_qs);
    }

    void screenshots()
    {
        for (const QString &mode : {u"light"_qs, u"dark"_qs}) {
            SettingsRig rig;
            // The appearance is stored before it is applied, so each pass captures the given mode.
            rig.preferences.setValue(u"themeAppearance"_qs, mode);
            AppearanceMode::apply(rig.preferences, nullptr);
            rig.view->show();
            QVERIFY(QTest::qWaitForWindowExposed(rig.view.get()));
            for (int i = 0; i < rig.view->tabs()->count(); ++i) {
                rig.view->tabs()->setCurrentIndex(i);
                // Lets the newly current tab lay out and paint before its picture is taken, named
                // like settings-general-light.
                QCoreApplication::processEvents();
                screenshot(*rig.view, u"settings-%1-%2"_qs.arg(rig.view->tabs()->tabText(i).toLower(), mode));
            }
        }
    }
};

// Creates the application and runs the private slots in order.
QTEST_MAIN(SettingsTest)
#include "tst_settings.moc"
