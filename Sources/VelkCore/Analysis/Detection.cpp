/*
 * Classifies mail from its headers. The word and domain tables feed isBulk, which decides whether
 * a message is bulk mail, and category, which sorts bulk mail into social, updates or promotions
 * and everything else into primary. threadKey derives the key that groups messages into a thread.
 * Text is compared in lowercase NFC, and each table is a function-local static built on first use
 * and returned by reference.
 */
#include "Analysis/Detection.h"

namespace Velk::Detection {

// Matched against a lowercase local part, either exactly or when followed by '-', '+' or '.'.
const QStringList &bulkLocalParts()
{
    static const QStringList words = {
        u"noreply"_qs, u"no-reply"_qs, u"no_reply"_qs, u"donotreply"_qs, u"do-not-reply"_qs,
        u"do_not_reply"_qs, u"newsletter"_qs, u"newsletters"_qs, u"notifications"_qs, u"notification"_qs,
        u"mailer"_qs, u"mailer-daemon"_qs, u"marketing"_qs, u"digest"_qs, u"offers"_qs, u"deals"_qs,
        u"alerts"_qs, u"bounce"_qs, u"bounces"_qs, u"updates"_qs, u"postmaster"_qs,
    };
    return words;
}

const QStringList &socialDomains()
{
    static const QStringList domains = {
        u"facebookmail.com"_qs, u"facebook.com"_qs, u"instagram.com"_qs, u"twitter.com"_qs, u"x.com"_qs,
        u"linkedin.com"_qs, u"pinterest.com"_qs, u"reddit.com"_qs, u"redditmail.com"_qs, u"tiktok.com"_qs,
        u"snapchat.com"_qs, u"tumblr.com"_qs, u"youtube.com"_qs, u"quora.com"_qs, u"discord.com"_qs,
        u"whatsapp.com"_qs, u"telegram.org"_qs, u"meetup.com"_qs, u"nextdoor.com"_qs, u"flickr.com"_qs,
        u"vimeo.com"_qs, u"twitch.tv"_qs, u"mastodon.social"_qs, u"medium.com"_qs, u"strava.com"_qs,
        u"goodreads.com"_qs,
    };
    return domains;
}

const QStringList &updateWords()
{
    static const QStringList words = {
        u"receipt"_qs, u"invoice"_qs, u"order"_qs, u"shipped"_qs, u"shipping"_qs, u"delivery"_qs,
        u"delivered"_qs, u"payment"_qs, u"paid"_qs, u"refund"_qs, u"confirm"_qs, u"confirmation"_qs,
        u"verification"_qs, u"verify"_qs, u"security"_qs, u"password"_qs, u"sign-in"_qs, u"sign in"_qs,
        u"login"_qs, u"statement"_qs, u"booking"_qs, u"reservation"_qs, u"ticket"_qs, u"itinerary"_qs,
        u"reminder"_qs, u"renewal"_qs, u"subscription"_qs, u"your account"_qs, u"alert"_qs, u"notice"_qs,
        u"appointment"_qs, u"bill"_qs, u"transaction"_qs, u"otp"_qs, u"code"_qs, u"welcome"_qs,
        u"activated"_qs, u"expires"_qs, u"expiring"_qs, u"trial"_qs, u"report is ready"_qs, u"digest"_qs,
    };
    return words;
}

// Matched as substrings of the lowercased subject. The space in "save " means "save 20%" matches
// but "saved" does not.
const QStringList &promotionPhrases()
{
    static const QStringList phrases = {
        u"% off"_qs, u"sale"_qs, u"deal"_qs, u"offer"_qs, u"discount"_qs, u"save "_qs, u"savings"_qs,
        u"free shipping"_qs, u"new arrivals"_qs, u"limited time"_qs, u"coupon"_qs, u"promo"_qs,
        u"last chance"_qs, u"ends tonight"_qs, u"ends today"_qs, u"shop now"_qs, u"black friday"_qs,
        u"cyber monday"_qs, u"exclusive"_qs, u"clearance"_qs, u"gift guide"_qs, u"just dropped"_qs,
        u"back in stock"_qs, u"bestseller"_qs, u"flash"_qs,
    };
    return phrases;
}

const QStringList &promotionalLocalParts()
{
    static const QStringList words = {
        u"marketing"_qs, u"deals"_qs, u"offers"_qs, u"promo"_qs, u"promotions"_qs, u"newsletter"_qs,
        u"newsletters"_qs, u"news"_qs, u"sales"_qs, u"shop"_qs, u"store"_qs, u"hello"_qs,
    };
    return words;
}

namespace {

// Canonically equivalent texts compare equal: compare in NFC.
QString nfc(const QString &text)
{
    return normalizedForComparison(text);
}

struct AddressPieces {
    QString local;
    QString domain;
};

// Empty pieces are skipped, so "a@@b" gives local "a" and domain "b", "@b" gives local "b" with no
// domain, and pieces after the second are dropped.
AddressPieces pieces(const QString &address)
{
    const QStringList parts = address.split(QLatin1Char('@'), Qt::SkipEmptyParts);
    return {parts.value(0), parts.value(1)};
}

// The local part is a table word, or such a word followed by one of `separators`.
bool matchesLocalPart(const QString &local, const QStringList &table, QStringView separators)
{
    for (const QString &word : table) {
        if (local == word)
            return true;
        // "noreply-billing" matches "noreply" through '-'. "noreplyx" matches nothing, because 'x'
        // is not a separator.
        if (local.size() > word.size() && local.startsWith(word) && separators.contains(local.at(word.size())))
            return true;
    }
    return false;
}

bool containsAny(const QString &text, const QStringList &table)
{
    for (const QString &entry : table) {
        if (text.contains(entry))
            return true;
    }
    return false;
}

// Strips '<', '>' and spaces from both ends only; inner characters are kept.
QString trimmedId(const QString &id)
{
    qsizetype begin = 0;
    qsizetype end = id.size();
    auto trimmable = [](QChar c) { return c == u'<' || c == u'>' || c == u' '; };
    while (begin < end && trimmable(id.at(begin)))
        ++begin;
    while (end > begin && trimmable(id.at(end - 1)))
        --end;
    return id.mid(begin, end - begin);
}

} // namespace

// The root is the first non-empty reference, else In-Reply-To, else the message id. "<abc@x>"
// gives "acct:abc@x". With no id at all, folder 5 and uid 42 give "acct:u:5:42".
QString threadKey(const QString &accountId, const QString &messageId, const QString &inReplyTo,
                  const QStringList &references, qint64 fallbackUid, qint64 folderId)
{
    QString root;
    for (const QString &reference : references) {
        if (!reference.isEmpty()) {
            root = reference;
            break;
        }
    }
    if (root.isEmpty())
        root = inReplyTo.isEmpty() ? messageId : inReplyTo;
    if (!root.isEmpty())
        return accountId + QLatin1Char(':') + trimmedId(root);
    return accountId + QStringLiteral(":u:") + QString::number(folderId) + QLatin1Char(':') +
           QString::number(fallbackUid);
}

bool isBulk(const QString &fromAddress, const QString &listUnsubscribe, const QString &listId,
            const QString &precedence, const QString &autoSubmitted)
{
    // Either list header on its own makes the message bulk.
    if (!listUnsubscribe.isEmpty() || !listId.isEmpty())
        return true;
    const QString precedenceWord = nfc(precedence).toLower();
    if (precedenceWord == u"bulk" || precedenceWord == u"list" || precedenceWord == u"junk")
        return true;
    const QString autoWord = nfc(autoSubmitted).toLower();
    // Any Auto-Submitted value other than "no" counts as bulk.
    if (!autoWord.isEmpty() && autoWord != u"no")
        return true;
    const QString local = nfc(pieces(fromAddress).local).toLower();
    return matchesLocalPart(local, bulkLocalParts(), u"-+.");
}

QString category(const QString &fromAddress, const QString &subject, bool isBulk, const QString &listUnsubscribe,
                 const QString &otpCode)
{
    if (!isBulk)
        return QStringLiteral("primary");
    // A domain matches exactly or as a subdomain: "mail.instagram.com" is social,
    // "notinstagram.com" is not.
    const AddressPieces address = pieces(nfc(fromAddress).toLower());
    for (const QString &domain : socialDomains()) {
        if (address.domain == domain || address.domain.endsWith(QLatin1Char('.') + domain))
            return QStringLiteral("social");
    }
    // The order decides ties. An OTP code, then update words, win over promotion phrases, so a
    // subject like "order 20% off" is updates.
    if (!otpCode.isEmpty())
        return QStringLiteral("updates");
    const QString lowered = nfc(subject).toLower();
    if (containsAny(lowered, updateWords()))
        return QStringLiteral("updates");
    // Once no update word is found, a List-Unsubscribe header alone is enough for promotions.
    if (containsAny(lowered, promotionPhrases()) || !listUnsubscribe.isEmpty())
        return QStringLiteral("promotions");
    if (matchesLocalPart(address.local, promotionalLocalParts(), u"-."))
        return QStringLiteral("promotions");
    // Bulk mail that matches nothing above falls back to updates.
    return QStringLiteral("updates");
}

} // namespace Velk::Detection
