#pragma once
// The core's own error: a kind with its payload and the sentence the user
// reads (account status, add-account sheet, an outbox item's last error).

#include <QString>

#include <stdexcept>

namespace Velk {

class MailError : public std::exception {
public:
    enum class Kind { unsupportedProvider, missingFolder, server, noPassword, folderReplaced };

    static MailError unsupportedProvider(const QString &name) { return {Kind::unsupportedProvider, name}; }
    static MailError missingFolder(const QString &role) { return {Kind::missingFolder, role}; }
    static MailError server(const QString &text) { return {Kind::server, text}; }
    static MailError noPassword() { return {Kind::noPassword, QString()}; }
    // The folder at this path has another UIDVALIDITY on the server than the
    // UIDs of a change were read under: they may name other messages now.
    static MailError folderReplaced(const QString &path) { return {Kind::folderReplaced, path}; }

    Kind kind() const { return m_kind; }
    const QString &payload() const { return m_payload; }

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
    MailError(Kind kind, QString payload)
        : m_kind(kind), m_payload(std::move(payload)), m_what(description().toUtf8())
    {
    }

    Kind m_kind;
    QString m_payload;
    QByteArray m_what;
};

} // namespace Velk
