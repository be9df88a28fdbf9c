// The add-account sheet against the test Dovecot, with real sessions, a
// database file and passwords in memory: an account added, a wrong
// password, a refused port, a port past 16 bits, and Cancel mid-check.
// Sessions go through a recording factory, so a test sees when a check ended.

#include "DovecotServer.h"
#include "FakeSession.h"
#include "SetupRig.h"

#include "Setup/AddAccountSheet.h"
#include "Setup/SettingsView.h"

#include "Analysis/Providers.h"
#include "Engine/Engine.h"
#include "Records/Log.h"
#include "Sessions/MailSession.h"
#include "Store/Store.h"

#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {
// The Dovecot user's password and the default secret; its bytes are searched for in the database,
// WAL and log files.
const QString password = u"kX9-pass-word"_qs;
}

// initTestCase builds the server, store, preferences, engine and model once, in that order, and
// every test shares them, so account counts are compared against a "before" value.
class AddAccountDovecotTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<Test::DovecotServer> m_dovecot;
    Velk::Testing::FakeSessionFactory m_sessions; // before the engine, which it outlives
    std::shared_ptr<Store> m_store;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<MailEngine> m_engine;
    std::unique_ptr<AppModel> m_model;
    std::shared_ptr<FakeResolver> m_resolver = std::make_shared<FakeResolver>();

    // The shared resolver has no answers, so every sheet's MX look-up ends with the generic guess.
    std::unique_ptr<AddAccountSheet> sheet(const QString &email, quint16 port, const QString &secret = password)
    {
        return filledSheet(*m_model, m_resolver, email, port, secret);
    }
    QString field(AddAccountSheet &s, const char *name) const
    {
        return s.findChild<QLineEdit *>(QString::fromLatin1(name))->text();
    }
    // A file that cannot be opened reads as empty, so a missing WAL file also passes the
    // not-contains checks.
    static QByteArray fileBytes(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    // The log and keychain are redirected before anything runs; the engine wraps the real session
    // factory in a recording one.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        VelkLog::setURL(m_dir.filePath(u"velk.log"_qs));
        Keychain::setStore(std::make_shared<MemorySecretStore>());
        m_dovecot = std::make_unique<Test::DovecotServer>(QList<Test::DovecotServer::User>{{u"alice"_qs, password}});
        QString error;
        QVERIFY2(m_dovecot->start(&error), qPrintable(error));
        m_store = std::make_shared<Store>(m_dir.filePath(u"mail.sqlite"_qs));
        m_preferences = std::make_unique<Preferences>(m_dir.filePath(u"DuzaZiver.conf"_qs));
        m_engine = std::make_unique<MailEngine>(m_store, false, m_sessions.recording(MailSession::factory()));
        m_model = std::make_unique<AppModel>(m_store, *m_engine, false, *m_preferences);
    }
    void cleanupTestCase()
    {
        // The model holds a reference to the engine, so it is reset first.
        m_model.reset();
        m_engine.reset();
    }

    void accountAdded()
    {
        // The settings view exists before the sheet, so its account list has to pick up the new
        // account.
        SettingsView settings(*m_model, nullptr, SettingsOptions{});
        auto s = sheet(u"alice@example.org"_qs, m_dovecot->plainPort());
        QTRY_VERIFY_WITH_TIMEOUT(!s->looking(), 30000);
        QSignalSpy finished(s.get(), &QDialog::finished);
        s->findChild<QPushButton *>(u"connect"_qs)->click();
        QVERIFY(s->working());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        // The finished signal's argument must be Accepted, not just any close.
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
        QCOMPARE(m_model->accounts().size(), 1);
        const Account account = m_model->accounts().at(0);
        QCOMPARE(account.email, u"alice@example.org"_qs);
        QCOMPARE(account.displayName, u"Alice"_qs);
        QCOMPARE(settings.findChild<QListWidget *>(u"accounts"_qs)->count(), 1);
        // The password lives only in the in-memory keychain and never appears in the database, its
        // WAL or the log.
        QCOMPARE(Keychain::password(account.id), std::optional<QString>(password));
        QVERIFY(!fileBytes(m_dir.filePath(u"mail.sqlite"_qs)).contains(password.toUtf8()));
        QVERIFY(!fileBytes(m_dir.filePath(u"mail.sqlite-wal"_qs)).contains(password.toUtf8()));
        QVERIFY(!fileBytes(VelkLog::url()).contains(password.toUtf8()));
    }

    void failuresShowInTheBanner()
    {
        // Each case runs in its own scope, so its sheet is destroyed before the next begins.
        const qsizetype before = m_model->accounts().size();
        {
            auto s = sheet(u"alice@example.net"_qs, m_dovecot->plainPort(), u"wrong"_qs);
            QTRY_VERIFY_WITH_TIMEOUT(!s->looking(), 30000);
            s->connectAccount();
            QTRY_VERIFY_WITH_TIMEOUT(!s->working(), 30000);
            QVERIFY(s->error().has_value());
            // The error text must not echo the typed password.
            QVERIFY(!s->error()->contains(u"wrong"_qs));
            QVERIFY(s->isVisible());
            QCOMPARE(field(*s, "password"), u"wrong"_qs);
        }
        {
            // Listening and then closing leaves a local port with nothing behind it, so the
            // connection is refused.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            const quint16 port = closed.serverPort();
            closed.close();
            auto s = sheet(u"alice@example.net"_qs, port);
            QTRY_VERIFY_WITH_TIMEOUT(!s->looking(), 30000);
            s->connectAccount();
            QTRY_VERIFY_WITH_TIMEOUT(!s->working(), 30000);
            QCOMPARE(s->error().value_or(QString()),
                     u"127.0.0.1 refused the connection on that port. Check the port number, or whether the "
                     "service has IMAP turned on."_qs);
            QCOMPARE(field(*s, "imapPort"), QString::number(port));
            QCOMPARE(field(*s, "imapHost"), u"127.0.0.1"_qs);
        }
        // 70000 and 66529 are past 16 bits and 0 and -5 are below 1; each is refused before
        // connecting, and the 0 passed to filledSheet is overwritten.
        for (const QString &port : {u"70000"_qs, u"66529"_qs, u"0"_qs, u"-5"_qs}) {
            auto s = sheet(u"alice@example.net"_qs, 0);
            QTRY_VERIFY_WITH_TIMEOUT(!s->looking(), 30000);
            s->findChild<QLineEdit *>(u"imapPort"_qs)->setText(port);
            s->connectAccount();
            // Refused before any connection: no wait at all.
            QVERIFY(!s->working());
            QCOMPARE(s->error().value_or(QString()),
                     u"The incoming server's port must be a number from 1 to 65535."_qs);
        }
        {
            auto s = sheet(u"alice@example.net"_qs, m_dovecot->plainPort());
            QTRY_VERIFY_WITH_TIMEOUT(!s->looking(), 30000);
            s->findChild<QLineEdit *>(u"smtpPort"_qs)->setText(u"99999"_qs);
            s->connectAccount();
            QCOMPARE(s->error().value_or(QString()),
                     u"The outgoing server's port must be a number from 1 to 65535."_qs);
        }
        QCOMPARE(m_model->accounts().size(), before);
    }

    // Cancel closes at once and cancels: the check that runs on keeps
    // nothing, although the server accepts the sign-in.
    void cancelDuringTheCheck()
    {
        // Counts the disconnects so far, so the wait below sees exactly the cancelled check's
        // session end.
        const qsizetype before = m_model->accounts().size();
        const qsizetype checked = m_sessions.journal({}, u"disconnect"_qs).size();
        auto s = sheet(u"alice@example.com"_qs, m_dovecot->plainPort());
        QTRY_VERIFY_WITH_TIMEOUT(!s->looking(), 30000);
        s->connectAccount();
        QVERIFY(s->working());
        s->reject();
        QVERIFY(!s->isVisible());
        // The sheet is destroyed while its check still runs; the accounts in the model, store and
        // engine must stay at the earlier count.
        s.reset();
        // The check's session is let go once it has signed in.
        QTRY_COMPARE_WITH_TIMEOUT(m_sessions.journal({}, u"disconnect"_qs).size(), checked + 1, 30000);
        QCOMPARE(m_model->accounts().size(), before);
        QCOMPARE(m_store->accounts().size(), before);
        QCOMPARE(m_engine->accounts().size(), before);
    }
};

QTEST_MAIN(AddAccountDovecotTest)
#include "tst_add_account_dovecot.moc"
