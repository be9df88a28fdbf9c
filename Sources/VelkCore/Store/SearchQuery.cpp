#include "Store/SearchQuery.h"

#include <QTextBoundaryFinder>

namespace Velk {

namespace {

struct ColumnPrefix {
    QLatin1String prefix;
    QLatin1String column;
};

// Tested in this order.
const ColumnPrefix columnPrefixes[] = {
    {QLatin1String("from:"), QLatin1String("sender")},
    {QLatin1String("to:"), QLatin1String("recipients")},
    {QLatin1String("subject:"), QLatin1String("subject")},
};

bool isLetterOrNumber(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

char32_t firstCodePoint(QStringView cluster)
{
    if (cluster.size() >= 2 && cluster[0].isHighSurrogate() && cluster[1].isLowSurrogate())
        return QChar::surrogateToUcs4(cluster[0], cluster[1]);
    return cluster[0].unicode();
}

// Calls f(cluster) for each user-perceived character.
template <typename F>
void forEachCharacter(const QString &text, F &&f)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start)
            f(QStringView(text).mid(start, end - start));
        start = end;
    }
}

// Words are separated only by a blank, a line feed or a tab standing alone
// as a character (a CR LF pair is one character and separates nothing).
QStringList words(const QString &text)
{
    QStringList result;
    QString current;
    forEachCharacter(text, [&](QStringView c) {
        if (c == u" " || c == u"\n" || c == u"\t") {
            if (!current.isEmpty())
                result.append(current);
            current.clear();
        } else {
            current += c;
        }
    });
    if (!current.isEmpty())
        result.append(current);
    return result;
}

// True when the text starts with the prefix and the prefix ends on a
// character boundary (a combining mark after the colon belongs to it).
bool startsWithWhole(const QString &text, QLatin1String prefix)
{
    if (!text.startsWith(prefix))
        return false;
    if (text.size() == prefix.size())
        return true;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(prefix.size());
    return finder.isAtBoundary();
}

} // namespace

QStringList SearchQuery::runs(const QString &text)
{
    QStringList result;
    QString current;
    forEachCharacter(text, [&](QStringView c) {
        if (isLetterOrNumber(firstCodePoint(c))) {
            current += c;
        } else if (!current.isEmpty()) {
            result.append(current);
            current.clear();
        }
    });
    if (!current.isEmpty())
        result.append(current);
    return result;
}

QString SearchQuery::prefixPhrase(const QString &run)
{
    // A letter may carry a quote inside its character (a prepended mark
    // joins the next code point); doubling keeps the phrase closed.
    QString escaped = run;
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1String("\"*");
}

SearchQuery::SearchQuery(const QString &text)
{
    for (const QString &word : words(text)) {
        const QString lower = word.toLower();
        if (lower == QLatin1String("is:unread")) {
            unreadOnly = true;
            continue;
        }
        if (lower == QLatin1String("is:starred") || lower == QLatin1String("is:flagged")) {
            starredOnly = true;
            continue;
        }
        if (lower == QLatin1String("has:attachment") || lower == QLatin1String("has:attachments")) {
            attachmentOnly = true;
            continue;
        }
        QString rest = word;
        QString column;
        for (const ColumnPrefix &p : columnPrefixes) {
            if (startsWithWhole(lower, p.prefix)) {
                column = p.column;
                rest = word.mid(p.prefix.size());
                break;
            }
        }
        for (const QString &run : runs(rest))
            terms.append({column, run});
    }
    if (terms.isEmpty())
        return;
    QStringList phrases;
    for (const Term &term : terms)
        phrases.append(term.column.isEmpty() ? prefixPhrase(term.run)
                                             : term.column + QLatin1String(" : ") + prefixPhrase(term.run));
    ftsExpression = phrases.join(QLatin1Char(' '));
}

} // namespace Velk
