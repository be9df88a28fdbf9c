#pragma once
// An outgoing message as the mail server receives it: the MIME text built
// with GMime (CRLF line ends; 7-bit transfer encodings, except an attached
// message with 8-bit lines, which goes 8bit) and the envelope.
// Blind copies are envelope recipients only; no Bcc header is written.

#include "Records/Models.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace Velk {

struct OutgoingAttachment {
    QString fileName;
    QString mimeType;
    QByteArray data;

    // The file's bytes, named by the path's last component and typed by its
    // extension. Throws MailError::server when the file can not be read.
    static OutgoingAttachment fromFile(const QString &path);
    // An answer to a calendar invitation.
    static OutgoingAttachment inviteReply(const QByteArray &calendar);
};

struct BuiltMessage {
    QByteArray bytes;
    // The envelope: the sender's address, then every To, Cc and Bcc address
    // once, in that order; a local part that needs it in quotes, as in the
    // headers.
    QString sender;
    QStringList recipients;
    // Without angle brackets.
    QString messageId;
};

struct OutgoingMessage {
    MailAddress from;
    QList<MailAddress> to;
    QList<MailAddress> cc;
    QList<MailAddress> bcc;
    QString subject;
    QString body;
    // As stored: with or without angle brackets; empty for none.
    QString inReplyTo;
    // Message-IDs separated by blanks; empty for none.
    QString references;
    QList<OutgoingAttachment> attachments;
    // The Date header; now when invalid.
    QDateTime date;

    // Throws MailError::server when an address or a name could add a header
    // or a command (a line break, and in an address also a blank or an angle
    // bracket), when an address lacks the part before or after its "@" or
    // its domain is no domain, or when there is no recipient. What a reader
    // parses back is what was given: the subject on one line, names and
    // subject without blanks at their ends.
    BuiltMessage build() const;

    // "<id>" from an id with or without brackets; empty for an empty id.
    static QString inReplyToHeader(const QString &inReplyTo);
    // Every id of the chain in brackets, joined by single blanks.
    static QString referencesHeader(const QString &references);
};

} // namespace Velk
