/*
 * Runs a blocking IMAP client over one MailTransport. Each command gets a fresh tag and is written
 * by sendPieces, which handles literals with or without LITERAL+. finish then reads until that
 * tag's reply, offering each other line first to the command's handler and otherwise to
 * dispatchUnsolicited, which keeps capabilities and the selected mailbox's counts current. The
 * transport, parser buffer, capability set and selected mailbox are shared by all commands and
 * cleared together by disconnect. A protocol failure goes through lose, which closes the transport
 * and resets the parser before throwing. connect must come first, with STARTTLS and the capability
 * refresh, then a sign-in. IDLE and the pipelined section fetch read the parser themselves.
 */
#include "Net/ImapClient.h"

#include <QElapsedTimer>

#include <algorithm>

namespace Velk::Net {

namespace {

// Example: the code TRYCREATE with no arguments and the text "no such folder" give "[TRYCREATE] no
// such folder"; arguments that are not strings are left out.
QString statusText(const ImapResponse &r)
{
    QString out;
    if (!r.code.isEmpty()) {
        out = QLatin1Char('[') + QString::fromUtf8(r.code);
        for (const ImapValue &a : r.codeArgs)
            if (a.isString())
                out += QLatin1Char(' ') + QString::fromUtf8(a.text);
        out += QStringLiteral("] ");
    }
    return out + QString::fromUtf8(r.text);
}

// The server's own sentence, without the response code meant for programs.
QString serverWords(const ImapResponse &r)
{
    return QString::fromUtf8(r.text).trimmed();
}

// A quoted string can hold no NUL, CR, LF or 8-bit byte, so text with any of these must go as a
// literal.
bool isPlainQuotable(const QByteArray &bytes)
{
    for (char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == 0 || u >= 0x80 || c == '\r' || c == '\n')
            return false;
    }
    return true;
}

// The parser's literal limit for the length of one command.
class LiteralLimit {
public:
    // Sets the parser's literal limit for one command and restores the previous one on every exit,
    // exceptions included.
    LiteralLimit(ImapResponseParser &parser, qsizetype limit) : m_parser(parser), m_before(parser.literalLimit())
    {
        m_parser.setLiteralLimit(limit);
    }
    ~LiteralLimit() { m_parser.setLiteralLimit(m_before); }
    LiteralLimit(const LiteralLimit &) = delete;
    LiteralLimit &operator=(const LiteralLimit &) = delete;

private:
    ImapResponseParser &m_parser;
    qsizetype m_before;
};

} // namespace

// Items for a message list: an 8 MiB literal ceiling and the header fields needed for threading
// and list handling.
ImapFetchItems ImapFetchItems::listing()
{
    ImapFetchItems items;
    items.envelope = items.internalDate = items.flags = items.size = items.bodyStructure = true;
    items.literalLimit = 8 * 1024 * 1024;
    items.headerFields = {"References", "List-Unsubscribe", "List-Unsubscribe-Post", "List-ID", "Auto-Submitted", "Precedence"};
    return items;
}

// Example: uid and flags with the section "TEXT" and a slice {0, 1024} render as (UID FLAGS
// BODY.PEEK[TEXT]<0.1024>). The slice applies to every section, and PEEK leaves \Seen unset.
QByteArray ImapFetchItems::render() const
{
    QList<QByteArray> words;
    if (uid)
        words << "UID";
    if (flags)
        words << "FLAGS";
    if (internalDate)
        words << "INTERNALDATE";
    if (size)
        words << "RFC822.SIZE";
    if (envelope)
        words << "ENVELOPE";
    if (bodyStructure)
        words << "BODYSTRUCTURE";
    if (gmThreadId)
        words << "X-GM-THRID";
    if (!headerFields.isEmpty())
        words << "BODY.PEEK[HEADER.FIELDS (" + headerFields.join(' ') + ")]";
    const QByteArray octets =
        slice ? '<' + QByteArray::number(slice->first) + '.' + QByteArray::number(slice->second) + '>' : QByteArray();
    for (const QByteArray &s : sections)
        words << "BODY.PEEK[" + s + "]" + octets;
    return '(' + words.join(' ') + ')';
}

ImapClient::ImapClient(ImapOptions options) : m_options(std::move(options)), m_parser(m_options.responseLimit) {}

ImapClient::~ImapClient() = default;

bool ImapClient::isConnected() const
{
    return m_transport && m_transport->isOpen();
}

