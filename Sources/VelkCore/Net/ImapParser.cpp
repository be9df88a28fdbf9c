/*
 * Turns IMAP server bytes into ImapResponse values in two stages. ImapResponseParser::feed appends
 * incoming bytes. next() frames one response at a time: it cuts lines at LF and appends each to
 * m_text. When a line ends in a literal announcement, the literal's bytes go into their own
 * ImapLiteral before scanning resumes, so the response text keeps only the announcements. Once a
 * line without an announcement completes the response, Reader walks that text with a cursor and
 * pulls literals from the collected list in order, building kind, tag, number, name, code and an
 * ImapValue tree of views. parseImapResponse runs the same Reader over a response with its
 * literals inline.
 */
#include "Net/ImapParser.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace Velk::Net {

namespace {

// Bound on list nesting: a '(' met at depth 64 fails rather than recursing further, which caps
// stack use and the number of scratch vectors.
constexpr int maxDepth = 64;

// Upper-cases ASCII letters only, whatever the locale; every other byte passes through unchanged.
char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 32) : c;
}

// Reads a "{123}", "{123+}" or "~{123}" at the end of a line (before CRLF).
// Gives the length, or -1 when the line does not end with a literal, or -2
// when the announcement is malformed.
qsizetype literalAtEnd(const char *line, qsizetype length)
{
    qsizetype end = length;
    if (end > 0 && line[end - 1] == '\n')
        --end;
    if (end > 0 && line[end - 1] == '\r')
        --end;
    if (end == 0 || line[end - 1] != '}')
        return -1;
    // Trace of "A1 APPEND {12}\r\n": after CRLF is stripped, end points past '}', i starts on '2',
    // the digits are walked back to '{', and 12 is returned; "{}" or "{+}" give -2 because no
    // digits lie between the braces.
    qsizetype i = end - 2;
    if (i >= 0 && line[i] == '+')
        --i;
    qsizetype digitsEnd = i + 1;
    while (i >= 0 && line[i] >= '0' && line[i] <= '9')
        --i;
    if (i < 0 || line[i] != '{')
        return -1;
    const qsizetype digits = digitsEnd - (i + 1);
    // Fifteen digits at most keeps n below 10^15, far inside qsizetype, so the loop below cannot
    // overflow.
    if (digits == 0 || digits > 15)
        return -2;
    qsizetype n = 0;
    for (qsizetype k = i + 1; k < digitsEnd; ++k)
        n = n * 10 + (line[k] - '0');
    return n;
}

// Single-use cursor over one response's raw bytes; every view it produces points into m_r.raw or
// m_r.owned, so it must not outlive m_r.
class Reader {
public:
    // With `literals`, the raw text holds only each literal's announcement
    // and the literals come from the list, in order; without, they are inline.
    Reader(ImapResponse &r, std::vector<ImapLiteral> *literals = nullptr)
        : m_r(r), m_p(r.raw.constData()), m_end(r.raw.constData() + r.raw.size()), m_literals(literals)
    {
    }

    bool parse(QString *error)
    {
        // fail keeps only the first message, so the reported byte offset is where parsing first
        // went wrong.
        if (!parseTop()) {
            if (error)
                *error = m_error.isEmpty() ? QStringLiteral("malformed response") : m_error;
            return false;
        }
        return true;
    }

private:
    bool fail(const char *why)
    {
        if (m_error.isEmpty())
            m_error = QStringLiteral("malformed response: %1 at byte %2").arg(QLatin1String(why)).arg(m_p - m_r.raw.constData());
        return false;
    }
    // A CR or LF ends the top-level values; literal bytes that may contain line breaks are
    // consumed by parseLiteral before this is checked.
    bool atEnd() const { return m_p >= m_end || *m_p == '\r' || *m_p == '\n'; }
    void skipSpaces()
    {
        while (m_p < m_end && *m_p == ' ')
            ++m_p;
    }
    QByteArrayView restOfLine()
    {
        const char *s = m_p;
        while (m_p < m_end && *m_p != '\r' && *m_p != '\n')
            ++m_p;
        return QByteArrayView(s, m_p - s);
    }
    QByteArrayView word()
    {
        const char *s = m_p;
        // Also stops before '[' and '(', so a name directly followed by a response code or a list
        // is split from it.
        while (m_p < m_end && *m_p != ' ' && *m_p != '\r' && *m_p != '\n' && *m_p != '[' && *m_p != '(')
            ++m_p;
        return QByteArrayView(s, m_p - s);
    }
    static QByteArray upperCopy(QByteArrayView v)
    {
        QByteArray out(v.size(), Qt::Uninitialized);
        for (qsizetype i = 0; i < v.size(); ++i)
            out[i] = upper(v[i]);
        return out;
    }

