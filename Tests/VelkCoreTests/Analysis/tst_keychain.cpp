/*
 * Tests Keychain's save, read, replace and delete calls and the messages KeychainError gives for
 * its codes. init runs before every slot and installs a fresh MemorySecretStore through the global
 * setStore. No secret carries over from one slot to the next, so each slot starts from an empty
 * store.
 */
#include "Analysis/Providers.h"

#include <QTest>

using namespace Velk;

// The keyring calls over the in-memory store; the Secret Service itself is
// exercised by tst_keychain_secretservice.
class KeychainTest : public QObject {
    Q_OBJECT
private:
    // Kept here as well as in Keychain, so a test can reach the store directly and make its writes
    // fail.
    std::shared_ptr<MemorySecretStore> m_store;

private slots:
    void init()
    {
        m_store = std::make_shared<MemorySecretStore>();
        Keychain::setStore(m_store);
    }

    void saveReplaceAndDelete()
    {
        // An account that was never saved gives no password.
        QVERIFY(!Keychain::password(u"acc-1"_qs));
        Keychain::setPassword(u"first"_qs, u"acc-1"_qs);
        // A second save for the same account replaces the first rather than adding another entry.
        Keychain::setPassword(u"second"_qs, u"acc-1"_qs);
        Keychain::setPassword(u"key"_qs, u"ai:anthropic"_qs);
        QCOMPARE(Keychain::password(u"acc-1"_qs), u"second"_qs);
        QCOMPARE(Keychain::password(u"ai:anthropic"_qs), u"key"_qs);
        Keychain::deletePassword(u"acc-1"_qs);
        QVERIFY(!Keychain::password(u"acc-1"_qs));
        // Deleting an account that is already gone is not an error, and it leaves other accounts
        // alone.
        Keychain::deletePassword(u"acc-1"_qs);
        QCOMPARE(Keychain::password(u"ai:anthropic"_qs), u"key"_qs);
    }

    void unusualSecrets()
    {
        Keychain::setPassword(QString(), u"empty"_qs);
        QCOMPARE(Keychain::password(u"empty"_qs), QString());
        // Mixes accented letters, CJK and a character outside the BMP, which needs a surrogate
        // pair, to check a full round trip.
        const QString unicode = u"p\u00E4ss w\u00F6rd \u5BC6\u7801 \U0001F511"_qs;
        Keychain::setPassword(unicode, u"unicode"_qs);
        QCOMPARE(Keychain::password(u"unicode"_qs), unicode);
    }

    void failedSaveSaysWhatHappened_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("prompt dismissed") << 3 << "The keyring's prompt was dismissed, so the password was not saved.";
        QTest::newRow("locked") << 4 << "The keyring stayed locked because its prompt was dismissed, so the password was not saved.";
        QTest::newRow("no keyring") << 5 << "No keyring is running to save the password in.";
        // Codes without a specific message get this generic text.
        QTest::newRow("anything else") << 7 << "The password could not be saved in the keyring.";
    }
    void failedSaveSaysWhatHappened()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        const KeychainError error(code);
        QCOMPARE(error.description(), text);
        QCOMPARE(error.code(), code);
    }

    void failedSaveNamesNoSecret()
    {
        Keychain::setPassword(u"old"_qs, u"acc"_qs);
        // From here on, every write to the store fails with this code.
        m_store->failWritesWith(-25299);
        try {
            Keychain::setPassword(u"hunter2"_qs, u"acc"_qs);
            // Reaching this line means the failing save did not throw.
            QFAIL("the save should fail");
        } catch (const KeychainError &error) {
            QCOMPARE(error.code(), -25299);
            QCOMPARE(error.description(), u"The password could not be saved in the keyring."_qs);
            // The message must never contain the secret that failed to save.
            QVERIFY(!error.description().contains(u"hunter2"_qs));
        }
        // The earlier secret went with the failed save.
        QVERIFY(!Keychain::password(u"acc"_qs));
    }
};

QTEST_GUILESS_MAIN(KeychainTest)
#include "tst_keychain.moc"
