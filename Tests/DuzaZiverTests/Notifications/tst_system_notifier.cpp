// System notifications on a private session bus: a fake server on its own
// connection (capabilities set by the test, every Notify recorded, signals
// emitted, restarts under a new unique name) and an impostor connection
// that emits the same signals. The model is the demo mailbox over the real
// offline engine.

#include "../Model/ModelRig.h"

#include "FakeNotificationServer.h"
#include "Desktop/SystemNotifier.h"

#include "Engine/MailNotifications.h"
#include "Records/Log.h"
#include "Store/Store.h"

#include <QApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;
using Velk::Testing::FakeNotificationServer;

namespace {

struct NotifierRig : ModelRig {
    FakeNotificationServer server;
    SystemNotifier notifier;
    QList<QVariantMap> raised;

    NotifierRig()
    {
        makeModel();
        SystemNotifier::Hooks hooks;
        hooks.model = [this] { return model.get(); };
        hooks.raiseMainIfOpen = [this](const QVariantMap &data) { raised.append(data); };
        hooks.appId = u"org.example.DuzaZiver"_qs;
        notifier.start(hooks);
    }

    MessageRecord message(int index, const QString &code = {})
    {
        MessageRecord m = model->threads().at(index).message;
        m.isBulk = false;
        m.otpCode = code;
        return m;
    }

    // Posts and waits until the batch is through.
    bool post(const QList<MessageRecord> &messages)
    {
        QSignalSpy posted(&notifier, &SystemNotifier::posted);
        MailNotifications::shared().postNewMail(NewMail{messages, false});
        return posted.wait(30000);
    }
    uint idOf(int notification) const { return server.notified.at(notification).id; }

    // Signals of the server's interface, from the server or from anyone.
    void fromServer(const QString &name, const QVariantList &arguments) { server.emitSignal(name, arguments); }
};

QString log(const ModelRig &rig, const QString &prefix)
{
    QStringList lines;
    for (const QString &line : rig.engineRig.logLines()) {
        if (line.startsWith(prefix))
            lines << line;
    }
    return lines.join(u'|');
}

} // namespace

class SystemNotifierTest : public QObject {
    Q_OBJECT

