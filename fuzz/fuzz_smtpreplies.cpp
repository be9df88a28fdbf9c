// An SMTP server's replies, fed in arbitrary pieces: framing, the EHLO
// keywords and what the client reads from them (AUTH, SIZE, STARTTLS).
// The first byte picks the piece size.

#include "Net/SmtpClient.h"

#include <cstdio>
#include <cstdlib>

using namespace Velk::Net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = 1 + data[0] % 64;
    const QByteArrayView input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    QByteArray buffer;
    try {
        for (qsizetype i = 0; i < input.size(); i += piece) {
            buffer += input.sliced(i, std::min(piece, input.size() - i));
            while (const std::optional<SmtpReplies::Reply> reply = SmtpReplies::take(buffer, "EHLO", QStringLiteral("for host x"))) {
                if (reply->code < 0 || reply->code > 999 || reply->lines.isEmpty()) {
                    std::fprintf(stderr, "a reply without its code or lines\n");
                    std::abort();
                }
                const QStringList extensions = SmtpReplies::extensions(*reply);
                (void)SmtpReplies::offers(extensions, QStringLiteral("STARTTLS"));
                (void)SmtpReplies::offers(extensions, QStringLiteral("SMTPUTF8"));
                (void)SmtpReplies::authMechanisms(extensions);
                if (SmtpReplies::sizeLimit(extensions) < 0)
                    std::abort();
                (void)reply->text();
            }
        }
    } catch (const NetError &) {
    }
    return 0;
}
