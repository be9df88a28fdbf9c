#pragma once
// Turning a fetched part's bytes into what they carry: undoing the
// transfer encoding, and reading text by its charset (through GMime's
// converters) with the usual guesses when the charset is missing or wrong.

#include <QByteArray>
#include <QString>

#include <optional>

namespace Velk::Net::PartDecoding {

// "base64" (tolerant of line breaks, blanks and missing padding) and
// "quoted-printable" are decoded; any other word leaves the bytes as they are.
QByteArray undoTransferEncoding(const QByteArray &bytes, const QString &encoding);

QByteArray decodeBase64(QByteArrayView text);
QByteArray decodeQuotedPrintable(QByteArrayView text);

// Undoes a transfer encoding over a part that arrives in pieces, as
// undoTransferEncoding does over the whole: a Base64 quantum, an escape or
// a line's blanks cut by a piece's end wait for the next piece. Holds no
// more than that cut-off tail between pieces.
class TransferDecoder {
public:
    explicit TransferDecoder(const QString &encoding);
    // The decoded bytes of `piece`, as far as they are complete.
    QByteArray feed(QByteArrayView piece);
    // What is left waiting, decoded as the end of the part.
    QByteArray finish();

private:
    enum class Kind { none, base64, quotedPrintable };
    Kind m_kind = Kind::none;
    quint32 m_bits = 0;
    int m_bitCount = 0;
    bool m_padded = false;
    QByteArray m_waiting;
};

// The bytes as text in `charset`, or none when they do not convert cleanly.
std::optional<QString> convert(const QByteArray &bytes, const QByteArray &charset);

// Text of a part: by the content type's charset parameter (an unknown name
// is read as UTF-8); without one, or when the bytes do not decode with it,
// ISO-2022-JP, UTF-8, Shift_JIS, EUC-JP, Windows-1252, ISO Latin 1, ASCII.
std::optional<QString> text(const QByteArray &bytes, const QString &contentType);

// The text a whole message shows, read by GMime from its raw bytes (for a
// message whose body structure the server described in a way that could not
// be read): the first text/html part that is not an attachment, else the
// first such text/plain part. `contentType` is that part's media type. When
// GMime finds no part at all (broken delimiters), the bytes after the header
// block as plain text, by the header's charset, else UTF-8.
struct MessageText {
    QString text;
    QString contentType;
};
std::optional<MessageText> messageText(const QByteArray &raw);

} // namespace Velk::Net::PartDecoding