    // The log the notifier's lines are read from is this run's own: tests
    // run beside each other would write theirs into a shared one.
    QTemporaryDir m_logDir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_logDir.isValid());
        Velk::VelkLog::setURL(m_logDir.filePath(QStringLiteral("notifier.log")));
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void content_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("bulk");
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("actions");
        const QStringList actions{u"actions"_qs};
        const QStringList all{u"actions"_qs, u"inline-reply"_qs, u"body-markup"_qs};
        QTest::newRow("mail") << "Ana" << "Lunch" << "" << false << actions << "Ana" << "Lunch\nsee <you> & co"
                              << QStringList{u"archive"_qs, u"Archive"_qs, u"read"_qs, u"Mark as Read"_qs,
                                             u"default"_qs, u"Open"_qs};
        QTest::newRow("mail, inline reply, markup")
            << "Ana" << "A<b>" << "" << false << all << "Ana" << "A&lt;b&gt;\nsee &lt;you&gt; &amp; co"
            << QStringList{u"inline-reply"_qs, u"Reply"_qs, u"archive"_qs, u"Archive"_qs, u"read"_qs,
                           u"Mark as Read"_qs, u"default"_qs, u"Open"_qs};
        QTest::newRow("code") << "Bank" << "Your code" << "482913" << false << all << "Bank" << "Sign-in code\n482913"
                              << QStringList{u"copy"_qs, u"Copy Code"_qs, u"read"_qs, u"Mark as Read"_qs,
                                             u"default"_qs, u"Open"_qs};
        QTest::newRow("bulk") << "Shop" << "Sale" << "" << true << all << "Shop" << "Sale\nsee &lt;you&gt; &amp; co"
                              << QStringList{u"archive"_qs, u"Archive"_qs, u"read"_qs, u"Mark as Read"_qs,
                                             u"default"_qs, u"Open"_qs};
        QTest::newRow("no subject, no name, no actions")
            << "" << "" << "" << false << QStringList() << "ana@example.org" << "(No subject)\nsee <you> & co"
            << QStringList();
    }
    void content()
    {
        QFETCH(QString, name);
        QFETCH(QString, subject);
        QFETCH(QString, code);
        QFETCH(bool, bulk);
        QFETCH(QStringList, capabilities);
        QFETCH(QString, summary);
        QFETCH(QString, body);
        QFETCH(QStringList, actions);
        MessageRecord m;
        m.fromName = name;
        m.fromAddress = u"ana@example.org"_qs;
        m.subject = subject;
        m.snippet = u"see <you> & co"_qs;
        m.otpCode = code;
        m.isBulk = bulk;
        for (const bool banner : {false, true}) {
            const NotificationContent c = NotificationContent::of(m, capabilities, banner, u"app.id"_qs);
            QCOMPARE(c.appName, u"DuzaZiver"_qs);
            QCOMPARE(c.appIcon, u"app.id"_qs);
            QCOMPARE(c.summary, summary);
            QCOMPARE(c.body, body);
            QCOMPARE(c.actions, actions);
            QCOMPARE(c.hints.value(u"category"_qs), QVariant(u"email.arrived"_qs));
            QCOMPARE(c.hints.value(u"sound-name"_qs), QVariant(u"message-new-email"_qs));
            QCOMPARE(c.hints.value(u"desktop-entry"_qs), QVariant(u"app.id"_qs));
            QCOMPARE(c.hints.value(u"urgency"_qs).metaType(), QMetaType::fromType<uchar>());
            QCOMPARE(c.hints.value(u"urgency"_qs).value<uchar>(), uchar(banner ? 1 : 0));
            QCOMPARE(c.hints.contains(u"x-kde-reply-placeholder-text"_qs), actions.contains(u"inline-reply"_qs));
            if (actions.contains(u"inline-reply"_qs)) {
                QCOMPARE(c.hints.value(u"x-kde-reply-placeholder-text"_qs), QVariant(u"Your reply"_qs));
                QCOMPARE(c.hints.value(u"x-kde-reply-submit-button-text"_qs), QVariant(u"Send"_qs));
            }
        }
    }

    void banner_data()
    {
        QTest::addColumn<bool>("active");
        QTest::addColumn<QVariant>("showNotch");
        QTest::addColumn<bool>("banner");
        QTest::newRow("in front, panel key absent") << true << QVariant() << false;
        QTest::newRow("in front, panel on") << true << QVariant(true) << false;
        QTest::newRow("in front, panel off") << true << QVariant(false) << true;
        QTest::newRow("behind, panel on") << false << QVariant(true) << true;
    }
    void banner()
    {
        QFETCH(bool, active);
        QFETCH(QVariant, showNotch);
        QFETCH(bool, banner);
        ModelRig rig(false);
        if (showNotch.isValid())
            rig.preferences.setValue(u"showNotch"_qs, showNotch.toBool());
        QCOMPARE(SystemNotifier::showsBanner(active, rig.preferences), banner);
    }

    // Eight kept: five posted, logged; the same message again, or a newer
    // one of its conversation, replaces its notification; capabilities
    // asked once per server.
    void postsFiveOfEight()
    {
        NotifierRig rig;
        QList<MessageRecord> eight;
        for (int i = 0; i < 8; ++i)
            eight << rig.message(i);
        QVERIFY(rig.post(eight));
        QCOMPARE(rig.server.notified.size(), 5);
        QCOMPARE(log(rig, u"notifications: "_qs), u"notifications: posted 5"_qs);
        const auto &first = rig.server.notified[0];
        QCOMPARE(first.appName, u"DuzaZiver"_qs);
        QCOMPARE(first.appIcon, u"org.example.DuzaZiver"_qs);
        QCOMPARE(first.summary, eight[0].fromName.isEmpty() ? eight[0].fromAddress : eight[0].fromName);
        QCOMPARE(first.replacesId, 0u);
        QCOMPARE(first.hints.value(u"desktop-entry"_qs), QVariant(u"org.example.DuzaZiver"_qs));

        QVERIFY(rig.post({eight[1]}));
        QCOMPARE(rig.server.notified.last().replacesId, rig.idOf(1));
        MessageRecord newer = eight[1];
        newer.id = *newer.id + 100000;
        newer.snippet = u"And one more thing"_qs;
        QVERIFY(rig.post({newer}));
        QCOMPARE(rig.server.notified.last().replacesId, rig.idOf(1));
        QCOMPARE(rig.notifier.postedIds().size(), 5);
        QCOMPARE(rig.server.capabilityCalls, 1);

        // "systemNotifications" off: nothing more goes out.
        rig.preferences.setValue(u"systemNotifications"_qs, false);
        MailNotifications::shared().postNewMail(NewMail{{eight[2]}, false});
        QTest::qWait(100);
        QCOMPARE(rig.server.notified.size(), 7);
    }

    // Each action and a reply act once; the click raises with the token and
    // opens the conversation under All Inboxes, filter all.
    void actionsActOnce()
    {
        NotifierRig rig;
        rig.server.capabilities << u"inline-reply"_qs;
        const MessageRecord mail = rig.message(0);
        const MessageRecord code = rig.message(1, u"55 66 77"_qs);
        const MessageRecord other = rig.message(2);
        const MessageRecord clicked = rig.message(3);
        const MessageRecord archived = rig.message(4);
        QVERIFY(rig.post({mail, code, other, clicked, archived}));
        QSignalSpy acted(&rig.notifier, &SystemNotifier::acted);

        rig.fromServer(u"ActionInvoked"_qs, {rig.idOf(1), u"copy"_qs});
        rig.fromServer(u"ActionInvoked"_qs, {rig.idOf(1), u"copy"_qs});
        QTRY_COMPARE_WITH_TIMEOUT(acted.size(), 1, 30000);
        QCOMPARE(QGuiApplication::clipboard()->text(), u"556677"_qs);

        rig.fromServer(u"ActionInvoked"_qs, {rig.idOf(2), u"read"_qs});
        QTRY_COMPARE_WITH_TIMEOUT(acted.size(), 2, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.store().message(*other.id)->isRead, 30000);

        rig.fromServer(u"ActionInvoked"_qs, {rig.idOf(4), u"archive"_qs});
        QTRY_COMPARE_WITH_TIMEOUT(acted.size(), 3, 30000);
        QVERIFY(rig.store().message(*archived.id)->hidden);

        const qsizetype pending = rig.store().outbox(u"pending"_qs).size();
        rig.fromServer(u"NotificationReplied"_qs, {rig.idOf(0), u"Thanks!"_qs});
        rig.fromServer(u"NotificationReplied"_qs, {rig.idOf(0), u"Thanks!"_qs});
        QTRY_COMPARE_WITH_TIMEOUT(acted.size(), 4, 30000);
        QCOMPARE(rig.store().outbox(u"pending"_qs).size(), pending + 1);
        QVERIFY(rig.store().outbox(u"pending"_qs).last().body.startsWith(u"Thanks!\n\n"_qs));

        rig.model->setFilter(ListFilter::unread());
        rig.fromServer(u"ActivationToken"_qs, {rig.idOf(3), u"token-1"_qs});
        rig.fromServer(u"ActionInvoked"_qs, {rig.idOf(3), u"default"_qs});
        QTRY_COMPARE_WITH_TIMEOUT(acted.size(), 5, 30000);
        QCOMPARE(rig.raised.size(), 1);
        QCOMPARE(rig.raised[0].value(u"activation-token"_qs), QVariant(u"token-1"_qs));
        QCOMPARE(rig.model->selection(), ThreadIdSet{clicked.threadId});
        QVERIFY(rig.model->filter() == ListFilter::all());
        QTest::qWait(50);
        QCOMPARE(acted.size(), 5);
        QCOMPARE(acted.last().first().toString(), u"default"_qs);
    }

    // Signals from another program on the bus, with real ids, change
    // nothing; after a restart the old ids reach nothing either.
    void impostorsAndRestarts()
    {
        NotifierRig rig;
        const MessageRecord mail = rig.message(0);
        QVERIFY(rig.post({mail, rig.message(1, u"123"_qs)}));
        QSignalSpy acted(&rig.notifier, &SystemNotifier::acted);
        QGuiApplication::clipboard()->setText(u"before"_qs);

        const QString impostorName = u"impostor"_qs;
        QDBusConnection impostor = QDBusConnection::connectToBus(QDBusConnection::SessionBus, impostorName);
        QVERIFY(impostor.isConnected());
        const qsizetype pending = rig.store().outbox(u"pending"_qs).size();
        FakeNotificationServer::sendSignal(impostor, u"ActionInvoked"_qs, {rig.idOf(1), u"copy"_qs});
        FakeNotificationServer::sendSignal(impostor, u"ActionInvoked"_qs, {rig.idOf(0), u"read"_qs});
        FakeNotificationServer::sendSignal(impostor, u"NotificationReplied"_qs, {rig.idOf(0), u"pwned"_qs});
        FakeNotificationServer::sendSignal(impostor, u"ActivationToken"_qs, {rig.idOf(0), u"stolen"_qs});
        FakeNotificationServer::sendSignal(impostor, u"ActionInvoked"_qs, {rig.idOf(0), u"default"_qs});
        QTest::qWait(100);
        QCOMPARE(acted.size(), 0);
        QCOMPARE(QGuiApplication::clipboard()->text(), u"before"_qs);
        QVERIFY(!rig.store().message(*mail.id)->isRead);
        // The real server's click still works, with no token from the impostor.
        rig.fromServer(u"ActionInvoked"_qs, {rig.idOf(0), u"default"_qs});
        QTRY_COMPARE_WITH_TIMEOUT(acted.size(), 1, 30000);
        QCOMPARE(rig.raised.size(), 1);
        QVERIFY(rig.raised[0].isEmpty());
        QCOMPARE(rig.store().outbox(u"pending"_qs).size(), pending);
        impostor = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(impostorName);

        const uint oldId = rig.idOf(1);
        rig.server.restart();
        QTRY_VERIFY_WITH_TIMEOUT(rig.notifier.postedIds().isEmpty(), 30000);
        rig.fromServer(u"ActionInvoked"_qs, {oldId, u"copy"_qs});
        QTest::qWait(100);
        QCOMPARE(acted.size(), 1);
        QCOMPARE(QGuiApplication::clipboard()->text(), u"before"_qs);

        // The new server gets fresh notifications and is listened to.
        QVERIFY(rig.post({mail}));
        QCOMPARE(rig.server.notified.last().replacesId, 0u);
        QCOMPARE(rig.server.capabilityCalls, 2);
        rig.fromServer(u"ActionInvoked"_qs, {rig.server.notified.last().id, u"read"_qs});
        QTRY_COMPARE_WITH_TIMEOUT(acted.size(), 2, 30000);
    }
};

QTEST_MAIN(SystemNotifierTest)
#include "tst_system_notifier.moc"
