#pragma once
// The IMAP response parser. Bytes are fed as they arrive; next() answers
// "done" (one whole response), "needMore" or "error". A response's
// non-literal bytes are bounded by the limit given to the constructor;
// literals are framed by their announced length and are not counted, so a
// part of any size can be fetched. Malformed input is an error, never a
// crash.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

namespace Velk::Net {

// One value of a response. Text views point into the response that owns
// them and stay valid as long as it lives (moving it keeps them valid).
struct ImapValue {
    enum class Type : quint8 { nil, atom, string, list };
    Type type = Type::nil;
    QByteArrayView text;
    std::vector<ImapValue> items;

    bool isNil() const { return type == Type::nil; }
    bool isList() const { return type == Type::list; }
    bool isString() const { return type == Type::atom || type == Type::string; }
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

    // Storage that the views point into.
    QByteArray raw;
    // Moving a QByteArray keeps its bytes in place, so views stay valid.
    std::vector<QByteArray> owned;
};

// Parses one complete response (as framed by ImapResponseParser).
bool parseImapResponse(QByteArray raw, ImapResponse &out, QString *error);

class ImapResponseParser {
public:
    enum class Result { done, needMore, error };

    explicit ImapResponseParser(qsizetype lineLimit = 8 * 1024 * 1024);

    void feed(QByteArrayView bytes);
    Result next(ImapResponse &out);
    const QString &errorText() const { return m_error; }
    // Bytes received but not yet part of a returned response.
    qsizetype buffered() const { return m_buf.size() - m_start; }
    void reset();

private:
    QByteArray m_buf;
    qsizetype m_start = 0;       // where the current response begins
    qsizetype m_scan = 0;        // how far it has been framed
    qsizetype m_lineStart = 0;   // where its current line begins (after a literal)
    qsizetype m_counted = 0;     // its non-literal bytes so far
    qsizetype m_literalEnd = -1; // end of a literal still arriving
    qsizetype m_limit;
    QString m_error;
};

} // namespace Velk::Net
