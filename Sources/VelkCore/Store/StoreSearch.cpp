// Full-text search of the list and the retrieval of messages for the
// assistant's questions. Both read at most a bounded window of matches and
// collapse the copies of one message (inbox and all-mail, say) in memory.

#include "Store/Records.h"
#include "Store/Relevance.h"
#include "Store/SearchQuery.h"
#include "Store/Store.h"

#include "Analysis/Detection.h"

#include <QSet>

#include <algorithm>
#include <climits>
#include <limits>
#include <queue>
#include <vector>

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

namespace {

// "[3,17]": ids bound as one JSON text, so the statement is prepared once.
QString jsonIds(const QList<qint64> &ids)
{
    QString text = QStringLiteral("[");
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (i > 0)
            text += QLatin1Char(',');
        text += QString::number(ids[i]);
    }
    return text + QLatin1Char(']');
}

// Past this many words, a prefix is left to FTS5 to merge; and below this
// many rows per word, whose merge costs less than opening each word.
constexpr qsizetype mostWordsOfPrefix = 512;
constexpr qint64 fewestRowsPerWord = 256;

bool ascii(const QString &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// The query's expression for reading newest first: each long prefix of
// plain letters and digits in many rows named by its words. FTS5 reads an
// OR of words from the highest id down, a page at a time, and so stops with
// the window; a long prefix it merges whole, every posting of every word,
// before the first row (a common word in the bodies: ten times the time).
// Nullopt when a prefix starts no word of the index (no row matches).
std::optional<QString> newestFirstExpression(Sql::Connection &db, const SearchQuery &query)
{
    QStringList phrases;
    for (const SearchQuery::Term &term : query.terms) {
        QString phrase = SearchQuery::prefixPhrase(term.run);
        if (term.run.size() > Relevance::indexedPrefix && ascii(term.run)) {
            qint64 rows = 0;
            if (const auto words = Relevance::termsStartingWith(db, term.run.toLower().toLatin1(), &rows)) {
                if (words->isEmpty())
                    return std::nullopt;
                if (words->size() <= mostWordsOfPrefix && rows >= fewestRowsPerWord * words->size()) {
                    QStringList quoted;
                    for (const QByteArray &word : *words)
                        quoted.append(QLatin1Char('"') + QString::fromLatin1(word) + QLatin1Char('"'));
                    phrase = quoted.size() == 1 ? quoted.first()
                                                : QLatin1Char('(') + quoted.join(QLatin1String(" OR ")) + QLatin1Char(')');
                }
            }
        }
        phrases.append(term.column.isEmpty() ? phrase : term.column + QLatin1String(" : ") + phrase);
    }
    // A group in parentheses joins the others only by an explicit AND.
    return phrases.join(QLatin1String(" AND "));
}

// Newer mail mostly has higher ids: it is stored after the mail before it.
// So the matches are first read from the highest id down, each looked up,
// until the kept newest date of the lower id blocks shows that no lower id
// can enter the window. When that does not come soon, nullopt.
std::optional<QList<qint64>> newestMatchesByIdDown(Sql::Connection &db, const QString &expression,
                                                   const QString &conditions, qint64 window)
{
    // The newest date of this id's block, and of any id at or below it.
    auto bound = db.prepare("SELECT block, newest, newestUpTo FROM message_block WHERE block <= ? ORDER BY block DESC "
                            "LIMIT 1");
    qint64 boundBlock = std::numeric_limits<qint64>::max();
    double blockNewest = 0;
    double newestUpTo = 0;
    auto bounds = [&](qint64 id) {
        const qint64 block = id / 256;
        if (block != boundBlock) {
            boundBlock = block;
            bound.bind(1, block);
            // Every stored id has its block kept; without one, nothing is ruled out.
            const bool found = bound.step();
            newestUpTo = found ? bound.real(2) : std::numeric_limits<double>::infinity();
            blockNewest = found && bound.int64(0) == block ? bound.real(1) : std::numeric_limits<double>::infinity();
            bound.reset();
        }
    };
    using Row = std::pair<double, qint64>; // date, id: the greater ranks first
    std::priority_queue<Row, std::vector<Row>, std::greater<Row>> top;
    // Look-ups are what costs; rows of a block older than the window are
    // passed over without one. The way after giving up reads every match,
    // which costs about as much as a look-up per 64 rows of the table.
    qint64 rows = 0;
    {
        auto highest = db.prepare("SELECT MAX(id) FROM message");
        if (highest.step() && !highest.isNull(0))
            rows = highest.int64(0);
    }
    const qint64 patience = std::max<qint64>(16 * window + 512, rows / 64);
    auto matches = db.prepare("SELECT rowid FROM message_fts WHERE message_fts MATCH ? ORDER BY rowid DESC");
    matches.bind(1, expression);
    auto row = db.prepare(QStringLiteral("SELECT m.date FROM message m WHERE m.id = ? AND ") + conditions);
    qint64 lookups = 0;
    while (matches.step()) {
        const qint64 id = matches.int64(0);
        if (qint64(top.size()) == window) {
            bounds(id);
            // Every id still to come is at most this one, so it ranks below
            // the window's last row unless its date is later.
            if (newestUpTo <= top.top().first)
                break;
            if (blockNewest <= top.top().first)
                continue;
        }
        if (++lookups > patience)
            return std::nullopt;
        row.bind(1, id);
        if (row.step()) {
            top.emplace(row.real(0), id);
            if (qint64(top.size()) > window)
                top.pop();
        }
        row.reset();
    }
    QList<qint64> result(top.size());
    for (qsizetype i = result.size() - 1; i >= 0; --i) {
        result[i] = top.top().second;
        top.pop();
    }
    return result;
}

// The newest `window` rows, newest first (equal dates by higher id), among
// the full-text matches that pass the conditions. Few matches are looked up
// one by one; many are kept as a sorted list while the date index is walked
// from the newest row down, which stops as soon as the window is full.
// `newestFirst` matches the same rows as `expression`, in a form read
// lazily from the highest id down.
QList<qint64> newestMatches(Sql::Connection &db, const QString &expression, const QString &newestFirst,
                            const QString &conditions, qint64 window)
{
    if (auto found = newestMatchesByIdDown(db, newestFirst, conditions, window))
        return *found;
    std::vector<qint64> matches;
    {
        auto select = db.prepare("SELECT rowid FROM message_fts WHERE message_fts MATCH ? ORDER BY rowid");
        select.bind(1, expression);
        while (select.step())
            matches.push_back(select.int64(0));
    }
    QList<qint64> result;
    if (matches.empty())
        return result;

    qint64 rows = 0;
    {
        auto top = db.prepare("SELECT MAX(id) FROM message");
        if (top.step() && !top.isNull(0))
            rows = top.int64(0);
    }
    // A look-up costs about seven steps of the walk, which needs about
    // window * rows / matches steps.
    const double lookups = double(matches.size()) * 7.0;
    const double walk = double(window) * double(rows) / double(matches.size());
    if (lookups <= walk) {
        QList<qint64> ids(matches.begin(), matches.end());
        auto select = db.prepare(QStringLiteral("SELECT m.id FROM message m NOT INDEXED WHERE m.id IN (SELECT value FROM json_each(?)) AND ") +
                                 conditions + QStringLiteral(" ORDER BY m.date DESC, m.id DESC LIMIT ?"));
        select.bind(1, jsonIds(ids)).bind(2, window);
        while (select.step())
            result.append(select.int64(0));
        return result;
    }
    auto walker = db.prepare(QStringLiteral("SELECT m.id FROM message m INDEXED BY message_date WHERE ") + conditions +
                             QStringLiteral(" ORDER BY m.date DESC, m.id DESC"));
    while (result.size() < window && walker.step()) {
        const qint64 id = walker.int64(0);
        if (std::binary_search(matches.begin(), matches.end(), id))
            result.append(id);
    }
    return result;
}

} // namespace

