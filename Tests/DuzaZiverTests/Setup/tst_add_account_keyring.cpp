// The add-account sheet while the system keyring keeps its caller waiting:
// a Secret Service of the test's own on a private session bus answers a
// save only after a delay, as while its unlock prompt is up, or answers
// that the prompt was dismissed. The interface's thread never waits for it.

#include "DovecotServer.h"
#include "SetupRig.h"

#include "Setup/AddAccountSheet.h"

#include "Analysis/Providers.h"
#include "Engine/Engine.h"
#include "Records/Log.h"
#include "Sessions/MailSession.h"
#include "Store/Store.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/prctl.h>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {
const QString password = u"kX9-pass-word"_qs;
}

class AddAccountKeyringTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<Test::DovecotServer> m_dovecot;
    std::shared_ptr<Store> m_store;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<MailEngine> m_engine;
    std::unique_ptr<AppModel> m_model;
    std::shared_ptr<FakeResolver> m_resolver = std::make_shared<FakeResolver>();
    std::unique_ptr<QProcess> m_keyring;
    QByteArray m_said;

    // The keyring, fresh, acting as `arguments` say; false when it never came up.
    bool startKeyring(const QStringList &arguments)
    {
        stopKeyring();
        m_said.clear();
        m_keyring = std::make_unique<QProcess>();
        m_keyring->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_keyring->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        connect(m_keyring.get(), &QProcess::readyReadStandardOutput, this,
                [this] { m_said += m_keyring->readAllStandardOutput(); });
        m_keyring->start(u"/usr/bin/python3"_qs, QStringList{QStringLiteral(SECRET_SERVICE_SCRIPT)} + arguments);
        return QTest::qWaitFor([this] { return m_said.contains("ready\n"); }, 10000);
    }
    void stopKeyring()
    {
        // The keyring's thread goes first: a bus peer that vanishes under it is no test of ours.
        Keychain::setStore(nullptr);
        if (m_keyring && m_keyring->state() != QProcess::NotRunning) {
            m_keyring->terminate();
            m_keyring->waitForFinished(5000);
        }
        m_keyring.reset();
    }

    std::unique_ptr<AddAccountSheet> sheet(const QString &email)
    {
        return filledSheet(*m_model, m_resolver, email, m_dovecot->plainPort(), password);
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").isEmpty())
            QSKIP("no private session bus");
        QVERIFY(m_dir.isValid());
        VelkLog::setURL(m_dir.filePath(u"velk.log"_qs));
        m_dovecot = std::make_unique<Test::DovecotServer>(QList<Test::DovecotServer::User>{{u"alice"_qs, password}});
        QString error;
        QVERIFY2(m_dovecot->start(&error), qPrintable(error));
        m_store = std::make_shared<Store>(m_dir.filePath(u"mail.sqlite"_qs));
        m_preferences = std::make_unique<Preferences>(m_dir.filePath(u"DuzaZiver.conf"_qs));
        m_engine = std::make_unique<MailEngine>(m_store, false, MailSession::factory());
        m_model = std::make_unique<AppModel>(m_store, *m_engine, false, *m_preferences);
        // One keyring for every test, told on its input how to answer: a
        // second one in the same process is no case a user meets.
        QVERIFY(startKeyring({u"--delay"_qs, u"10"_qs}));
    }
    void init() { m_said.clear(); }
    void cleanupTestCase()
    {
        m_model.reset();
        m_engine.reset();
        stopKeyring();
    }

    // While the keyring waits the sheet says so and stays alive, and Cancel
    // closes it at once. The keyring still saves the password when it
    // answers; it is deleted again, and no account is added.
    void cancelWhileTheKeyringWaits()
    {
        auto s = sheet(u"alice@example.org"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(!s->looking(), 30000);
        QSignalSpy finished(s.get(), &QDialog::finished);
        s->findChild<QPushButton *>(u"connect"_qs)->click();
        QTRY_VERIFY_WITH_TIMEOUT(m_said.contains("create\n"), 30000);
        QVERIFY(s->waitingForKeyring());
        const QLabel *waiting = s->findChild<QLabel *>(u"checkingText"_qs);
        QCOMPARE(waiting->text(), u"Waiting for the keyring: unlock it to save the password"_qs);
        // The whole sentence shows at the sheet's size: the lines it needs
        // at its label's width fit the label, which ends before Connect.
        const auto *connectButton = s->findChild<QPushButton *>(u"connect"_qs);
        const auto needed = [waiting] {
            return waiting->fontMetrics().boundingRect(QRect(0, 0, waiting->width(), 10000), Qt::TextWordWrap,
                                                       waiting->text());
        };
        QTRY_VERIFY_WITH_TIMEOUT(needed().width() <= waiting->width() && needed().height() <= waiting->height(), 30000);
        QVERIFY(waiting->mapTo(s.get(), QPoint(waiting->width(), 0)).x() <= connectButton->mapTo(s.get(), QPoint()).x());
        QVERIFY(waiting->isVisibleTo(s.get()));

        // A timer of the interface's thread keeps its beat during the wait.
        int beats = 0;
        QTimer beat;
        connect(&beat, &QTimer::timeout, this, [&beats] { ++beats; });
        beat.start(20);
        QTRY_VERIFY2_WITH_TIMEOUT(beats >= 10, "ten beats of a timer of the interface's thread", 30000);
        QVERIFY(s->working());
        QVERIFY(!m_said.contains("created\n"));

        s->findChild<QPushButton *>(u"cancel"_qs)->click();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
        QVERIFY(!s->isVisible());
        QVERIFY(!m_said.contains("created\n"));
        s.reset();

        QTRY_VERIFY_WITH_TIMEOUT(m_said.contains("created\nheld 1\n"), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(m_said.contains("delete\nheld 0\n"), 60000);
        m_model->reload();
        QVERIFY(m_model->accounts().isEmpty());
        QVERIFY(m_store->accounts().isEmpty());
        QVERIFY(m_engine->accounts().isEmpty());
    }

    // A dismissed prompt saves nothing; the banner says so and that the
    // account was not added, and the sheet stays for another try.
    void dismissedPrompt()
    {
        m_keyring->write("dismiss\n");
        QTRY_VERIFY_WITH_TIMEOUT(m_said.contains("will dismiss\n"), 30000);
        auto s = sheet(u"alice@example.org"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(!s->looking(), 30000);
        s->findChild<QPushButton *>(u"connect"_qs)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!s->working(), 60000);
        QVERIFY(m_said.contains("dismissed\n"));
        QCOMPARE(s->error().value_or(QString()),
                 u"The keyring stayed locked because its prompt was dismissed, so the password was not saved. "
                 "The account was not added. Press Connect to try again."_qs);
        QVERIFY(!s->waitingForKeyring());
        QCOMPARE(s->findChild<QLabel *>(u"checkingText"_qs)->text(), u"Checking with the mail server"_qs);
        QVERIFY(s->isVisible());
        QVERIFY(m_store->accounts().isEmpty());
        QVERIFY(m_engine->accounts().isEmpty());
    }
};

QTEST_MAIN(AddAccountKeyringTest)
#include "tst_add_account_keyring.moc"
