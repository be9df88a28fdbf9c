#pragma once
// The search field's small query language: free words, the column prefixes
// from:, to: and subject:, and the switches is:unread, is:starred (is:flagged)
// and has:attachment(s). Typed text only ever reaches the full-text engine
// inside quoted phrases, so no input can make a syntax error or change the
// query's shape.

#include <QString>
#include <QStringList>

#include <optional>

namespace Velk {

struct SearchQuery {
    explicit SearchQuery(const QString &text);

    // AND of quoted prefix phrases, some restricted to a column; absent when
    // the text holds no run of letters or digits.
    std::optional<QString> ftsExpression;
    bool unreadOnly = false;
    bool starredOnly = false;
    bool attachmentOnly = false;

    // The terms of ftsExpression, in order: each a run searched as a prefix,
    // in one column or (column empty) in all.
    struct Term {
        QString column;
        QString run;
    };
    QList<Term> terms;

    bool isEmpty() const { return !ftsExpression && !unreadOnly && !starredOnly && !attachmentOnly; }

    // The maximal runs of letters and numbers, in order; every other
    // character only separates them. Characters are user-perceived ones.
    static QStringList runs(const QString &text);
    // The run as an FTS5 prefix phrase: "run"* (inner quotes doubled).
    static QString prefixPhrase(const QString &run);
};

} // namespace Velk
