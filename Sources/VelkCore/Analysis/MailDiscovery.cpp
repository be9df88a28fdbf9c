/*
 * Looks up a domain's MX records through the system resolver library and guesses a mail provider
 * preset from the returned host names. mxHosts starts the blocking query on a detached thread,
 * plus a second detached thread that ends the wait at the deadline. Both threads share a Waiting
 * object whose finish takes effect only once. The resolver's raw answer goes through
 * parseMxAnswer, which reads exchange names with readName, and orderedHosts then sorts them by
 * preference. preset checks the hosts against provider families in a fixed order and falls back to
 * a generic IMAP preset built from the first host.
 */
#include "Analysis/MailDiscovery.h"

#include <QPromise>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace Velk {

namespace {

// A name inside a DNS message, following compression pointers; nothing for
// a name that is cut off, has a bad length, loops or outgrows 255 octets.
QStringList readName(const unsigned char *message, qsizetype size, qsizetype offset)
{
    // Labels are gathered across pointers. Example: "mx" followed by a pointer to "example", "com"
    // and a zero byte gives [mx, example, com].
    QStringList labels;
    qsizetype position = offset;
    qsizetype wireLength = 1; // the root's zero byte
    int jumps = 0;
    while (position >= 0 && position < size) {
        const unsigned length = message[position];
        if (length == 0)
            return labels;
        // A length byte with its top two bits set starts a 14-bit pointer, so 0xC0 0x0C jumps to
        // offset 12. More than 32 jumps is treated as a loop.
        if ((length & 0xC0) == 0xC0) {
            if (position + 1 >= size || ++jumps > 32)
                return {};
            position = qsizetype(((length & 0x3F) << 8) | message[position + 1]);
            continue;
        }
        // Pointers that loop would otherwise repeat labels past what a name holds.
        wireLength += 1 + length;
        // Length bytes 0x40 to 0xBF have only one of the two top bits set and are rejected by the
        // > 63 test, along with overlong names and labels running past the packet.
        if (length > 63 || wireLength > 255 || position + 1 + qsizetype(length) > size)
            return {};
        labels.append(QString::fromUtf8(reinterpret_cast<const char *>(message + position + 1), length));
        position += 1 + length;
    }
    // Running off the end of the message before a zero byte also yields nothing.
    return {};
}

// The query thread and the deadline thread each hold it through a shared_ptr, so it lives until
// both have finished.
struct Waiting {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    QPromise<QStringList> promise;

