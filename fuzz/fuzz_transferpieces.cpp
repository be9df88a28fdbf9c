// A part's transfer encoding undone in pieces, as slices of a large
// attachment arrive, gives the very bytes it gives whole: split in two at
// every place, one byte at a time, and in pieces of varied lengths. Input:
// the transfer encoding on the first line, then the encoded bytes.

#include "Net/PartDecoding.h"

#include <cstdio>
#include <cstdlib>

using namespace Velk::Net;

namespace {

void expectSame(const QByteArray &whole, const QByteArray &pieces, const char *how)
{
    if (pieces != whole) {
        std::fprintf(stderr, "decoded %s: %s, whole: %s\n", how, pieces.toHex().constData(), whole.toHex().constData());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype lineEnd = input.indexOf('\n');
    const QString encoding = QString::fromUtf8(lineEnd < 0 ? QByteArray() : input.left(lineEnd));
    const QByteArray bytes = lineEnd < 0 ? input : input.mid(lineEnd + 1);
    const QByteArray whole = PartDecoding::undoTransferEncoding(bytes, encoding);

    // Every cut of a short input; a long one at evenly spread places.
    const qsizetype step = qMax<qsizetype>(1, bytes.size() / 256);
    for (qsizetype cut = 0; cut <= bytes.size(); cut += step) {
        PartDecoding::TransferDecoder decoder(encoding);
        QByteArray pieces = decoder.feed(QByteArrayView(bytes).first(cut));
        pieces += decoder.feed(QByteArrayView(bytes).sliced(cut));
        expectSame(whole, pieces + decoder.finish(), "in two");
    }

    PartDecoding::TransferDecoder bytewise(encoding);
    QByteArray pieces;
    for (char c : bytes)
        pieces += bytewise.feed(QByteArrayView(&c, 1));
    expectSame(whole, pieces + bytewise.finish(), "a byte at a time");

    // Lengths of 1 to 7 taken from the bytes themselves, empty pieces between.
    PartDecoding::TransferDecoder varied(encoding);
    pieces.clear();
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype length = qMin<qsizetype>(1 + quint8(bytes[at]) % 7, bytes.size() - at);
        pieces += varied.feed(QByteArrayView(bytes).sliced(at, length));
        pieces += varied.feed(QByteArrayView());
        at += length;
    }
    expectSame(whole, pieces + varied.finish(), "in varied pieces");
    return 0;
}
