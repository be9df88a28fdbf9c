#pragma once
// Net module: the IMAP and SMTP protocol code over TLS, the transport and
// MIME decoding. Uses Qt Network and GMime only: no records, no store, no
// session.
//
// A synchronous IMAP4rev1 client. Each call sends its command and waits on
// the calling thread for the tagged reply, with the transport's time-outs;
// failures are NetError. Unsolicited EXISTS, EXPUNGE, FETCH ... that arrive
// in the middle of a command go to the unsolicited handler. One object
// serves one connection; create and use it on one thread. stopIdle() and
// abort() are the calls that may come from another thread.

#include "Net/ImapParser.h"
#include "Net/ImapTypes.h"
#include "Net/MailTransport.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

namespace Velk::Net {

struct ImapOptions : TransportOptions {
    // The bound on one response's bytes outside literals.
    qsizetype responseLimit = 8 * 1024 * 1024;
};

struct ImapFetchItems {
    bool uid = true;
    bool envelope = false;
    bool internalDate = false;
    bool flags = false;
    bool size = false;
    bool bodyStructure = false;
    bool gmThreadId = false;
    QList<QByteArray> headerFields; // fetched with BODY.PEEK[HEADER.FIELDS (...)]
    QList<QByteArray> sections;     // fetched with BODY.PEEK[section]
    // Only these octets of each section: BODY.PEEK[section]<offset.length>.
    std::optional<std::pair<qint64, qint64>> slice;
    // A literal longer than this is read past and left out of its message.
    // Flags, an envelope or a structure never need more; header fields and
    // sections set what they can use.
    qsizetype literalLimit = 1024 * 1024;

    // Envelope, internal date, flags, size and body structure with the
    // header fields the message list needs; a header block over 8 MiB (the
    // bound of a response's other bytes) is of no use and not kept.
    static ImapFetchItems listing();
    QByteArray render() const;
};

// How a move was carried out.
enum class ImapMoveForm {
    move,              // MOVE
    copyAndUidExpunge, // COPY, \Deleted, UID EXPUNGE of just those (UIDPLUS)
    copyAndExpunge,    // COPY, \Deleted, EXPUNGE: no other message was \Deleted
    copyLeftDeleted,   // COPY, \Deleted: the originals wait for the folder's next expunge
};

struct ImapIdleOptions {
    int renewAfterMs = 285'000; // servers drop an IDLE after 30 minutes
    int pollMs = 100;           // how soon stopIdle() is noticed
};

class ImapClient {
public:
    explicit ImapClient(ImapOptions options);
    ~ImapClient();
    ImapClient(const ImapClient &) = delete;
    ImapClient &operator=(const ImapClient &) = delete;

    const ImapOptions &options() const { return m_options; }

    // Connects, reads the greeting and negotiates STARTTLS when asked.
    void connect();
    // LOGIN (AUTHENTICATE PLAIN when the server disables LOGIN).
    void login(const QString &user, const QString &password);
    void authenticatePlain(const QString &user, const QString &password);
    // LOGOUT when connected, then closes; never throws.
    void logout();
    // Closes at once.
    void disconnect();
    // From any thread: the command under way (or the next one) fails at once
    // as a lost connection, and so does every later call. Final.
    void abort();
    bool isConnected() const;

    bool hasCapability(QByteArrayView name) const;
    const QSet<QByteArray> &capabilities() const { return m_capabilities; }
    QSet<QByteArray> capability();

    QList<ImapFolderInfo> list(const QString &reference = QString(), const QString &pattern = QStringLiteral("*"));
    ImapSelectInfo select(const QString &path);
    const ImapSelectInfo &selected() const { return m_selected; }
    // The folder this connection has selected; empty when none.
    const QString &selectedPath() const { return m_selectedPath; }
    void create(const QString &path);
    void deleteMailbox(const QString &path);
    void renameMailbox(const QString &from, const QString &to);