bool ImapClient::hasCapability(QByteArrayView name) const
{
    return m_capabilities.contains(name.toByteArray().toUpper());
}

// Tags run A1, A2 and so on; disconnect does not reset the counter, so tags stay distinct across
// reconnects.
QByteArray ImapClient::nextTag()
{
    return 'A' + QByteArray::number(++m_tagCounter);
}

// The connection is closed and the parser emptied, so a half-read response is never taken for part
// of the next command's.
void ImapClient::lose(NetError::Kind kind, const QString &text, const QString &serverWords)
{
    if (m_transport)
        m_transport->close();
    m_parser.reset();
    throw NetError(kind, text, serverWords);
}

// Called for an untagged BYE, after which the tagged reply will not come; the connection is given
// up with the kind closed.
void ImapClient::leaving(const ImapResponse &bye)
{
    lose(NetError::Kind::closed,
         QStringLiteral("the server closed the connection %1: %2").arg(m_transport->where(), statusText(bye)),
         serverWords(bye));
}

// Feeds transport bytes to the parser until one whole response is parsed; bytes beyond it stay
// buffered for the next call.
ImapResponse ImapClient::readResponse()
{
    if (!m_transport)
        throw NetError(NetError::Kind::closed, QStringLiteral("not connected for host %1").arg(m_options.host));
    ImapResponse r;
    for (;;) {
        switch (m_parser.next(r)) {
        case ImapResponseParser::Result::done:
            return r;
        case ImapResponseParser::Result::error:
            // lose always throws, so this case never falls into needMore.
            lose(NetError::Kind::protocol, m_parser.errorText() + QLatin1Char(' ') + m_transport->where());
        case ImapResponseParser::Result::needMore:
            break;
        }
        try {
            m_parser.feed(m_transport->readSome());
        } catch (const NetError &e) {
            // A read failure also empties the parser and closes the transport before the error
            // goes on.
            m_parser.reset();
            m_transport->close();
            throw;
        }
    }
}

// Capabilities come either in a [CAPABILITY ...] code or in an untagged CAPABILITY line; either
// one replaces the whole set, upper-cased so that hasCapability ignores case.
void ImapClient::noteCapabilities(const ImapResponse &r)
{
    if (r.code == "CAPABILITY") {
        m_capabilities.clear();
        for (const ImapValue &v : r.codeArgs)
            if (v.isString())
                m_capabilities.insert(v.bytes().toUpper());
    } else if (r.kind == ImapResponse::Kind::untagged && r.name == "CAPABILITY") {
        m_capabilities.clear();
        for (const ImapValue &v : r.data)
            if (v.isString())
                m_capabilities.insert(v.bytes().toUpper());
    }
}

// Data that no command handler took: capabilities are noted, and EXISTS, EXPUNGE and RECENT update
// m_selected before the sink sees the event; an EXPUNGE never takes exists below 0.
void ImapClient::dispatchUnsolicited(ImapResponse &r, const std::function<void(const ImapEvent &)> &sink)
{
    noteCapabilities(r);
    const std::optional<ImapEvent> e = ImapDecode::event(r);
    if (!e)
        return;
    if (e->kind == ImapEvent::Kind::exists)
        m_selected.exists = e->number;
    else if (e->kind == ImapEvent::Kind::expunge && m_selected.exists > 0)
        --m_selected.exists;
    else if (e->kind == ImapEvent::Kind::recent)
        m_selected.recent = e->number;
    if (sink)
        sink(*e);
}

