#pragma once
// One serialised IMAP session of one account.

#include <QString>

#include <exception>

namespace Velk {

class MailSession {
public:
    enum class Security { implicitTLS, startTLS, plain };

    // Ports 993 and 465 are implicit TLS whatever the host; a loopback host
    // on another port is plain text; anything else must use STARTTLS.
    static Security security(const QString &host, qint64 port);

    // The sentence the user reads for a connection or server failure.
    static QString describe(const std::exception &error);
    static QString describe(const std::exception_ptr &error);
};

} // namespace Velk