    // Three forms: "+ text" for continuation, "* [number] NAME ..." for untagged, and "tag NAME
    // ..." for tagged responses.
    bool parseTop()
    {
        if (m_p >= m_end)
            return fail("empty response");
        if (*m_p == '+') {
            m_r.kind = ImapResponse::Kind::continuation;
            ++m_p;
            skipSpaces();
            m_r.text = restOfLine().toByteArray();
            return true;
        }
        if (*m_p == '*') {
            m_r.kind = ImapResponse::Kind::untagged;
            ++m_p;
            if (m_p >= m_end || *m_p != ' ')
                return fail("no space after *");
            skipSpaces();
            if (m_p < m_end && *m_p >= '0' && *m_p <= '9') {
                QByteArrayView n = word();
                quint64 v = 0;
                for (char c : n) {
                    // Checking before multiplying keeps v below about 2^36, so a long digit run
                    // fails instead of overflowing; "4294967296" passes the loop and is rejected
                    // just after it.
                    if (c < '0' || c > '9' || v > 0xffffffffu)
                        return fail("bad number");
                    v = v * 10 + quint64(c - '0');
                }
                if (v > 0xffffffffu)
                    return fail("number too large");
                m_r.number = quint32(v);
                skipSpaces();
            }
        } else {
            m_r.kind = ImapResponse::Kind::tagged;
            QByteArrayView t = word();
            if (t.isEmpty())
                return fail("no tag");
            m_r.tag = t.toByteArray();
            if (m_p >= m_end || *m_p != ' ')
                return fail("no space after the tag");
            skipSpaces();
        }
        QByteArrayView name = word();
        if (name.isEmpty())
            return fail("no response name");
        m_r.name = upperCopy(name);
        // Only numberless status names read resp-text; every other name, or a status after a
        // number, is read as a list of data values.
        if (m_r.isStatus() && !m_r.number)
            return parseRespText();
        if (m_r.kind == ImapResponse::Kind::tagged)
            return fail("tagged response without a status");
        while (true) {
            skipSpaces();
            if (atEnd())
                break;
            ImapValue v;
            if (!parseValue(v, 0))
                return false;
            m_r.data.push_back(std::move(v));
        }
        return true;
    }

    // Example: "[UIDNEXT 42] Predicted" gives the code UIDNEXT, one atom argument 42 and the text
    // "Predicted".
    bool parseRespText()
    {
        skipSpaces();
        if (m_p < m_end && *m_p == '[') {
            const char *save = m_p;
            ++m_p;
            QByteArrayView c;
            {
                const char *s = m_p;
                while (m_p < m_end && *m_p != ' ' && *m_p != ']' && *m_p != '\r' && *m_p != '\n')
                    ++m_p;
                c = QByteArrayView(s, m_p - s);
            }
            // An empty code such as "[]", or arguments that do not parse, take the fallback below,
            // which keeps the bracket's content as text.
            bool ok = !c.isEmpty();
            std::vector<ImapValue> args;
            while (ok) {
                skipSpaces();
                if (m_p < m_end && *m_p == ']') {
                    ++m_p;
                    break;
                }
                if (atEnd()) {
                    ok = false;
                    break;
                }
                ImapValue v;
                if (!parseValue(v, 0)) {
                    ok = false;
                    break;
                }
                args.push_back(std::move(v));
            }
            if (ok) {
                m_r.code = upperCopy(c);
                m_r.codeArgs = std::move(args);
            } else {
                // A code we cannot read as values: keep its text as the code.
                m_error.clear();
                // Rewinds to just after '['; the error from the failed value parse was cleared
                // just above, so a later fail still records its own message.
                m_p = save + 1;
                const char *s = m_p;
                while (m_p < m_end && *m_p != ']' && *m_p != '\r' && *m_p != '\n')
                    ++m_p;
                m_r.code = upperCopy(QByteArrayView(s, m_p - s));
                if (m_p < m_end && *m_p == ']')
                    ++m_p;
            }
            skipSpaces();
        }
        m_r.text = restOfLine().toByteArray();
        return true;
    }

