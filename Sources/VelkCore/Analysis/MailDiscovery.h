#pragma once
// Finds a domain's mail exchangers and recognises hosted-mail services from
// their host names, for addresses that no provider preset serves.

#include "Analysis/Providers.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace Velk {

struct MxRecord {
    quint16 preference = 0;
    QString host;
    bool operator==(const MxRecord &) const = default;
};

// One blocking MX query. The answers come in the order the server gave them;
// the query may outlast `limit`, since the caller stops waiting at its deadline.
class MxResolver {
public:
    virtual ~MxResolver() = default;
    virtual QList<MxRecord> query(const QString &domain, std::chrono::milliseconds limit) = 0;
};

// The system resolver (resolv.conf), which keeps the answer's order.
class SystemMxResolver : public MxResolver {
public:
    SystemMxResolver() = default;
    // Asks this IPv4 name server instead of the system's (tests run their own).
    SystemMxResolver(const QString &address, quint16 port) : m_address(address), m_port(port) {}
    QList<MxRecord> query(const QString &domain, std::chrono::milliseconds limit) override;

private:
    QString m_address;
    quint16 m_port = 0;
};

namespace MailDiscovery {

// The MX hosts of a domain, most preferred first, lower case. Runs on a worker
// thread; after `timeoutSeconds` the future holds what was found by then (often
// nothing). A limit of 0 or less answers the empty list at once. Never fails.
QFuture<QStringList> mxHosts(const QString &domain, double timeoutSeconds,
                             std::shared_ptr<MxResolver> resolver = nullptr);

// The MX records of a DNS answer packet, in packet order; malformed parts add nothing.
QList<MxRecord> parseMxAnswer(const QByteArray &packet);

// Host names by preference, smallest first; equal preferences keep their order.
QStringList orderedHosts(QList<MxRecord> records);

// The preset the MX hosts point to; nothing for an empty list, and nothing
// when the first host with Zoho's marker names a region Zoho does not have.
std::optional<ProviderPreset> preset(const QStringList &mxHosts, const std::optional<QString> &domain);

} // namespace MailDiscovery

} // namespace Velk
