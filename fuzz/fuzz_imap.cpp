// The IMAP response parser and the decoders of what it gives, on arbitrary
// server bytes. The first byte picks the chunk size, so framing across
// arbitrary read boundaries is exercised too, and the literal limit, so
// literals are also read past unkept.

#include "Net/ImapParser.h"
#include "Net/ImapTypes.h"
#include "Net/PartDecoding.h"

#include <cstddef>
#include <cstdint>

using namespace Velk::Net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype chunk = 1 + data[0] % 64;
    const QByteArrayView input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    ImapResponseParser parser(4096);
    static constexpr qsizetype literalLimits[] = {ImapResponseParser::defaultLiteralLimit, 0, 16, 256};
    parser.setLiteralLimit(literalLimits[data[0] >> 6]);
    for (qsizetype i = 0; i < input.size(); i += chunk) {
        parser.feed(input.sliced(i, std::min(chunk, input.size() - i)));
        ImapResponse r;
        ImapResponseParser::Result result;
        while ((result = parser.next(r)) == ImapResponseParser::Result::done) {
            if (r.name == "FETCH" && !r.data.empty()) {
                ImapMessage m;
                if (ImapDecode::fetchItems(r.data[0], m))
                    for (const ImapBodyPart &p : m.parts)
                        (void)p.contentType();
            } else if (r.name == "LIST" || r.name == "LSUB") {
                ImapFolderInfo f;
                ImapDecode::listEntry(r, f);
            }
            if (r.code == "COPYUID" && r.codeArgs.size() >= 3) {
                (void)ImapSet::toNumbers(r.codeArgs[1].text, 10'000);
                (void)ImapSet::toNumbers(r.codeArgs[2].text, 10'000);
            }
            for (const ImapValue &v : r.data) {
                if (v.type == ImapValue::Type::string) {
                    (void)MailboxName::decode(v.text);
                    (void)PartDecoding::decodeBase64(v.text);
                    (void)PartDecoding::decodeQuotedPrintable(v.text);
                    (void)ImapDecode::headerFields(v.text);
                }
            }
        }
        if (result == ImapResponseParser::Result::error)
            break;
    }
    return 0;
}
