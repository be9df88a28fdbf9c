/*
 * Holds the built-in table of mail provider presets and the lookups over it: by id, by address
 * domain, and a typo check that suggests a well-known domain one edit away. Edits are counted over
 * grapheme clusters in NFC. It also keeps the password keyring behind a process-wide SecretStore.
 * SystemSecretStore runs each keyring job on its own thread and blocks the caller until the job
 * ends or the store is abandoned, and a post routine swaps in a closed store when the application
 * shuts down. MemorySecretStore keeps secrets in a list, and AccountPalette hands out colours by
 * index.
 */
#include "Analysis/Providers.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <qt6keychain/keychain.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <vector>

namespace Velk {

namespace {

const QString gmxHelp = u"Turn on POP3 and IMAP access in GMX settings first. Then use your GMX password, or an app "
                        "password if two-factor sign-in is on."_qs;

QString brandHelp(const QString &name)
{
    return u"Turn on POP3 and IMAP access in "_qs + name + u" settings first, then use your "_qs + name +
           u" password."_qs;
}

// Every table row uses IMAP port 993; only the SMTP port varies.
ProviderPreset row(QString id, QString name, QStringList domains, QString imapHost, QString smtpHost, int smtpPort,
                   std::optional<QString> page, QString help, bool supported = true)
{
    return ProviderPreset{std::move(id), std::move(name), std::move(domains), std::move(imapHost), 993,
                          std::move(smtpHost), smtpPort, std::move(page), std::move(help), supported};
}

// The generic "imap" row must stay last, because preset() returns the last row for any unknown id
// and guess() starts from it.
QList<ProviderPreset> buildTable()
{
    const QString yahooImap = u"imap.mail.yahoo.com"_qs;
    const QString yahooSmtp = u"smtp.mail.yahoo.com"_qs;
    const QString yahooPage = u"https://login.yahoo.com/account/security"_qs;
    const QString aolPage = u"https://login.aol.com/account/security"_qs;
    const QString mailcom = u"mail.com"_qs;
    const QString webde = u"WEB.DE"_qs;
    return {
        row(u"gmail"_qs, u"Gmail"_qs, {u"gmail.com"_qs, u"googlemail.com"_qs}, u"imap.gmail.com"_qs,
            u"smtp.gmail.com"_qs, 465, u"https://myaccount.google.com/apppasswords"_qs,
            u"Gmail needs an app password: a 16-letter password Google makes for one app. 2-Step Verification must "
            "be on."_qs),
        row(u"icloud"_qs, u"iCloud"_qs, {u"icloud.com"_qs, u"me.com"_qs, u"mac.com"_qs}, u"imap.mail.me.com"_qs,
            u"smtp.mail.me.com"_qs, 587, u"https://account.apple.com/account/manage"_qs,
            u"iCloud needs an app-specific password. Create one under Sign-In and Security in your Apple Account."_qs),
        row(u"yahoo"_qs, u"Yahoo"_qs,
            {u"yahoo.com"_qs, u"ymail.com"_qs, u"rocketmail.com"_qs, u"yahoo.co.uk"_qs, u"yahoo.fr"_qs}, yahooImap,
            yahooSmtp, 465, yahooPage, u"Yahoo needs an app password. Create one under Account security."_qs),
        row(u"aol"_qs, u"AOL"_qs, {u"aol.com"_qs}, u"imap.aol.com"_qs, u"smtp.aol.com"_qs, 465, aolPage,
            u"AOL needs an app password. Create one under Account security."_qs),
        row(u"fastmail"_qs, u"Fastmail"_qs, {u"fastmail.com"_qs, u"fastmail.fm"_qs}, u"imap.fastmail.com"_qs,
            u"smtp.fastmail.com"_qs, 465, u"https://app.fastmail.com/settings/security/apps"_qs,
            u"Fastmail needs an app password with IMAP and SMTP access."_qs),
        row(u"zoho"_qs, u"Zoho"_qs, {u"zoho.com"_qs, u"zohomail.com"_qs}, u"imap.zoho.com"_qs, u"smtp.zoho.com"_qs,
            465, u"https://accounts.zoho.com/home#security/app_password"_qs,
            u"Zoho needs an app-specific password, and IMAP must be turned on in Zoho Mail settings."_qs),
        row(u"gmx"_qs, u"GMX"_qs, {u"gmx.com"_qs, u"gmx.us"_qs, u"gmx.co.uk"_qs}, u"imap.gmx.com"_qs,
            u"mail.gmx.com"_qs, 587, std::nullopt, gmxHelp),
        row(u"gmx-net"_qs, u"GMX"_qs, {u"gmx.net"_qs, u"gmx.de"_qs, u"gmx.at"_qs, u"gmx.ch"_qs}, u"imap.gmx.net"_qs,
            u"mail.gmx.net"_qs, 587, std::nullopt, gmxHelp),
        row(u"mailcom"_qs, mailcom, {u"mail.com"_qs, u"email.com"_qs}, u"imap.mail.com"_qs, u"smtp.mail.com"_qs, 587,
            std::nullopt, brandHelp(mailcom)),
        row(u"webde"_qs, webde, {u"web.de"_qs}, u"imap.web.de"_qs, u"smtp.web.de"_qs, 587, std::nullopt,
            brandHelp(webde)),
        row(u"comcast"_qs, u"Xfinity (Comcast)"_qs, {u"comcast.net"_qs}, u"imap.comcast.net"_qs,
            u"smtp.comcast.net"_qs, 587, std::nullopt,
            u"Use your Xfinity password. If sign-in is refused, allow third-party mail apps in Xfinity email "
            "settings."_qs),
        row(u"att"_qs, u"AT&T"_qs,
            {u"att.net"_qs, u"sbcglobal.net"_qs, u"bellsouth.net"_qs, u"pacbell.net"_qs, u"flash.net"_qs,
             u"swbell.net"_qs, u"prodigy.net"_qs, u"ameritech.net"_qs, u"wans.net"_qs, u"nvbell.net"_qs,
             u"snet.net"_qs},
            u"imap.mail.att.net"_qs, u"smtp.mail.att.net"_qs, 465, std::nullopt,
            u"AT&T needs a secure mail key, its name for an app password. Create one in your AT&T profile under "
            "Sign-in info."_qs),
        row(u"verizon"_qs, u"Verizon"_qs, {u"verizon.net"_qs}, u"imap.aol.com"_qs, u"smtp.verizon.net"_qs, 465,
            aolPage,
            u"Verizon mail is run by AOL and needs an app password. Create one under Account security at AOL."_qs),
        row(u"cox"_qs, u"Cox"_qs, {u"cox.net"_qs}, yahooImap, yahooSmtp, 465, yahooPage,
            u"Cox mail is run by Yahoo and needs an app password. Create one under Account security at Yahoo."_qs),
        row(u"frontier"_qs, u"Frontier"_qs, {u"frontier.com"_qs, u"frontiernet.net"_qs}, yahooImap, yahooSmtp, 465,
            yahooPage,
            u"Frontier mail is run by Yahoo and needs an app password. Create one under Account security at "
            "Yahoo."_qs),
        row(u"spectrum"_qs, u"Spectrum"_qs, {u"charter.net"_qs, u"rr.com"_qs}, u"mobile.charter.net"_qs,
            u"mobile.charter.net"_qs, 587, std::nullopt, u"Use your Spectrum email password."_qs),
        row(u"centurylink"_qs, u"CenturyLink"_qs, {u"centurylink.net"_qs, u"embarqmail.com"_qs, u"q.com"_qs},
            u"imap.centurylink.net"_qs, u"smtp.centurylink.net"_qs, 587, std::nullopt,
            u"Use your CenturyLink email password."_qs),
        row(u"optimum"_qs, u"Optimum"_qs, {u"optimum.net"_qs, u"optonline.net"_qs}, u"mail.optimum.net"_qs,
            u"mail.optimum.net"_qs, 465, std::nullopt, u"Use your Optimum email password."_qs),
        row(u"virginmedia"_qs, u"Virgin Media"_qs,
            {u"virginmedia.com"_qs, u"virgin.net"_qs, u"blueyonder.co.uk"_qs, u"ntlworld.com"_qs},
            u"imap.virginmedia.com"_qs, u"smtp.virginmedia.com"_qs, 465, std::nullopt,
            u"Virgin Media needs an app password. Create one in your Virgin Media Mail settings under Account "
            "security."_qs),
        row(u"bigpond"_qs, u"Telstra BigPond"_qs, {u"bigpond.com"_qs, u"bigpond.net.au"_qs, u"telstra.com"_qs},
            u"imap.telstra.com"_qs, u"smtp.telstra.com"_qs, 465, std::nullopt, u"Use your Telstra email password."_qs),
        row(u"talktalk"_qs, u"TalkTalk"_qs, {u"talktalk.net"_qs, u"tiscali.co.uk"_qs, u"talk21.com"_qs},
            u"mail.talktalk.net"_qs, u"smtp.talktalk.net"_qs, 587, std::nullopt,
            u"Use your TalkTalk email password."_qs),
        row(u"free"_qs, u"Free"_qs, {u"free.fr"_qs}, u"imap.free.fr"_qs, u"smtp.free.fr"_qs, 465, std::nullopt,
            u"Use your Free email password. Sending needs authenticated SMTP switched on in your Free account."_qs),
        row(u"laposte"_qs, u"La Poste"_qs, {u"laposte.net"_qs}, u"imap.laposte.net"_qs, u"smtp.laposte.net"_qs, 465,
            std::nullopt, u"Use your La Poste email password."_qs),
        row(u"ziggo"_qs, u"Ziggo"_qs, {u"ziggo.nl"_qs}, u"imap.ziggo.nl"_qs, u"smtp.ziggo.nl"_qs, 587, std::nullopt,
            u"Use your Ziggo email password."_qs),
        row(u"kpn"_qs, u"KPN"_qs,
            {u"kpnmail.nl"_qs, u"planet.nl"_qs, u"hetnet.nl"_qs, u"home.nl"_qs, u"kpnplanet.nl"_qs},
            u"imap.kpnmail.nl"_qs, u"smtp.kpnmail.nl"_qs, 587, std::nullopt, u"Use your KPN email password."_qs),
        row(u"outlook"_qs, u"Outlook"_qs, {u"outlook.com"_qs, u"hotmail.com"_qs, u"live.com"_qs, u"msn.com"_qs},
            u"outlook.office365.com"_qs, u"smtp-mail.outlook.com"_qs, 587, std::nullopt,
            u"Outlook only accepts Sign in with Microsoft, which DuzaZiver does not support yet."_qs, false),
        row(u"imap"_qs, u"Other (IMAP)"_qs, {}, QString(), QString(), 465, std::nullopt,
            u"Use your mail password, or an app password if your provider gives you one."_qs),
    };
}

// Splits the text into grapheme clusters and normalises each one to NFC, so composed and
// decomposed accents compare equal. For example, an e followed by a combining accent is one item.
// toNextBoundary returns -1 at the end, which stops the loop, and an empty text gives an empty
// list.
QStringList characters(const QString &text)
{
    QStringList result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
        result.append(text.mid(start, end - start).normalized(QString::NormalizationForm_C));
        start = end;
    }
    return result;
}

QString nfc(const QString &text)
{
    return text.normalized(QString::NormalizationForm_C);
}

} // namespace