    // The first call sets the result and wakes the deadline thread. Any later call returns without
    // touching the promise, which can be finished only once.
    void finish(const QStringList &hosts)
    {
        std::lock_guard lock(mutex);
        if (finished)
            return;
        finished = true;
        promise.addResult(hosts);
        promise.finish();
        done.notify_all();
    }
};

bool endsWithAny(const QString &host, std::initializer_list<QLatin1StringView> endings)
{
    return std::any_of(endings.begin(), endings.end(), [&](QLatin1StringView e) { return host.endsWith(e); });
}

// Hosted presets use IMAP on 993 and SMTP on 465, list no domains of their own and have no
// app-password page unless the caller sets one.
ProviderPreset hosted(QString id, QString name, QString imapHost, QString smtpHost, QString help)
{
    return ProviderPreset{std::move(id), std::move(name), {}, std::move(imapHost), 993, std::move(smtpHost), 465,
                          std::nullopt, std::move(help), true};
}

// Hosting domains that identify providers from their MX host names.
constexpr QLatin1StringView zohoMarker("zoho.");
constexpr QLatin1StringView zohoAccounts("https://accounts.zoho.");
constexpr QLatin1StringView microsoftService("office365.com");
constexpr QLatin1StringView ionosMarker(".ionos.");
constexpr QLatin1StringView dreamhostDomain("dreamhost.com");
constexpr QLatin1StringView spamFilterDomain("antispamcloud.com");
// The regions Zoho serves mail from. The text after the marker comes from a
// DNS answer, and the preset sends the password to hosts built from it: a
// region outside this list would let any name holding "zoho." choose them.
constexpr QLatin1StringView zohoRegions[] = {QLatin1StringView("com"), QLatin1StringView("eu"),
                                             QLatin1StringView("in"),  QLatin1StringView("com.au"),
                                             QLatin1StringView("jp"),  QLatin1StringView("com.cn"),
                                             QLatin1StringView("sa"),  QLatin1StringView("uk")};

// Nothing when the host names a region Zoho does not have.
std::optional<ProviderPreset> zohoPreset(const QString &host)
{
    // A host ending in ".zoho" that holds no "zoho." takes the default region com. Example:
    // mx.zoho.eu gives region eu and servers imappro.zoho.eu and smtppro.zoho.eu.
    // mx.zoho.eu.example gives region eu.example, which is not listed, so the result is nothing.
    const qsizetype at = host.indexOf(zohoMarker);
    const QString region = at >= 0 ? host.mid(at + zohoMarker.size()) : u"com"_qs;
    if (std::find(std::begin(zohoRegions), std::end(zohoRegions), region) == std::end(zohoRegions))
        return std::nullopt;
    ProviderPreset preset = hosted(u"zoho"_qs, u"Zoho Mail"_qs, u"imappro."_qs + zohoMarker + region,
                                   u"smtppro."_qs + zohoMarker + region,
                                   u"Zoho needs IMAP turned on (Zoho Mail, Settings, Mail Accounts, IMAP Access). If "
                                   "your account uses two-factor sign-in, create an app-specific password and use "
                                   "that here."_qs);
    preset.appPasswordURL = QString(zohoAccounts) + region + u"/home#security/app_password"_qs;
    return preset;
}

ProviderPreset ionosPreset(const QString &host)
{
    // The first matching suffix picks the server. A .de host gets the .de servers, a .co.uk host
    // the .co.uk servers, and any other host the .com ones.
    const QString server = host.endsWith(u".de")      ? u"ionos.de"_qs
                           : host.endsWith(u".co.uk") ? u"ionos.co.uk"_qs
                                                      : u"ionos.com"_qs;
    return hosted(u"ionos"_qs, u"IONOS"_qs, u"imap."_qs + server, u"smtp."_qs + server,
                  u"Use the password of this IONOS mailbox."_qs);
}

} // namespace

QList<MxRecord> SystemMxResolver::query(const QString &domain, std::chrono::milliseconds limit)
{
    // A private resolver state per call, so threads querying at the same time do not share one.
    // res_nclose follows every successful res_ninit, on both later return paths.
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0)
        return {};
    // One try per server, each no longer than the caller waits.
    state.retrans = std::max(1, int(std::ceil(limit.count() / 1000.0)));
    state.retry = 1;
    if (!m_address.isEmpty()) {
        in_addr address{};
        // Only a dotted IPv4 address is accepted. Anything else gives no records rather than
        // falling back to the system's servers.
        if (inet_pton(AF_INET, m_address.toLatin1().constData(), &address) != 1) {
            res_nclose(&state);
            return {};
        }
        state.nscount = 1;
        state.nsaddr_list[0].sin_family = AF_INET;
        state.nsaddr_list[0].sin_port = htons(m_port);
        state.nsaddr_list[0].sin_addr = address;
        // An IPv6 server from resolv.conf would take precedence: point it at the same address.
        if (sockaddr_in6 *v6 = state._u._ext.nsaddrs[0]) {
            std::memset(v6, 0, sizeof *v6);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(m_port);
            // Bytes 10 and 11 set to 0xFF, followed by the four IPv4 bytes, form the IPv4-mapped
            // IPv6 address of the same server.
            v6->sin6_addr.s6_addr[10] = 0xFF;
            v6->sin6_addr.s6_addr[11] = 0xFF;
            std::memcpy(&v6->sin6_addr.s6_addr[12], &address, 4);
        }
    }
    // 65536 bytes is enough for the largest DNS message.
    std::vector<unsigned char> answer(65536);
    const int length = res_nquery(&state, domain.toUtf8().constData(), ns_c_in, ns_t_mx, answer.data(),
                                  int(answer.size()));
    res_nclose(&state);
    if (length < 0)
        return {};
    // res_nquery can report the full answer's length even when it exceeded the buffer, so the copy
    // is capped at the buffer's size.
    return MailDiscovery::parseMxAnswer(
        QByteArray(reinterpret_cast<const char *>(answer.data()), std::min<int>(length, int(answer.size()))));
}