    // Chooses the value kind from its first byte: a list, a quoted string, a literal (also "~{"
    // for literal8), or else an atom.
    bool parseValue(ImapValue &v, int depth)
    {
        if (m_p >= m_end)
            return fail("value expected");
        const char c = *m_p;
        if (c == '(') {
            if (depth >= maxDepth)
                return fail("lists nested too deeply");
            ++m_p;
            v.type = ImapValue::Type::list;
            // Items gather in a scratch vector per depth, so each list
            // allocates once, at its final size.
            std::vector<ImapValue> &items = scratch()[depth];
            // Clearing on entry matters because a failed parse returns midway and can leave items
            // behind in this slot.
            items.clear();
            while (true) {
                skipSpaces();
                if (m_p >= m_end)
                    return fail("unclosed list");
                if (*m_p == ')') {
                    ++m_p;
                    // Moving the items out and then clearing keeps the slot's capacity for the
                    // next list at this depth.
                    v.items.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
                    items.clear();
                    return true;
                }
                if (*m_p == '\r' || *m_p == '\n')
                    return fail("unclosed list");
                items.emplace_back();
                // The recursion writes only into deeper slots, and levels is never resized, so
                // items.back() stays valid throughout.
                if (!parseValue(items.back(), depth + 1))
                    return false;
            }
        }
        if (c == '"')
            return parseQuoted(v);
        if (c == '{' || (c == '~' && m_p + 1 < m_end && m_p[1] == '{'))
            return parseLiteral(v);
        if (c == ')' || c == '\r' || c == '\n')
            return fail("unexpected character");
        return parseAtom(v);
    }

    // Without backslashes the value views raw directly; with any, an unescaped copy is stored in
    // m_r.owned and viewed there, so "a\"b" reads as a"b.
    bool parseQuoted(ImapValue &v)
    {
        ++m_p;
        const char *s = m_p;
        bool escaped = false;
        while (m_p < m_end && *m_p != '"') {
            if (*m_p == '\r' || *m_p == '\n')
                return fail("line break in a quoted string");
            // A backslash skips the byte after it, so an escaped quote does not end the string.
            if (*m_p == '\\') {
                escaped = true;
                ++m_p;
                if (m_p >= m_end)
                    break;
            }
            ++m_p;
        }
        if (m_p >= m_end)
            return fail("unclosed quoted string");
        v.type = ImapValue::Type::string;
        if (!escaped) {
            v.text = QByteArrayView(s, m_p - s);
        } else {
            QByteArray out;
            out.reserve(m_p - s);
            for (const char *q = s; q < m_p; ++q) {
                if (*q == '\\' && q + 1 < m_p)
                    ++q;
                out.append(*q);
            }
            // Earlier views into owned survive this push_back, because moving a QByteArray during
            // reallocation leaves its bytes in place.
            m_r.owned.push_back(std::move(out));
            v.text = QByteArrayView(m_r.owned.back().constData(), m_r.owned.back().size());
        }
        ++m_p;
        return true;
    }

