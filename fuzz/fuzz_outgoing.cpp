// The outgoing message, built and read back: what goes on the wire is 7-bit
// CRLF lines (so the client's line-end conversion leaves it alone), every
// attachment decodes to exactly its bytes and the body to its text.
// Input: a type choice, a split point, then subject, body and attachment.

#include "Net/GMimeSupport.h"
#include "Records/MailError.h"
#include "Sessions/OutgoingMessage.h"

#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

#include <cstdio>
#include <cstdlib>

using namespace Velk;

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "round trip: %s\n", what);
    std::abort();
}

QByteArray contentOf(GMimeObject *object)
{
    GMimeStream *out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(object)), out);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    QByteArray result(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
    g_object_unref(out);
    return result;
}

void checkWireForm(const QByteArray &bytes)
{
    qsizetype line = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c == '\r') {
            if (i + 1 == bytes.size() || bytes.at(i + 1) != '\n')
                fail("a bare CR");
            ++i;
            line = 0;
        } else if (c == '\n') {
            fail("a bare LF");
        } else if (c == '\0' || uchar(c) >= 0x80) {
            fail("a byte outside 7-bit text");
        } else if (++line > 998) {
            fail("a line longer than 998 octets");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    static const char *const types[] = {"application/octet-stream", "text/plain", "text/x-shellscript",
                                        "text/calendar; method=REPLY; charset=utf-8", "image/png", "text/html; charset=utf-8"};
    const char *type = types[data[0] % std::size(types)];
    const QByteArrayView rest(reinterpret_cast<const char *>(data + 3), qsizetype(size - 3));
    const qsizetype subjectLength = std::min<qsizetype>(data[1] % 64, rest.size());
    const qsizetype bodyLength = (rest.size() - subjectLength) * data[2] / 255;

    OutgoingMessage message;
    message.from = {QStringLiteral("Zoë"), QStringLiteral("zoe@bücher.example")};
    message.to = {{QString(), QStringLiteral("bob@example.net")}};
    message.subject = QString::fromUtf8(rest.first(subjectLength));
    message.body = QString::fromUtf8(rest.sliced(subjectLength, bodyLength));
    const QByteArray attachment = rest.sliced(subjectLength + bodyLength).toByteArray();
    message.attachments = {OutgoingAttachment{QStringLiteral("file"), QString::fromLatin1(type), attachment}};

    BuiltMessage built;
    try {
        built = message.build();
    } catch (const MailError &) {
        fail("a valid message was refused");
    }
    checkWireForm(built.bytes);

    Net::ensureGMime();
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(built.bytes.constData(), gsize(built.bytes.size()));
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *parsed = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (!parsed)
        fail("the message does not parse");
    GMimeObject *root = g_mime_message_get_mime_part(parsed);
    if (!GMIME_IS_MULTIPART(root) || g_mime_multipart_get_count(GMIME_MULTIPART(root)) != 2)
        fail("not a body and one attachment");
    if (contentOf(g_mime_multipart_get_part(GMIME_MULTIPART(root), 1)) != attachment)
        fail("the attachment's bytes changed");

    // The body is text: its line ends are CRLF on the wire, whatever they were.
    QString body = message.body;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n')).remove(QChar(0));
    char *text = g_mime_text_part_get_text(GMIME_TEXT_PART(g_mime_multipart_get_part(GMIME_MULTIPART(root), 0)));
    const QString readBack = QString::fromUtf8(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    g_free(text);
    if (readBack != body)
        fail("the body's text changed");
    g_object_unref(parsed);
    return 0;
}
