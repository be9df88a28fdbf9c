#pragma once
// A blocking SMTP submission client: one connection, one sign-in, one or
// more messages, then QUIT. Every call waits on the calling thread (a worker
// of the caller's choosing) and fails with SmtpError, a NetError whose text
// carries "for host " and the host plus the words the sessions' error
// description looks for (the client's own refusals are sentences for the
// user), and which says whether trying later may succeed.
// Nothing of the AUTH exchange, the password least of all, ever reaches an
// error text.
//
//   SmtpClient::deliver(SmtpSettings::forServer(host, port), user, password,
//                       message.sender, message.recipients, message.bytes);

#include "Net/MailTransport.h"
#include "Net/NetError.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace Velk::Net {

// How long each stage may wait for the server. Defaults are those of a
// submission over a slow link; tests shorten them.
struct SmtpTimeLimits {
    std::chrono::milliseconds greeting{std::chrono::seconds(300)}; // connect, TLS handshake and the 220
    std::chrono::milliseconds ehlo{std::chrono::seconds(300)};
    std::chrono::milliseconds startTls{std::chrono::seconds(120)};
    std::chrono::milliseconds auth{std::chrono::seconds(300)};     // each reply of the AUTH exchange
    std::chrono::milliseconds mailFrom{std::chrono::seconds(300)};
    std::chrono::milliseconds rcptTo{std::chrono::seconds(300)};
    std::chrono::milliseconds data{std::chrono::seconds(120)};
    std::chrono::milliseconds upload{std::chrono::seconds(180)};     // longest stall while the content goes out
    std::chrono::milliseconds finalReply{std::chrono::seconds(600)}; // the reply after the final dot
    std::chrono::milliseconds quit{std::chrono::seconds(10)};
};

struct SmtpSettings {
    QString host;
    quint16 port = 0;
    TransportSecurity security = TransportSecurity::startTls;
    // Trusted in addition to the system roots.
    QList<QSslCertificate> extraCaCertificates;
    SmtpTimeLimits limits;
    // Tripped from another thread, ends the connection at once.
    std::shared_ptr<TransportAbort> abort;

    // Port 993 or 465: implicit TLS; else plain text to 127.0.0.1, localhost
    // or ::1 (any case); else STARTTLS. The port decides first.
    static TransportSecurity securityFor(const QString &host, quint16 port);
    static SmtpSettings forServer(const QString &host, quint16 port);
};

// A failed connect, sign-in or submission. Temporary: the server answered
// 4yz (RFC 5321: try again later; after the content too, as it then says it
// did not take the message), or the connection could not be opened, timed
// out or closed before any of the content went out, so the server cannot
// hold the message. Once the content is on its way a lost connection is
// final: the server may have taken the message, and a second copy is worse
// than a failure the user sees.
// The reply: the server's answer that stopped it, code and words; none when
// this client decided (our size check, an address the server cannot take) or
// the connection or certificate failed.
class SmtpError : public NetError {
public:
    SmtpError(const NetError &error, bool temporary, int replyCode = 0, QString reply = {}, bool signIn = false)
        : NetError(error), m_temporary(temporary), m_replyCode(replyCode), m_reply(std::move(reply)), m_signIn(signIn)
    {
    }
    bool isTemporary() const { return m_temporary; }
    // 0 without a reply.
    int replyCode() const { return m_replyCode; }
    // "421 4.3.2 shutting down", on one line.
    const QString &reply() const { return m_reply; }
    // The server said no (5yz).
    bool isRefusedByServer() const { return m_replyCode / 100 == 5; }
    // The reply answered the sign-in.
    bool isSignIn() const { return m_signIn && m_replyCode != 0; }

private:
    bool m_temporary;
    int m_replyCode;
    QString m_reply;
    bool m_signIn;
};

