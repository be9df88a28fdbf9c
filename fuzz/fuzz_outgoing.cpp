// The outgoing message, built and read back: it is refused only for an
// address or name the builder's contract refuses; otherwise what goes on the
// wire is CRLF lines (7-bit, except a local part outside ASCII and an
// attached message sent 8bit), the subject, the recipient's name and address
// read back as given, the header names the envelope's mailbox, every
// attachment decodes to exactly its bytes and the body to its text.
// Input: a type choice, a subject length, a body split, a name length and a
// local-part length, then subject, name, local part, body and attachment.

#include "Net/AddressForm.h"
#include "Net/GMimeSupport.h"
#include "Records/MailError.h"
#include "Sessions/OutgoingMessage.h"

#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

#include <algorithm>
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

void checkWireForm(const QByteArray &bytes, bool eightBitAllowed)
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
        } else if (c == '\0' || (uchar(c) >= 0x80 && !eightBitAllowed)) {
            fail("a byte outside 7-bit text");
        } else if (++line > 998) {
            fail("a line longer than 998 octets");
        }
    }
}

bool isAscii(const QByteArray &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
}

// The subject as the builder puts it on one line; it and the names go
// without blanks at their ends.
QString oneLineSubject(const QString &subject)
{
    QString text;
    bool inBreak = false;
    for (const QChar c : subject) {
        const bool lineBreak = c == u'\r' || c == u'\n';
        if (lineBreak && inBreak)
            continue;
        inBreak = lineBreak;
        text += c.unicode() < 0x20 || c.unicode() == 0x7f ? QChar(u' ') : c;
    }
    return text;
}

// The local part as meant: a quoted one without its quotes and backslashes.
QString unquoted(const QString &address)
{
    const qsizetype at = address.lastIndexOf(u'@');
    const QString local = address.left(at);
    if (!Net::AddressForm::isQuotedString(local))
        return address;
    QString plain;
    for (qsizetype i = 1; i < local.size() - 1; ++i) {
        if (local.at(i) == u'\\')
            ++i;
        plain += local.at(i);
    }
    return plain + address.mid(at);
}

// The body of the part after the multipart's second boundary, as it stands on the wire.
QByteArray rawSecondPart(const QByteArray &bytes, const char *boundary)
{
    const QByteArray delimiter = QByteArray("\r\n--") + boundary;
    const qsizetype second = bytes.indexOf(delimiter + "\r\n", bytes.indexOf(delimiter + "\r\n") + 1);
    const qsizetype start = bytes.indexOf("\r\n\r\n", second + 2);
    const qsizetype end = bytes.indexOf(delimiter + "--", start);
    if (second < 0 || start < 0 || end < 0)
        fail("the attachment's part is not where it should be");
    return bytes.mid(start + 4, end - start - 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    static const char *const types[] = {"application/octet-stream", "text/plain", "text/x-shellscript",
                                        "text/calendar; method=REPLY; charset=utf-8", "image/png",
                                        "text/html; charset=utf-8", "message/rfc822"};
    const char *type = types[data[0] % std::size(types)];
    QByteArrayView rest(reinterpret_cast<const char *>(data + 5), qsizetype(size - 5));
    const auto take = [&](qsizetype length) {
        const QByteArrayView piece = rest.first(std::min(length, rest.size()));
        rest = rest.sliced(piece.size());
        return piece;
    };
    const QString subject = QString::fromUtf8(take(data[1] % 64));
    const QString name = QString::fromUtf8(take(data[3] % 32));
    const QString local = QString::fromUtf8(take(data[4] % 32));
    const QByteArray body = take(rest.size() * data[2] / 255).toByteArray();
    const QByteArray attachment = rest.toByteArray();

    OutgoingMessage message;
    message.from = {QStringLiteral("Zoë"), QStringLiteral("zoe@bücher.example")};
    message.to = {{name, local + QStringLiteral("@example.net")}};
    message.subject = subject;
    message.body = QString::fromUtf8(body);
    message.attachments = {OutgoingAttachment{QStringLiteral("file"), QString::fromLatin1(type), attachment}};

    // The contract: an address can not be empty or hold a control character,
    // a blank or an angle bracket, and a name no line break.
    const bool refusable =
        local.isEmpty() || std::any_of(local.begin(), local.end(), [](QChar c) {
            return c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSpace() || c == u'<' || c == u'>';
        }) || std::any_of(name.begin(), name.end(), [](QChar c) { return c == u'\r' || c == u'\n' || c == u'\0'; });
    BuiltMessage built;
    try {
        built = message.build();
    } catch (const MailError &) {
        if (refusable)
            return 0;
        fail("a valid message was refused");
    }
    if (refusable)
        fail("an unusable address or name was accepted");

    const bool attachedMessage = type == std::string_view("message/rfc822");
    checkWireForm(built.bytes, !isAscii(local.toUtf8()) || (attachedMessage && !isAscii(attachment)));

    Net::ensureGMime();
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(built.bytes.constData(), gsize(built.bytes.size()));
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *parsed = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (!parsed)
        fail("the message does not parse");

    const char *subjectBack = g_mime_message_get_subject(parsed);
    if (QString::fromUtf8(subjectBack ? subjectBack : "") != oneLineSubject(subject).trimmed())
        fail("the subject changed");
    InternetAddressList *to = g_mime_message_get_addresses(parsed, GMIME_ADDRESS_TYPE_TO);
    if (internet_address_list_length(to) != 1 || !INTERNET_ADDRESS_IS_MAILBOX(internet_address_list_get_address(to, 0)))
        fail("not one recipient");
    InternetAddress *recipient = internet_address_list_get_address(to, 0);
    const QString address = QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(recipient)));
    if (unquoted(address) != unquoted(message.to[0].address))
        fail("the recipient's address changed");
    if (built.recipients != QStringList{address})
        fail("the envelope names another mailbox than the header");
    const char *nameBack = internet_address_get_name(recipient);
    if (QString::fromUtf8(nameBack ? nameBack : "") != name.trimmed())
        fail("the recipient's name changed");

    GMimeObject *root = g_mime_message_get_mime_part(parsed);
    if (!GMIME_IS_MULTIPART(root) || g_mime_multipart_get_count(GMIME_MULTIPART(root)) != 2)
        fail("not a body and one attachment");
    GMimeObject *part = g_mime_multipart_get_part(GMIME_MULTIPART(root), 1);
    // An attached message sent unencoded stands on the wire as it is.
    const QByteArray attached = GMIME_IS_MESSAGE_PART(part)
                                    ? rawSecondPart(built.bytes, g_mime_multipart_get_boundary(GMIME_MULTIPART(root)))
                                    : contentOf(part);
    if (attached != attachment)
        fail("the attachment's bytes changed");

    // The body is text: its line ends are CRLF on the wire, whatever they were.
    QString text = message.body;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n')).remove(QChar(0));
    char *bodyBack = g_mime_text_part_get_text(GMIME_TEXT_PART(g_mime_multipart_get_part(GMIME_MULTIPART(root), 0)));
    const QString readBack = QString::fromUtf8(bodyBack).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    g_free(bodyBack);
    if (readBack != text)
        fail("the body's text changed");
    g_object_unref(parsed);
    return 0;
}
