// What the IMAP client reads of whole responses: SELECT's data and codes,
// SEARCH numbers, COPYUID and APPENDUID, and the unsolicited events. Any
// server bytes give values that agree with the response; and numbers taken
// from the input, written as a server would, read back the same.

#include "Net/ImapParser.h"
#include "Net/ImapTypes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace Velk::Net;

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Feeds the bytes whole and keeps each response until the parser returns anything but done, so an
// error or an unfinished response just ends the list. `r` is moved out and reused for the next
// call.
std::vector<ImapResponse> responses(QByteArrayView bytes)
{
    ImapResponseParser parser(4096);
    parser.feed(bytes);
    std::vector<ImapResponse> out;
    ImapResponse r;
    while (parser.next(r) == ImapResponseParser::Result::done)
        out.push_back(std::move(r));
    return out;
}

void readAny(const ImapResponse &r)
{
    ImapSelectInfo info;
    // SELECT data is read only from untagged responses, while the code in brackets is read from
    // every kind.
    if (r.kind == ImapResponse::Kind::untagged)
        (void)ImapDecode::selectData(r, info);
    ImapDecode::selectCode(r, info);
    // Each item after SEARCH must give exactly one number: a count that differs means one was
    // dropped or invented.
    if (r.name == "SEARCH") {
        if (const auto numbers = ImapDecode::searchNumbers(r); numbers && numbers->size() != qsizetype(r.data.size()))
            fail("SEARCH numbers lost or made up");
    }
    // COPYUID and APPENDUID values may only come from a response whose code has that name.
    if (const auto copied = ImapDecode::copyUid(r); copied && r.code != "COPYUID")
        fail("a COPYUID from another code");
    if (const auto appended = ImapDecode::appendUid(r); appended && r.code != "APPENDUID")
        fail("an APPENDUID from another code");
    // Numbered events must carry the response's own number, for example `* 5 EXISTS` gives 5.
    if (const auto e = ImapDecode::event(r)) {
        const bool counted = e->kind == ImapEvent::Kind::exists || e->kind == ImapEvent::Kind::expunge ||
                             e->kind == ImapEvent::Kind::recent || e->kind == ImapEvent::Kind::fetch;
        if (counted && (!r.number || e->number != *r.number))
            fail("an event with another number");
    }
}

// Numbers from the input, as a server writes them, read back.
void roundTrip(const uint8_t *data, size_t size)
{
    // Zeroed first, so input shorter than 24 bytes leaves the later numbers 0; four bytes set only
    // n[0].
    quint32 n[6] = {};
    std::memcpy(n, data, std::min(size, sizeof n));
    // Two 32-bit words make one 64-bit value: n[4]=1, n[5]=2 gives 4294967298.
    const quint64 modSeq = (quint64(n[4]) << 32) | n[5];
    QByteArray server;
    server += "* " + QByteArray::number(n[0]) + " EXISTS\r\n* " + QByteArray::number(n[1]) + " RECENT\r\n";
    server += "* FLAGS (\\Seen \\Answered $Junk)\r\n";
    server += "* OK [PERMANENTFLAGS (\\Seen \\*)] Limited\r\n";
    server += "* OK [UIDVALIDITY " + QByteArray::number(n[2]) + "] UIDs valid\r\n";
    server += "* OK [UIDNEXT " + QByteArray::number(n[3]) + "] Predicted\r\n";
    server += "* OK [HIGHESTMODSEQ " + QByteArray::number(modSeq) + "] Highest\r\n";
    server += "* SEARCH " + QByteArray::number(n[0]) + ' ' + QByteArray::number(n[3]) + "\r\n";
    server += "a1 OK [APPENDUID " + QByteArray::number(n[2]) + ' ' + QByteArray::number(n[1]) + "] Append done\r\n";
    // Taking n[0] % 1000 keeps the range's end from wrapping: n[0]=4294967295 gives 296:298.
    server += "a2 OK [COPYUID " + QByteArray::number(n[2]) + ' ' + QByteArray::number(n[0] % 1000 + 1) + ':' +
              QByteArray::number(n[0] % 1000 + 3) + " 7,9:10] Done\r\n";
    const std::vector<ImapResponse> read = responses(server);
    // Two counts, FLAGS, four OK lines, SEARCH and the two tagged replies make ten.
    if (read.size() != 10)
        fail("a written reply that does not parse");
    ImapSelectInfo info;
    // The first seven responses together must fill the SELECT information.
    for (std::size_t i = 0; i < 7; ++i)
        if (!ImapDecode::selectData(read[i], info))
            fail("SELECT data not read");
    // The FLAGS line lists three flags and PERMANENTFLAGS two, `\Seen` and `\*`.
    if (info.exists != n[0] || info.recent != n[1] || info.uidValidity != n[2] || info.uidNext != n[3] ||
        info.highestModSeq != modSeq || info.flags.size() != 3 || info.permanentFlags.size() != 2)
        fail("SELECT data read otherwise");
    const auto found = ImapDecode::searchNumbers(read[7]);
    if (!found || *found != QList<quint32>{n[0], n[3]})
        fail("SEARCH numbers read otherwise");
    const auto appended = ImapDecode::appendUid(read[8]);
    if (!appended || appended->uidValidity != n[2] || appended->uid != n[1])
        fail("APPENDUID read otherwise");
    const auto copied = ImapDecode::copyUid(read[9]);
    const quint32 first = n[0] % 1000 + 1;
    // The range must expand to three consecutive UIDs and `7,9:10` to 7, 9, 10.
    if (!copied || copied->uidValidity != n[2] || copied->sourceUids != QList<quint32>{first, first + 1, first + 2} ||
        copied->destinationUids != QList<quint32>{7, 9, 10})
        fail("COPYUID read otherwise");
    const auto exists = ImapDecode::event(read[0]);
    if (!exists || exists->kind != ImapEvent::Kind::exists || exists->number != n[0])
        fail("EXISTS event read otherwise");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Runs on every input, an empty one included, where all the numbers are 0.
    roundTrip(data, size);
    for (const ImapResponse &r : responses(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size))))
        readAny(r);
    return 0;
}
