// Adding, removing and renaming accounts: the sign-in check with its retry
// on the other host names, what a new account is given, and what removal
// stops and deletes.

#include "Engine/Engine.h"
#include "FakeSession.h"
#include "Records/Log.h"
#include "Records/MailError.h"

#include <QRegularExpression>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>

using namespace Velk;
using namespace Velk::Testing;

namespace {

ProviderPreset preset(const QString &id, const QString &name, bool supported = true)
{
    ProviderPreset preset;
    preset.id = id;
    preset.name = name;
    preset.supported = supported;
    return preset;
}

struct Added {
    std::optional<Account> account;
    QString error;
};

// Runs one addition to its end with a fixed address, display name, password and ports 993/465, and
// turns a thrown error into text, so each data row can check success and failure through the same
// `Added` value.
Added add(MailEngine &engine, const QString &label, std::optional<QString> username,
          const QString &imapHost = QStringLiteral("imap.example.org"),
          const QString &smtpHost = QStringLiteral("smtp.example.org"),
          const ProviderPreset &chosen = preset(QStringLiteral("fastmail"), QStringLiteral("Fastmail")))
{
    Added added;
    // The MailError handler comes before the std::exception one, so a MailError reports its
    // description rather than what().
    try {
        added.account = finished(engine.addAccount(QStringLiteral("ann@example.org"), label,
                                                         QStringLiteral("Ann"), QStringLiteral("secret"), chosen,
                                                         imapHost, 993, smtpHost, 465, std::move(username)));
    } catch (const MailError &error) {
        added.error = error.description();
    } catch (const std::exception &error) {
        added.error = QString::fromUtf8(error.what());
    }
    return added;
}

// An addition the test can cancel while it waits.
QCoro::Task<> addFollowed(MailEngine &engine, MailEngine::AddingAccount adding, Added &added, bool &done)
{
    try {
        // The `adding` token goes to the engine so the test can cancel this addition while it is
        // pending, and `{}` leaves the label empty.
        auto pending = engine.addAccount(QStringLiteral("ann@example.org"), {}, QStringLiteral("Ann"),
                                        QStringLiteral("secret"), preset(QStringLiteral("fastmail"), QStringLiteral("Fastmail")),
                                        QStringLiteral("imap.example.org"), 993, QStringLiteral("smtp.example.org"),
                                        465, std::nullopt, std::move(adding));
        // The coroutine suspends here, so the call to addFollowed returns to the test while the
        // addition is still under way; the outcome is later written through the caller's
        // references.
        added.account = co_await pending;
    } catch (const MailError &error) {
        added.error = error.description();
    }
    // Set after either outcome, so the test's wait ends whether the addition succeeded or was
    // refused.
    done = true;
}

} // namespace