namespace MailDiscovery {

QList<MxRecord> parseMxAnswer(const QByteArray &packet)
{
    QList<MxRecord> records;
    const auto *message = reinterpret_cast<const unsigned char *>(packet.constData());
    ns_msg handle;
    // A packet that ns_initparse rejects yields an empty list.
    if (ns_initparse(message, int(packet.size()), &handle) < 0)
        return records;
    const int count = ns_msg_count(handle, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        // A record that fails to parse ends the scan, keeping the records read before it.
        if (ns_parserr(&handle, ns_s_an, i, &rr) < 0)
            break;
        if (ns_rr_type(rr) != ns_t_mx || ns_rr_class(rr) != ns_c_in)
            continue;
        const unsigned char *data = ns_rr_rdata(rr);
        // MX data is a 2-byte preference followed by a name, so fewer than 3 bytes cannot hold
        // one.
        if (ns_rr_rdlen(rr) < 3)
            continue;
        const quint16 preference = quint16((data[0] << 8) | data[1]);
        // The name is read against the whole message, not just the record data, because its
        // compression pointers can point back into earlier parts of the packet.
        const QStringList labels = readName(message, packet.size(), (data + 2) - message);
        if (labels.isEmpty())
            continue;
        records.append(MxRecord{preference, labels.join(u'.').toLower()});
    }
    return records;
}

QStringList orderedHosts(QList<MxRecord> records)
{
    // Among equal preferences the server's order is kept: (10,b), (5,a), (10,c) gives a, b, c.
    std::stable_sort(records.begin(), records.end(),
                     [](const MxRecord &a, const MxRecord &b) { return a.preference < b.preference; });
    QStringList hosts;
    for (const MxRecord &record : std::as_const(records))
        hosts.append(record.host.toLower());
    return hosts;
}

QFuture<QStringList> mxHosts(const QString &domain, double timeoutSeconds, std::shared_ptr<MxResolver> resolver)
{
    // Written as !(x > 0) so that NaN, zero and negative limits all return at once.
    if (!(timeoutSeconds > 0))
        return QtFuture::makeReadyFuture(QStringList());
    if (!resolver)
        resolver = std::make_shared<SystemMxResolver>();
    // Rounded up to whole milliseconds and kept at 1 or more: 0.0004 s gives 1 ms, and 2.5 s gives
    // 2500 ms.
    const auto limit = std::chrono::milliseconds(std::max<qint64>(1, qint64(std::ceil(timeoutSeconds * 1000.0))));

    auto waiting = std::make_shared<Waiting>();
    // The future is taken before either thread starts, so the caller holds it whichever thread
    // finishes first.
    waiting->promise.start();
    QFuture<QStringList> future = waiting->promise.future();
    // The query cannot be interrupted, so it runs on a thread of its own and
    // a second one ends the wait at the deadline; the later of the two does nothing.
    std::thread([waiting, resolver, domain, limit] {
        waiting->finish(orderedHosts(resolver->query(domain, limit)));
    }).detach();
    std::thread([waiting, limit] {
        std::unique_lock lock(waiting->mutex);
        // The predicate covers an answer that arrived before the wait began, as well as spurious
        // wakeups.
        const bool answered = waiting->done.wait_for(lock, limit, [&] { return waiting->finished; });
        // Unlocked before finish, which takes the same mutex itself.
        lock.unlock();
        if (!answered)
            waiting->finish({});
    }).detach();
    return future;
}

std::optional<ProviderPreset> preset(const QStringList &hosts, const std::optional<QString> &domain)
{
    if (hosts.isEmpty())
        return std::nullopt;
    // Each family is checked across all hosts before the next family is tried, so the family order
    // decides, not MX preference. Example: [mx.icloud.com, aspmx.l.google.com] gives the Google
    // preset.
    for (const QString &host : hosts) {
        if (host.contains(zohoMarker) || host.endsWith(u".zoho"))
            return zohoPreset(host);
    }
    for (const QString &host : hosts) {
        if (endsWithAny(host, {QLatin1StringView("google.com"), QLatin1StringView("googlemail.com")})) {
            ProviderPreset workspace = ProviderPreset::preset(u"gmail"_qs);
            workspace.name = u"Google Workspace"_qs;
            // The copy lists no domains, like the other presets found through MX.
            workspace.domains.clear();
            workspace.passwordHelp = u"Google needs an app password: a 16-letter password made for one app. 2-Step "
                                     "Verification must be on, and some work accounts have app passwords turned off "
                                     "by their admin."_qs;
            return workspace;
        }
    }
    for (const QString &host : hosts) {
        if (endsWithAny(host, {QLatin1StringView("outlook.com"), microsoftService})) {
            const ProviderPreset &outlook = ProviderPreset::preset(u"outlook"_qs);
            // Built by hand: the IMAP host and port of the outlook row, SMTP on port 587, and
            // supported set to false.
            return ProviderPreset{u"outlook"_qs, u"Microsoft 365"_qs, {}, outlook.imapHost, outlook.imapPort,
                                  u"smtp."_qs + microsoftService, 587, std::nullopt,
                                  u"Microsoft 365 only accepts Sign in with Microsoft, which DuzaZiver does not support "
                                  "yet."_qs,
                                  false};
        }
    }
    for (const QString &host : hosts) {
        if (host.endsWith(u"icloud.com"))
            return ProviderPreset::preset(u"icloud"_qs);
    }
    for (const QString &host : hosts) {
        if (host.endsWith(u"messagingengine.com"))
            return ProviderPreset::preset(u"fastmail"_qs);
    }
    for (const QString &host : hosts) {
        if (host.endsWith(u"yahoodns.net"))
            return ProviderPreset::preset(u"yahoo"_qs);
    }
    for (const QString &host : hosts) {
        if (host.contains(ionosMarker) || endsWithAny(host, {QLatin1StringView("1and1.com"), QLatin1StringView("1and1.co.uk"), QLatin1StringView("kundenserver.de")}))
            return ionosPreset(host);
    }
    for (const QString &host : hosts) {
        if (host.endsWith(dreamhostDomain))
            return hosted(u"dreamhost"_qs, u"DreamHost"_qs, u"imap."_qs + dreamhostDomain,
                          u"smtp."_qs + dreamhostDomain, u"Use the password of this DreamHost mailbox."_qs);
    }
    for (const QString &host : hosts) {
        if (endsWithAny(host, {QLatin1StringView("gmx.net"), QLatin1StringView("gmx.com")}))
            return ProviderPreset::preset(u"gmx"_qs);
    }
    // An empty domain would give the host name "mail." alone.
    if (domain && !domain->isEmpty()) {
        for (const QString &host : hosts) {
            // For hosts under this domain, both servers become mail. plus the user's domain, for
            // example mail.example.com.
            if (host.endsWith(spamFilterDomain))
                return hosted(u"imap"_qs, u"Other (IMAP)"_qs, u"mail."_qs + *domain, u"mail."_qs + *domain,
                              u"Use your mail password. If connecting fails, check the server names in your host's "
                              "email settings."_qs);
        }
    }
    // When the list comes from orderedHosts, hosts.first() is the most preferred exchanger, and it
    // is used for both IMAP and SMTP.
    return hosted(u"imap"_qs, u"Other (IMAP)"_qs, hosts.first(), hosts.first(),
                  u"Use your mail password. If connecting fails, check the server names with your mail host."_qs);
}

} // namespace MailDiscovery

} // namespace Velk
