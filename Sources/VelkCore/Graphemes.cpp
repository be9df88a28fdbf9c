/*
 * Counts and cuts text at the extended grapheme cluster boundaries that QTextBoundaryFinder
 * reports, walking forward from the start of the text.
 */
#include "Graphemes.h"

#include <QTextBoundaryFinder>

namespace Velk::Graphemes {

qsizetype count(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype n = 0;
    // Each boundary after the start ends one cluster; empty text counts 0.
    while (finder.toNextBoundary() > 0)
        ++n;
    return n;
}

QString prefix(const QString &text, qsizetype n)
{
    if (n <= 0)
        return QString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype taken = 0;
    qsizetype position = 0;
    while (taken < n) {
        const qsizetype next = finder.toNextBoundary();
        // When the text has fewer than n clusters, it comes back whole.
        if (next < 0)
            return text;
        position = next;
        ++taken;
    }
    return text.left(position);
}

} // namespace Velk::Graphemes
