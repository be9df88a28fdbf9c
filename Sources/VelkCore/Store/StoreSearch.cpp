// Full-text search of the list and the retrieval of messages for the
// assistant's questions. Both read at most a bounded window of matches and
// collapse the copies of one message (inbox and all-mail, say) in memory.

#include "Store/Records.h"
#include "Store/SearchQuery.h"
#include "Store/Store.h"

#include "Analysis/Detection.h"

#include <QSet>

namespace Velk {

namespace {

// One message stored in several folders shares its account and Message-ID.
QString copyKey(const MessageRecord &m)
{
    return m.messageId.isEmpty() ? QString::number(m.id.value_or(0)) : m.accountId + m.messageId;
}

const QSet<QString> &stopWords()
{
    static const QSet<QString> words = [] {
        const char *const list[] = {
            "the", "and", "for", "with", "that", "this", "from", "have", "has", "had", "was", "were", "are",
            "will", "would", "could", "should", "what", "when", "where", "which", "who", "whom", "why", "how",
            "does", "did", "about", "there", "their", "they", "them", "you", "your", "mine", "any", "all", "can",
            "say", "said", "tell", "told", "get", "got", "into", "than", "then", "was", "our", "its", "his", "her",
            "him", "she", "been", "being", "but", "not", "send", "sent", "email", "emails", "mail", "message",
            "messages", "me", "my", "is", "it", "in", "on", "of", "to", "do", "at", "an", "or", "as", "be", "by",
            "we", "us", "if", "so", "no", "up", "am", "a", "i"};
        QSet<QString> set;
        for (const char *word : list)
            set.insert(QString::fromLatin1(word));
        return set;
    }();
    return words;
}

constexpr int keywordLimit = 12;

} // namespace

QList<ThreadSummary> Store::search(const QString &text, int limit) const
{
    const SearchQuery query(text);
    if (query.isEmpty() || limit <= 0)
        return {};

    QStringList conditions = {QStringLiteral("m.hidden = 0"), QStringLiteral("m.role NOT IN ('trash', 'junk')")};
    QString source = QStringLiteral("message m");
    if (query.ftsExpression) {
        conditions.prepend(QStringLiteral("message_fts MATCH ?"));
        source = QStringLiteral("message_fts f JOIN message m ON m.id = f.rowid");
    }
    if (query.unreadOnly)
        conditions.append(QStringLiteral("m.isRead = 0"));
    if (query.starredOnly)
        conditions.append(QStringLiteral("m.isFlagged = 1"));
    if (query.attachmentOnly)
        conditions.append(QStringLiteral("m.hasAttachments = 1"));
    const QString sql = QStringLiteral("SELECT ") + light(QStringLiteral("m")) +
                        QStringLiteral(" FROM message m WHERE m.id IN (\n  SELECT m.id FROM ") + source +
                        QStringLiteral(" WHERE ") + conditions.join(QLatin1String(" AND ")) +
                        QStringLiteral(" ORDER BY m.date DESC LIMIT ?)\nORDER BY m.date DESC, m.id DESC");

    return m_db->read([&](Sql::Connection &db) {
        auto select = db.prepare(sql);
        int index = 1;
        if (query.ftsExpression)
            select.bind(index++, *query.ftsExpression);
        select.bind(index, qint64(limit) * 2);
        QList<ThreadSummary> result;
        QSet<QString> seen;
        while (select.step()) {
            MessageRecord row = Records::readMessage(select);
            const QString key = copyKey(row);
            if (seen.contains(key))
                continue;
            seen.insert(key);
            const qint64 unread = row.isRead ? 0 : 1;
            result.append({std::move(row), 1, unread});
            if (result.size() >= limit)
                break;
        }
        return result;
    });
}

QStringList Store::keywords(const QString &text)
{
    QStringList result;
    QSet<QString> kept;
    for (const QString &run : SearchQuery::runs(text.toLower())) {
        if (Detection::firstCharacters(run, 1) == run) // one character, however many code units
            continue;
        if (stopWords().contains(run) || kept.contains(run))
            continue;
        kept.insert(run);
        result.append(run);
    }
    return result;
}

QList<MessageRecord> Store::relevant(const QString &question, int limit) const
{
    const QStringList words = keywords(question);
    if (words.isEmpty() || limit <= 0)
        return {};
    QStringList terms;
    for (const QString &word : words.mid(0, keywordLimit))
        terms.append(SearchQuery::prefixPhrase(word));
    const QString expression = terms.join(QLatin1String(" OR "));

    return m_db->read([&](Sql::Connection &db) {
        auto select = db.prepare("SELECT m.* FROM message_fts f JOIN message m ON m.id = f.rowid\n"
                                 "WHERE message_fts MATCH ? AND m.hidden = 0 AND m.role NOT IN ('trash', 'junk', "
                                 "'drafts')\n"
                                 "ORDER BY bm25(message_fts, 4.0, 2.0, 1.0, 1.0) LIMIT ?");
        select.bind(1, expression).bind(2, qint64(limit) * 3);
        QList<MessageRecord> result;
        QSet<QString> seen;
        while (select.step()) {
            MessageRecord row = Records::readMessage(select);
            const QString key = copyKey(row);
            if (seen.contains(key))
                continue;
            seen.insert(key);
            result.append(std::move(row));
            if (result.size() >= limit)
                break;
        }
        return result;
    });
}

} // namespace Velk
