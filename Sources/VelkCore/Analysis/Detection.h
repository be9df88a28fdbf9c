#pragma once
// Analysis module: message analysis (Detection), provider presets and the
// keyring (Providers), mail-server discovery. Uses Records only; never the
// store.
//
// Stateless analysis of messages: no store, no network, no shared state.
// Every function may be called from any thread.

#include "Records/Models.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace Velk::Detection {

// The conversation key: the account id, ":" and the root message id, or
// ":u:<folder>:<uid>" when the message names no id at all.
QString threadKey(const QString &accountId, const QString &messageId, const QString &inReplyTo,
                  const QStringList &references, qint64 fallbackUid, qint64 folderId);

bool isBulk(const QString &fromAddress, const QString &listUnsubscribe, const QString &listId,
            const QString &precedence, const QString &autoSubmitted);

// "primary", "social", "updates" or "promotions"; only bulk mail leaves primary.
QString category(const QString &fromAddress, const QString &subject, bool isBulk, const QString &listUnsubscribe,
                 const QString &otpCode);

// The word tables, exposed for tests and for the demo mailbox.
const QStringList &bulkLocalParts();
const QStringList &socialDomains();
const QStringList &updateWords();
const QStringList &promotionPhrases();
const QStringList &promotionalLocalParts();

// Readable plain text of an HTML body, lines separated by LF. One pass; an
// unterminated tag or comment drops the rest of the input.
QString plainText(const QString &html);

// One line of at most `limit` user-perceived characters, built from the new
// part of the text (or the whole text when only quotes are there).
QString snippet(const QString &text, qsizetype limit);

// The lines of a text, split at CR LF, CR and LF alike.
QStringList lines(const QString &text);
// The text with every line end written as LF.
QString withLfLineEnds(const QString &text);

// The new part of a reply: quoted lines dropped, cut at the first reply
// header or signature separator.
QString strippingQuotes(const QString &text);

// NFC in time linear in the text's length; a user-perceived character of
// more than 32 code units (a long run of marks) is kept as it is.
QString normalizedForComparison(const QString &text);

// The first `count` user-perceived characters of a text, and their number.
QString firstCharacters(const QString &text, qsizetype count);
qsizetype characterCount(const QString &text);

// A one-time code near a context word, as written in the text, or empty text.
QString signInCode(const QString &subject, const QString &text);

// Whether the new part of a message asks its reader something.
bool asksQuestion(const QString &text);

// The first event of a calendar text, or none without a UID or a readable DTSTART.
std::optional<Invite> parseInvite(const QString &ics);
// The invitation as a METHOD:PUBLISH calendar for the user's calendar program.
QString calendarFile(const Invite &invite);
// A METHOD:REPLY calendar answering the invitation with `status`
// ("ACCEPTED", "DECLINED" or "TENTATIVE").
QString inviteReply(const Invite &invite, const QString &attendeeEmail, const QString &attendeeName,
                    const QString &status, const QDateTime &now);

struct StrippedTrackers {
    QString html;
    qsizetype removed = 0;
};

// The HTML without one-pixel images and images from known tracking
// addresses; each is cut down to a bare "<img>", which loads nothing.
StrippedTrackers strippingTrackers(const QString &html);
// Whether the HTML would load an image over the network.
bool hasRemoteImages(const QString &html);
// The link without tracking parameters in its query, path and fragment
// untouched; the link unchanged when the cleaned text does not read as a
// URL. Cleaning the result again changes nothing.
QUrl cleanedLink(const QUrl &link);

const QStringList &trackerFragments();

} // namespace Velk::Detection
