// The tray entry under a virtual X server, as a StatusNotifierItem host
// sees it: a fake org.kde.StatusNotifierWatcher on the test's own bus, and
// the item's properties read back over D-Bus.

#include "Shell/TrayIcon.h"

#include "Contrast.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMutex>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>

using namespace DuzaZiver;

namespace {

// On a thread and a connection of its own, so the item's blocking calls to
// it are answered while the main thread waits.
class FakeWatcher final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        QMutexLocker lock(&mutex);
        return registered;
    }
    mutable QMutex mutex;
    QStringList registered; // "service path"

public slots:
    void RegisterStatusNotifierItem(const QString &item, const QDBusMessage &message)
    {
        QMutexLocker lock(&mutex);
        registered.append(item.startsWith(u'/') ? message.service() + u' ' + item
                                                : item + u" /StatusNotifierItem"_qs);
    }
    void RegisterStatusNotifierHost(const QString &) {}
signals:
    void StatusNotifierItemRegistered(const QString &item);
};

// A property of the item, read without blocking the main thread (it
// serves the item).
QVariant itemProperty(const QString &item, const QString &name)
{
    const QStringList parts = item.split(u' ');
    QDBusMessage get = QDBusMessage::createMethodCall(parts[0], parts[1], u"org.freedesktop.DBus.Properties"_qs, u"Get"_qs);
    get << u"org.kde.StatusNotifierItem"_qs << name;
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(get);
    QDeadlineTimer deadline(30000);
    while (!call.isFinished() && !deadline.hasExpired())
        QTest::qWait(10);
    if (!call.isFinished())
        qWarning("The item did not answer within 30 s for its %s", qPrintable(name));
    const QDBusMessage reply = call.reply();
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

// An a(iiay) list of pictures: the bytes of the widest.
QByteArray widestPixmap(const QDBusArgument &argument)
{
    QByteArray widest;
    int widestWidth = -1;
    argument.beginArray();
    while (!argument.atEnd()) {
        argument.beginStructure();
        int w, h;
        QByteArray bytes;
        argument >> w >> h >> bytes;
        argument.endStructure();
        if (w > widestWidth) {
            widestWidth = w;
            widest = bytes;
        }
    }
    argument.endArray();
    return widest;
}

// The title and text of a ToolTip property, (sa(iiay)ss).
QString toolTipTitle(const QVariant &value)
{
    const QDBusArgument argument = value.value<QDBusArgument>();
    QString icon, title, text;
    argument.beginStructure();
    argument >> icon;
    widestPixmap(argument);
    argument >> title >> text;
    argument.endStructure();
    return title + text;
}

QByteArray largestPixmap(const QVariant &value)
{
    return widestPixmap(value.value<QDBusArgument>());
}

void callItem(const QString &item, const QString &method)
{
    const QStringList parts = item.split(u' ');
    QDBusMessage call = QDBusMessage::createMethodCall(parts[0], parts[1], u"org.kde.StatusNotifierItem"_qs, method);
    call << 40 << 30;
    QDBusConnection::sessionBus().asyncCall(call);
}

} // namespace

class TrayTest : public QObject {
    Q_OBJECT

private:
    QThread m_thread;
    FakeWatcher m_watcher;

private slots:
    void initTestCase()
    {
        m_thread.start();
        m_watcher.moveToThread(&m_thread);
        bool registered = false;
        QMetaObject::invokeMethod(
            &m_watcher,
            [&] {
                QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"watcher"_qs);
                registered = bus.registerObject(u"/StatusNotifierWatcher"_qs, &m_watcher,
                                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
                             bus.registerService(u"org.kde.StatusNotifierWatcher"_qs);
            },
            Qt::BlockingQueuedConnection);
        QVERIFY(registered);
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    }

    void cleanupTestCase()
    {
        m_thread.quit();
        m_thread.wait();
    }

