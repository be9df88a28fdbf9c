// A fetched part's bytes turned into text: the transfer encoding undone and
// the charset applied, with its guesses. Input: the content type and the
// transfer encoding on the first line (separated by a tab), then the bytes.

#include "Net/PartDecoding.h"

using namespace Velk::Net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype lineEnd = input.indexOf('\n');
    const QByteArray head = lineEnd < 0 ? QByteArray() : input.left(lineEnd);
    const QByteArray bytes = lineEnd < 0 ? input : input.mid(lineEnd + 1);
    const qsizetype tab = head.indexOf('\t');
    const QByteArray type = tab < 0 ? head : head.left(tab);
    const QString encoding = tab < 0 ? QString() : QString::fromUtf8(head.mid(tab + 1));
    const QByteArray decoded = PartDecoding::undoTransferEncoding(bytes, encoding);
    (void)PartDecoding::text(decoded, QString::fromUtf8(type));
    (void)PartDecoding::convert(decoded, type);
    return 0;
}