    // The announcement must end its line: after '}' comes an optional CR and then LF, with an
    // optional '+' before the '}'.
    bool parseLiteral(ImapValue &v)
    {
        if (*m_p == '~')
            ++m_p;
        ++m_p;
        qsizetype n = 0;
        int digits = 0;
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9') {
            if (++digits > 15)
                return fail("literal too long");
            n = n * 10 + (*m_p - '0');
            ++m_p;
        }
        if (digits == 0)
            return fail("literal without a length");
        if (m_p < m_end && *m_p == '+')
            ++m_p;
        if (m_p >= m_end || *m_p != '}')
            return fail("bad literal");
        ++m_p;
        if (m_p < m_end && *m_p == '\r')
            ++m_p;
        if (m_p >= m_end || *m_p != '\n')
            return fail("literal not at the end of a line");
        ++m_p;
        // Framed mode takes literals from the list by order alone; with 100000 announced and a
        // limit of 65536, the entry must hold exactly 65536 bytes and the value becomes cut.
        if (m_literals) {
            if (m_nextLiteral >= m_literals->size())
                return fail("literal missing");
            ImapLiteral &literal = (*m_literals)[m_nextLiteral++];
            if (literal.bytes.size() != (literal.cut ? literal.keep : n))
                return fail("literal shorter than announced");
            n = literal.bytes.size();
            v.type = literal.cut ? ImapValue::Type::cut : ImapValue::Type::string;
            // Recording the index lets ImapResponse::bytesOf return the stored QByteArray itself
            // rather than a copy of the view.
            v.literal = qint32(m_r.owned.size());
            m_r.owned.push_back(std::move(literal.bytes));
            v.text = QByteArrayView(m_r.owned.back().constData(), n);
            return true;
        }
        // Inline mode: the literal's bytes follow the LF within raw, and the cursor skips over
        // them.
        if (m_end - m_p < n)
            return fail("literal shorter than announced");
        v.type = ImapValue::Type::string;
        v.text = QByteArrayView(m_p, n);
        m_p += n;
        return true;
    }

    // Inside brackets, spaces, parentheses and quotes belong to the atom, so BODY[HEADER.FIELDS
    // (SUBJECT)]<0> reads as a single atom.
    bool parseAtom(ImapValue &v)
    {
        const char *s = m_p;
        int bracket = 0;
        while (m_p < m_end) {
            const char c = *m_p;
            if (c == '\r' || c == '\n')
                break;
            if (bracket > 0) {
                if (c == '[')
                    ++bracket;
                else if (c == ']')
                    --bracket;
                else if (c == '"') {
                    // A quoted header name inside a section.
                    ++m_p;
                    while (m_p < m_end && *m_p != '"' && *m_p != '\r' && *m_p != '\n')
                        m_p += (*m_p == '\\' && m_p + 1 < m_end) ? 2 : 1;
                    if (m_p >= m_end || *m_p != '"')
                        return fail("unclosed quote in a section");
                }
                ++m_p;
                continue;
            }
            // Outside brackets these bytes end the atom, leaving them for the caller to read as
            // the next value or list end.
            if (c == ' ' || c == '(' || c == ')' || c == ']' || c == '"' || c == '{')
                break;
            if (c == '[')
                ++bracket;
            ++m_p;
        }
        if (bracket > 0)
            return fail("unclosed section");
        if (m_p == s)
            return fail("empty atom");
        v.text = QByteArrayView(s, m_p - s);
        // NIL in any letter case becomes a nil value with empty text; every other atom keeps its
        // view.
        v.type = (v.text.size() == 3 && upper(s[0]) == 'N' && upper(s[1]) == 'I' && upper(s[2]) == 'L')
            ? ImapValue::Type::nil
            : ImapValue::Type::atom;
        if (v.isNil())
            v.text = {};
        return true;
    }

    // One per thread, sized for the deepest list up front so that references
    // into it stay valid while deeper lists are read.
    static std::vector<std::vector<ImapValue>> &scratch()
    {
        // Each thread has its own scratch, so concurrent parsers never share it; its fixed size
        // lets references into it survive recursion.
        static thread_local std::vector<std::vector<ImapValue>> levels(maxDepth + 1);
        return levels;
    }

    ImapResponse &m_r;
    const char *m_p;
    const char *m_end;
    std::vector<ImapLiteral> *m_literals;
    // Index of the next entry of m_literals to hand out.
    size_t m_nextLiteral = 0;
    QString m_error;
};

} // namespace

