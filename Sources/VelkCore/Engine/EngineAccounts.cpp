// Accounts: add (with the sign-in checked first), remove and rename.

#include "Engine/Engine.h"

#include "Records/Background.h"
#include "Records/MailError.h"
#include "Store/Store.h"

#include <QCoroFuture>

namespace Velk {

namespace {
// The one provider whose servers answer under two sets of host names.
const QString twoServerSetsLabel = QStringLiteral(".zoho.");
} // namespace

std::optional<std::pair<QString, QString>> MailEngine::alternateServers(const QString &imapHost,
                                                                        const QString &smtpHost)
{
    if (!imapHost.contains(twoServerSetsLabel))
        return std::nullopt;
    if (imapHost.startsWith(QLatin1String("imappro."))) {
        QString imap = imapHost;
        QString smtp = smtpHost;
        imap.replace(QLatin1String("imappro."), QLatin1String("imap."));
        smtp.replace(QLatin1String("smtppro."), QLatin1String("smtp."));
        return std::pair{imap, smtp};
    }
    if (imapHost.startsWith(QLatin1String("imap."))) {
        const QString smtp = smtpHost.startsWith(QLatin1String("smtp."))
                                 ? QStringLiteral("smtppro.") + smtpHost.mid(5)
                                 : smtpHost;
        return std::pair{QStringLiteral("imappro.") + imapHost.mid(5), smtp};
    }
    return std::nullopt;
}

KeychainAccess KeychainAccess::system()
{
    return {&Keychain::password, &Keychain::setPassword, &Keychain::deletePassword};
}

QCoro::Task<Account> MailEngine::addAccount(QString email, QString label, QString displayName, QString password,
                                            ProviderPreset preset, QString imapHost, qint64 imapPort,
                                            QString smtpHost, qint64 smtpPort, std::optional<QString> username,
                                            AddingAccount adding)
{
    const auto cancelled = [cancel = adding.cancel] { return cancel && cancel->isCancelled(); };
    const auto stopped = [] { return MailError::server(QStringLiteral("Adding the account was cancelled.")); };
    if (!preset.supported)
        throw MailError::unsupportedProvider(preset.name);
    // The sessions hold 16-bit ports: 70000 would quietly become 4464.
    if (imapPort < 1 || imapPort > 65535)
        throw MailError::server(QStringLiteral("The incoming server's port must be a number from 1 to 65535."));
    if (smtpPort < 1 || smtpPort > 65535)
        throw MailError::server(QStringLiteral("The outgoing server's port must be a number from 1 to 65535."));
    const auto alive = m_alive;
    Account account;
    account.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    account.email = email;
    account.name = label.isEmpty() ? preset.name : label;
    account.displayName = displayName;
    account.colorHex = AccountPalette::color(m_accounts.size());
    account.provider = preset.id;
    account.imapHost = imapHost;
    account.imapPort = imapPort;
    account.smtpHost = smtpHost;
    account.smtpPort = smtpPort;
    account.username = username.value_or(email);
    account.sortOrder = m_accounts.size();
    account.createdAt = m_clock->now();

    auto firstCheck = checkSignIn(account, password);
    const std::exception_ptr first = (co_await firstCheck).failure;
    if (!*alive)
        throw MailError::server(QStringLiteral("The account could not be added."));
    if (cancelled())
        throw stopped();
    if (first) {
        const auto alternate = alternateServers(account.imapHost, account.smtpHost);
        if (!alternate)
            std::rethrow_exception(first);
        account.imapHost = alternate->first;
        account.smtpHost = alternate->second;
        auto secondCheck = checkSignIn(account, password);
        const std::exception_ptr second = (co_await secondCheck).failure;
        if (!*alive)
            throw MailError::server(QStringLiteral("The account could not be added."));
        if (cancelled())
            throw stopped();
        if (second) {
            // The other host names being wrong says nothing new: the first
            // failure is the one the user can act on.
            if (userText(second).contains(QLatin1String("server names are not the right ones")))
                std::rethrow_exception(first);
            std::rethrow_exception(second);
        }
    }

    // A locked keyring answers only when the user has dealt with its prompt:
    // the wait happens on a worker, never on the interface's thread.
    if (adding.savingPassword)
        adding.savingPassword();
    const auto forget = m_keychain.deletePassword; // the engine may be gone once the keyring answers
    auto saving = inBackground([save = m_keychain.setPassword, password, id = account.id] { save(password, id); });
    co_await saving;
    if (cancelled()) {
        // Cancelled while the prompt was up: the keyring saved it anyway.
        if (forget) {
            auto forgetting = inBackground([forget, id = account.id] { forget(id); });
            co_await forgetting;
        }
        throw stopped();
    }
    if (!*alive)
        throw MailError::server(QStringLiteral("The account could not be added."));
    m_store->save(account);
    m_accounts = m_store->accounts();
    startAccount(account);
    postMailChanged();
    co_return account;
}

QCoro::Task<MailEngine::SignInCheck> MailEngine::checkSignIn(Account account, QString password)
{
    // A session of its own, never entered in the tables; it signs in with
    // the password given, not the keychain's.
    auto session = m_makeSession(account, m_store, [password]() -> std::optional<QString> { return password; });
    std::exception_ptr failure;
    try {
        auto verifyCall = session->verify();
        co_await verifyCall;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        auto disconnectCall = session->disconnect();
        co_await disconnectCall;
    } catch (...) {
    }
    co_return SignInCheck{failure};
}

QCoro::Task<> MailEngine::removeAccount(QString id)
{
    const auto alive = m_alive;
    // From here on no sync, session or server step starts for the account,
    // also while the disconnects below are awaited.
    m_removing.insert(id);
    for (auto *tasks : {&m_syncTasks, &m_backfillTasks, &m_inboxTasks}) {
        if (CancelToken task = tasks->take(id))
            task->cancel();
    }
    for (auto *sessions : {&m_sessions, &m_fastSessions}) {
        if (auto session = sessions->take(id)) {
            try {
                auto disconnectCall = session->disconnect();
                co_await disconnectCall;
            } catch (...) {
            }
            if (!*alive)
                co_return;
        }
    }
    if (m_keychain.deletePassword) {
        auto deleting = inBackground([remove = m_keychain.deletePassword, id] { remove(id); });
        co_await deleting;
        if (!*alive)
            co_return;
    }
    try {
        m_store->deleteAccount(id);
    } catch (...) {
    }
    m_status.remove(id);
    m_failingFolders.remove(id);
    m_unsavedChanges.remove(id);
    m_signIns.remove(id);
    reloadAccounts();
    postMailChanged();
}

void MailEngine::rename(const QString &accountId, const QString &name, const QString &displayName)
{
    auto found = std::find_if(m_accounts.cbegin(), m_accounts.cend(),
                              [&](const Account &account) { return account.id == accountId; });
    if (found == m_accounts.cend())
        return;
    Account renamed = *found;
    renamed.name = name;
    renamed.displayName = displayName;
    try {
        m_store->save(renamed);
    } catch (...) {
    }
    reloadAccounts();
    postMailChanged();
}

} // namespace Velk