// The reading of a server's replies, apart from any connection.
namespace SmtpReplies {

struct Reply {
    int code = 0;
    QStringList lines;
    QString text() const;
};

// One whole reply taken off the front of `buffer`; none while more bytes are
// needed. A malformed or overlong reply throws NetError (protocol), its text
// naming what was awaited and `where`.
std::optional<Reply> take(QByteArray &buffer, const char *awaiting, const QString &where);
// The keywords of an EHLO reply, upper-cased, one a line.
QStringList extensions(const Reply &ehlo);
bool offers(const QStringList &extensions, const QString &keyword);
// "AUTH PLAIN LOGIN", or the older "AUTH=PLAIN LOGIN".
QStringList authMechanisms(const QStringList &extensions);
// The limit of the SIZE keyword; 0 when the server names none.
qint64 sizeLimit(const QStringList &extensions);

} // namespace SmtpReplies

class SmtpClient {
public:
    explicit SmtpClient(SmtpSettings settings);
    ~SmtpClient();
    SmtpClient(const SmtpClient &) = delete;
    SmtpClient &operator=(const SmtpClient &) = delete;

    // Opens the connection, reads the greeting and says EHLO; with STARTTLS
    // upgrades (a server that does not offer it is an error, never a reason
    // to go on in plain text) and says EHLO again.
    void connect();
    // AUTH PLAIN when offered, else AUTH LOGIN.
    void login(const QString &userName, const QString &password);
    // MAIL FROM, RCPT TO for every recipient, DATA with the bytes made CRLF
    // and dot-stuffed. International addresses go as UTF-8 with SMTPUTF8
    // where the server offers it, else with their domains in IDNA form; one
    // with a local part outside ASCII then fails before any command. Content
    // with 8-bit bytes is declared BODY=8BITMIME (RFC 6152); to a server
    // that does not offer it, such a body fails before any command (8-bit
    // headers go only with SMTPUTF8). A recipient the server refuses stops
    // the submission before DATA, so nothing goes out to anyone. Where the server announces
    // SIZE (RFC 1870) the size is declared on MAIL FROM, and a message above
    // the server's limit fails before any command of the submission.
    void send(const QString &sender, const QStringList &recipients, const QByteArray &message);
    // QUIT and close; never throws.
    void disconnect() noexcept;

    // One submission on a connection of its own: connect, log in, send,
    // disconnect. A failed goodbye after the message went out is ignored;
    // any earlier failure closes the connection and is thrown.
    static void deliver(const SmtpSettings &settings, const QString &userName, const QString &password,
                        const QString &sender, const QStringList &recipients, const QByteArray &message);

    // What the server announced in its last EHLO reply, upper-cased keywords
    // first ("AUTH PLAIN LOGIN", "STARTTLS", ...).
    const QStringList &extensions() const { return m_extensions; }

private:
    using Reply = SmtpReplies::Reply;

    void open();
    void signIn(const QString &userName, const QString &password);
    void submit(const QString &sender, const QStringList &recipients, const QByteArray &message);
    // The envelope as it goes out: UTF-8 with SMTPUTF8 where anything needs
    // it and the server offers it; else ASCII, domains in IDNA form, and an
    // address or header that has no ASCII form fails before any command.
    struct Envelope {
        QByteArray sender;
        QList<QByteArray> recipients;
        bool smtpUtf8 = false;
        bool eightBitMime = false;
    };
    Envelope envelopeFor(const QString &sender, const QStringList &recipients, const QByteArray &message) const;
    // Runs one step and gives its failure the verdict of SmtpError.
    void classify(const std::function<void()> &step, bool signIn = false);
    // A refusal this client makes itself, before asking the server.
    [[noreturn]] static void refuseHere(const QString &text);

    Reply readReply(std::chrono::milliseconds limit, const char *awaiting);
    void command(const QByteArray &line);
    Reply expect(const QByteArray &line, int wantedClass, std::chrono::milliseconds limit,
                 const char *awaiting, NetError::Kind failure = NetError::Kind::no);
    void ehlo();
    bool offers(const QString &keyword) const;
    void uploadContent(const QByteArray &message);
    [[noreturn]] void refuse(const char *what, const Reply &reply, NetError::Kind kind = NetError::Kind::no);
    QString where() const;

    SmtpSettings m_settings;
    std::unique_ptr<MailTransport> m_transport;
    QByteArray m_buffer;
    QStringList m_extensions;
    bool m_awaitingReply = false;
    Reply m_lastReply;
    bool m_contentStarted = false;
};

} // namespace Velk::Net
