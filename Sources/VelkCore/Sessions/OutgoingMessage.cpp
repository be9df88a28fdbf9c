#include "Sessions/OutgoingMessage.h"

#include "Records/MailError.h"
#include "Net/AddressForm.h"
#include "Net/GMimeSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRegularExpression>

// GLib names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

#include <algorithm>
#include <memory>

namespace Velk {

namespace {

struct GObjectRelease {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectRelease>;

// Shown in an error: the offending text on one line.
QString oneLine(QString text)
{
    for (QChar &c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u' ';
    return text;
}

bool hasLineBreak(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c == u'\r' || c == u'\n' || c == u'\0'; });
}


// A Message-ID as it goes between brackets: no brackets or blanks at its
// ends and nothing that could end the header line.
QString bareId(const QString &id)
{
    QString bare;
    for (QChar c : id)
        if (c.unicode() >= 0x20 && c.unicode() != 0x7f)
            bare += c;
    qsizetype start = 0;
    qsizetype end = bare.size();
    const auto trimmed = [](QChar c) { return c == u'<' || c == u'>' || c == u' '; };
    while (start < end && trimmed(bare.at(start)))
        ++start;
    while (end > start && trimmed(bare.at(end - 1)))
        --end;
    return bare.mid(start, end - start);
}

using Net::AddressForm::isAscii;

// An international domain goes in its ASCII form, which every server takes;
// the local part stays as written.
QString asciiDomain(const QString &address)
{
    const QString ascii = Net::AddressForm::withAsciiDomain(address);
    const QStringView domain = QStringView(ascii).mid(ascii.lastIndexOf(QLatin1Char('@')) + 1);
    const bool literal = domain.size() >= 2 && domain.startsWith(u'[') && domain.endsWith(u']') &&
                         std::none_of(domain.begin() + 1, domain.end() - 1,
                                      [](QChar c) { return c == u'[' || c == u']' || c == u'\\'; });
    if (ascii.isEmpty() || !(literal || Net::AddressForm::isDotAtom(domain)))
        throw MailError::server(QStringLiteral("The address \"%1\" can not be used: the part after the @ is not a "
                                               "valid domain name.")
                                    .arg(oneLine(address)));
    return ascii;
}

// As the address goes into a header and the envelope alike, so both name
// the same mailbox.
QString wireAddress(const QString &address)
{
    return Net::AddressForm::withQuotedLocalPart(address);
}

void checkAddress(const MailAddress &address)
{
    const QString &value = address.address;
    const bool usable = !value.isEmpty() && std::none_of(value.begin(), value.end(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSpace() || c == u'<' || c == u'>';
    });
    if (!usable)
        throw MailError::server(QStringLiteral("The address \"%1\" can not be used: a mail address can not be empty "
                                               "or hold a line break, a blank or an angle bracket.")
                                    .arg(oneLine(value)));
    const qsizetype at = value.lastIndexOf(QLatin1Char('@'));
    if (at <= 0 || at == value.size() - 1)
        throw MailError::server(QStringLiteral("The address \"%1\" can not be used: a mail address is a name, an @ "
                                               "and a domain, as in name@example.org.")
                                    .arg(oneLine(value)));
    if (hasLineBreak(address.name))
        throw MailError::server(QStringLiteral("The name \"%1\" of %2 can not be used: a name can not hold a line break.")
                                    .arg(oneLine(address.name), value));
    asciiDomain(value);
}

// RFC 2047 encoded words of UTF-8, each within the 75 characters allowed,
// no character split between two. Q rather than B: GMime's reader joins the
// payloads of adjacent words before decoding, so the base64 padding inside
// the B words its own writer makes ends the text there.
QByteArrayList encodedWords(const QString &text)
{
    static constexpr qsizetype payloadLimit = 75 - 12; // "=?UTF-8?Q?" and "?="
    QByteArrayList words;
    QByteArray payload;
    for (const char32_t c : text.toUcs4()) {
        QByteArray encoded;
        for (const char byte : QString::fromUcs4(&c, 1).toUtf8()) {
            // The characters a Q word may hold even inside a phrase (RFC 2047, 5(3)).
            const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                               (byte >= '0' && byte <= '9') || QByteArrayView("!*+-/").contains(byte);
            encoded += plain ? QByteArray(1, byte) : '=' + QByteArray(1, byte).toHex().toUpper();
        }
        if (payload.size() + encoded.size() > payloadLimit) {
            words << "=?UTF-8?Q?" + payload + "?=";
            payload.clear();
        }
        payload += encoded;
    }
    if (!payload.isEmpty())
        words << "=?UTF-8?Q?" + payload + "?=";
    return words;
}

// Text we encode ourselves: all that GMime would encode (letters outside
// ASCII, control characters), whose B words its reader would cut, and
// anything shaped like an encoded word, which GMime writes as it is and
// readers decode, even inside a word.
bool needsEncodedWords(const QString &text)
{
    return text.contains(QLatin1String("=?")) || std::any_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() >= 0x7f || c.unicode() < 0x20;
    });
}

