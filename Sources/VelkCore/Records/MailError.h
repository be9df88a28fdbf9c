#pragma once
// The core's own error: a kind with its payload and the sentence the user
// reads (account status, add-account sheet, an outbox item's last error).

#include <QString>

#include <exception>
#include <stdexcept>

namespace Velk {

class MailError : public std::exception {
public:
    enum class Kind { unsupportedProvider, missingFolder, server, noPassword, folderReplaced };
    // What a server step met, for callers that act on it rather than show it.
    enum class Cause {
        other,       // not a failure of the server's
        unreachable, // no connection could be opened and signed in
        dropped,     // the connection was lost (or the server left) during the step
        refused,     // the server answered the step's command with NO or BAD
        gone,        // the message is no longer on the server
        signInRefused, // the server refused the user name and password
    };

    static MailError unsupportedProvider(const QString &name) { return {Kind::unsupportedProvider, name}; }
    static MailError missingFolder(const QString &role) { return {Kind::missingFolder, role}; }
    static MailError server(const QString &text, Cause cause = Cause::other) { return {Kind::server, text, cause}; }
    static MailError noPassword() { return {Kind::noPassword, QString()}; }
    // The folder at this path has another UIDVALIDITY on the server than the
    // UIDs of a change were read under: they may name other messages now.
    static MailError folderReplaced(const QString &path) { return {Kind::folderReplaced, path}; }

    Kind kind() const { return m_kind; }
    const QString &payload() const { return m_payload; }
    Cause cause() const { return m_cause; }
    // The cause of any failure: `other` for one that is not a MailError.
    static Cause causeOf(const std::exception_ptr &error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const MailError &mailError) {
            return mailError.cause();
        } catch (...) {
        }
        return Cause::other;
    }
    // The server could not be reached, the connection went during the step,
    // or the sign-in was refused: the same step may work once the server
    // answers again (and takes the sign-in).
    static bool lostServer(Cause cause)
    {
        return cause == Cause::unreachable || cause == Cause::dropped || cause == Cause::signInRefused;
    }

    // What the user reads.
    QString description() const
    {
        switch (m_kind) {
        case Kind::unsupportedProvider: return m_payload + QStringLiteral(" is not supported yet.");
        case Kind::missingFolder: return QStringLiteral("This account has no ") + m_payload + QStringLiteral(" folder.");
        case Kind::server: return m_payload;
        case Kind::noPassword:
            return QStringLiteral("No password is saved for this account. Open Settings and enter it again.");
        case Kind::folderReplaced:
            return QStringLiteral("The folder \u201c") + m_payload + QStringLiteral("\u201d was replaced on the server.");
        }
        return m_payload;
    }

    // The textual form: the case and its payload.
    QString textualForm() const
    {
        switch (m_kind) {
        case Kind::unsupportedProvider: return QStringLiteral("unsupportedProvider(\"%1\")").arg(m_payload);
        case Kind::missingFolder: return QStringLiteral("missingFolder(\"%1\")").arg(m_payload);
        case Kind::server: return QStringLiteral("server(\"%1\")").arg(m_payload);
        case Kind::noPassword: return QStringLiteral("noPassword");
        case Kind::folderReplaced: return QStringLiteral("folderReplaced(\"%1\")").arg(m_payload);
        }
        return QString();
    }

    const char *what() const noexcept override { return m_what.constData(); }

private:
    MailError(Kind kind, QString payload, Cause cause = Cause::other)
        : m_kind(kind), m_payload(std::move(payload)), m_cause(cause), m_what(description().toUtf8())
    {
    }

    Kind m_kind;
    QString m_payload;
    Cause m_cause;
    QByteArray m_what;
};

} // namespace Velk