// Only quote and backslash get escaped, the two characters a quoted string cannot hold bare.
QByteArray ImapClient::quoted(const QByteArray &ascii)
{
    QByteArray out;
    out.reserve(ascii.size() + 2);
    out += '"';
    for (char c : ascii) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Example: the user "ann" goes inline as "ann" with its quotes, while "pässword" becomes a 9-byte
// literal of its UTF-8 bytes.
ImapClient::Piece ImapClient::astring(const QString &text) const
{
    const QByteArray utf8 = text.toUtf8();
    if (isPlainQuotable(utf8))
        return {quoted(utf8), false};
    return {utf8, true};
}

// Writes one command, cutting the line at each literal. With LITERAL+ the {n+} marker lets the
// bytes follow at once; without it the line is flushed and the server's "+" is awaited first. A
// tagged reply while waiting means the server refused the literal, and any other line is
// dispatched as unsolicited data.
void ImapClient::sendPieces(const QByteArray &tag, const QList<Piece> &pieces)
{
    const bool literalPlus = hasCapability("LITERAL+");
    QByteArray line = tag;
    for (const Piece &p : pieces) {
        line += ' ';
        if (!p.literal) {
            line += p.bytes;
            continue;
        }
        // Example: a 9-byte literal is announced as "{9}" or "{9+}" followed by CRLF.
        line += '{' + QByteArray::number(p.bytes.size()) + (literalPlus ? "+}\r\n" : "}\r\n");
        m_transport->write(line);
        line.clear();
        if (!literalPlus) {
            m_transport->flush();
            for (;;) {
                ImapResponse r = readResponse();
                if (r.kind == ImapResponse::Kind::continuation)
                    break;
                if (r.kind == ImapResponse::Kind::tagged && r.tag == tag) {
                    const auto kind = r.name == "NO" ? NetError::Kind::no : NetError::Kind::bad;
                    throw NetError(kind, statusText(r));
                }
                dispatchUnsolicited(r, m_unsolicited);
            }
        }
        m_transport->write(p.bytes);
    }
    line += "\r\n";
    m_transport->write(line);
    m_transport->flush();
}

// Reads until the tagged reply to this tag. The handler first sees continuations and untagged
// lines, and returning true consumes them. OK returns the reply; NO and BAD throw with the
// command, host and status in the message.
ImapResponse ImapClient::finish(const QByteArray &tag, const QByteArrayView command, const Handler &handler)
{
    for (;;) {
        ImapResponse r = readResponse();
        if (r.kind == ImapResponse::Kind::tagged) {
            if (r.tag != tag)
                lose(NetError::Kind::protocol,
                     QStringLiteral("malformed response: unexpected tag %1 %2").arg(QString::fromLatin1(r.tag), m_transport->where()));
            noteCapabilities(r);
            if (r.name == "OK")
                return r;
            const auto kind = r.name == "NO" ? NetError::Kind::no : NetError::Kind::bad;
            // Sign-in failures carry only the status text, with no command or host around it.
            if (command == "LOGIN" || command == "AUTHENTICATE")
                throw NetError(kind, statusText(r), serverWords(r));
            throw NetError(kind,
                           QStringLiteral("%1 failed %2: %3 %4")
                               .arg(QString::fromLatin1(command), m_transport->where(), QString::fromLatin1(r.name), statusText(r)),
                           serverWords(r));
        }
        if (r.kind == ImapResponse::Kind::continuation) {
            if (handler && handler(r))
                continue;
            // A continuation that no handler takes would leave the server waiting for data, so the
            // connection is dropped.
            lose(NetError::Kind::protocol, QStringLiteral("malformed response: unexpected continuation ") + m_transport->where());
        }
        if (handler && handler(r))
            continue;
        // A handler that returns false still lets the line reach the unsolicited path.
        dispatchUnsolicited(r, m_unsolicited);
        // The server is leaving; the tagged reply will not come.
        if (r.name == "BYE")
            leaving(r);
    }
}

// Every command takes this path: connected check, new tag, write, then read to completion.
ImapResponse ImapClient::run(const QByteArrayView command, const QList<Piece> &pieces, const Handler &handler)
{
    if (!isConnected())
        throw NetError(NetError::Kind::closed, QStringLiteral("not connected for host %1").arg(m_options.host));
    const QByteArray tag = nextTag();
    sendPieces(tag, pieces);
    return finish(tag, command, handler);
}

// Sends a line with no literals; the first word names the command in errors, so "UID FETCH ..."
// reports "UID".
ImapResponse ImapClient::run(const QByteArray &line, const Handler &handler)
{
    const qsizetype space = line.indexOf(' ');
    const QByteArray command = space < 0 ? line : line.left(space);
    return run(command, {Piece{line, false}}, handler);
}

// Order: a fresh transport, the greeting, STARTTLS when it is required, then the capabilities.
void ImapClient::connect()
{
    disconnect();
    m_transport = std::make_unique<MailTransport>(m_options, m_abort);
    m_transport->open();
    ImapResponse greeting = readResponse();
    if (greeting.kind != ImapResponse::Kind::untagged || !greeting.isStatus())
        lose(NetError::Kind::protocol, QStringLiteral("malformed response: no greeting ") + m_transport->where());
    if (greeting.name == "BYE")
        lose(NetError::Kind::closed,
             QStringLiteral("the server refused the connection %1: %2").arg(m_transport->where(), statusText(greeting)),
             serverWords(greeting));
    noteCapabilities(greeting);
    // The capabilities from before the handshake are dropped afterwards and asked for again over
    // TLS.
    if (m_options.security == TransportSecurity::startTls) {
        if (m_capabilities.isEmpty())
            capability();
        if (!hasCapability("STARTTLS"))
            lose(NetError::Kind::tls, QStringLiteral("tls: the server does not offer STARTTLS ") + m_transport->where());
        try {
            run("STARTTLS");
        } catch (const NetError &e) {
            lose(NetError::Kind::tls, QStringLiteral("tls: STARTTLS failed %1: %2").arg(m_transport->where(), e.text()));
        }
        // Bytes already buffered here arrived before TLS and would be parsed as if they came over
        // it, so the connection is given up.
        if (m_parser.buffered() > 0)
            lose(NetError::Kind::tls, QStringLiteral("tls: the server sent data before the STARTTLS handshake ") + m_transport->where());
        m_transport->startTls();
        m_capabilities.clear();
        capability();
    } else if (m_capabilities.isEmpty()) {
        capability();
    }
}

// Returns the set that noteCapabilities built from the reply.
QSet<QByteArray> ImapClient::capability()
{
    run("CAPABILITY");
    return m_capabilities;
}

void ImapClient::login(const QString &user, const QString &password)
{
    // SASL PLAIN is used only when LOGIN is disabled and PLAIN is offered; otherwise LOGIN goes
    // out with user and password each as a quoted string or a literal.
    if (hasCapability("LOGINDISABLED") && hasCapability("AUTH=PLAIN")) {
        authenticatePlain(user, password);
        return;
    }
    ImapResponse ok = run("LOGIN", {Piece{"LOGIN", false}, astring(user), astring(password)});
    // The capabilities usually change after sign-in; a [CAPABILITY] code in the OK has already
    // refreshed them, and otherwise they are asked for.
    if (ok.code != "CAPABILITY")
        capability();
}

void ImapClient::authenticatePlain(const QString &user, const QString &password)
{
    // The token is NUL, user, NUL, password, then base64. Example: "a" and "b" give the bytes
    // \0a\0b and "AGEAYg==". The raw buffer is overwritten once it is encoded.
    QByteArray token = QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + password.toUtf8();
    const QByteArray encoded = token.toBase64();
    token.fill('\0');
    const QByteArray tag = nextTag();
    if (!isConnected())
        throw NetError(NetError::Kind::closed, QStringLiteral("not connected for host %1").arg(m_options.host));
    bool sent = false;
    // With SASL-IR the token goes on the command line and saves a round trip; without it the token
    // waits for the server's "+".
    if (hasCapability("SASL-IR")) {
        m_transport->write(tag + " AUTHENTICATE PLAIN " + encoded + "\r\n");
        sent = true;
    } else {
        m_transport->write(tag + " AUTHENTICATE PLAIN\r\n");
    }
    m_transport->flush();
    ImapResponse ok = finish(tag, "AUTHENTICATE", [&](ImapResponse &r) {
        if (r.kind != ImapResponse::Kind::continuation)
            return false;
        // A second challenge is answered with "*" to abort.
        m_transport->write(sent ? QByteArray("*\r\n") : encoded + "\r\n");
        m_transport->flush();
        sent = true;
        return true;
    });
    if (ok.code != "CAPABILITY")
        capability();
}

// Errors while logging out are ignored, and the transport is torn down either way.
void ImapClient::logout()
{
    if (isConnected()) {
        try {
            const QByteArray tag = nextTag();
            m_transport->write(tag + " LOGOUT\r\n");
            m_transport->flush();
            finish(tag, "LOGOUT", {});
        } catch (const NetError &) {
        }
    }
    disconnect();
}

// Trips the abort object that connect hands to each new transport.
void ImapClient::abort()
{
    m_abort->trip();
}

// Clears all per-connection state; the options and the tag counter remain.
void ImapClient::disconnect()
{
    if (m_transport)
        m_transport->close();
    m_transport.reset();
    m_parser.reset();
    m_capabilities.clear();
    m_selected = {};
    m_selectedPath.clear();
}

// Reference and pattern are sent as encoded, quoted mailbox names. With SPECIAL-USE the folders'
// role attributes are asked for as well. A LIST line that cannot be decoded drops the connection.
QList<ImapFolderInfo> ImapClient::list(const QString &reference, const QString &pattern)
{
    QList<ImapFolderInfo> out;
    QList<Piece> pieces{{"LIST", false}, {quoted(MailboxName::encode(reference)), false},
                        {quoted(MailboxName::encode(pattern)), false}};
    if (hasCapability("SPECIAL-USE"))
        pieces.append({"RETURN (SPECIAL-USE)", false});
    run("LIST", pieces, [&](ImapResponse &r) {
        if (r.kind != ImapResponse::Kind::untagged || r.name != "LIST")
            return false;
        ImapFolderInfo info;
        if (!ImapDecode::listEntry(r, info))
            lose(NetError::Kind::protocol, QStringLiteral("malformed response: a LIST line ") + m_transport->where());
        out.append(info);
        return true;
    });
    return out;
}

ImapSelectInfo ImapClient::select(const QString &path)
{
    // Cleared before sending, so a failed SELECT leaves no mailbox recorded.
    m_selected = {};
    m_selectedPath.clear();
    ImapSelectInfo info;
    ImapResponse ok = run("SELECT", {{"SELECT", false}, {quoted(MailboxName::encode(path)), false}}, [&](ImapResponse &r) {
        return r.kind == ImapResponse::Kind::untagged && ImapDecode::selectData(r, info);
    });
    // The untagged lines and the tagged OK's response code both fill in info.
    ImapDecode::selectCode(ok, info);
    m_selected = info;
    m_selectedPath = path;
    return info;
}

void ImapClient::create(const QString &path)
{
    run("CREATE", {{"CREATE", false}, {quoted(MailboxName::encode(path)), false}});
}

void ImapClient::deleteMailbox(const QString &path)
{
    run("DELETE", {{"DELETE", false}, {quoted(MailboxName::encode(path)), false}});
}

void ImapClient::renameMailbox(const QString &from, const QString &to)
{
    run("RENAME", {{"RENAME", false}, {quoted(MailboxName::encode(from)), false}, {quoted(MailboxName::encode(to)), false}});
}

QList<ImapMessage> ImapClient::fetchCommand(const QByteArray &command, const QByteArray &set, bool byUid,
                                            qsizetype literalLimit, QList<ImapMessage> *arrived)
{
    LiteralLimit limit(m_parser, literalLimit);
    QList<ImapMessage> out;
    if (auto numbers = ImapSet::toNumbers(set, 1'000'000))
        out.reserve(numbers->size());
    // Replies come in ascending order almost always: find a message by a
    // binary search while they do, and by a hash once they do not.
    bool ascending = true;
    // Filled only after the first out-of-order reply, and from then on it covers every entry.
    QHash<quint32, qsizetype> index;
    auto keyOf = [byUid](const ImapMessage &m) { return byUid ? *m.uid : m.sequence; };
    auto find = [&](quint32 key) -> qsizetype {
        if (ascending) {
            auto it = std::lower_bound(out.cbegin(), out.cend(), key,
                                       [&](const ImapMessage &m, quint32 k) { return keyOf(m) < k; });
            return (it != out.cend() && keyOf(*it) == key) ? it - out.cbegin() : -1;
        }
        return index.value(key, -1);
    };
    auto handler = [&](ImapResponse &r) {
        if (r.kind != ImapResponse::Kind::untagged || r.name != "FETCH" || !r.number)
            return false;
        // A line that cannot be read costs its message only; the items of
        // one that can are read as far as they go.
        ImapMessage m;
        m.sequence = *r.number;
        // A FETCH line that cannot be decoded is consumed and dropped.
        if (r.data.size() != 1 || !ImapDecode::fetchItems(r.data[0], m, &r))
            return true;
        if (byUid && !m.uid)
            return false; // a flag change of some other message
        const quint32 key = keyOf(m);
        // Example: keys 3, 5 and 9 each exceed the last one and append without a search; a later 5
        // is found by lower_bound and merged; a 4 after 9 switches to the hash after indexing 3, 5
        // and 9.
        const qsizetype at = (out.isEmpty() || (ascending && key > keyOf(out.last()))) ? -1 : find(key);
        if (at < 0) {
            if (ascending && !out.isEmpty() && key < keyOf(out.last())) {
                ascending = false;
                for (qsizetype i = 0; i < out.size(); ++i)
                    index.insert(keyOf(out[i]), i);
            }
            if (!ascending)
                index.insert(key, out.size());
            out.append(std::move(m));
            return true;
        }
        // A server may split one message's items over several lines.
        ImapMessage &known = out[at];
        if (m.envelope)
            known.envelope = std::move(m.envelope);
        if (m.internalDate)
            known.internalDate = m.internalDate;
        if (m.flags)
            known.flags = m.flags;
        if (m.size)
            known.size = m.size;
        if (m.hasBodyStructure) {
            known.parts = std::move(m.parts);
            known.hasBodyStructure = true;
        }
        if (m.gmThreadId)
            known.gmThreadId = m.gmThreadId;
        // Lists from split lines are appended, and sections are merged by name with later lines
        // winning.
        known.unreadableItems.append(m.unreadableItems);
        known.headerFields.append(m.headerFields);
        for (auto s = m.sections.cbegin(); s != m.sections.cend(); ++s)
            known.sections.insert(s.key(), s.value());
        return true;
    };
    // On any error the messages gathered so far go to arrived, so a caller can keep what came
    // before the failure.
    try {
        run(command, handler);
    } catch (...) {
        if (arrived)
            *arrived = std::move(out);
        throw;
    }
    return out;
}

QList<ImapMessage> ImapClient::fetch(const QByteArray &sequenceSet, const ImapFetchItems &items,
                                     QList<ImapMessage> *arrived)
{
    // Replies to a sequence-number fetch are keyed by sequence number.
    return fetchCommand("FETCH " + sequenceSet + ' ' + items.render(), sequenceSet, false, items.literalLimit, arrived);
}

QList<ImapMessage> ImapClient::uidFetch(const QByteArray &uidSet, const ImapFetchItems &items,
                                        QList<ImapMessage> *arrived)
{
    // UID is always requested, so every reply can be matched by its UID.
    ImapFetchItems withUid = items;
    withUid.uid = true;
    return fetchCommand("UID FETCH " + uidSet + ' ' + withUid.render(), uidSet, true, items.literalLimit, arrived);
}

std::optional<QByteArray> ImapClient::uidFetchSection(quint32 uid, const QString &section, qsizetype literalLimit)
{
    ImapFetchItems items;
    items.sections = {section.toLatin1()};
    items.literalLimit = literalLimit;
    const QList<ImapMessage> got = uidFetch(QByteArray::number(uid), items);
    for (const ImapMessage &m : got) {
        if (m.uid != uid)
            continue;
        // The section is looked up by its upper-cased name; nothing comes back when the message or
        // section is missing from the replies.
        auto it = m.sections.constFind(section.toUpper());
        if (it != m.sections.cend())
            return *it;
    }
    return std::nullopt;
}

// Sections asked for under the same UID share one UID FETCH. Every command is written before any
// reply is read, and the tags still pending track which replies are due.
QMap<quint32, QList<std::pair<QString, QByteArray>>> ImapClient::uidFetchSections(const QList<std::pair<quint32, QString>> &requests,
                                                                                qsizetype literalLimit)
{
    LiteralLimit limit(m_parser, literalLimit);
    QMap<quint32, QList<std::pair<QString, QByteArray>>> out;
    if (requests.isEmpty())
        return out;
    if (!isConnected())
        throw NetError(NetError::Kind::closed, QStringLiteral("not connected for host %1").arg(m_options.host));
    // One command per UID, all written before the first reply is read; the
    // socket sends them while the replies are being read.
    QMap<quint32, QList<QByteArray>> byUid;
    for (const auto &[uid, section] : requests)
        byUid[uid].append(section.toLatin1());
    QSet<QByteArray> pending;
    for (auto it = byUid.cbegin(); it != byUid.cend(); ++it) {
        ImapFetchItems items;
        items.sections = it.value();
        const QByteArray tag = nextTag();
        m_transport->write(tag + " UID FETCH " + QByteArray::number(it.key()) + ' ' + items.render() + "\r\n");
        pending.insert(tag);
    }
    while (!pending.isEmpty()) {
        ImapResponse r = readResponse();
        if (r.kind == ImapResponse::Kind::tagged) {
            // A tag that is not pending means the stream is out of step with the commands.
            if (!pending.remove(r.tag))
                lose(NetError::Kind::protocol, QStringLiteral("malformed response: unexpected tag ") + m_transport->where());
            continue; // a NO leaves that message's parts absent
        }
        if (r.kind == ImapResponse::Kind::untagged && r.name == "FETCH" && r.number && r.data.size() == 1) {
            ImapMessage m;
            ImapDecode::fetchItems(r.data[0], m, &r);
            if (m.uid && byUid.contains(*m.uid) && !m.sections.isEmpty()) {
                for (auto s = m.sections.cbegin(); s != m.sections.cend(); ++s)
                    out[*m.uid].append({s.key(), s.value()});
                continue;
            }
        }
        // FETCH lines for other UIDs or without sections take the unsolicited path, so flag
        // changes still update state.
        dispatchUnsolicited(r, m_unsolicited);
        if (r.name == "BYE")
            leaving(r);
    }
    return out;
}

// Several SEARCH lines are joined in order; a search with no match gives an empty list.
QList<quint32> ImapClient::uidSearch(const QByteArray &criteria)
{
    QList<quint32> out;
    run("UID SEARCH " + criteria, [&](ImapResponse &r) {
        if (r.kind != ImapResponse::Kind::untagged || r.name != "SEARCH")
            return false;
        const std::optional<QList<quint32>> numbers = ImapDecode::searchNumbers(r);
        if (!numbers)
            lose(NetError::Kind::protocol, QStringLiteral("malformed response: a SEARCH line ") + m_transport->where());
        out += *numbers;
        return true;
    });
    return out;
}

void ImapClient::uidStore(const QByteArray &uidSet, const QStringList &flags, bool add)
{
    // Example: adding \Seen to 4:7 sends "UID STORE 4:7 +FLAGS.SILENT (\Seen)"; SILENT asks the
    // server not to echo the new flags.
    run("UID STORE " + uidSet + (add ? " +FLAGS.SILENT (" : " -FLAGS.SILENT (") + flags.join(QLatin1Char(' ')).toUtf8() + ')');
}

std::optional<ImapCopyUid> ImapClient::uidCopy(const QByteArray &uidSet, const QString &destination)
{
    std::optional<ImapCopyUid> copied;
    // COPYUID may come in an untagged OK or in the tagged OK's code, and the tagged one wins when
    // both come; the handler returns false so the line is still dispatched.
    ImapResponse ok = run("UID", {{"UID COPY " + uidSet, false}, {quoted(MailboxName::encode(destination)), false}},
                          [&](ImapResponse &r) {
                              if (r.kind == ImapResponse::Kind::untagged && r.name == "OK" && r.code == "COPYUID")
                                  copied = ImapDecode::copyUid(r);
                              return false;
                          });
    if (auto fromTagged = ImapDecode::copyUid(ok))
        copied = fromTagged;
    return copied;
}

std::optional<ImapCopyUid> ImapClient::uidMove(const QByteArray &uidSet, const QString &destination, ImapMoveForm *form)
{
    // How the move was done goes to form when one is given: MOVE, copy plus UID EXPUNGE, copy plus
    // EXPUNGE, or copies left marked \Deleted.
    auto report = [form](ImapMoveForm how) {
        if (form)
            *form = how;
    };
    // RFC 6851: MOVE does not need UIDPLUS; its COPYUID comes only with it.
    if (hasCapability("MOVE")) {
        std::optional<ImapCopyUid> moved;
        // The COPYUID of a MOVE comes in an untagged OK before the expunges.
        ImapResponse ok = run("UID", {{"UID MOVE " + uidSet, false}, {quoted(MailboxName::encode(destination)), false}},
                              [&](ImapResponse &r) {
                                  if (r.kind == ImapResponse::Kind::untagged && r.name == "OK" && r.code == "COPYUID")
                                      moved = ImapDecode::copyUid(r);
                                  return false;
                              });
        if (auto fromTagged = ImapDecode::copyUid(ok))
            moved = fromTagged;
        report(ImapMoveForm::move);
        return moved;
    }
    std::optional<ImapCopyUid> copied = uidCopy(uidSet, destination);
    // Without MOVE the originals are copied and marked \Deleted, then removed in whichever way the
    // capabilities allow.
    uidStore(uidSet, {QStringLiteral("\\Deleted")}, true);
    if (hasCapability("UIDPLUS")) {
        uidExpunge(uidSet);
        report(ImapMoveForm::copyAndUidExpunge);
        return copied;
    }
    // EXPUNGE takes every \Deleted message of the folder, also those another
    // client marked and meant to keep for now.
    const auto ours = ImapSet::toNumbers(uidSet);
    const QList<quint32> marked = uidSearch("DELETED");
    // Example: moving 10:12 while UID 4 is also \Deleted leaves the folder unexpunged.
    const bool onlyOurs = ours && std::all_of(marked.cbegin(), marked.cend(), [&](quint32 uid) { return ours->contains(uid); });
    if (onlyOurs) {
        expunge();
        report(ImapMoveForm::copyAndExpunge);
    } else {
        report(ImapMoveForm::copyLeftDeleted);
    }
    return copied;
}

void ImapClient::uidExpunge(const QByteArray &uidSet)
{
    run("UID EXPUNGE " + uidSet);
}

void ImapClient::expunge()
{
    run("EXPUNGE");
}

std::optional<ImapAppendUid> ImapClient::append(const QString &path, const QStringList &flags,
                                               const QByteArray &message, const std::optional<QDateTime> &internalDate)
{
    QList<Piece> pieces{{"APPEND", false},
                        {quoted(MailboxName::encode(path)), false},
                        {'(' + flags.join(QLatin1Char(' ')).toUtf8() + ')', false}};
    if (internalDate)
        if (const std::optional<QByteArray> date = ImapEncode::internalDate(*internalDate))
            pieces.append({*date, false});
    // The message always goes as a literal; the date is added only when it can be encoded.
    pieces.append({message, true});
    ImapResponse ok = run("APPEND", pieces);
    // The APPENDUID from the tagged OK, when there is one.
    return ImapDecode::appendUid(ok);
}

void ImapClient::noop()
{
    run("NOOP");
}

void ImapClient::stopIdle()
{
    // Only sets a flag; idle sees it the next time it has no complete response to handle.
    m_stopIdle.store(true);
}

// Repeats IDLE until stopped: it sends IDLE, waits for "+", then polls for events, and after
// renewAfterMs or a stop it sends DONE and reads to the tagged reply. A refused IDLE throws.
void ImapClient::idle(const std::function<void(const ImapEvent &)> &onEvent, const ImapIdleOptions &options)
{
    if (!isConnected())
        throw NetError(NetError::Kind::closed, QStringLiteral("not connected for host %1").arg(m_options.host));
    auto handle = [&](ImapResponse &r) {
        dispatchUnsolicited(r, onEvent);
        if (r.name == "BYE")
            leaving(r);
    };
    // A stop requested before the call means no IDLE is sent, and the flag is then cleared.
    while (!m_stopIdle.load()) {
        const QByteArray tag = nextTag();
        m_transport->write(tag + " IDLE\r\n");
        m_transport->flush();
        for (;;) {
            ImapResponse r = readResponse();
            if (r.kind == ImapResponse::Kind::continuation)
                break;
            if (r.kind == ImapResponse::Kind::tagged) {
                const auto kind = r.name == "NO" ? NetError::Kind::no : NetError::Kind::bad;
                throw NetError(kind, QStringLiteral("IDLE failed %1: %2").arg(m_transport->where(), statusText(r)));
            }
            handle(r);
        }
        QElapsedTimer since;
        since.start();
        bool done = false;
        while (!done) {
            ImapResponse r;
            // The parser is asked directly, not through readResponse, so waiting without data
            // comes back here to check the timer and the stop flag.
            switch (m_parser.next(r)) {
            case ImapResponseParser::Result::done:
                if (r.kind == ImapResponse::Kind::tagged) // the server ended the IDLE itself
                    done = true;
                else
                    handle(r);
                continue;
            case ImapResponseParser::Result::error:
                lose(NetError::Kind::protocol, m_parser.errorText() + QLatin1Char(' ') + m_transport->where());
            case ImapResponseParser::Result::needMore:
                break;
            }
            if (m_stopIdle.load() || since.elapsed() >= options.renewAfterMs) {
                m_transport->write("DONE\r\n");
                m_transport->flush();
                // Untagged lines that come before the tagged OK still reach onEvent.
                finish(tag, "IDLE", [&](ImapResponse &u) {
                    handle(u);
                    return true;
                });
                done = true;
                continue;
            }
            QByteArray bytes;
            try {
                // A read error closes the transport and empties the parser before it goes on, as
                // in readResponse.
                bytes = m_transport->readAvailable(options.pollMs);
            } catch (const NetError &) {
                m_parser.reset();
                m_transport->close();
                throw;
            }
            m_parser.feed(bytes);
        }
    }
    // Cleared here so the next call to idle runs.
    m_stopIdle.store(false);
}

} // namespace Velk::Net
