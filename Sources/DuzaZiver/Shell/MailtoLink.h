#pragma once
// "mailto:" links as the desktop hands them to us: which fields of a new
// message they fill. Pure; no window or model involved.

#include <QString>
#include <QUrl>

#include <optional>

namespace DuzaZiver {

struct MailtoLink {
    QString to;
    QString cc;
    QString subject;
    QString body;
    bool operator==(const MailtoLink &) const = default;
};

// The fields of a "mailto:" link (scheme in any case); none for any other
// link. Query item names count in any case; "bcc" and unknown items are
// ignored; a later "subject", "body" or "cc" wins; each "to" is appended.
std::optional<MailtoLink> parseMailto(const QUrl &url);

// Percent-decoding that fails on a "%" not followed by two hex digits and
// on bytes that are not UTF-8, instead of guessing.
std::optional<QString> strictPercentDecoded(const QString &text);

} // namespace DuzaZiver