const QList<ProviderPreset> &ProviderPreset::all()
{
    static const QList<ProviderPreset> table = buildTable();
    return table;
}

const ProviderPreset &ProviderPreset::preset(const QString &id)
{
    // Ids are compared after NFC. With no match, the last row, the generic IMAP preset, is
    // returned, so every id gives some row.
    const QString wanted = nfc(id);
    for (const ProviderPreset &preset : all()) {
        if (preset.id == wanted)
            return preset;
    }
    return all().last();
}

ProviderPreset ProviderPreset::guess(const QString &address)
{
    const QStringList pieces = address.split(u'@', Qt::SkipEmptyParts);
    const QString domain = pieces.isEmpty() ? QString() : nfc(pieces.last().toLower());
    for (const ProviderPreset &preset : all()) {
        // Only exact domains match, so mail.gmail.com does not find the gmail row.
        if (preset.domains.contains(domain))
            return preset;
    }
    ProviderPreset generic = preset(u"imap"_qs);
    // With no domain, the generic preset keeps its empty host names rather than getting a bare
    // "imap." and "smtp.".
    if (!domain.isEmpty()) {
        generic.imapHost = u"imap."_qs + domain;
        generic.smtpHost = u"smtp."_qs + domain;
    }
    return generic;
}

const QStringList &ProviderPreset::wellKnownDomains()
{
    static const QStringList domains = {u"gmail.com"_qs,   u"googlemail.com"_qs, u"icloud.com"_qs,
                                        u"yahoo.com"_qs,   u"outlook.com"_qs,    u"hotmail.com"_qs,
                                        u"fastmail.com"_qs, u"zoho.com"_qs,      u"aol.com"_qs,
                                        u"protonmail.com"_qs, u"proton.me"_qs};
    return domains;
}