void addMailboxes(GMimeMessage *message, GMimeAddressType type, const QList<MailAddress> &addresses)
{
    for (const MailAddress &address : addresses) {
        // Blanks at the ends would not read back, encoded or not.
        const QString trimmed = address.name.trimmed();
        // Encoded words are atoms to GMime: it writes them unchanged.
        const QByteArray name = needsEncodedWords(trimmed) ? encodedWords(trimmed).join(' ') : trimmed.toUtf8();
        const QByteArray value = asciiDomain(wireAddress(address.address)).toUtf8();
        g_mime_message_add_mailbox(message, type, trimmed.isEmpty() ? nullptr : name.constData(), value.constData());
    }
}

void setBestEncoding(GMimePart *part)
{
    g_mime_part_set_content_encoding(part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
}

// How bytes may pass through unencoded exactly as they are: every line end
// CRLF, no line longer than 998 octets, no NUL, and 7-bit or not. Anything
// else would have its line ends rewritten on the way.
enum class LineForm { sevenBit, eightBit, neither };

LineForm lineForm(const QByteArray &data)
{
    bool eightBit = false;
    qsizetype lineLength = 0;
    for (qsizetype i = 0; i < data.size(); ++i) {
        const char c = data.at(i);
        if (c == '\r') {
            if (i + 1 == data.size() || data.at(i + 1) != '\n')
                return LineForm::neither;
            ++i;
            lineLength = 0;
            continue;
        }
        if (c == '\n' || c == '\0' || ++lineLength > 998)
            return LineForm::neither;
        eightBit = eightBit || uchar(c) >= 0x80;
    }
    return eightBit ? LineForm::eightBit : LineForm::sevenBit;
}

GPtr<GMimeObject> textPart(const QString &body)
{
    // GMime writes every line end as CRLF; start from LF alone so none doubles.
    // A NUL would end the text GMime is handed.
    QString text = body;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n')).remove(QChar(0));
    GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
    g_mime_text_part_set_text(part.get(), text.toUtf8().constData());
    setBestEncoding(GMIME_PART(part.get()));
    return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

// UTF-8 whatever the characters: left to itself GMime picks the smallest
// legacy charset that fits (windows-1251 for a Cyrillic name).
void nameInUtf8(GMimeParamList *params, const char *name, GMimeParamEncodingMethod method)
{
    if (GMimeParam *param = params ? g_mime_param_list_get_parameter(params, name) : nullptr) {
        g_mime_param_set_charset(param, "utf-8");
        g_mime_param_set_encoding_method(param, method);
    }
}

GPtr<GMimeObject> attachmentPart(const OutgoingAttachment &attachment)
{
    GPtr<GMimePart> part(g_mime_part_new());
    const QByteArray type = attachment.mimeType.isEmpty() ? QByteArrayLiteral("application/octet-stream")
                                                          : attachment.mimeType.toUtf8();
    GPtr<GMimeContentType> contentType(g_mime_content_type_parse(nullptr, type.constData()));
    QString name = attachment.fileName.isEmpty() ? QStringLiteral("attachment") : oneLine(attachment.fileName);
    const LineForm form = lineForm(attachment.data);
    // A message may go only in 7bit, 8bit or binary (RFC 2046), and binary
    // needs what few servers offer: one whose lines allow neither goes as
    // plain bytes in base64, still named as a message file.
    const bool message = g_mime_content_type_is_type(contentType.get(), "message", "rfc822");
    if (message && form == LineForm::neither) {
        contentType.reset(g_mime_content_type_parse(nullptr, "application/octet-stream"));
        if (!name.endsWith(QLatin1String(".eml"), Qt::CaseInsensitive))
            name += QLatin1String(".eml");
    }
    g_mime_object_set_content_type(GMIME_OBJECT(part.get()), contentType.get());
    g_mime_object_set_disposition(GMIME_OBJECT(part.get()), "attachment");
    g_mime_part_set_filename(part.get(), name.toUtf8().constData());
    // The standard filename (RFC 2231); the older name parameter as an
    // encoded word, which readers that know no RFC 2231 still decode.
    GMimeObject *object = GMIME_OBJECT(part.get());
    nameInUtf8(g_mime_content_disposition_get_parameters(g_mime_object_get_content_disposition(object)), "filename",
               GMIME_PARAM_ENCODING_METHOD_RFC2231);
    nameInUtf8(g_mime_content_type_get_parameters(g_mime_object_get_content_type(object)), "name",
               GMIME_PARAM_ENCODING_METHOD_RFC2047);

    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(
        attachment.data.constData(), gsize(attachment.data.size())));
    GPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part.get(), content.get());
    // A file's bytes arrive as they were: only text already in wire form
    // goes unencoded, and a message in the form MIME asks of it.
    const bool text = g_mime_content_type_is_type(contentType.get(), "text", "*");
    GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_BASE64;
    if ((text || message) && form == LineForm::sevenBit)
        encoding = GMIME_CONTENT_ENCODING_7BIT;
    else if (message && form == LineForm::eightBit)
        encoding = GMIME_CONTENT_ENCODING_8BIT;
    g_mime_part_set_content_encoding(part.get(), encoding);
    return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

} // namespace