    // FETCH by sequence set, UID FETCH by UID set ("1:*", "4,7:9").
    // `arrived`: when the command fails, the messages that came before.
    QList<ImapMessage> fetch(const QByteArray &sequenceSet, const ImapFetchItems &items,
                             QList<ImapMessage> *arrived = nullptr);
    QList<ImapMessage> uidFetch(const QByteArray &uidSet, const ImapFetchItems &items,
                                QList<ImapMessage> *arrived = nullptr);
    // One part by its section as BODY.PEEK; none when the server has no such
    // message or the part is longer than literalLimit.
    std::optional<QByteArray> uidFetchSection(quint32 uid, const QString &section,
                                              qsizetype literalLimit = ImapResponseParser::unlimited);
    // All requests are sent before any reply is read. A pair the server did
    // not deliver, or longer than literalLimit, is absent from the result.
    QMap<quint32, QList<std::pair<QString, QByteArray>>> uidFetchSections(const QList<std::pair<quint32, QString>> &requests,
                                                                         qsizetype literalLimit = ImapResponseParser::unlimited);

    QList<quint32> uidSearch(const QByteArray &criteria);
    void uidStore(const QByteArray &uidSet, const QStringList &flags, bool add);
    std::optional<ImapCopyUid> uidCopy(const QByteArray &uidSet, const QString &destination);
    // MOVE when the server offers it; otherwise COPY and STORE \Deleted, then
    // UID EXPUNGE of just those (UIDPLUS). Without either, a plain EXPUNGE
    // would also remove what others marked \Deleted: it is sent only when
    // no other message is marked, else the originals stay marked.
    std::optional<ImapCopyUid> uidMove(const QByteArray &uidSet, const QString &destination, ImapMoveForm *form = nullptr);
    void uidExpunge(const QByteArray &uidSet);
    void expunge();
    // Without an internal date the server gives the message its own (the time of the APPEND).
    std::optional<ImapAppendUid> append(const QString &path, const QStringList &flags, const QByteArray &message,
                                        const std::optional<QDateTime> &internalDate = std::nullopt);
    void noop();

    // IDLE on the selected folder, reporting events, until stopIdle() or a
    // failure (thrown). Renews the IDLE on its own.
    void idle(const std::function<void(const ImapEvent &)> &onEvent, const ImapIdleOptions &options = {});
    void stopIdle();

    void setUnsolicitedHandler(std::function<void(const ImapEvent &)> handler) { m_unsolicited = std::move(handler); }

private:
    struct Piece {
        QByteArray bytes;
        bool literal = false;
    };
    using Handler = std::function<bool(ImapResponse &)>;

    QByteArray nextTag();
    ImapResponse readResponse();
    [[noreturn]] void lose(NetError::Kind kind, const QString &text, const QString &serverWords = QString());
    // The server said BYE: the connection is gone, with its reason.
    [[noreturn]] void leaving(const ImapResponse &bye);
    void sendPieces(const QByteArray &tag, const QList<Piece> &pieces);
    ImapResponse finish(const QByteArray &tag, const QByteArrayView command, const Handler &handler);
    ImapResponse run(const QByteArrayView command, const QList<Piece> &pieces, const Handler &handler = {});
    ImapResponse run(const QByteArray &line, const Handler &handler = {});
    void dispatchUnsolicited(ImapResponse &r, const std::function<void(const ImapEvent &)> &sink);
    void noteCapabilities(const ImapResponse &r);
    Piece astring(const QString &text) const;
    static QByteArray quoted(const QByteArray &ascii);
    QList<ImapMessage> fetchCommand(const QByteArray &command, const QByteArray &set, bool byUid, qsizetype literalLimit,
                                    QList<ImapMessage> *arrived = nullptr);

    ImapOptions m_options;
    std::shared_ptr<TransportAbort> m_abort = std::make_shared<TransportAbort>();
    std::unique_ptr<MailTransport> m_transport;
    ImapResponseParser m_parser;
    QSet<QByteArray> m_capabilities;
    ImapSelectInfo m_selected;
    QString m_selectedPath;
    quint32 m_tagCounter = 0;
    std::function<void(const ImapEvent &)> m_unsolicited;
    std::atomic<bool> m_stopIdle{false};
};

} // namespace Velk::Net