const QStringList &ProviderPreset::realNeighbours()
{
    static const QStringList domains = {u"mail.com"_qs, u"email.com"_qs, u"ymail.com"_qs,
                                        u"gmx.com"_qs,  u"live.com"_qs,  u"msn.com"_qs,
                                        u"me.com"_qs,   u"mac.com"_qs,   u"protonmail.ch"_qs};
    return domains;
}

std::optional<QString> ProviderPreset::typoSuggestion(const QString &domain)
{
    // Built once from realNeighbours. These domains are never flagged, however close they are to a
    // well-known one.
    static const QSet<QString> neighbours(realNeighbours().cbegin(), realNeighbours().cend());
    const QString typed = nfc(domain.toLower());
    // Five graphemes or fewer get no suggestion; q.com has exactly 5.
    if (characters(typed).size() <= 5)
        return std::nullopt;
    if (wellKnownDomains().contains(typed) || neighbours.contains(typed))
        return std::nullopt;
    // The first well-known domain at distance exactly 1 wins, in list order. gmial.com gives
    // gmail.com through the transposition step.
    for (const QString &known : wellKnownDomains()) {
        if (editDistance(typed, known) == 1)
            return known;
    }
    return std::nullopt;
}

int ProviderPreset::editDistance(const QString &a, const QString &b)
{
    const QStringList s = characters(a);
    const QStringList t = characters(b);
    const qsizetype n = s.size();
    const qsizetype m = t.size();
    // Lengths more than 2 apart cannot be within 2 edits, so 3 here only means "too far".
    // typoSuggestion tests for 1 alone.
    if (std::abs(n - m) > 2)
        return 3;
    if (n == 0 || m == 0)
        return int(std::max(n, m));
    // d[i][j] is the distance between the first i characters of a and the first j characters of b.
    // Row 0 and column 0 count pure insertions and deletions.
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    for (qsizetype i = 0; i <= n; ++i)
        d[i][0] = int(i);
    for (qsizetype j = 0; j <= m; ++j)
        d[0][j] = int(j);
    for (qsizetype i = 1; i <= n; ++i) {
        for (qsizetype j = 1; j <= m; ++j) {
            const int cost = s[i - 1] == t[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Counts a swap of two adjacent characters as one edit, so ab to ba costs 1 instead of
            // 2.
            if (i >= 2 && j >= 2 && s[i - 1] == t[j - 2] && s[i - 2] == t[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

bool ProviderPreset::serverFilesSentCopy(const QString &provider, const QString &smtpHost)
{
    static const QStringList providers = {u"gmail"_qs, u"yahoo"_qs, u"aol"_qs, u"outlook"_qs};
    static const QStringList hosts = {u"smtp.mail.yahoo.com"_qs, u"smtp.aol.com"_qs, u"smtp.mail.att.net"_qs,
                                      u"smtp.verizon.net"_qs, u"smtp.gmail.com"_qs};
    // True when either the provider id or the lower-cased SMTP host is listed. verizon is not in
    // the id list, but its host smtp.verizon.net is, so it still matches.
    return providers.contains(nfc(provider)) || hosts.contains(nfc(smtpHost.toLower()));
}

size_t qHash(const ProviderPreset &preset, size_t seed)
{
    // Every field goes in, and the domain count goes in before the domains. The optional page adds
    // both its presence and its value, so a missing page and an empty one hash differently.
    QtPrivate::QHashCombine combine;
    seed = combine(seed, preset.id);
    seed = combine(seed, preset.name);
    seed = combine(seed, preset.domains.size());
    for (const QString &domain : preset.domains)
        seed = combine(seed, domain);
    seed = combine(seed, preset.imapHost);
    seed = combine(seed, preset.imapPort);
    seed = combine(seed, preset.smtpHost);
    seed = combine(seed, preset.smtpPort);
    seed = combine(seed, preset.appPasswordURL.has_value());
    seed = combine(seed, preset.appPasswordURL.value_or(QString()));
    seed = combine(seed, preset.passwordHelp);
    seed = combine(seed, preset.supported);
    return seed;
}

// Keyring ---------------------------------------------------------------------

namespace {

std::optional<QString> decodedSecret(const QByteArray &data)
{
    // Invalid UTF-8 gives no secret rather than a string with replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString serviceName()
{
    return QString::fromUtf16(Keychain::service);
}

// storeMutex guards currentStore. Stores are handed out as shared_ptr, so a call already running
// keeps its store alive after it is replaced.
std::mutex storeMutex;
std::shared_ptr<SecretStore> currentStore;

// What answers once the application is closing: a late background read
// must not start a new keyring thread nobody would stop.
class ClosedSecretStore : public SecretStore {
public:
    std::optional<QString> read(const QString &) override { return std::nullopt; }
    int write(const QString &, const QString &) override { return QKeychain::NoBackendAvailable; }
    void remove(const QString &) override {}
};

// The keyring thread must stop while the application still exists: after
// it is gone, nothing wakes the thread's event loop to let it finish. A
// request still waiting (a prompt left open, a keyring that never answers)
// is ended, or the application's exit would wait for it forever.
void releaseStore()
{
    // The old store is abandoned outside the lock, so its waiting requests are woken without
    // holding storeMutex.
    std::shared_ptr<SecretStore> released;
    {
        std::lock_guard lock(storeMutex);
        released.swap(currentStore);
        currentStore = std::make_shared<ClosedSecretStore>();
    }
    if (released)
        released->abandon();
}

void releaseAtExit()
{
    static std::once_flag registered;
    // qAddPostRoutine runs the routine while the QCoreApplication is being destroyed. call_once
    // keeps it from being registered more than once.
    std::call_once(registered, [] { qAddPostRoutine(releaseStore); });
}

std::shared_ptr<SecretStore> store()
{
    // Registered before the first store exists, so any store created below is released at exit.
    releaseAtExit();
    std::lock_guard lock(storeMutex);
    if (!currentStore)
        currentStore = std::make_shared<SystemSecretStore>();
    return currentStore;
}

} // namespace

// One per request. Both the job's finished handler and abandon() may try to answer, and the atomic
// flag lets only the first one set the promise, since a second set_value would throw.
struct SystemSecretStore::Pending {
    std::promise<Answer> promise;
    std::atomic_flag settled;

    void settle(Answer answer)
    {
        if (!settled.test_and_set())
            promise.set_value(std::move(answer));
    }
};

// The context object lives on the keyring thread, so work queued to it runs there, inside that
// thread's event loop.
SystemSecretStore::SystemSecretStore() : m_thread(std::make_unique<QThread>()), m_context(std::make_unique<QObject>())
{
    m_thread->setObjectName(u"keyring"_qs);
    m_context->moveToThread(m_thread.get());
    m_thread->start();
}

SystemSecretStore::~SystemSecretStore()
{
    // The thread is stopped before the context is deleted, so nothing queued to the context can
    // run while it is being destroyed.
    m_thread->quit();
    m_thread->wait();
    m_context.reset();
}

// Blocks the calling thread until the job finishes or abandon() settles the request. Called on the
// keyring thread itself, it would wait for work queued behind it.
SystemSecretStore::Answer SystemSecretStore::run(Request request, const QString &account, const QString &secret)
{
    auto answer = std::make_shared<Pending>();
    std::future<Answer> done = answer->promise.get_future();
    {
        std::lock_guard lock(m_pendingMutex);
        // After abandon(), requests answer OtherError at once instead of queueing work on a thread
        // that may be stopping.
        if (m_abandoned)
            return Answer{QKeychain::OtherError, {}};
        // Added under the same lock that abandon() takes, so abandon() either sees this request
        // and settles it, or has already set m_abandoned before the check above.
        m_pending.append(answer);
    }
    QMetaObject::invokeMethod(
        m_context.get(),
        [=] {
            QKeychain::Job *job = nullptr;
            if (request == Request::read) {
                job = new QKeychain::ReadPasswordJob(serviceName());
            } else if (request == Request::write) {
                auto *write = new QKeychain::WritePasswordJob(serviceName());
                write->setTextData(secret);
                job = write;
            } else {
                job = new QKeychain::DeletePasswordJob(serviceName());
            }
            job->setKey(account);
            // With no fallback, a missing keyring makes the job fail instead of storing the
            // password elsewhere.
            job->setInsecureFallback(false);
            job->setAutoDelete(true);
            // The job is the handler's context, so the connection ends with the job. answer is
            // shared, so it stays valid even if run() already returned through abandon().
            QObject::connect(job, &QKeychain::Job::finished, job, [answer](QKeychain::Job *finished) {
                Answer result{int(finished->error()), {}};
                if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
                    result.data = read->binaryData();
                answer->settle(std::move(result));
            });
            job->start();
        },
        Qt::QueuedConnection);
    Answer result = done.get();
    std::lock_guard lock(m_pendingMutex);
    // abandon() may already have taken this entry, in which case removeOne finds nothing.
    m_pending.removeOne(answer);
    return result;
}

void SystemSecretStore::abandon()
{
    QList<std::shared_ptr<Pending>> waiting;
    {
        std::lock_guard lock(m_pendingMutex);
        m_abandoned = true;
        // Taken out under the lock and settled outside it.
        waiting.swap(m_pending);
    }
    for (const std::shared_ptr<Pending> &pending : std::as_const(waiting))
        pending->settle(Answer{QKeychain::OtherError, {}});
}

std::optional<QString> SystemSecretStore::read(const QString &account)
{
    const Answer answer = run(Request::read, account);
    // Any keyring error, a missing entry included, reads as no password.
    if (answer.error != QKeychain::NoError)
        return std::nullopt;
    return decodedSecret(answer.data);
}

int SystemSecretStore::write(const QString &account, const QString &secret)
{
    // The old entry goes first, so a failed write leaves no password under this account.
    remove(account);
    return run(Request::write, account, secret).error;
}

void SystemSecretStore::remove(const QString &account)
{
    run(Request::remove, account);
}

std::optional<QString> MemorySecretStore::read(const QString &account)
{
    std::lock_guard lock(m_mutex);
    for (const Item &item : std::as_const(m_items)) {
        if (item.account == account)
            return decodedSecret(item.data);
    }
    return std::nullopt;
}

int MemorySecretStore::write(const QString &account, const QString &secret)
{
    std::lock_guard lock(m_mutex);
    // Removes before checking the injected failure, so a failed write also leaves no entry, as in
    // SystemSecretStore.
    m_items.removeIf([&](const Item &item) { return item.account == account; });
    // Set by failWritesWith, this makes every write fail with that code until it is set back to 0.
    if (m_failure != 0)
        return m_failure;
    m_items.append(Item{account, secret.toUtf8()});
    return 0;
}

void MemorySecretStore::remove(const QString &account)
{
    std::lock_guard lock(m_mutex);
    m_items.removeIf([&](const Item &item) { return item.account == account; });
}

void MemorySecretStore::failWritesWith(int code)
{
    std::lock_guard lock(m_mutex);
    m_failure = code;
}

namespace {

// What the user can make of a failed save; a code tells the user nothing.
QString saveFailure(int code)
{
    // Any code not listed gets the general message.
    switch (code) {
    case QKeychain::AccessDeniedByUser:
        return u"The keyring's prompt was dismissed, so the password was not saved."_qs;
    case QKeychain::AccessDenied:
        // A locked collection: its unlock prompt was dismissed.
        return u"The keyring stayed locked because its prompt was dismissed, so the password was not saved."_qs;
    case QKeychain::NoBackendAvailable:
        return u"No keyring is running to save the password in."_qs;
    default:
        return u"The password could not be saved in the keyring."_qs;
    }
}

} // namespace

// Keeps the raw code alongside the readable message built by saveFailure.
KeychainError::KeychainError(int code) : std::runtime_error(saveFailure(code).toStdString()), m_code(code) {}

namespace Keychain {

std::optional<QString> password(const QString &accountId)
{
    return store()->read(accountId);
}

void setPassword(const QString &secret, const QString &accountId)
{
    // 0 means success; any other code from the store is thrown as a KeychainError.
    if (const int code = store()->write(accountId, secret); code != 0)
        throw KeychainError(code);
}

void deletePassword(const QString &accountId)
{
    store()->remove(accountId);
}

void setStore(std::shared_ptr<SecretStore> replacement)
{
    // Registers the exit hook even when a replacement store is installed before the first store()
    // call.
    releaseAtExit();
    std::shared_ptr<SecretStore> replaced;
    {
        std::lock_guard lock(storeMutex);
        replaced = std::exchange(currentStore, std::move(replacement));
    }
    // The replaced store's waiting requests end with OtherError.
    if (replaced)
        replaced->abandon();
}

} // namespace Keychain

namespace AccountPalette {

const QStringList &colors()
{
    static const QStringList palette = {u"#3478F6"_qs, u"#30B158"_qs, u"#AF52DE"_qs, u"#FF9F0A"_qs,
                                        u"#00A6A6"_qs, u"#E0457B"_qs, u"#8E6E53"_qs, u"#6E6E73"_qs};
    return palette;
}

QString color(qsizetype index)
{
    // Only called with counts; a negative index wraps like a positive one.
    const qsizetype size = colors().size();
    // With 8 colours, index 10 gives 2, and -1 gives ((-1 % 8) + 8) % 8 = 7, the last colour.
    return colors().at(((index % size) + size) % size);
}

} // namespace AccountPalette

} // namespace Velk
