#pragma once
// What the IMAP client gives back: folders, select results, fetched
// messages with their envelope and flat body-part list, UID sets, and the
// decoders that read them from parsed response values.

#include "Net/ImapParser.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace Velk::Net {

struct ImapMailbox {
    QString name;    // display name, RFC 2047 words decoded
    QString address; // local@domain (or the local part alone)
    bool operator==(const ImapMailbox &) const = default;
};

// One entry of an address list: a single mailbox, or a named group.
struct ImapAddress {
    std::optional<QString> group;
    QList<ImapMailbox> mailboxes;
};

// The mailboxes of a list with every group replaced by its members.
QList<ImapMailbox> flattenAddresses(const QList<ImapAddress> &list);

struct ImapEnvelope {
    std::optional<QDateTime> date;
    std::optional<QString> subject;
    QList<ImapAddress> from, sender, replyTo, to, cc, bcc;
    std::optional<QString> inReplyTo; // as sent, "<local@domain>"
    std::optional<QString> messageId;
};

struct ImapBodyPart {
    QList<int> section;        // empty for the top multipart of a message
    QByteArray type, subtype;  // as the server gives them
    QList<std::pair<QByteArray, QString>> parameters; // RFC 2231 decoded
    std::optional<QString> disposition;
    std::optional<QString> transferEncoding;
    std::optional<QString> filename; // from the disposition, else "name"
    std::optional<QString> contentId;
    std::optional<qint64> size;

    QString sectionText() const; // "1.2"
    QString mimeType() const;    // "type/subtype"
    QString contentType() const; // "type/subtype; key=value ..."
    std::optional<QString> parameter(QByteArrayView name) const;
    bool isMultipart() const { return type.compare("multipart", Qt::CaseInsensitive) == 0; }
    // message/rfc822 or message/global: a whole message carried inside.
    bool isAttachedMessage() const;
};

// The parts that belong to the message itself: an attached message stays
// as one part, and the parts inside it are left out.
QList<ImapBodyPart> ownParts(const QList<ImapBodyPart> &parts);

struct ImapMessage {
    quint32 sequence = 0;
    std::optional<quint32> uid;
    std::optional<ImapEnvelope> envelope;
    std::optional<QDateTime> internalDate;
    std::optional<QStringList> flags;
    std::optional<qint64> size;
    QList<ImapBodyPart> parts; // body-structure order; empty when not asked for
    bool hasBodyStructure = false;
    QList<std::pair<QString, QString>> headerFields; // unfolded, in order
    QMap<QString, QByteArray> sections;              // "1.2" or "HEADER" -> bytes
    std::optional<quint64> gmThreadId;
    std::optional<quint64> gmMessageId;
    // Items the server sent that could not be read (or were too large to
    // keep), by name: "BODYSTRUCTURE", "ENVELOPE", "BODY[1]" ...
    QList<QByteArray> unreadableItems;
};

struct ImapFolderInfo {
    QString name;                // decoded from modified UTF-7
    QStringList attributes;      // "\\HasNoChildren", "\\Sent" ...
    std::optional<QChar> delimiter;
    bool hasAttribute(const QString &attribute) const;
    bool selectable() const;
};

struct ImapSelectInfo {
    quint32 exists = 0;
    quint32 recent = 0;
    quint32 uidValidity = 0;
    quint32 uidNext = 0;
    quint64 highestModSeq = 0;
    QStringList flags;
    QStringList permanentFlags;
    bool readOnly = false;
};

struct ImapCopyUid {
    quint32 uidValidity = 0;
    QList<quint32> sourceUids;
    QList<quint32> destinationUids;
};

struct ImapAppendUid {
    quint32 uidValidity = 0;
    quint32 uid = 0;
};

// An unsolicited or IDLE event.
struct ImapEvent {
    enum class Kind { exists, expunge, vanished, recent, fetch, fetchUid, flags, alert, capability, bye };
    Kind kind = Kind::exists;
    quint32 number = 0;
    QString text;
};

namespace ImapSet {
// "1:3,7,9:10" from a list of numbers (sorted, duplicates merged).
QByteArray fromNumbers(QList<quint32> numbers);
// The numbers of a set without "*"; none when malformed or over `cap` members.
std::optional<QList<quint32>> toNumbers(QByteArrayView set, qsizetype cap = 1'000'000);
} // namespace ImapSet

namespace MailboxName {
QByteArray encode(const QString &name); // modified UTF-7
QString decode(QByteArrayView name);    // modified UTF-7; bytes kept when invalid
} // namespace MailboxName

namespace ImapDecode {
// Each returns false for a value of the wrong shape.
bool envelope(const ImapValue &v, ImapEnvelope &out);
// A structure that does not follow the grammar gives false and no parts;
// an unreadable media type reads as text/plain in US-ASCII.
bool bodyStructure(const ImapValue &v, QList<ImapBodyPart> &out);
// Reads what it can: an item it cannot read is named in unreadableItems
// and the others are kept. False only when the value is no list. With the
// owning response, literal sections are shared with it rather than copied.
bool fetchItems(const ImapValue &list, ImapMessage &out, const ImapResponse *owner = nullptr);
bool listEntry(const ImapResponse &r, ImapFolderInfo &out);
std::optional<QDateTime> internalDate(QByteArrayView text);
// Header fields from a header block: unfolded, RFC 2047 words left as they are.
QList<std::pair<QString, QString>> headerFields(QByteArrayView block);
// RFC 2047 encoded words and raw 8-bit text to Unicode.
QString headerText(QByteArrayView raw);
QString phrase(QByteArrayView raw);
std::optional<QDateTime> headerDate(QByteArrayView raw);

// What the client reads of whole responses.
// SELECT's untagged data (EXISTS, RECENT, FLAGS, OK with a code) into
// `info`; false for a response that is none of them.
bool selectData(const ImapResponse &r, ImapSelectInfo &info);
// The response codes of SELECT: UIDVALIDITY, UIDNEXT, HIGHESTMODSEQ,
// PERMANENTFLAGS, READ-ONLY.
void selectCode(const ImapResponse &r, ImapSelectInfo &info);
// The numbers of an untagged SEARCH; none when one is no 32-bit number.
std::optional<QList<quint32>> searchNumbers(const ImapResponse &r);
std::optional<ImapCopyUid> copyUid(const ImapResponse &r);
std::optional<ImapAppendUid> appendUid(const ImapResponse &r);
// The event an unsolicited response reports, if any.
std::optional<ImapEvent> event(const ImapResponse &r);
} // namespace ImapDecode

namespace ImapEncode {
// The APPEND date-time argument, quoted and in UTC ("\"07-Dec-2026 10:00:00
// +0000\""); none for a moment outside the four-digit years.
std::optional<QByteArray> internalDate(const QDateTime &when);
} // namespace ImapEncode

} // namespace Velk::Net
