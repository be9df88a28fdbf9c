/*
 * Turns mail failures into sentences for the user and chooses a connection's security from its
 * host and port. `describe` and `sentence` first try `describeText`, which matches known failure
 * words in the error text. `describe` otherwise falls back to the raw text or the MailError's
 * description. `sentence` otherwise falls back to `sentenceFor`, which words the failure by its
 * NetError kind. A process-wide set of host:port keys, filled by `noteReached`, lets a refused or
 * timed-out connection to a server that once answered be worded as an outage rather than a wrong
 * setting.
 */
#include "Sessions/MailSession.h"

#include "Analysis/Detection.h"
#include "Net/NetError.h"
#include "Records/MailError.h"

#include <QSet>
#include <QStringList>

#include <mutex>

namespace Velk {

// The port is tested first, so even "localhost" on 993 gets implicit TLS. Loopback names on any
// other port connect plain, and every other host and port gets STARTTLS.
MailSession::Security MailSession::security(const QString &host, qint64 port)
{
    if (port == 993 || port == 465)
        return Security::implicitTLS;
    const QString lowered = host.toLower();
    // Compared after lowercasing, so "LocalHost" also counts.
    if (lowered == u"127.0.0.1" || lowered == u"localhost" || lowered == u"::1")
        return Security::plain;
    return Security::startTLS;
}

namespace {

// The host named after "for host " up to a comma or blank; "that server" when absent.
QString hostIn(const QString &text)
{
    // In "... for host H, port 143", the text between the marker and the comma is "H".
    static const QString marker = QStringLiteral("for host ");
    const qsizetype at = text.indexOf(marker);
    if (at < 0)
        return QStringLiteral("that server");
    const qsizetype start = at + marker.size();
    qsizetype end = start;
    // With no comma or blank after the name, it runs to the end of the text.
    while (end < text.size() && text.at(end) != u',' && text.at(end) != u' ')
        ++end;
    return text.mid(start, end - start);
}

// The port named after ", port " in the same place; 0 when absent.
qint64 portIn(const QString &text)
{
    // ", port 143 ..." gives 143. A marker followed by no digits leaves an empty string, which
    // gives 0.
    static const QString marker = QStringLiteral(", port ");
    const qsizetype at = text.indexOf(marker);
    if (at < 0)
        return 0;
    qsizetype end = at + marker.size();
    while (end < text.size() && text.at(end).isDigit())
        ++end;
    return text.mid(at + marker.size(), end - at - marker.size()).toLongLong();
}

// Every host and port a connection was opened to in this process.
struct ReachedServers {
    // Each read and insert takes this lock around the shared set.
    std::mutex mutex;
    QSet<QString> servers;