// Matches only values of type atom, so a quoted "UID" never equals the atom UID; the comparison
// ignores ASCII letter case.
bool ImapValue::isAtom(QByteArrayView word) const
{
    if (type != Type::atom || text.size() != word.size())
        return false;
    for (qsizetype i = 0; i < word.size(); ++i)
        if (upper(text[i]) != upper(word[i]))
            return false;
    return true;
}

// Up to 20 digits, the length of 2^64-1; the check inside the loop rejects values past that, such
// as 18446744073709551616.
std::optional<quint64> ImapValue::number() const
{
    if (type != Type::atom && type != Type::string)
        return std::nullopt;
    if (text.isEmpty() || text.size() > 20)
        return std::nullopt;
    quint64 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const quint64 d = quint64(c - '0');
        if (v > (~quint64(0) - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// A literal received on its own returns the stored QByteArray, which is shared rather than copied;
// any other value copies its view.
QByteArray ImapResponse::bytesOf(const ImapValue &v) const
{
    if (v.literal >= 0 && size_t(v.literal) < owned.size())
        return owned[size_t(v.literal)];
    return v.bytes();
}

bool ImapResponse::isStatus() const
{
    return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH";
}

// out is reset first so that nothing from an earlier response survives; the views point into
// out.raw, which raw is moved into.
bool parseImapResponse(QByteArray raw, ImapResponse &out, QString *error)
{
    out = ImapResponse();
    out.raw = std::move(raw);
    Reader reader(out);
    return reader.parse(error);
}

namespace {

// Process-wide high-water marks that every parser raises through raiseTo; each is cleared only by
// its reset function.
std::atomic<qsizetype> mostHeldAnywhere{0};
std::atomic<qsizetype> largestKept{0};

// Keeps the highest value any thread has seen.
void raiseTo(std::atomic<qsizetype> &most, qsizetype now)
{
    // compare_exchange_weak reloads seen on failure, so the loop stops once the stored value is
    // already at least now.
    qsizetype seen = most.load(std::memory_order_relaxed);
    while (now > seen && !most.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

} // namespace

ImapResponseParser::ImapResponseParser(qsizetype lineLimit) : m_limit(lineLimit) {}

qsizetype ImapResponseParser::mostHeld()
{
    return mostHeldAnywhere.load(std::memory_order_relaxed);
}

void ImapResponseParser::resetMostHeld()
{
    mostHeldAnywhere.store(0, std::memory_order_relaxed);
}

void ImapResponseParser::noteHeld() const
{
    raiseTo(mostHeldAnywhere, held());
}

// Drops buffered input, the partial response, collected literals and the error; the line limit and
// literal limit stay as they were.
void ImapResponseParser::reset()
{
    m_buf.clear();
    m_start = m_scan = 0;
    m_text.clear();
    m_literals.clear();
    m_literalBytes = 0;
    m_literalLeft = 0;
    m_error.clear();
}

qsizetype ImapResponseParser::largestLiteralKept()
{
    return largestKept.load();
}

void ImapResponseParser::resetLargestLiteralKept()
{
    largestKept.store(0);
}

// Takes what belongs to the literal under way; gives how many bytes it took.
qsizetype ImapResponseParser::takeLiteral(QByteArrayView bytes)
{
    // Counts off up to m_literalLeft bytes, but appends only while the literal is below keep.
    // Example: keep 65536, 60000 already kept, a 10000-byte chunk arrives: 5536 are appended and
    // 10000 are taken.
    const qsizetype take = std::min(m_literalLeft, bytes.size());
    ImapLiteral &literal = m_literals.back();
    const qsizetype kept = std::min(take, literal.keep - literal.bytes.size());
    if (kept > 0) {
        literal.bytes.append(bytes.first(kept));
        m_literalBytes += kept;
        raiseTo(largestKept, literal.bytes.size());
    }
    m_literalLeft -= take;
    return take;
}

void ImapResponseParser::feed(QByteArrayView bytes)
{
    // The bytes of a literal go straight to its own buffer.
    if (m_literalLeft > 0 && m_start >= m_buf.size())
        bytes = bytes.sliced(takeLiteral(bytes));
    // Even an empty remainder, as when a chunk was entirely literal, records the held size.
    if (bytes.isEmpty()) {
        noteHeld();
        return;
    }
    // Compacts once all buffered bytes are consumed, or once more than 256 KiB of consumed prefix
    // has built up; m_scan is shifted so it stays in step with the buffer.
    if (m_start > 0 && (m_start >= m_buf.size() || m_start > 256 * 1024)) {
        m_buf.remove(0, m_start);
        m_scan -= m_start;
        m_start = 0;
    }
    m_buf.append(bytes.data(), bytes.size());
    noteHeld();
}

ImapResponseParser::Result ImapResponseParser::next(ImapResponse &out)
{
    // Errors are sticky: after one, every call fails until reset().
    if (!m_error.isEmpty())
        return Result::error;
    auto tooLong = [this] {
        m_error = QStringLiteral("the server sent a response longer than %1 bytes").arg(m_limit);
        return Result::error;
    };
    for (;;) {
        // A literal still arriving is taken from the buffer first; its bytes never enter m_text
        // and never count toward the line limit.
        if (m_literalLeft > 0) {
            m_start += takeLiteral(QByteArrayView(m_buf).sliced(m_start));
            // The literal may contain LF bytes, so scanning resumes only after it.
            m_scan = m_start;
            noteHeld();
            if (m_literalLeft > 0)
                return Result::needMore;
        }
        const char *base = m_buf.constData();
        // m_scan skips bytes already searched in an earlier needMore call, so a long line is not
        // rescanned on every feed.
        const qsizetype from = std::max(m_scan, m_start);
        const void *hit = from < m_buf.size() ? std::memchr(base + from, '\n', size_t(m_buf.size() - from)) : nullptr;
        if (!hit) {
            m_scan = m_buf.size();
            // Counts the incomplete line as well, so a server cannot grow the buffer past the
            // limit simply by never sending LF.
            if (m_text.size() + (m_buf.size() - m_start) > m_limit)
                return tooLong();
            return Result::needMore;
        }
        const qsizetype nl = static_cast<const char *>(hit) - base;
        const QByteArrayView line(base + m_start, nl + 1 - m_start);
        if (m_text.size() + line.size() > m_limit)
            return tooLong();
        const qsizetype literal = literalAtEnd(line.data(), line.size());
        if (literal == -2) {
            m_error = QStringLiteral("malformed response: bad literal length");
            return Result::error;
        }
        m_text.append(line);
        m_start = m_scan = nl + 1;
        if (literal >= 0) {
            // Nothing reserved for the announced size: a server's number
            // alone must not make us hold memory.
            ImapLiteral next;
            // Whether to cut is decided here with the current limit, which is why setLiteralLimit
            // affects only later announcements.
            next.cut = literal > m_literalLimit;
            next.keep = std::min(literal, m_literalLimit);
            m_literals.push_back(std::move(next));
            m_literalLeft = literal;
            // The next pass takes the literal's bytes, then scans the rest of the line that
            // follows it.
            continue;
        }
        noteHeld();
        ImapResponse r;
        // exchange leaves m_text and m_literals empty for the next response.
        r.raw = std::exchange(m_text, {});
        std::vector<ImapLiteral> literals = std::exchange(m_literals, {});
        m_literalBytes = 0;
        Reader reader(r, &literals);
        QString error;
        if (!reader.parse(&error)) {
            m_error = error;
            return Result::error;
        }
        out = std::move(r);
        return Result::done;
    }
}

} // namespace Velk::Net