class EngineAccountsTest : public QObject {
    Q_OBJECT

private:
    // Holds the log file for the whole run, and must live as long as every test because the log
    // URL points into it.
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        VelkLog::setURL(m_dir.filePath(QStringLiteral("engine.log")));
    }

    void newAccountFields_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<std::optional<QString>>("username");
        QTest::addColumn<int>("existing");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("storedUsername");
        QTest::addColumn<QString>("color");

        // With no label the name comes from the preset name, and with no user name the email
        // address is stored as the user name.
        QTest::newRow("first, no label, no user name")
            << QString() << std::optional<QString>() << 0 << "Fastmail" << "ann@example.org" << "#3478F6";
        // A label of two spaces is kept untrimmed, and an empty user name stays empty: only a
        // missing one falls back to the address.
        QTest::newRow("blank label kept, empty user name kept")
            << "  " << std::optional<QString>(QString()) << 1 << "  " << "" << "#30B158";
        // Eight existing accounts give the same colour as none, while one existing account gives
        // another colour.
        QTest::newRow("ninth account starts the colours again")
            << "Work" << std::optional<QString>(QStringLiteral("ann")) << 8 << "Work" << "ann" << "#3478F6";
    }

    void newAccountFields()
    {
        QFETCH(QString, label);
        QFETCH(std::optional<QString>, username);
        QFETCH(int, existing);
        QFETCH(QString, name);
        QFETCH(QString, storedUsername);
        QFETCH(QString, color);

        EngineRig rig;
        // Saved straight to the store before the engine exists, so the new account's sort order
        // and colour are worked out against that many accounts.
        for (int i = 0; i < existing; ++i)
            rig.store->save(testAccount(QStringLiteral("old%1").arg(i), QStringLiteral("imap"), i));
        MailEngine &engine = rig.makeEngine();
        // Moves the clock off its start, so the createdAt check below shows the time is read from
        // this clock when the account is added.
        rig.clock->advance(5);
        const Added added = add(engine, label, username);
        QVERIFY2(added.account, qPrintable(added.error));
        const Account &account = *added.account;

        // The id must be an uppercase UUID with hyphens, in groups of 8-4-4-4-12 hex digits.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(account.id)
                    .hasMatch());
        QCOMPARE(account.email, QStringLiteral("ann@example.org"));
        QCOMPARE(account.name, name);
        QCOMPARE(account.displayName, QStringLiteral("Ann"));
        QCOMPARE(account.username, storedUsername);
        QCOMPARE(account.colorHex, color);
        QCOMPARE(account.provider, QStringLiteral("fastmail"));
        // The new account goes after the existing ones; for example, with 8 existing the sort
        // order is 8.
        QCOMPARE(account.sortOrder, existing);
        QCOMPARE(account.createdAt, rig.clock->now());
        QCOMPARE(rig.passwords.value(account.id), QStringLiteral("secret"));
        QCOMPARE(engine.accounts().size(), existing + 1);
        QVERIFY(engine.accounts().contains(account));

        // Checked on a session of its own with the given password, then
        // started like any other account.
        const auto sessions = rig.sessions.sessionsOf(account.id);
        // Three sessions are made for the account: the journal's first three entries show the
        // check on the IMAP host, the check's disconnect, and then the first folder refresh.
        QCOMPARE(sessions.size(), 3);
        // The first session gets the password passed to addAccount, not one read back from the
        // keychain.
        QCOMPARE(sessions.first()->passwordProvider(), std::optional<QString>(QStringLiteral("secret")));
        QCOMPARE(rig.sessions.journal(account.id).mid(0, 3),
                 (QStringList{QStringLiteral("verify imap.example.org"), QStringLiteral("disconnect"),
                              QStringLiteral("refreshFolders")}));
        QVERIFY(rig.sessions.journal(account.id).contains(QStringLiteral("watch")));
        QCOMPARE(rig.notices().last(), QStringLiteral("changed"));
    }

    void signInRetry_data()
    {
        QTest::addColumn<QString>("imapHost");
        QTest::addColumn<QString>("smtpHost");
        QTest::addColumn<QString>("secondError"); // empty: the retry passes
        QTest::addColumn<QStringList>("checkedHosts");
        QTest::addColumn<QString>("result"); // stored IMAP host, or the error thrown

        // This text has to match the engine's wording exactly for the "first error" rule in the
        // row below to apply.
        const QString wrongNames = QStringLiteral("These server names are not the right ones for this account.");
        // A host starting with "imappro." is retried with "imap.", and the next row shows the
        // reverse.
        QTest::newRow("pro host names, retry on the plain ones")
            << "imappro.zoho.eu" << "smtppro.zoho.eu" << QString()
            << QStringList{"imappro.zoho.eu", "imap.zoho.eu"} << "imap.zoho.eu";
        QTest::newRow("plain host names, retry on the pro ones")
            << "imap.zoho.com" << "smtp.zoho.com" << QString() << QStringList{"imap.zoho.com", "imappro.zoho.com"}
            << "imappro.zoho.com";
        // When the retry fails with the wrong-names message, the caller sees the first attempt's
        // error instead.
        QTest::newRow("retry says the names are wrong: the first error")
            << "imap.zoho.com" << "smtp.zoho.com" << wrongNames
            << QStringList{"imap.zoho.com", "imappro.zoho.com"} << "first failure";
        QTest::newRow("retry fails otherwise: its own error")
            << "imap.zoho.com" << "smtp.zoho.com" << "second failure"
            << QStringList{"imap.zoho.com", "imappro.zoho.com"} << "second failure";
        // Without an imap or imappro prefix nothing is retried, and a preset with another id is
        // never retried, even with an "imap." host.
        QTest::newRow("no retry for a host of that provider without the prefixes")
            << "mail.zoho.com" << "smtp.zoho.com" << QString() << QStringList{"mail.zoho.com"} << "first failure";
        QTest::newRow("no retry for another provider")
            << "imap.example.org" << "smtp.example.org" << QString() << QStringList{"imap.example.org"}
            << "first failure";
    }

    void signInRetry()
    {
        QFETCH(QString, imapHost);
        QFETCH(QString, smtpHost);
        QFETCH(QString, secondError);
        QFETCH(QStringList, checkedHosts);
        QFETCH(QString, result);

        EngineRig rig;
        int checks = 0;
        // `checks` counts verifications across all sessions: the first one always fails, and a
        // later one fails only when the row gives a second error.
        rig.sessions.onVerify = [&](FakeSession &) {
            if (checks++ == 0)
                throw MailError::server(QStringLiteral("first failure"));
            if (!secondError.isEmpty())
                throw MailError::server(secondError);
        };
        MailEngine &engine = rig.makeEngine();
        const Added added = add(engine, QStringLiteral("Mail"), std::nullopt, imapHost, smtpHost,
                                preset(QStringLiteral("zoho"), QStringLiteral("Zoho")));
        QStringList checked;
        // Collects the verify calls of all accounts; mid(7) drops the seven characters of "verify
        // " to leave the host, for example "verify imap.zoho.eu" gives "imap.zoho.eu".
        for (const QString &call : rig.sessions.journal({}, QStringLiteral("verify")))
            checked.append(call.mid(7));
        QCOMPARE(checked, checkedHosts);
        if (added.account) {
            QCOMPARE(added.account->imapHost, result);
            QCOMPARE(rig.store->accounts().value(0).imapHost, result);
            // The SMTP host follows the IMAP one, for example imappro.zoho.eu gives
            // smtppro.zoho.eu, so a retry changes both host names together.
            QCOMPARE(added.account->smtpHost, QString(result).replace(QStringLiteral("imap"), QStringLiteral("smtp")));
        } else {
            QCOMPARE(added.error, result);
            // A failed sign-in leaves nothing behind: no stored row, no password and no engine
            // account.
            QVERIFY(rig.store->accounts().isEmpty());
            QVERIFY(rig.passwords.isEmpty());
            QVERIFY(engine.accounts().isEmpty());
        }
    }

    void addingFails()
    {
        EngineRig rig;
        MailEngine &engine = rig.makeEngine();
        Added added = add(engine, {}, std::nullopt, QStringLiteral("imap.example.org"),
                          QStringLiteral("smtp.example.org"), preset(QStringLiteral("old"), QStringLiteral("OldMail"), false));
        // An unsupported preset is refused with its name in the message before any session is
        // made.
        QCOMPARE(added.error, QStringLiteral("OldMail is not supported yet."));
        QVERIFY(rig.sessions.made.isEmpty());

        // A keychain that refuses: nothing reaches the store.
        KeychainAccess refusing = rig.keychain();
        // Every save throws a KeychainError, so adding stops at the password step.
        refusing.setPassword = [](const QString &, const QString &) { throw KeychainError(-25308); };
        rig.engine = std::make_unique<MailEngine>(rig.store, false, rig.sessions.factory(), refusing, rig.clock);
        added = add(*rig.engine, {}, std::nullopt);
        // Only the start of the message is checked.
        QVERIFY(added.error.startsWith(QStringLiteral("The password could not be saved")));
        QVERIFY(rig.store->accounts().isEmpty());
    }

    // Cancelled while the sign-in is checked or while the keyring takes its
    // time (its prompt up): nothing is kept, not even a password the
    // keyring saved after the cancel.
    void cancelledAdditionKeepsNothing_data()
    {
        QTest::addColumn<bool>("duringKeyring");
        QTest::newRow("during the sign-in check") << false;
        QTest::newRow("while the keyring saves") << true;
    }

    void cancelledAdditionKeepsNothing()
    {
        QFETCH(bool, duringKeyring);
        EngineRig rig;
        QSemaphore keyringAnswers;
        KeychainAccess slow = rig.keychain();
        // Wraps the real save; acquire blocks the calling thread until the test releases the
        // semaphore, so the save completes only after the cancel.
        slow.setPassword = [&, save = slow.setPassword](const QString &password, const QString &id) {
            keyringAnswers.acquire();
            save(password, id);
        };
        rig.engine = std::make_unique<MailEngine>(rig.store, false, rig.sessions.factory(), slow, rig.clock);
        // Holding verify keeps the sign-in check waiting, so the cancel lands during it.
        if (!duringKeyring)
            rig.sessions.hold(QStringLiteral("verify"));

        // Shared between the test and the engine; cancel() on it is what the engine observes.
        auto cancel = std::make_shared<TaskToken>();
        bool askedKeyring = false;
        Added added;
        bool done = false;
        // The callback records that the engine has reached the keyring, and the coroutine returns
        // at its first suspension while the addition goes on.
        addFollowed(*rig.engine, {cancel, [&] { askedKeyring = true; }}, added, done);
        if (duringKeyring) {
            QTRY_VERIFY_WITH_TIMEOUT(askedKeyring, 30000);
        } else {
            // Exactly one waiting verify shows the addition is inside the check when it is
            // cancelled.
            QCOMPARE(rig.sessions.waiting(QStringLiteral("verify")), 1);
        }
        // Cancelling before releasing either block means the engine meets a cancelled token as it
        // resumes; both blocks are released whichever one was used, so one code path serves both
        // rows.
        cancel->cancel();
        keyringAnswers.release();
        rig.sessions.release(QStringLiteral("verify"));
        detail::waitUntil(done);

        QVERIFY(!added.account);
        QCOMPARE(added.error, QStringLiteral("Adding the account was cancelled."));
        // In the check row the cancel stops the addition before it ever asks the keyring.
        QCOMPARE(askedKeyring, duringKeyring);
        // Empty even in the keyring row, where the delayed save ran after the cancel, so that
        // password must have been removed again.
        QVERIFY(rig.passwords.isEmpty());
        QVERIFY(rig.store->accounts().isEmpty());
        QVERIFY(rig.engine->accounts().isEmpty());
        // A cancelled addition never starts watching the inbox.
        QVERIFY(rig.sessions.journal({}, QStringLiteral("watch")).isEmpty());
    }

    void offlineAddStillChecksAndWatches()
    {
        EngineRig rig;
        MailEngine &engine = rig.makeEngine(true);
        engine.start();
        const Added added = add(engine, {}, std::nullopt);
        QVERIFY(added.account);
        // After makeEngine(true) and start, the journal has no refreshFolders, but the account is
        // still checked, disconnected and watched.
        QCOMPARE(rig.sessions.journal(added.account->id),
                 (QStringList{QStringLiteral("verify imap.example.org"), QStringLiteral("disconnect"),
                              QStringLiteral("watch")}));
    }

    void addedAccountTakesPartInTheTimers()
    {
        EngineRig rig;
        MailEngine &engine = rig.makeEngine();
        engine.start();
        const Added added = add(engine, {}, std::nullopt);
        QVERIFY(added.account);
        QCOMPARE(rig.sessions.journal(added.account->id, QStringLiteral("refreshFolders")).size(), 1);
        rig.clock->advance(300);
        // Advancing the manual clock by 300 triggers a second folder refresh, so an account added
        // after start joins the periodic timer.
        QCOMPARE(rig.sessions.journal(added.account->id, QStringLiteral("refreshFolders")).size(), 2);
    }

    void removeStopsAndDeletesEverything()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const Account other = rig.storeAccount(QStringLiteral("B"), QStringLiteral("imap"), 1);
        // A stored message in A's inbox, which removal has to delete.
        const MessageRecord message =
            storeMessage(*rig.store, account, rig.folder(account.id, FolderRole::inbox), 1, QStringLiteral("t"));
        rig.passwords.insert(account.id, QStringLiteral("secret"));
        // Every sync fails, so A's status carries an error before removal, and the later check
        // shows that status entry is dropped as well.
        rig.sessions.onSync = [](FakeSession &, const FakeSyncCall &) -> SyncOutcome {
            throw MailError::server(QStringLiteral("offline"));
        };
        MailEngine &engine = rig.makeEngine();
        engine.start();
        QVERIFY(engine.status().value(account.id).error);
        // The sync failure, journal and notices are reset, so the checks below see only what
        // removal does.
        rig.sessions.onSync = {};
        rig.sessions.clearJournal();
        rig.clearNotices();

        // While the disconnects are awaited the account counts as gone:
        // requests for it make no session and reach no server.
        rig.sessions.hold(QStringLiteral("disconnect"));
        // With disconnect held, the removal cannot finish and stays pending.
        auto removal = engine.removeAccount(account.id);
        QVERIFY(!removal.isReady());
        const auto madeBefore = rig.sessions.made.size();
        // Syncs, a flag change and a body load for the account being removed must make no new
        // session.
        engine.sync(account.id, false);
        engine.sync(account.id, true);
        engine.setRead(true, {message});
        finished(engine.loadBody(*message.id));
        QCOMPARE(rig.sessions.made.size(), madeBefore);
        // The held disconnect is the account's only journalled call while removal is pending.
        QCOMPARE(rig.sessions.journal(account.id), QStringList{QStringLiteral("disconnect")});
        rig.sessions.release(QStringLiteral("disconnect"));
        // The keyring is asked on a worker.
        QTRY_VERIFY_WITH_TIMEOUT(removal.isReady(), 30000);

        QCOMPARE(rig.sessions.journal(account.id),
                 (QStringList{QStringLiteral("disconnect"), QStringLiteral("disconnect")}));
        QVERIFY(!rig.passwords.contains(account.id));
        // The message row, the folders and the status entry are gone, and account B is untouched.
        QVERIFY(!rig.store->message(*message.id));
        QVERIFY(rig.store->folders(account.id).isEmpty());
        QVERIFY(!engine.status().contains(account.id));
        QCOMPARE(engine.accounts(), QList<Account>{other});
        QCOMPARE(rig.notices().last(), QStringLiteral("changed"));

        // Later timer firings and inbox reports leave it alone.
        rig.clock->advance(300);
        engine.sync(account.id, true);
        // Still only the two disconnects: neither the timer nor a sync request reaches the removed
        // account.
        QCOMPARE(rig.sessions.journal(account.id).size(), 2);
    }

    void removeAnAccountThatNeverStarted()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        rig.passwords.insert(account.id, QStringLiteral("secret"));
        MailEngine &engine = rig.makeEngine(true);
        // The account has no session to disconnect, yet removal still deletes its password and its
        // row.
        finished(engine.removeAccount(account.id));
        QVERIFY(rig.sessions.made.isEmpty());
        QVERIFY(rig.passwords.isEmpty());
        QVERIFY(rig.store->accounts().isEmpty());
        QVERIFY(engine.accounts().isEmpty());
    }

    void rename()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        MailEngine &engine = rig.makeEngine();
        // Syncing first gives the account a session, which the last check uses.
        engine.sync(account.id, true);
        rig.clearNotices();

        // An unknown id changes nothing and sends no notice.
        engine.rename(QStringLiteral("nobody"), QStringLiteral("X"), QStringLiteral("Y"));
        QVERIFY(rig.notices().isEmpty());
        QCOMPARE(engine.accounts(), QList<Account>{account});

        engine.rename(account.id, QStringLiteral("Work"), QStringLiteral("Ann B."));
        // One rename gives exactly one "changed" notice, and the display name is saved to the
        // store as well.
        QCOMPARE(rig.notices(), QStringList{QStringLiteral("changed")});
        QCOMPARE(engine.accounts().value(0).name, QStringLiteral("Work"));
        QCOMPARE(rig.store->accounts().value(0).displayName, QStringLiteral("Ann B."));
        // A session keeps the account as it was made with.
        QCOMPARE(rig.sessions.sessionsOf(account.id).value(0)->account.name, account.name);
    }
};

// Runs the tests under a QCoreApplication, whose event loop the QTRY waits and the coroutines rely
// on.
QTEST_GUILESS_MAIN(EngineAccountsTest)
#include "tst_engine_accounts.moc"