    // The host is lowercased, so "Mail.Host" and 993 give the same key "mail.host:993" as
    // "mail.host". The same host on another port is a different key.
    static QString key(const QString &host, qint64 port) { return host.toLower() + u':' + QString::number(port); }
};

ReachedServers &reachedServers()
{
    // A function-local static, built once on first use.
    static ReachedServers reached;
    return reached;
}

// This is a plain substring test. Callers pass a lowercased probe, so the words must be lowercase
// to match.
bool hits(const QString &probe, std::initializer_list<const char *> words)
{
    for (const char *word : words) {
        if (probe.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

// The row's sentence, or none when no row names the failure.
std::optional<QString> describeText(const QString &text)
{
    // Only the matching uses the lowercased copy; the quoted server words come from `text` as it
    // stands. Rows are tried in order and the first match wins, so text naming both disabled IMAP
    // and a failed login gets the IMAP sentence.
    const QString probe = text.toLower();
    if (hits(probe, {"enable imap", "imap access is disabled", "imap is disabled", "imap is not enabled"})) {
        return QStringLiteral("Your password was fine, but IMAP is switched off for this account, so no mail app can "
                              "connect yet. Turn on IMAP access in your mail service's settings (an administrator may "
                              "have to do it for a work account), then press Connect again. The server said: ") +
               Detection::firstCharacters(text, 200);
    }
    if (hits(probe, {"server details you are using"})) {
        return QStringLiteral("The mail service says these server names are not the right ones for this account. Check "
                              "the incoming and outgoing servers under Server settings against your provider's "
                              "instructions. The server said: ") +
               Detection::firstCharacters(text, 220);
    }
    if (hits(probe, {"authenticationfailed", "invalid credentials", "loginfailed", "login failed",
                     "authentication failed", "invalid login"})) {
        return QStringLiteral("The mail server did not accept this user name and password. If the service uses app "
                              "passwords, use one of those, not your normal password. The server said: ") +
               Detection::firstCharacters(text, 180);
    }
    if (hits(probe, {"unknownhost", "nodename nor servname"})) {
        return QStringLiteral("There is no mail server called ") + hostIn(text) +
               QStringLiteral(". Check the server names under Server settings.");
    }
    if (hits(probe, {"connection refused", "econnrefused"})) {
        // A port that worked before is not the mistake: the server is away.
        if (MailSession::wasReached(hostIn(text), portIn(text))) {
            return hostIn(text) + QStringLiteral(" refused the connection, though it answered before: the mail "
                                                 "server may be restarting or down for a while. If this keeps "
                                                 "happening, ask your mail provider.");
        }
        return hostIn(text) + QStringLiteral(" refused the connection on that port. Check the port number, or "
                                             "whether the service has IMAP turned on.");
    }
    if (hits(probe, {"timed out", "timeout"})) {
        // A name that worked before is not the mistake.
        if (MailSession::wasReached(hostIn(text), portIn(text)))
            return QStringLiteral("The mail server did not answer in time, though it answered before. Check your "
                                  "internet connection; if it works, the server may be busy or down for a while.");
        return QStringLiteral("The mail server did not answer in time. Check your internet connection and the server name.");
    }
    // The port is right, the certificate is not: the host and the reason.
    static const QString untrusted = QStringLiteral("certificate not trusted: ");
    // For "certificate not trusted: expired (code 5)" the reason is "expired". Without " (",
    // `indexOf` gives -1, and `left(-1)` keeps the whole remainder.
    if (const qsizetype at = text.indexOf(untrusted); at >= 0) {
        QString why = text.mid(at + untrusted.size());
        why = why.left(why.indexOf(QStringLiteral(" ("))).trimmed();
        return QStringLiteral("The certificate of ") + hostIn(text) + QStringLiteral(" is not trusted: ") + why +
               QLatin1Char('.');
    }
    // These broad words come after the untrusted-certificate row, so the more specific sentence
    // wins when both match.
    if (hits(probe, {"certificate", "handshake", "ssl", "tls"})) {
        return QStringLiteral("A secure connection to the mail server could not be set up. Check the port: 993 for "
                              "incoming and 465 or 587 for outgoing are the usual ones. (") +
               Detection::firstCharacters(text, 140) + QLatin1Char(')');
    }
    return std::nullopt;
}

// For a failure no row names: what went wrong and what to do, never the
// protocol's own words (the log keeps those).
QString sentenceFor(const std::exception &error)
{
    const auto *net = dynamic_cast<const Net::NetError *>(&error);
    // Anything other than a NetError gets the generic sentence.
    if (!net) {
        return QStringLiteral("Something went wrong while talking to the mail server. If this keeps happening, quit "
                              "the app and open it again.");
    }
    // The server gave its reason: the user reads its words, not a guess.
    const QString words = Detection::firstCharacters(net->serverWords(), 200);
    switch (net->kind()) {
    case Net::NetError::Kind::no:
    case Net::NetError::Kind::bad:
        if (!words.isEmpty())
            return QStringLiteral("The mail server could not carry out a request. The server said: ") + words;
        return QStringLiteral("The mail server could not carry out a request. If this keeps happening, ask your mail "
                              "provider whether the server has a problem.");
    case Net::NetError::Kind::closed:
        if (!words.isEmpty())
            return QStringLiteral("The mail server closed the connection. The server said: ") + words;
        // Closed with no server words falls through to the lost-connection sentence below.
        break;
    case Net::NetError::Kind::protocol:
        return QStringLiteral("The mail server sent an answer that could not be read. If this keeps happening, ask "
                              "your mail provider whether the server has a problem.");
    default:
        break;
    }
    return QStringLiteral("The connection to the mail server was lost. Check your internet connection; if it "
                          "works, the server may be down for a while.");
}

} // namespace

QString MailSession::describe(const std::exception &error)
{
    // A MailError is matched on its textual form. With no matching row, its own description is
    // shown, not the raw text.
    if (const auto *mail = dynamic_cast<const MailError *>(&error))
        return describeText(mail->textualForm()).value_or(mail->description());
    const QString text = QString::fromUtf8(error.what());
    // With no matching row, the raw `what()` text is shown as it stands.
    return describeText(text).value_or(text);
}

// Unlike `describe`, an unmatched failure never shows raw protocol text. It gets the kind-based
// sentence from `sentenceFor`.
QString MailSession::sentence(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MailError &mail) {
        return describe(mail);
    } catch (const std::exception &other) {
        return describeText(QString::fromUtf8(other.what())).value_or(sentenceFor(other));
    } catch (...) {
    }
    // Only a thrown object that is not a std::exception reaches here. A bare std::exception is no
    // NetError, so it gets the generic sentence.
    return sentenceFor(std::exception());
}

MailError::Cause MailSession::causeOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Net::NetError &net) {
        // A NetError is classed only by whether the connection was lost. Every other exception is
        // left to `MailError::causeOf`.
        return net.connectionLost() ? MailError::Cause::dropped : MailError::Cause::refused;
    } catch (...) {
    }
    return MailError::causeOf(error);
}

bool MailSession::wasReached(const QString &host, qint64 port)
{
    ReachedServers &reached = reachedServers();
    std::lock_guard lock(reached.mutex);
    return reached.servers.contains(ReachedServers::key(host, port));
}

void MailSession::noteReached(const QString &host, qint64 port)
{
    ReachedServers &reached = reachedServers();
    std::lock_guard lock(reached.mutex);
    reached.servers.insert(ReachedServers::key(host, port));
}

// Non-standard exceptions give the fixed text "unknown error" instead of a sentence.
QString MailSession::describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return describe(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace Velk

namespace Velk {

// The unreworded form of the failure, as `describe` would match it.
QString MailSession::textualForm(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MailError &e) {
        return e.textualForm();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace Velk