    void iconAndTooltipFollowUnread()
    {
        QStringList calls;
        TrayCommands commands;
        commands.open = [&] { calls << u"open"_qs; };
        commands.newMessage = [&] { calls << u"new"_qs; };
        commands.checkMail = [&] { calls << u"check"_qs; };
        commands.quit = [&] { calls << u"quit"_qs; };
        commands.makePopup = [] { return new QLabel(u"inbox"_qs); };
        TrayIcon tray(commands);
        QTRY_COMPARE_WITH_TIMEOUT(m_watcher.items().size(), 1, 30000);
        const QString item = m_watcher.items().constFirst();

        QCOMPARE(toolTipTitle(itemProperty(item, u"ToolTip"_qs)), u"DuzaZiver"_qs);
        const QByteArray none = largestPixmap(itemProperty(item, u"IconPixmap"_qs));
        QVERIFY(!none.isEmpty());

        tray.setUnread(3);
        QTRY_COMPARE_WITH_TIMEOUT(toolTipTitle(itemProperty(item, u"ToolTip"_qs)), u"DuzaZiver: 3 unread"_qs, 30000);
        const QByteArray three = largestPixmap(itemProperty(item, u"IconPixmap"_qs));
        QVERIFY(three != none);
        tray.setUnread(0);
        QTRY_COMPARE_WITH_TIMEOUT(largestPixmap(itemProperty(item, u"IconPixmap"_qs)), none, 30000);

        // Hosts that show only the menu.
        QStringList titles;
        for (QAction *action : tray.systemTrayIcon()->contextMenu()->actions()) {
            if (!action->isSeparator())
                titles << action->text();
        }
        QCOMPARE(titles, (QStringList{u"Open"_qs, u"New Message"_qs, u"Check for New Mail"_qs, u"Quit"_qs}));
        for (QAction *action : tray.systemTrayIcon()->contextMenu()->actions())
            action->trigger();
        QCOMPARE(calls, (QStringList{u"open"_qs, u"new"_qs, u"check"_qs, u"quit"_qs}));

        // A click shows the popup where the pointer is, a second hides it.
        QCursor::setPos(600, 20);
        callItem(item, u"Activate"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(tray.popup() && tray.popup()->isVisible(), 30000);
        QVERIFY(tray.popup()->geometry().adjusted(-2, -2, 2, 2).contains(QPoint(600, 21)));
        callItem(item, u"Activate"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(!tray.popup()->isVisible(), 30000);
    }

    // The pictures: an envelope that reads on a light panel and on a dark
    // one, and the count on a pill that keeps to the lower right corner.
    void envelopePixels_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("count");
        for (const int size : {16, 22, 32, 48})
            for (const int count : {0, 3, 42, 120})
                QTest::addRow("%d px, %d unread", size, count) << size << count;
    }
    void envelopePixels()
    {
        QFETCH(int, size);
        QFETCH(int, count);
        const QImage image = TrayIcon::envelope(size, count);
        const QColor pill = QApplication::palette().color(QPalette::Highlight);
        const QRect corner(size - int(std::ceil(size * 0.625)), size / 2, size, size);
        // Over the envelope's own pixels (those it covers at least half,
        // outside the pill's corner), each as the panel shows it: a third of
        // them or more stand 3:1 from the panel (the outline on a light one,
        // the body on a dark one), not a stray pixel.
        for (const QColor &panel : {QColor(0xF6, 0xF6, 0xF6), QColor(0x20, 0x20, 0x20), QColor(0x3C, 0x3F, 0x41)}) {
            QImage shown(size, size, QImage::Format_ARGB32);
            shown.fill(panel);
            QPainter(&shown).drawImage(0, 0, image);
            int own = 0;
            int standing = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    if (!corner.contains(x, y) && image.pixelColor(x, y).alpha() >= 128) {
                        ++own;
                        standing += Velk::Test::contrastRatio(shown.pixelColor(x, y), panel) >= 3.0;
                    }
            QVERIFY2(own > 0 && standing * 3 >= own,
                     qPrintable(QStringLiteral("%1: %2 of %3").arg(panel.name()).arg(standing).arg(own)));
        }
        bool pillSeen = false;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const bool isPill = image.pixelColor(x, y).rgb() == pill.rgb() && image.pixelColor(x, y).alpha() == 255;
                QVERIFY2(!isPill || corner.contains(x, y), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
                pillSeen = pillSeen || isPill;
            }
        QCOMPARE(pillSeen, count > 0);
    }

    void countsBeyond99ShowAs99Plus()
    {
        QVERIFY(TrayIcon::envelope(32, 120) != TrayIcon::envelope(32, 99));
        QCOMPARE(TrayIcon::envelope(32, 120), TrayIcon::envelope(32, 100));
    }
};

QTEST_MAIN(TrayTest)
#include "tst_tray.moc"
