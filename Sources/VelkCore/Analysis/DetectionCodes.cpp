/*
 * Finds one-time sign-in codes and question-like wording in message text. signInCode normalises
 * the subject and the first 1500 characters of the body, records every position of a context word,
 * then scans code-shaped tokens and keeps the one whose start is nearest a context word.
 * asksQuestion looks at the new part of a reply for a question mark or a listed phrase. The word
 * tables and the regex are function-local statics, built once and only read afterwards.
 */
#include "Analysis/Detection.h"

#include <QRegularExpression>

namespace Velk::Detection {

namespace {

// Matched as substrings of lowercased text, so a stem such as "authenticat" also matches its
// longer forms.
const QStringList &contextWords()
{
    static const QStringList words = {
        u"code"_qs,      u"verification"_qs, u"verify"_qs,   u"one-time"_qs,   u"one time"_qs,
        u"otp"_qs,       u"passcode"_qs,     u"sign in"_qs,  u"sign-in"_qs,    u"log in"_qs,
        u"login"_qs,     u"security"_qs,     u"authenticat"_qs, u"confirm"_qs, u"2fa"_qs,
        u"two-factor"_qs, u"c\u00F3digo"_qs, u"codigo"_qs,   u"best\u00E4tigung"_qs, u"v\u00E9rification"_qs,
        u"verifica"_qs,  u"\u30B3\u30FC\u30C9"_qs, u"\u9A8C\u8BC1\u7801"_qs, u"\uC778\uC99D"_qs,
    };
    return words;
}

const QStringList &questionPhrases()
{
    static const QStringList phrases = {
        u"could you"_qs,        u"can you"_qs,         u"would you"_qs,       u"will you"_qs,
        u"please let me know"_qs, u"let me know"_qs,   u"please confirm"_qs,  u"please send"_qs,
        u"please review"_qs,    u"please advise"_qs,   u"are you able"_qs,    u"do you have"_qs,
        u"what do you think"_qs, u"your thoughts"_qs,  u"get back to me"_qs,  u"waiting for your"_qs,
        u"any update"_qs,       u"kannst du"_qs,       u"k\u00F6nnten sie"_qs, u"pouvez-vous"_qs,
        u"puedes"_qs,
    };
    return phrases;
}

// Built once; a function-local static is initialised once even when first calls race.
const QRegularExpression &codeRegex()
{
    // The guards keep a token from being part of a longer word, number, path or address: in
    // "v2.4519" or "4519.50" no code is found, while "4519." at the end of a sentence still
    // matches.
    static const QRegularExpression regex(
        uR"((?<![\w.,/#@:-])(\d{3}[ -]\d{3}|\d{4,8}|[A-Z0-9]{3}-[A-Z0-9]{3})(?![\w/@-]|[.,]\d))"_qs,
        QRegularExpression::UseUnicodePropertiesOption);
    return regex;
}

// A four-digit value from 1990 to 2100 reads as a year, so "2024" in a date line is never offered
// as a code.
bool isYear(QStringView candidate)
{
    if (candidate.size() != 4)
        return false;
    int value = 0;
    for (QChar c : candidate) {
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value >= 1990 && value <= 2100;
}

} // namespace

QString signInCode(const QString &subject, const QString &text)
{
    // Subject and body are searched as one text, so word positions and match positions share one
    // coordinate; the LF keeps the subject from running into the body's first word.
    const QString searched = normalizedForComparison(subject + u'\n' + withLfLineEnds(firstCharacters(text, 1500)));
    const QString lowered = searched.toLower();

    QList<qsizetype> wordPositions;
    for (const QString &word : contextWords()) {
        for (qsizetype at = lowered.indexOf(word); at >= 0; at = lowered.indexOf(word, at + 1))
            wordPositions.append(at);
    }
    if (wordPositions.isEmpty())
        return QString();

    QString best;
    qsizetype bestDistance = -1;
    auto matches = codeRegex().globalMatch(searched);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString candidate = match.captured(1);
        if (isYear(candidate))
            continue;
        const auto digits = std::count_if(candidate.cbegin(), candidate.cend(), [](QChar c) { return c.isDigit(); });
        if (digits <= 3 && !candidate.contains(u'-'))
            continue;
        qsizetype distance = -1;
        for (qsizetype position : wordPositions) {
            // The distance is measured in code units, in either direction, from the match start to
            // the start of each context word.
            const qsizetype d = std::abs(match.capturedStart(0) - position);
            if (distance < 0 || d < distance)
                distance = d;
        }
        // A candidate more than 160 code units from every context word is ignored; among the rest,
        // only a strictly smaller distance replaces the best, so a tie keeps the earlier match.
        if (distance > 160)
            continue;
        if (bestDistance < 0 || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

bool asksQuestion(const QString &text)
{
    // When quotes leave nothing, as in a reply that is all quoted, the whole text is examined
    // instead.
    QString examined = strippingQuotes(text);
    if (examined.isEmpty())
        examined = text;
    examined = normalizedForComparison(firstCharacters(examined, 4000));
    // U+FF1F is the full-width question mark.
    if (examined.contains(u'?') || examined.contains(u'\uFF1F'))
        return true;
    const QString lowered = examined.toLower();
    for (const QString &phrase : questionPhrases()) {
        if (lowered.contains(phrase))
            return true;
    }
    return false;
}

} // namespace Velk::Detection