OutgoingAttachment OutgoingAttachment::fromFile(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw MailError::server(QStringLiteral("The attachment \"%1\" could not be read: %2").arg(name, file.errorString()));
    OutgoingAttachment attachment;
    attachment.data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw MailError::server(QStringLiteral("The attachment \"%1\" could not be read: %2").arg(name, file.errorString()));
    attachment.fileName = name;
    attachment.mimeType = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
    return attachment;
}

OutgoingAttachment OutgoingAttachment::inviteReply(const QByteArray &calendar)
{
    return {QStringLiteral("invite.ics"), QStringLiteral("text/calendar; method=REPLY; charset=utf-8"), calendar};
}

QString OutgoingMessage::inReplyToHeader(const QString &inReplyTo)
{
    // An id outside ASCII can not go into a 7-bit header; it is left out
    // rather than altered into one that matches nothing.
    const QString id = bareId(inReplyTo);
    return id.isEmpty() || !isAscii(id) ? QString() : QLatin1Char('<') + id + QLatin1Char('>');
}

QString OutgoingMessage::referencesHeader(const QString &references)
{
    QStringList ids;
    static const QRegularExpression separators(QStringLiteral("\\s+"));
    for (const QString &piece : references.split(separators, Qt::SkipEmptyParts)) {
        const QString id = bareId(piece);
        if (!id.isEmpty() && isAscii(id))
            ids << QLatin1Char('<') + id + QLatin1Char('>');
    }
    return ids.join(QLatin1Char(' '));
}

