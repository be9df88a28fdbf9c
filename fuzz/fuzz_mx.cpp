// A DNS answer packet from the network: its MX records read and ordered.
// Every host read is a name DNS can carry, the records written back into a
// packet read back the same, and the order is by preference, ties kept in
// packet order.

#include "Analysis/MailDiscovery.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace Velk;

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "mx property: %s\n", what);
    std::abort();
}

void append16(QByteArray &packet, quint16 value)
{
    packet.append(char(value >> 8)).append(char(value & 0xFF));
}

// An answer packet holding the records, or none when a host has a label or
// a length DNS cannot carry (bytes that are not UTF-8 read back as longer
// text).
std::optional<QByteArray> answerPacket(const QList<MxRecord> &records)
{
    QByteArray packet;
    append16(packet, 1);      // id
    append16(packet, 0x8180); // a response, recursion available
    append16(packet, 0);      // questions
    append16(packet, quint16(records.size()));
    append16(packet, 0);
    append16(packet, 0);
    for (const MxRecord &record : records) {
        QByteArray name;
        for (const QString &label : record.host.split(u'.')) {
            const QByteArray bytes = label.toUtf8();
            if (bytes.isEmpty() || bytes.size() > 63)
                return std::nullopt;
            name.append(char(bytes.size())).append(bytes);
        }
        name.append('\0');
        if (name.size() > 255)
            return std::nullopt;
        packet.append('\0');      // the owner: the root
        append16(packet, 15);     // MX
        append16(packet, 1);      // IN
        packet.append(4, '\0');   // TTL
        append16(packet, quint16(2 + name.size()));
        append16(packet, record.preference);
        packet.append(name);
    }
    return packet;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray packet(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<MxRecord> records = MailDiscovery::parseMxAnswer(packet);
    for (const MxRecord &record : records) {
        // 255 octets on the wire leave at most 253 characters of text.
        if (record.host.isEmpty() || record.host.size() > 253)
            fail("a host name no DNS answer can hold");
        if (record.host != record.host.toLower())
            fail("a host name not in lower case");
    }
    if (const std::optional<QByteArray> written = answerPacket(records)) {
        if (MailDiscovery::parseMxAnswer(*written) != records)
            fail("the records written into a packet read back otherwise");
    }

    const QStringList hosts = MailDiscovery::orderedHosts(records);
    if (hosts.size() != records.size())
        fail("ordering lost or added hosts");
    QList<bool> used(records.size(), false);
    qsizetype previous = -1;
    int previousPreference = -1;
    for (const QString &host : hosts) {
        // The first unused record with this host and the smallest preference
        // not below the previous one: ties must come in packet order.
        qsizetype found = -1;
        for (qsizetype i = 0; i < records.size(); ++i) {
            if (used[i] || records[i].host != host || records[i].preference < previousPreference)
                continue;
            if (found < 0 || records[i].preference < records[found].preference)
                found = i;
        }
        if (found < 0)
            fail("hosts out of preference order");
        if (records[found].preference == previousPreference && found < previous)
            fail("equal preferences out of packet order");
        used[found] = true;
        previous = found;
        previousPreference = records[found].preference;
    }
    return 0;
}
