/*
 * Turns a conversation's message records into cards and then into the single HTML document the
 * reading page renders. items() builds one Item per message with sender, recipients, time,
 * attachments and body state, and setBody strips tracker markup from HTML bodies or, for plain
 * text, splits off the quoted tail. document() joins a content policy carrying a nonce, the
 * bundled style sheet with the accent and appearance written in, the items as JSON, and the
 * bundled page script. page() chains items and document with no failures and nothing being
 * fetched.
 */
#include "Reading/ThreadHTML.h"

#include "Model/Avatar.h"
#include "Model/Format.h"
#include "Model/Theme.h"

#include "Analysis/Detection.h"
#include "Engine/Engine.h"

#include <QFile>
#include <QUuid>

namespace DuzaZiver::ThreadHTML {

using Velk::Account;
using Velk::MailAddress;
using Velk::MessageRecord;

namespace {

// Reads a bundled Qt resource. A missing or unreadable resource yields an empty string, so the
// page is built without that part rather than failing.
QString resource(const char *path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

const QString &styleSheet()
{
    // Read once on first use and kept for the life of the program.
    static const QString text = resource(":/reading/page.css");
    return text;
}

const QString &pageScript()
{
    static const QString text = resource(":/reading/page.js");
    return text;
}

bool isOwnAddress(const QString &address, const QList<Account> &accounts)
{
    for (const Account &account : accounts)
        if (address.compare(account.email, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Joins the To entries, then the Cc entries, and names at most four, with own accounts shown as
// "me". For example, six recipients give "to A, B, C, D and 2 more".
QString recipientsLine(const MessageRecord &message, const QList<Account> &accounts)
{
    QList<MailAddress> recipients = MessageRecord::decodeAddresses(message.toList);
    recipients += MessageRecord::decodeAddresses(message.ccList);
    if (recipients.isEmpty())
        return QString();
    QStringList shown;
    for (qsizetype i = 0; i < recipients.size() && i < 4; ++i) {
        const MailAddress &r = recipients.at(i);
        shown += isOwnAddress(r.address, accounts) ? QStringLiteral("me") : (r.name.isEmpty() ? r.address : r.name);
    }
    QString line = QStringLiteral("to ") + shown.join(QStringLiteral(", "));
    if (recipients.size() > 4)
        line += QStringLiteral(" and %1 more").arg(recipients.size() - 4);
    return line;
}

void setBody(Item &item, const MessageRecord &message)
{
    // An HTML body takes priority. Trackers are stripped first, and the remote-image and cid:
    // checks run on the stripped markup.
    if (!message.bodyHTML.isEmpty()) {
        const Velk::Detection::StrippedTrackers cleaned = Velk::Detection::strippingTrackers(message.bodyHTML);
        item.html = cleaned.html;
        item.trackers = cleaned.removed;
        item.remoteImages = Velk::Detection::hasRemoteImages(cleaned.html);
        item.hasCid = cleaned.html.contains(QLatin1String("cid:"), Qt::CaseInsensitive);
        return;
    }
    // With bodyState 0 and no HTML, text stays unset, and items() marks such a card as loading.
    if (message.bodyState == 0)
        return;
    if (message.bodyState == MessageRecord::bodyTooLarge) {
        item.text = textHTML(QStringLiteral("This message is too large to show. Download it to open it in another program."));
        return;
    }
    const QString body = Velk::Detection::withLfLineEnds(message.bodyText);
    const QString stripped = Velk::Detection::strippingQuotes(body);
    QString shown = body;
    QString tail;
    // The quote-stripped text is shown only when it occurs verbatim in the body and removes more
    // than 8 characters. Otherwise the whole body is shown, so short quotes stay inline.
    if (!stripped.isEmpty() && body.contains(stripped) &&
        Velk::Detection::characterCount(body) - Velk::Detection::characterCount(stripped) > 8) {
        shown = stripped;
        // Everything after the first occurrence of the stripped text, trimmed, becomes the quoted
        // part.
        tail = body.mid(body.indexOf(stripped) + stripped.size()).trimmed();
    }
    item.text = textHTML(shown.isEmpty() ? QStringLiteral("(This message has no text.)") : shown);
    if (!tail.isEmpty())
        item.quoted = textHTML(tail);
}

} // namespace

AccentShades accentShades(const QString &accentWord)
{
    // An accent word that fromWord does not know falls back to coral.
    const AccentTheme::Case theme = AccentTheme::fromWord(accentWord).value_or(AccentTheme::coral);
    return {AccentTheme::deepHex(theme), AccentTheme::hex(theme)};
}

QString contentPolicy(const QString &nonce, bool allowImages)
{
    // Nothing loads by default, and only scripts carrying this nonce run, so inline scripts in a
    // message body are blocked. Remote http(s) images are permitted only when allowImages is set,
    // while data: and cid: images always are.
    return QStringLiteral("default-src 'none'; script-src 'nonce-") + nonce +
           QStringLiteral("'; style-src 'unsafe-inline'; img-src ") +
           (allowImages ? QStringLiteral("data: cid: https: http:") : QStringLiteral("data: cid:")) +
           QStringLiteral("; font-src data:; frame-src about: data:");
}

QList<Item> items(const QList<MessageRecord> &messages, const QList<Account> &accounts, bool expandAll,
                  const QHash<qint64, QString> &failures, const QSet<qint64> &fetching)
{
    QList<Item> out;
    out.reserve(messages.size());
    const qsizetype n = messages.size();
    for (qsizetype i = 0; i < n; ++i) {
        const MessageRecord &message = messages.at(i);
        Item item;
        // A record with no id gets 0, and that 0 is also the key used to look it up in failures
        // and fetching.
        item.id = message.id.value_or(0);
        item.name = isOwnAddress(message.fromAddress, accounts)
                        ? QStringLiteral("Me")
                        : (message.fromName.isEmpty() ? message.fromAddress : message.fromName);
        item.address = message.fromAddress;
        item.initials = Avatar::initials(message.fromName, message.fromAddress);
        item.color = Avatar::hex(message.fromAddress.isEmpty() ? message.fromName : message.fromAddress);
        item.to = recipientsLine(message, accounts);
        item.time = Format::longDate(message.sentDate());
        item.snippet = message.snippet;
        // With three or more messages, every card except the newest starts collapsed unless
        // expandAll is set; with one or two messages, all cards are open. For example, n=3 gives
        // collapsed, collapsed, open.
        item.collapsed = !expandAll && i != n - 1 && n > 2;
        // A message too large to show downloads whole, as the server keeps it.
        if (message.bodyState == MessageRecord::bodyTooLarge)
            item.attachments += Attachment{QString(), QStringLiteral("message.eml"), Format::fileSize(message.size),
                                           QStringLiteral("EML")};
        // Real attachments follow the .eml chip, in the order attachmentList returns them.
        for (const Velk::AttachmentInfo &attachment : message.attachmentList())
            item.attachments += Attachment{attachment.section, attachment.filename,
                                           Format::fileSize(attachment.size), icon(attachment.mimeType)};
        const auto failure = failures.constFind(item.id);
        const bool missing = message.bodyHTML.isEmpty() && message.bodyText.isEmpty();
        // A recorded failure is shown only while the message still has no body and bodyState is 0
        // or 2. Once a body exists, the failure is ignored and the body is shown.
        if (failure != failures.cend() && (message.bodyState == 0 || message.bodyState == 2) && missing) {
            // A message the server no longer has is not a failure to load.
            item.failure = *failure == Velk::MailEngine::messageGoneText()
                               ? *failure
                               : QStringLiteral("This message could not be loaded. ") + *failure;
        } else if (message.bodyState == 2 && fetching.contains(item.id) && missing) {
            item.loading = true; // the prefetch could not bring it; it is on its way now
        } else {
            // The card is loading exactly when bodyState is 0, even if setBody left it with no
            // body.
            setBody(item, message);
            item.loading = message.bodyState == 0;
        }
        out += std::move(item);
    }
    return out;
}

QString document(const QList<Item> &items, bool allowImages, const Look &look, QString nonce)
{
    // A fresh nonce for each document: a UUID with its braces and dashes removed, which leaves 32
    // hex digits.
    if (nonce.isEmpty())
        nonce = QUuid::createUuid().toString(QUuid::WithoutBraces).remove(QLatin1Char('-'));
    const AccentShades shades = accentShades(look.accent);
    QString style = styleSheet();
    // The style sheet's literal accent colours are replaced with the user's shades. The dark media
    // query becomes "all" or "not all", so the dark rules follow the app's look and not the
    // system's.
    style.replace(QLatin1String("#E8431F"), shades.light);
    style.replace(QLatin1String("#FF7A4D"), shades.dark);
    style.replace(QLatin1String("(prefers-color-scheme: dark)"), look.dark ? QLatin1String("all") : QLatin1String("not all"));

    const QString json = itemsJSON(items);
    QString page;
    // Reserves the known parts plus room for the fixed markup, so the string does not regrow.
    page.reserve(json.size() + style.size() + pageScript().size() + 512);
    page += QLatin1String("<!doctype html><html><head><meta charset=\"utf-8\">\n<meta http-equiv=\"Content-Security-Policy\" content=\"");
    page += contentPolicy(nonce, allowImages);
    page += QLatin1String("\">\n<style>");
    page += style;
    // The nonce on the script tag must match the one in the policy, or the page script is blocked.
    page += QLatin1String("</style></head><body><div id=\"thread\"></div>\n<script nonce=\"");
    page += nonce;
    // MESSAGES and ALLOW_IMAGES are declared before page.js in the same script element, so the
    // script can read them when it starts.
    page += QLatin1String("\">const MESSAGES = ");
    page += json;
    page += QLatin1String("; const ALLOW_IMAGES = ");
    page += allowImages ? QLatin1String("true") : QLatin1String("false");
    page += QLatin1Char(';');
    page += pageScript();
    page += QLatin1String("</script>\n</body></html>");
    return page;
}

QString page(const QList<MessageRecord> &messages, const QList<Account> &accounts, bool allowImages, bool expandAll,
             const Look &look)
{
    // failures and fetching take their empty defaults, so no card shows a failure or a re-fetch.
    return document(items(messages, accounts, expandAll), allowImages, look);
}

QString icon(const QString &mimeType)
{
    // Checks run in order and the first match wins. For example, a spreadsheetml type containing
    // both "sheet" and "document" is XLS, because the sheet test comes before the DOC test.
    const QString type = mimeType.toLower();
    auto has = [&type](const char *word) { return type.contains(QLatin1String(word)); };
    if (type.startsWith(QLatin1String("image/")))
        return QStringLiteral("IMG");
    if (has("pdf"))
        return QStringLiteral("PDF");
    if (has("zip") || has("compress"))
        return QStringLiteral("ZIP");
    if (has("sheet") || has("excel") || has("csv"))
        return QStringLiteral("XLS");
    if (has("word") || has("document"))
        return QStringLiteral("DOC");
    if (type.startsWith(QLatin1String("audio/")))
        return QStringLiteral("AUD");
    if (type.startsWith(QLatin1String("video/")))
        return QStringLiteral("VID");
    if (has("calendar"))
        return QStringLiteral("ICS");
    return QStringLiteral("FILE");
}

} // namespace DuzaZiver::ThreadHTML
