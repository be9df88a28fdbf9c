#pragma once
// The IMAP response parser. Bytes are fed as they arrive; next() answers
// "done" (one whole response), "needMore" or "error". A response's
// non-literal bytes are bounded by the limit given to the constructor.
// Literals are framed by their announced length and are not counted: each
// is received straight into a buffer of its own that grows with what has
// arrived (an announcement alone reserves nothing), and of one longer than the
// literal limit only the limit's length is kept, the rest read past (its value
// is `cut`). Malformed input is an error, never a crash.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <limits>
#include <optional>
#include <vector>

namespace Velk::Net {

// One value of a response. Text views point into the response that owns
// them and stay valid as long as it lives (moving it keeps them valid).
struct ImapValue {
    // `cut`: a literal over the parser's literal limit; `text` holds its
    // first limit's length of bytes, and the rest was read past.
    enum class Type : quint8 { nil, atom, string, list, cut };
    Type type = Type::nil;
    // For a literal received on its own: its index in the response's `owned`.
    qint32 literal = -1;
    QByteArrayView text;
    std::vector<ImapValue> items;

    bool isNil() const { return type == Type::nil; }
    bool isList() const { return type == Type::list; }
    bool isString() const { return type == Type::atom || type == Type::string; }
    // A whole string, or the kept start of a cut literal.
    bool hasText() const { return isString() || type == Type::cut; }
    // Atom compared without regard to letter case.
    bool isAtom(QByteArrayView word) const;
    QByteArray bytes() const { return text.toByteArray(); }
    // An unsigned decimal number, or none.
    std::optional<quint64> number() const;
};

struct ImapResponse {
    enum class Kind : quint8 { tagged, untagged, continuation };
    Kind kind = Kind::untagged;
    QByteArray tag;
    // Upper-cased: OK, NO, BAD, BYE, PREAUTH, or the data name (FETCH,
    // EXISTS, LIST, SEARCH, CAPABILITY ...).
    QByteArray name;
    // The number before EXISTS, EXPUNGE, RECENT, FETCH.
    std::optional<quint32> number;
    // Response code in brackets (upper-cased) and its arguments.
    QByteArray code;
    std::vector<ImapValue> codeArgs;
    // Human text of a status or continuation response.
    QByteArray text;
    // The values after the name.
    std::vector<ImapValue> data;

    bool isStatus() const;
    // The bytes of a string value; a literal is shared with the response, not copied.
    QByteArray bytesOf(const ImapValue &v) const;

    // Storage that the views point into.
    QByteArray raw;
    // Moving a QByteArray keeps its bytes in place, so views stay valid.
    std::vector<QByteArray> owned;
};

// Parses one complete response with its literals inline.
bool parseImapResponse(QByteArray raw, ImapResponse &out, QString *error);

// What the framing keeps of a literal: its bytes, or its first bytes up to
// the limit when it was longer.
struct ImapLiteral {
    QByteArray bytes;
    qsizetype keep = 0; // how many of its bytes are kept
    bool cut = false;
};

class ImapResponseParser {
public:
    enum class Result { done, needMore, error };

    static constexpr qsizetype unlimited = std::numeric_limits<qsizetype>::max();
    // What a literal outside a fetch (a folder name, a status text) can
    // sensibly hold; a fetch sets its own for its items.
    static constexpr qsizetype defaultLiteralLimit = 64 * 1024;

    explicit ImapResponseParser(qsizetype lineLimit = 8 * 1024 * 1024);

    void feed(QByteArrayView bytes);
    Result next(ImapResponse &out);
    const QString &errorText() const { return m_error; }
    // Bytes received but not yet part of a returned response.
    qsizetype buffered() const { return m_buf.size() - m_start; }
    // Bytes this parser holds: received input, the response's text and the
    // literals it keeps.
    qsizetype held() const { return m_buf.size() + m_text.size() + m_literalBytes; }
    // The most any parser of the process has held at once since the last
    // reset: what the bound on big literals is measured by.
    static qsizetype mostHeld();
    static void resetMostHeld();
    void reset();

    // Literals announced longer than this are kept cut to it; applies from
    // the next announcement on.
    void setLiteralLimit(qsizetype limit) { m_literalLimit = limit; }
    qsizetype literalLimit() const { return m_literalLimit; }

    // The most bytes one literal has kept in any parser of the process since
    // the last reset: what a server's reply made the client hold.
    static qsizetype largestLiteralKept();
    static void resetLargestLiteralKept();

private:
    qsizetype takeLiteral(QByteArrayView bytes);
    void noteHeld() const;

    QByteArray m_buf;            // received, not yet framed (from m_start)
    qsizetype m_start = 0;
    qsizetype m_scan = 0;        // how far the line at m_start was searched
    QByteArray m_text;           // the current response's non-literal bytes
    std::vector<ImapLiteral> m_literals;
    qsizetype m_literalBytes = 0; // kept in m_literals
    qsizetype m_literalLeft = 0; // bytes of a literal still arriving
    qsizetype m_limit;
    qsizetype m_literalLimit = defaultLiteralLimit;
    QString m_error;
};

} // namespace Velk::Net
