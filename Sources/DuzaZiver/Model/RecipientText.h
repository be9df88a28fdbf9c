#pragma once
// Recipients as typed in the address fields and as a compose seed writes
// them. Plain text work on the core's records only.

#include "Records/Models.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace DuzaZiver::RecipientText {

// Split at ",", ";" and line breaks outside double quotes; each entry
// "Name <address>" or a bare address, with an "@".
QList<Velk::MailAddress> parse(const QString &text);
// The entries of such a text that give no address, as typed, in order.
QStringList unreadable(const QString &text);
// One recipient as a seed writes it: a display name that could change the
// recipients when typed back goes in double quotes.
QString seed(const Velk::MailAddress &address);
QString seeds(const QList<Velk::MailAddress> &addresses);

// Spaces and tabs trimmed at both ends.
QString trimmedBlanks(const QString &text);

} // namespace DuzaZiver::RecipientText
