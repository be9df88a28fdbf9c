// A fetched part's bytes turned into text: the transfer encoding undone and
// the charset applied, with its guesses. Input: the content type and the
// transfer encoding on the first line (separated by a tab), then the bytes.

#include "Net/PartDecoding.h"

#include <cstdio>
#include <cstdlib>

using namespace Velk::Net;

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "partdecoding property: %s\n", what);
    std::abort();
}

// What a sender's encoder could write: Base64 in lines of 76, and
// quoted-printable with every byte escaped and soft breaks between lines.
QByteArray base64Lines(const QByteArray &bytes)
{
    const QByteArray flat = bytes.toBase64();
    QByteArray out;
    for (qsizetype i = 0; i < flat.size(); i += 76)
        out += flat.mid(i, 76) + "\r\n";
    return out;
}

QByteArray quotedPrintable(const QByteArray &bytes)
{
    QByteArray out;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 25 == 0)
            out += "=\r\n";
        out += '=' + QByteArray::number(uchar(bytes.at(i)), 16).rightJustified(2, '0').toUpper();
    }
    return out;
}

// The encodings undone give the bytes back, and text in a declared charset
// that holds it reads as exactly that text.
void checkRoundTrips(const QByteArray &bytes)
{
    if (PartDecoding::undoTransferEncoding(base64Lines(bytes), QStringLiteral("base64")) != bytes)
        fail("Base64 decoded to other bytes");
    if (PartDecoding::undoTransferEncoding(quotedPrintable(bytes), QStringLiteral("quoted-printable")) != bytes)
        fail("quoted-printable decoded to other bytes");
    if (PartDecoding::text(bytes, QStringLiteral("text/plain; charset=iso-8859-1")) != QString::fromLatin1(bytes))
        fail("Latin-1 read as other text");
    const QString utf8 = QString::fromUtf8(bytes);
    if (utf8.toUtf8() == bytes && PartDecoding::text(bytes, QStringLiteral("text/plain; charset=\"UTF-8\"")) != utf8)
        fail("UTF-8 read as other text");
}

} // namespace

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
    checkRoundTrips(bytes);
    return 0;
}
