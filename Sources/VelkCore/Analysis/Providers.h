#pragma once
// Built-in knowledge of mail providers, the keyring that keeps passwords and
// the account colours. Everything here may be called from any thread.

#include <QList>
#include <QObject>
#include <QThread>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace Velk {

struct ProviderPreset {
    QString id;
    QString name;
    QStringList domains;
    QString imapHost;
    int imapPort = 993;
    QString smtpHost;
    int smtpPort = 465;
    std::optional<QString> appPasswordURL;
    QString passwordHelp;
    bool supported = true;

    bool operator==(const ProviderPreset &) const = default;

    // The 27 rows in their fixed order; the last is the generic "imap" row.
    static const QList<ProviderPreset> &all();
    // The row with this id (case-sensitive), else the generic row.
    static const ProviderPreset &preset(const QString &id);
    // The row serving the address's domain, else a generic preset built from it.
    static ProviderPreset guess(const QString &address);
    // A well-known mail domain one edit away from a mistyped one.
    static std::optional<QString> typoSuggestion(const QString &domain);
    // Optimal string alignment over user-perceived characters; 3 at once when
    // the lengths differ by more than 2.
    static int editDistance(const QString &a, const QString &b);
    // Whether the provider's server files a copy of every message sent through it.
    static bool serverFilesSentCopy(const QString &provider, const QString &smtpHost);

    static const QStringList &wellKnownDomains();
    static const QStringList &realNeighbours();
};

size_t qHash(const ProviderPreset &preset, size_t seed = 0);

// A store of secrets, one per account name, under one service.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The secret, or nothing when it is missing or cannot be read.
    virtual std::optional<QString> read(const QString &account) = 0;
    // Replaces the secret; returns 0 or the store's failure code.
    virtual int write(const QString &account, const QString &secret) = 0;
    virtual void remove(const QString &account) = 0;
    // Ends every request still waiting for an answer, as failed: at exit
    // nothing is left to answer them.
    virtual void abandon() {}
};

// The system keyring through the Secret Service, without a fallback to a
// plain file. Each call blocks its caller until the keyring answers; the
// requests themselves all run on one thread of the store's own, since the
// keyring library queues its jobs through one object bound to a thread.
class SystemSecretStore : public SecretStore {
public:
    SystemSecretStore();
    ~SystemSecretStore() override;
    std::optional<QString> read(const QString &account) override;
    int write(const QString &account, const QString &secret) override;
    void remove(const QString &account) override;
    void abandon() override;

private:
    struct Answer {
        int error = 0;
        QByteArray data;
    };
    struct Pending;
    enum class Request { read, write, remove };
    Answer run(Request request, const QString &account, const QString &secret = QString());

    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<QObject> m_context;
    std::mutex m_pendingMutex;
    QList<std::shared_ptr<Pending>> m_pending;
    bool m_abandoned = false;
};

// Secrets in memory, for tests.
class MemorySecretStore : public SecretStore {
public:
    std::optional<QString> read(const QString &account) override;
    int write(const QString &account, const QString &secret) override;
    void remove(const QString &account) override;
    // Makes every later write fail with this code (0 lets writes succeed again).
    void failWritesWith(int code);

private:
    struct Item {
        QString account;
        QByteArray data;
    };
    std::mutex m_mutex;
    QList<Item> m_items;
    int m_failure = 0;
};

// A failed save. The text says what happened in words, never the secret;
// the store's code stays in code().
class KeychainError : public std::runtime_error {
public:
    explicit KeychainError(int code);
    int code() const { return m_code; }
    QString description() const { return QString::fromUtf8(what()); }

private:
    int m_code;
};

namespace Keychain {

inline constexpr char16_t service[] = u"rov.azuvovevi.zir.ivuv";

std::optional<QString> password(const QString &accountId);
// Replaces any earlier secret of the account; throws KeychainError.
void setPassword(const QString &secret, const QString &accountId);
void deletePassword(const QString &accountId);

// The store behind the three calls: the system keyring unless a test set
// another; nullptr releases the current one (the system keyring comes back on next use).
// A request still waiting on the replaced store ends as failed.
void setStore(std::shared_ptr<SecretStore> store);

} // namespace Keychain

namespace AccountPalette {

const QStringList &colors();
// The colour at index mod 8.
QString color(qsizetype index);

} // namespace AccountPalette

} // namespace Velk
