// Accounts: add (with the sign-in checked first), remove and rename.

#include "Engine.h"

#include "Store.h"

namespace Velk {

namespace {
// The one provider whose servers answer under two sets of host names.
const QString twoServerSetsLabel = QStringLiteral(".zoho.");
} // namespace

// For IMAP hosts that contain the checked label, maps one set of server names to the other.
// Example: "imap.<rest>" with "smtp.<rest2>" gives "imappro.<rest>" with "smtppro.<rest2>", and
// "imappro."/"smtppro." map back the same way. An SMTP host without "smtp." stays as it is, and
// any other IMAP prefix has no alternate.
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

QCoro::Task<> MailEngine::removeAccount(QString id)
{
    // Each await below is followed by a check of this flag, and removal stops there if the engine
    // was destroyed meanwhile.
    const auto alive = m_alive;
    // From here on no sync, session or server step starts for the account,
    // also while the disconnects below are awaited.
    m_removing.insert(id);
    // The account's entry is taken out of each of the three task maps and its token is cancelled.
    for (auto *tasks : {&m_syncTasks, &m_backfillTasks, &m_inboxTasks}) {
        if (CancelToken task = tasks->take(id))
            task->cancel();
    }
    // Sessions leave the maps before their disconnect is awaited, so nothing else finds them while
    // they close.
    if (auto full = m_sessions.take(id)) {
        co_await full->disconnect();
        if (!*alive)
            co_return;
    }
    if (auto fast = m_fastSessions.take(id)) {
        co_await fast->disconnect();
        if (!*alive)
            co_return;
    }
    if (m_keychain.deletePassword)
        m_keychain.deletePassword(id);
    // A store failure is ignored; the status entry, account reload and change notification still
    // follow.
    try {
        m_store->deleteAccount(id);
    } catch (...) {
    }
    m_status.remove(id);
    reloadAccounts();
    postMailChanged();
}

void MailEngine::rename(const QString &accountId, const QString &name, const QString &displayName)
{
    auto found = std::find_if(m_accounts.cbegin(), m_accounts.cend(),
                              [&](const Account &account) { return account.id == accountId; });
    // An unknown id does nothing and posts no change.
    if (found == m_accounts.cend())
        return;
    // A copy is edited and saved; m_accounts itself changes only through reloadAccounts.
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