BuiltMessage OutgoingMessage::build() const
{
    checkAddress(from);
    for (const auto *list : {&to, &cc, &bcc})
        for (const MailAddress &address : *list)
            checkAddress(address);

    BuiltMessage built;
    built.sender = wireAddress(from.address);
    for (const auto *list : {&to, &cc, &bcc})
        for (const MailAddress &address : *list)
            if (const QString wire = wireAddress(address.address); !built.recipients.contains(wire, Qt::CaseInsensitive))
                built.recipients << wire;
    if (built.recipients.isEmpty())
        throw MailError::server(QStringLiteral("This message has no recipient."));

    Net::ensureGMime();
    GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    addMailboxes(message.get(), GMIME_ADDRESS_TYPE_FROM, {from});
    addMailboxes(message.get(), GMIME_ADDRESS_TYPE_TO, to);
    addMailboxes(message.get(), GMIME_ADDRESS_TYPE_CC, cc);

    // A pasted subject may hold line breaks; they must not start a header.
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n]+"));
    const QString oneLineSubject = oneLine(QString(subject).replace(breaks, QStringLiteral(" "))).trimmed();
    g_mime_message_set_subject(message.get(), oneLineSubject.toUtf8().constData(), "utf-8");
    if (needsEncodedWords(oneLineSubject)) {
        GMimeHeader *header = g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message.get())), "Subject");
        const QByteArray folded = ' ' + encodedWords(oneLineSubject).join("\n ") + '\n';
        g_mime_header_set_raw_value(header, folded.constData());
    }

    const QDateTime when = date.isValid() ? date : QDateTime::currentDateTime();
    GDateTime *gdate = g_date_time_new_from_unix_local(when.toSecsSinceEpoch());
    g_mime_message_set_date(message.get(), gdate);
    g_date_time_unref(gdate);

    // The id is ASCII: the domain in its ASCII form.
    const QString domain = asciiDomain(from.address).section(QLatin1Char('@'), -1);
    char *generated = g_mime_utils_generate_message_id(domain.toUtf8().constData());
    built.messageId = QString::fromUtf8(generated);
    g_mime_message_set_message_id(message.get(), generated);
    g_free(generated);

    const QString inReplyToValue = inReplyToHeader(inReplyTo);
    if (!inReplyToValue.isEmpty())
        g_mime_object_set_header(GMIME_OBJECT(message.get()), "In-Reply-To", inReplyToValue.toUtf8().constData(), nullptr);
    const QString referencesValue = referencesHeader(references);
    if (!referencesValue.isEmpty())
        g_mime_object_set_header(GMIME_OBJECT(message.get()), "References", referencesValue.toUtf8().constData(), nullptr);

    GPtr<GMimeObject> text = textPart(body);
    if (attachments.isEmpty()) {
        g_mime_message_set_mime_part(message.get(), text.get());
    } else {
        GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), text.get());
        for (const OutgoingAttachment &attachment : attachments)
            g_mime_multipart_add(mixed.get(), attachmentPart(attachment).get());
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
    }

    // Sized for base64 of the attachments up front, so the output does not
    // grow by doubling; the message (with its copies of the attachments) goes
    // before the output is copied out. Both keep the peak of a large send low.
    qsizetype estimate = 16 * 1024 + body.size() * 4;
    for (const OutgoingAttachment &attachment : attachments)
        estimate += attachment.data.size() / 57 * 78 + 1024;
    GPtr<GMimeStream> out(g_mime_stream_mem_new_with_byte_array(g_byte_array_sized_new(guint(estimate))));
    GMimeFormatOptions *options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, out.get());
    g_mime_format_options_free(options);
    message.reset();
    GByteArray *written = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    built.bytes = QByteArray(reinterpret_cast<const char *>(written->data), qsizetype(written->len));
    return built;
}

} // namespace Velk
