/*
 * Finds HTML img tags and swaps each one that looks like a tracking pixel for a bare <img>,
 * counting the swaps. A tag counts as a tracker when it declares a width or height of 0 or 1, or
 * when its http source holds one of the listed fragments. hasRemoteImages reports whether any img
 * loads over http(s) or any CSS url(http appears. cleanedLink removes listed tracking parameters
 * from a URL's query. Each regex is built once in a function-local static and shared by every
 * call.
 */
#include "Analysis/Detection.h"

#include <QRegularExpression>

namespace Velk::Detection {

const QStringList &trackerFragments()
{
    // Lower-case substrings. isTracker lowercases the source before testing, and any one fragment
    // anywhere in it is enough, so their order does not matter.
    static const QStringList fragments = {
        u"list-manage.com/track"_qs, u"mandrillapp.com/track"_qs, u"sendgrid.net/wf/open"_qs,
        u"sendgrid.net/trk"_qs,      u"ct.sendgrid.net"_qs,       u"mailchimp.com/track"_qs,
        u"hubspotemail.net"_qs,      u"track.hubspot.com"_qs,     u"hs-analytics"_qs,
        u"exct.net"_qs,              u"emltrk.com"_qs,            u"mailtrack.io"_qs,
        u"mixmax.com/api/track"_qs,  u"t.yesware.com"_qs,         u"bananatag.com"_qs,
        u"getnotify.com"_qs,         u"mailstat.us"_qs,           u"pstmrk.it"_qs,
        u"sparkpostmail.com/q"_qs,   u"spgo.io"_qs,               u"createsend1.com/t"_qs,
        u"cmail19.com/t"_qs,         u"cmail20.com/t"_qs,         u"links.iterable.com"_qs,
        u"clicks.mlsend.com"_qs,     u"trk.klclick"_qs,           u"open.convertkit-mail"_qs,
        u"mailgun.org/o/"_qs,        u"mktotracking.com"_qs,      u"mkto-"_qs,
        u"/track/open"_qs,           u"/wf/open"_qs,              u"/open.php"_qs,
        u"/open.aspx"_qs,            u"/beacon"_qs,               u"/pixel.gif"_qs,
        u"/1x1.gif"_qs,
    };
    return fragments;
}

namespace {

constexpr auto regexOptions =
    QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;

const QRegularExpression &imgRegex()
{
    static const QRegularExpression regex(uR"(<img\b[^>]*>)"_qs, regexOptions);
    return regex;
}

const QRegularExpression &tinyRegex()
{
    // Matches a declared size of 0 or 1, with or without px. width="1" and height:0px match, but
    // width="10" does not, since \b fails between the 1 and the 0.
    static const QRegularExpression regex(uR"(\b(?:width|height)\s*[=:]\s*["']?\s*[01](?:px)?\b)"_qs, regexOptions);
    return regex;
}

const QRegularExpression &srcRegex()
{
    // Captures the source up to the first quote, space or >, so a quoted value that holds a space
    // is cut at that space.
    static const QRegularExpression regex(uR"(\bsrc\s*=\s*["']?([^"'\s>]+))"_qs, regexOptions);
    return regex;
}

const QRegularExpression &utmRegex()
{
    // Group 1 keeps the ? or & in front of the parameter, so the replacement leaves that separator
    // behind and cleanedLink tidies the doubled ones afterwards.
    static const QRegularExpression regex(
        uR"(([?&])(utm_[a-z]+|mc_eid|mc_cid|fbclid|gclid|_hsenc|_hsmi|mkt_tok|vero_id|oly_enc_id|oly_anon_id)=[^&#]*)"_qs,
        regexOptions);
    return regex;
}

// Every img tag needs a ">" after it, so the search stops at the last one:
// the same matches, but a page full of unclosed "<img" stays linear.
QStringView imgSearchArea(const QString &html)
{
    // With no > at all, lastIndexOf gives -1 and the view is empty, so no tag matches.
    const qsizetype last = html.lastIndexOf(u'>');
    return QStringView(html).left(last + 1);
}

bool isTracker(QStringView tag)
{
    // A size of 0 or 1 marks the tag whatever its source is, local images included.
    if (tinyRegex().match(tag).hasMatch())
        return true;
    const QRegularExpressionMatch src = srcRegex().match(tag);
    if (!src.hasMatch())
        return false;
    const QString source = src.captured(1).toLower();
    // The http prefix covers https too. Relative, data: and cid: sources are never trackers by
    // address.
    if (!source.startsWith(u"http"))
        return false;
    for (const QString &fragment : trackerFragments()) {
        if (source.contains(fragment))
            return true;
    }
    return false;
}

} // namespace

