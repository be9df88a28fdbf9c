// Typed search text parsed alone, without the index: fast enough to reach
// the parser's corners (the searchquery target also runs each query). Any
// text gives terms that are whole runs of letters and numbers taken from
// it, and a full-text expression that holds nothing but those terms, each
// in one quoted prefix phrase, so typed text never reaches the engine's
// syntax.

#include "Store/SearchQuery.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace Velk;

namespace {

[[noreturn]] void fail(const char *what, const QString &text)
{
    std::fprintf(stderr, "%s for %s\n", what, text.toUtf8().toHex().constData());
    std::abort();
}

// The terms an expression of the form  [column " : "] "run"*  (phrases
// joined by one blank, quotes inside a run doubled) stands for; none when
// the expression has any other shape.
std::optional<QList<SearchQuery::Term>> termsOf(const QString &expression)
{
    QList<SearchQuery::Term> terms;
    qsizetype i = 0;
    while (i < expression.size()) {
        if (!terms.isEmpty()) {
            if (expression.at(i) != u' ')
                return std::nullopt;
            ++i;
        }
        SearchQuery::Term term;
        const qsizetype quote = expression.indexOf(u'"', i);
        if (quote < 0)
            return std::nullopt;
        if (quote > i) {
            if (!expression.mid(i, quote - i).endsWith(QLatin1String(" : ")))
                return std::nullopt;
            term.column = expression.mid(i, quote - i - 3);
        }
        i = quote + 1;
        for (;;) {
            if (i >= expression.size())
                return std::nullopt;
            if (expression.at(i) == u'"') {
                if (i + 1 < expression.size() && expression.at(i + 1) == u'"') {
                    term.run += u'"';
                    i += 2;
                    continue;
                }
                break;
            }
            term.run += expression.at(i++);
        }
        if (i + 1 >= expression.size() || expression.at(i + 1) != u'*')
            return std::nullopt;
        i += 2;
        terms.append(term);
    }
    return terms;
}

bool sameTerms(const QList<SearchQuery::Term> &a, const QList<SearchQuery::Term> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SearchQuery::Term &x, const SearchQuery::Term &y) {
        return x.column == y.column && x.run == y.run;
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const SearchQuery query(text);
    if (query.terms.isEmpty() != !query.ftsExpression)
        fail("an expression without terms, or terms without one", text);
    for (const SearchQuery::Term &term : query.terms) {
        if (!term.column.isEmpty() && term.column != QLatin1String("sender") && term.column != QLatin1String("recipients")
            && term.column != QLatin1String("subject"))
            fail("an unknown column", text);
        if (SearchQuery::runs(term.run) != QStringList{term.run} || !text.contains(term.run))
            fail("a term that is not one run of the text", text);
    }
    if (query.ftsExpression) {
        const std::optional<QList<SearchQuery::Term>> read = termsOf(*query.ftsExpression);
        if (!read || !sameTerms(*read, query.terms))
            fail("an expression that is not the terms' quoted phrases", text);
    }
    return 0;
}
