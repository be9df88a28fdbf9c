// Hostile calendar texts: parsing never crashes, an invitation always ends
// after it starts, what is stored of it reads back whole, and its export and
// reply can always be written.

#include "Analysis/Detection.h"

#include <cstdio>
#include <cstdlib>

using namespace Velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString ics = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto invite = Detection::parseInvite(ics);
    if (!invite)
        return 0;
    if (!(invite->end > invite->start)) {
        std::fprintf(stderr, "invitation ends before it starts\n");
        std::abort();
    }
    if (Invite::decode(invite->encoded()) != invite) {
        std::fprintf(stderr, "a stored invitation does not read back\n");
        std::abort();
    }
    Detection::calendarFile(*invite);
    Detection::inviteReply(*invite, QStringLiteral("me@example.com"), QStringLiteral("Me"),
                           QStringLiteral("ACCEPTED"), QDateTime::fromSecsSinceEpoch(0));
    return 0;
}
