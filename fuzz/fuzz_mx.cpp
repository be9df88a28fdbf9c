// A DNS answer packet from the network: its MX records read and ordered.

#include "Analysis/MailDiscovery.h"

using namespace Velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray packet(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<MxRecord> records = MailDiscovery::parseMxAnswer(packet);
    (void)MailDiscovery::orderedHosts(records);
    return 0;
}