QList<ThreadSummary> Store::search(const QString &text, int limit) const
{
    const SearchQuery query(text);
    if (query.isEmpty() || limit <= 0)
        return {};

    // "m.role NOT IN ('trash', 'junk')" is also the condition of the
    // covering date index, which every selection below may walk.
    QStringList conditions = {QStringLiteral("m.hidden = 0"), QStringLiteral("m.role NOT IN ('trash', 'junk')")};
    if (query.unreadOnly)
        conditions.append(QStringLiteral("m.isRead = 0"));
    if (query.starredOnly)
        conditions.append(QStringLiteral("m.isFlagged = 1"));
    if (query.attachmentOnly)
        conditions.append(QStringLiteral("m.hasAttachments = 1"));
    const QString where = conditions.join(QLatin1String(" AND "));

    // The newest `window` matches, newest first.
    auto newest = [&](Sql::Connection &db, const std::optional<QString> &newestFirst, qint64 window) {
        QList<qint64> ids;
        if (query.ftsExpression) {
            if (newestFirst)
                ids = newestMatches(db, *query.ftsExpression, *newestFirst, where, window);
        } else {
            auto select = db.prepare(QStringLiteral("SELECT m.id FROM message m INDEXED BY message_date WHERE ") + where +
                                     QStringLiteral(" ORDER BY m.date DESC, m.id DESC LIMIT ?"));
            select.bind(1, window);
            while (select.step())
                ids.append(select.int64(0));
        }
        return ids;
    };
    // One per message among `ids`, in their order, up to the limit.
    auto onePerMessage = [&](Sql::Connection &db, const QList<qint64> &ids) {
        QList<ThreadSummary> result;
        if (ids.isEmpty())
            return result;
        static const QByteArray rowsSql = "SELECT " + light(QStringLiteral("m")).toUtf8() +
                                          " FROM message m NOT INDEXED WHERE m.id IN (SELECT value FROM json_each(?))\n"
                                          "ORDER BY m.date DESC, m.id DESC";
        auto select = db.prepare(rowsSql.constData());
        select.bind(1, jsonIds(ids));
        QSet<QString> seen;
        Records::MessageColumns columns(select);
        while (select.step()) {
            MessageRecord row = columns.read(select);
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
    };

    return m_db->read([&](Sql::Connection &db) {
        std::optional<QString> newestFirst;
        if (query.ftsExpression)
            newestFirst = newestFirstExpression(db, query);
        // The rows are the first `limit` messages of the newest twice `limit`
        // matches. Those are the first `limit` matches themselves unless
        // copies of one message are among them; only then is the window
        // widened, so a search reads half the rows it would otherwise.
        const QList<qint64> first = newest(db, newestFirst, limit);
        QList<ThreadSummary> result = onePerMessage(db, first);
        if (result.size() < limit && first.size() == limit)
            result = onePerMessage(db, newest(db, newestFirst, qint64(limit) * 2));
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

    // Copies of one message count once: when they crowd the ranked window,
    // it widens until enough are kept or the matches run out.
    return m_db->read([&](Sql::Connection &db) {
        QList<MessageRecord> result;
        for (qint64 window = qint64(limit) * 3;; window *= 4) {
            std::optional<QList<qint64>> ids = Relevance::bestMatches(*m_db, db, terms, int(std::min<qint64>(window, INT_MAX)),
                                                                            m_relevance.get());
            if (!ids) {
                ids.emplace();
                auto ranked = db.prepare("SELECT f.rowid FROM message_fts f JOIN message m INDEXED BY message_search_cover "
                                         "ON m.id = f.rowid\n"
                                         "WHERE message_fts MATCH ? AND m.hidden = 0 AND m.role NOT IN ('trash', 'junk', "
                                         "'drafts')\n"
                                         "ORDER BY bm25(message_fts, 4.0, 2.0, 1.0, 1.0), f.rowid LIMIT ?");
                ranked.bind(1, expression).bind(2, window);
                while (ranked.step())
                    ids->append(ranked.int64(0));
            }
            result.clear();
            if (ids->isEmpty())
                return result;
            // Only the ranked rows are read whole, bodies included.
            QHash<qint64, MessageRecord> rows;
            {
                auto select = db.prepare("SELECT m.* FROM message m WHERE m.id IN (SELECT value FROM json_each(?))");
                select.bind(1, jsonIds(*ids));
                Records::MessageColumns columns(select);
                while (select.step()) {
                    MessageRecord row = columns.read(select);
                    const qint64 id = *row.id;
                    rows.insert(id, std::move(row));
                }
            }
            QSet<QString> seen;
            for (qint64 id : *ids) {
                auto row = rows.find(id);
                if (row == rows.end())
                    continue;
                const QString key = copyKey(*row);
                if (seen.contains(key))
                    continue;
                seen.insert(key);
                result.append(std::move(*row));
                if (result.size() >= limit)
                    break;
            }
            if (result.size() >= limit || ids->size() < window)
                return result;
        }
    });
}

} // namespace Velk