StrippedTrackers strippingTrackers(const QString &html)
{
    StrippedTrackers result;
    // The view starts at offset 0 of html, so the positions of its matches index html directly.
    auto matches = imgRegex().globalMatch(imgSearchArea(html));
    // Input with no tag is returned unchanged, with removed still 0.
    if (!matches.hasNext()) {
        result.html = html;
        return result;
    }
    result.html.reserve(html.toUtf8().size());
    qsizetype copied = 0;
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const qsizetype start = match.capturedStart(0);
        const qsizetype end = match.capturedEnd(0);
        // Copies the text between the previous tag's end and this tag's start.
        result.html.append(QStringView(html).mid(copied, start - copied));
        const QStringView tag = QStringView(html).mid(start, end - start);
        if (isTracker(tag)) {
            // A bare tag in its place, not nothing: the text on either side
            // must not join into a new tag or address ("<<img width=0>img
            // src=…>") that would load what was stripped.
            result.html.append(u"<img>");
            ++result.removed;
        } else {
            result.html.append(tag);
        }
        copied = end;
    }
    result.html.append(QStringView(html).mid(copied));
    return result;
}

bool hasRemoteImages(const QString &html)
{
    auto matches = imgRegex().globalMatch(imgSearchArea(html));
    while (matches.hasNext()) {
        const QRegularExpressionMatch tag = matches.next();
        const QRegularExpressionMatch src = srcRegex().match(tag.capturedView(0));
        if (src.hasMatch() && src.captured(1).toLower().startsWith(u"http"))
            return true;
    }
    // Searches the whole text, not only up to the last >, so a CSS background such as url(https…)
    // counts even outside any img tag.
    return html.contains(u"url(http", Qt::CaseInsensitive);
}

QUrl cleanedLink(const QUrl &link)
{
    QString text = QString::fromUtf8(link.toEncoded());
    // Only the query is tidied: an "&" or "?" in the path or the fragment is
    // part of the address, and dropping it would open another page.
    const qsizetype queryEnd = text.contains(u'#') ? text.indexOf(u'#') : text.size();
    const qsizetype queryStart = QStringView(text).first(queryEnd).indexOf(u'?');
    if (queryStart < 0)
        return link;
    QString query = text.sliced(queryStart, queryEnd - queryStart);
    // Example: ?utm_source=a&id=3&fbclid=x becomes ?&id=3& here, and the loops below turn it into
    // ?id=3. A query that held only listed parameters ends up empty, leaving no ? at all.
    query.replace(utmRegex(), u"\\1"_qs);
    while (query.contains(u"?&"))
        query.replace(u"?&"_qs, u"?"_qs);
    while (query.contains(u"&&"))
        query.replace(u"&&"_qs, u"&"_qs);
    // Every separator left at the end goes, so cleaning again changes nothing.
    while (query.endsWith(u'?') || query.endsWith(u'&'))
        query.chop(1);
    text.replace(queryStart, queryEnd - queryStart, query);
    // StrictMode rejects anything the edit left malformed, and in that case the original link is
    // returned unchanged.
    const QUrl cleaned = QUrl::fromEncoded(text.toUtf8(), QUrl::StrictMode);
    return cleaned.isValid() ? cleaned : link;
}

} // namespace Velk::Detection
