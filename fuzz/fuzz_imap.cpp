// The IMAP response parser and the decoders of what it gives, on arbitrary
// server bytes. The first byte picks the chunk size, so framing across
// arbitrary read boundaries is exercised too, and the literal limit, so
// literals are also read past unkept. The responses read in chunks must be
// those read from the whole input at once, and what the client writes back
// (folder names, UID sets) must read back as it was.

#include "Net/ImapParser.h"
#include "Net/ImapTypes.h"
#include "Net/PartDecoding.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace Velk::Net;

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "imap property: %s\n", what);
    std::abort();
}

void describe(const ImapResponse &r, const ImapValue &v, QByteArray &out)
{
    out += char('0' + int(v.type));
    if (v.isList()) {
        out += '(';
        for (const ImapValue &item : v.items)
            describe(r, item, out);
        out += ')';
    } else {
        const QByteArray bytes = r.bytesOf(v);
        out += QByteArray::number(bytes.size()) + ':' + bytes;
    }
}

// Everything a response carries, as one comparable text.
QByteArray describe(const ImapResponse &r)
{
    QByteArray out = QByteArray::number(int(r.kind)) + ' ' + r.tag + ' ' + r.name + ' '
                     + (r.number ? QByteArray::number(*r.number) : QByteArray("-")) + " [" + r.code + ' ';
    for (const ImapValue &v : r.codeArgs)
        describe(r, v, out);
    out += "] " + QByteArray::number(r.text.size()) + ':' + r.text + ' ';
    for (const ImapValue &v : r.data)
        describe(r, v, out);
    return out;
}

// What the parser gives from the input fed whole: each response, then
// "error" if it stopped at one.
QList<QByteArray> readWhole(QByteArrayView input, qsizetype literalLimit)
{
    ImapResponseParser parser(4096);
    parser.setLiteralLimit(literalLimit);
    parser.feed(input);
    QList<QByteArray> responses;
    ImapResponse r;
    ImapResponseParser::Result result;
    while ((result = parser.next(r)) == ImapResponseParser::Result::done)
        responses.append(describe(r));
    if (result == ImapResponseParser::Result::error)
        responses.append("error");
    return responses;
}

void checkWrittenBack(const ImapValue &v)
{
    const QString name = MailboxName::decode(v.text);
    if (MailboxName::decode(MailboxName::encode(name)) != name)
        fail("a folder name written back reads otherwise");
    if (const auto numbers = ImapSet::toNumbers(v.text, 10'000); numbers && !numbers->isEmpty()) {
        QList<quint32> sorted = *numbers;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        if (ImapSet::toNumbers(ImapSet::fromNumbers(*numbers), 10'000) != sorted)
            fail("a UID set written back reads otherwise");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype chunk = 1 + data[0] % 64;
    const QByteArrayView input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    ImapResponseParser parser(4096);
    static constexpr qsizetype literalLimits[] = {ImapResponseParser::defaultLiteralLimit, 0, 16, 256};
    parser.setLiteralLimit(literalLimits[data[0] >> 6]);
    QList<QByteArray> responses;
    for (qsizetype i = 0; i < input.size(); i += chunk) {
        parser.feed(input.sliced(i, std::min(chunk, input.size() - i)));
        ImapResponse r;
        ImapResponseParser::Result result;
        while ((result = parser.next(r)) == ImapResponseParser::Result::done) {
            responses.append(describe(r));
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
                checkWrittenBack(r.codeArgs[1]);
                checkWrittenBack(r.codeArgs[2]);
            }
            for (const ImapValue &v : r.data) {
                if (v.type == ImapValue::Type::string) {
                    checkWrittenBack(v);
                    (void)PartDecoding::decodeBase64(v.text);
                    (void)PartDecoding::decodeQuotedPrintable(v.text);
                    (void)ImapDecode::headerFields(v.text);
                }
            }
        }
        if (result == ImapResponseParser::Result::error) {
            responses.append("error");
            break;
        }
    }
    if (responses != readWhole(input, literalLimits[data[0] >> 6]))
        fail("the responses depend on how the bytes arrived");
    return 0;
}
