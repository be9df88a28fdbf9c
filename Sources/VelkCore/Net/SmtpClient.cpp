#include "Net/SmtpClient.h"

#include "Net/AddressForm.h"

#include <QDeadlineTimer>

#include <algorithm>

namespace Velk::Net {

namespace {

// Far beyond the 512 octets a reply line may have; a server that sends more
// is broken or hostile and must not grow our memory.
constexpr qsizetype maximumReplyLine = 64 * 1024;
constexpr int maximumReplyLines = 1000;
constexpr qsizetype uploadChunk = 64 * 1024;

// The size RFC 1870 means: the octets after the 354, CRLF line ends
// included, the stuffed dots and the final dot not.
qint64 contentSize(const QByteArray &message)
{
    qint64 size = 0;
    bool atLineStart = true;
    const qsizetype length = message.size();
    for (qsizetype i = 0; i < length; ++i) {
        const char c = message.at(i);
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < length && message.at(i + 1) == '\n')
                ++i;
            size += 2;
            atLineStart = true;
        } else {
            ++size;
            atLineStart = false;
        }
    }
    return atLineStart ? size : size + 2;
}

// Megabytes of 1,000,000 bytes, as the servers' limits are meant; one
// decimal, more only where one would show two different sizes as equal.
std::pair<QString, QString> inMegabytes(qint64 first, qint64 second)
{
    for (int decimals = 1;; ++decimals) {
        const QString a = QString::number(double(first) / 1e6, 'f', decimals);
        const QString b = QString::number(double(second) / 1e6, 'f', decimals);
        if (a != b || decimals == 6)
            return {a, b};
    }
}

// The header block up to its first empty line; the whole text when it has none.
qsizetype headerBlockSize(const QByteArray &message)
{
    for (qsizetype at = message.indexOf('\n'); at >= 0; at = message.indexOf('\n', at + 1)) {
        const qsizetype next = at + 1;
        if (next < message.size() && message.at(next) == '\n')
            return next;
        if (next + 1 < message.size() && message.at(next) == '\r' && message.at(next + 1) == '\n')
            return next;
    }
    return message.size();
}

bool isLoopback(const QString &host)
{
    const QString lower = host.toLower();
    return lower == QLatin1String("127.0.0.1") || lower == QLatin1String("localhost") || lower == QLatin1String("::1");
}

QString seconds(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0)
        return QStringLiteral("%1 s").arg(limit.count() / 1000);
    return QStringLiteral("%1 ms").arg(limit.count());
}

// An envelope address goes between angle brackets on a command line: a line
// break, a blank or a bracket in it would let it add parameters or commands.
bool isEnvelopeSafe(const QString &address)
{
    if (address.isEmpty())
        return false;
    return std::none_of(address.begin(), address.end(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSpace() || c == u'<' || c == u'>';
    });
}

} // namespace

namespace SmtpReplies {

QString Reply::text() const
{
    return (QString::number(code) + QLatin1Char(' ') + lines.join(QLatin1Char(' '))).simplified();
}

std::optional<Reply> take(QByteArray &buffer, const char *awaiting, const QString &where)
{
    // Lines are only taken off once the whole reply is there, so a reply cut
    // between reads is read again from its start.
    Reply reply;
    qsizetype from = 0;
    for (;;) {
        const qsizetype newline = buffer.indexOf('\n', from);
        // The same bound for a line that came whole as for one still arriving.
        if ((newline < 0 ? buffer.size() : newline) - from > maximumReplyLine)
            throw NetError(NetError::Kind::protocol, QStringLiteral("the mail server sent an overlong reply line ") + where);
        if (newline < 0)
            return std::nullopt;
        QByteArrayView line = QByteArrayView(buffer).sliced(from, newline - from);
        from = newline + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        const bool wellFormed = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })
            && (line.size() == 3 || line.at(3) == ' ' || line.at(3) == '-');
        const int code = wellFormed ? line.first(3).toInt() : 0;
        if (!wellFormed || (reply.code != 0 && code != reply.code) || reply.lines.size() >= maximumReplyLines)
            throw NetError(NetError::Kind::protocol,
                           QStringLiteral("the mail server sent a malformed reply to %1 %2").arg(QString::fromLatin1(awaiting), where));
        reply.code = code;
        reply.lines << QString::fromUtf8(line.size() > 4 ? line.sliced(4) : QByteArrayView());
        if (line.size() == 3 || line.at(3) == ' ') {
            buffer.remove(0, from);
            return reply;
        }
    }
}

QStringList extensions(const Reply &ehlo)
{
    QStringList keywords;
    for (qsizetype i = 1; i < ehlo.lines.size(); ++i)
        keywords << ehlo.lines.at(i).trimmed().toUpper();
    return keywords;
}

bool offers(const QStringList &extensions, const QString &keyword)
{
    return std::any_of(extensions.begin(), extensions.end(), [&](const QString &line) {
        return line.section(QLatin1Char(' '), 0, 0).section(QLatin1Char('='), 0, 0) == keyword;
    });
}

QStringList authMechanisms(const QStringList &extensions)
{
    QStringList mechanisms;
    for (const QString &line : extensions) {
        if (!line.startsWith(QLatin1String("AUTH ")) && !line.startsWith(QLatin1String("AUTH=")))
            continue;
        const QStringList words = line.mid(5).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString &word : words)
            if (!mechanisms.contains(word))
                mechanisms << word;
    }
    return mechanisms;
}

qint64 sizeLimit(const QStringList &extensions)
{
    for (const QString &line : extensions) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.value(0) == QLatin1String("SIZE"))
            return std::max<qint64>(0, words.value(1).toLongLong());
    }
    return 0;
}

} // namespace SmtpReplies

TransportSecurity SmtpSettings::securityFor(const QString &host, quint16 port)
{
    if (port == 993 || port == 465)
        return TransportSecurity::implicitTls;
    if (isLoopback(host))
        return TransportSecurity::plain;
    return TransportSecurity::startTls;
}

SmtpSettings SmtpSettings::forServer(const QString &host, quint16 port)
{
    SmtpSettings settings;
    settings.host = host;
    settings.port = port;
    settings.security = securityFor(host, port);
    return settings;
}

SmtpClient::SmtpClient(SmtpSettings settings) : m_settings(std::move(settings)) {}

SmtpClient::~SmtpClient()
{
    disconnect();
}

QString SmtpClient::where() const
{
    return QStringLiteral("for host %1, port %2").arg(m_settings.host).arg(m_settings.port);
}

void SmtpClient::refuse(const char *what, const Reply &reply, NetError::Kind kind)
{
    throw NetError(kind, QStringLiteral("the mail server %1 refused %2: %3")
                             .arg(where(), QString::fromLatin1(what), reply.text()));
}

SmtpClient::Reply SmtpClient::readReply(std::chrono::milliseconds limit, const char *awaiting)
{
    if (!m_transport)
        throw NetError(NetError::Kind::closed, QStringLiteral("not connected ") + where());
    const QDeadlineTimer deadline(limit);
    for (;;) {
        if (std::optional<Reply> reply = SmtpReplies::take(m_buffer, awaiting, where())) {
            m_awaitingReply = false;
            m_lastReply = *reply;
            return std::move(*reply);
        }
        if (deadline.hasExpired())
            throw NetError(NetError::Kind::timedOut,
                           QStringLiteral("timed out %1: no reply to %2 within %3")
                               .arg(where(), QString::fromLatin1(awaiting), seconds(limit)));
        try {
            const auto left = std::max<qint64>(1, deadline.remainingTime());
            m_buffer += m_transport->readAvailable(int(std::min<qint64>(left, INT_MAX)));
        } catch (const NetError &error) {
            if (error.kind() != NetError::Kind::closed)
                throw;
            throw NetError(NetError::Kind::closed,
                           QStringLiteral("the mail server closed the connection %1 while we waited for the reply to %2")
                               .arg(where(), QString::fromLatin1(awaiting)));
        }
    }
}

void SmtpClient::command(const QByteArray &line)
{
    if (!m_transport || !m_transport->isOpen())
        throw NetError(NetError::Kind::closed, QStringLiteral("not connected ") + where());
    // A command holds exactly one line.
    if (line.contains('\r') || line.contains('\n') || line.contains('\0'))
        throw NetError(NetError::Kind::protocol,
                       QStringLiteral("a command for the mail server %1 held a line break").arg(where()));
    m_awaitingReply = true;
    m_transport->write(line + "\r\n");
    m_transport->flush();
}

SmtpClient::Reply SmtpClient::expect(const QByteArray &line, int wantedClass, std::chrono::milliseconds limit,
                                     const char *awaiting, NetError::Kind failure)
{
    command(line);
    Reply reply = readReply(limit, awaiting);
    if (reply.code / 100 != wantedClass)
        refuse(awaiting, reply, failure);
    return reply;
}

bool SmtpClient::offers(const QString &keyword) const
{
    return SmtpReplies::offers(m_extensions, keyword);
}

void SmtpClient::ehlo()
{
    // An address literal: always valid syntax, and it tells the server (and
    // the Received header it writes) nothing about this computer's name.
    const Reply reply = expect("EHLO [127.0.0.1]", 2, m_settings.limits.ehlo, "EHLO");
    m_extensions = SmtpReplies::extensions(reply);
}

void SmtpClient::refuseHere(const QString &text)
{
    throw SmtpError(NetError(NetError::Kind::no, text), false);
}

void SmtpClient::classify(const std::function<void()> &step, bool signIn)
{
    try {
        step();
    } catch (const SmtpError &) {
        throw;
    } catch (const NetError &error) {
        bool temporary = false;
        switch (error.kind()) {
        case NetError::Kind::no:
            // Also after the content: a 4yz to the final dot says the server
            // did not take the message.
            temporary = m_lastReply.code / 100 == 4;
            break;
        case NetError::Kind::unknownHost:
        case NetError::Kind::refused:
        case NetError::Kind::timedOut:
        case NetError::Kind::closed:
        case NetError::Kind::network:
            temporary = !m_contentStarted;
            break;
        case NetError::Kind::tls:
        case NetError::Kind::protocol:
        case NetError::Kind::bad:
            break;
        }
        // Every other "no" is the server's reply; our own are SmtpErrors already.
        if (error.kind() == NetError::Kind::no || error.kind() == NetError::Kind::bad)
            throw SmtpError(error, temporary, m_lastReply.code, m_lastReply.text(), signIn);
        throw SmtpError(error, temporary);
    }
}

void SmtpClient::connect()
{
    classify([this] { open(); });
}

void SmtpClient::open()
{
    disconnect();
    if (m_settings.security == TransportSecurity::plain && !isLoopback(m_settings.host))
        throw NetError(NetError::Kind::tls,
                       QStringLiteral("tls is required %1: plain text is only used to this computer").arg(where()));

    TransportOptions options;
    options.host = m_settings.host;
    options.port = m_settings.port;
    options.security = m_settings.security;
    options.extraCaCertificates = m_settings.extraCaCertificates;
    options.connectTimeoutMs = int(std::min<qint64>(m_settings.limits.greeting.count(), INT_MAX));
    // The transport's own silence limit serves only for writes here: replies
    // are read with the limit of their stage.
    options.readTimeoutMs = int(std::min<qint64>(m_settings.limits.upload.count(), INT_MAX));
    m_transport = std::make_unique<MailTransport>(options, m_settings.abort);
    m_transport->open();
    m_awaitingReply = true; // the greeting

    const Reply greeting = readReply(m_settings.limits.greeting, "the greeting");
    if (greeting.code != 220)
        refuse("the session at its greeting", greeting);
    ehlo();

    if (m_settings.security == TransportSecurity::startTls) {
        if (!offers(QStringLiteral("STARTTLS"))) {
            m_transport->close();
            throw NetError(NetError::Kind::tls,
                           QStringLiteral("tls: the mail server %1 does not offer STARTTLS, and mail is never sent in plain text")
                               .arg(where()));
        }
        expect("STARTTLS", 2, m_settings.limits.startTls, "STARTTLS", NetError::Kind::tls);
        // Whatever came with the 220 arrived before encryption and could have
        // been injected on the way.
        if (!m_buffer.isEmpty()) {
            m_transport->close();
            throw NetError(NetError::Kind::tls,
                           QStringLiteral("tls: the mail server %1 sent data before the STARTTLS handshake").arg(where()));
        }
        m_transport->startTls();
        // What the server announced in plain text may have been altered.
        ehlo();
    }
}

void SmtpClient::login(const QString &userName, const QString &password)
{
    classify([&] { signIn(userName, password); }, true);
}

void SmtpClient::signIn(const QString &userName, const QString &password)
{
    const QStringList mechanisms = SmtpReplies::authMechanisms(m_extensions);
    // The server's words about a failed sign-in are kept; our own lines with
    // the credentials never are.
    const auto failed = [this](const Reply &reply) {
        throw NetError(NetError::Kind::no,
                       QStringLiteral("authentication failed %1: %2").arg(where(), reply.text()));
    };
    if (mechanisms.contains(QLatin1String("PLAIN"))) {
        const QByteArray token = QByteArray(1, '\0') + userName.toUtf8() + QByteArray(1, '\0') + password.toUtf8();
        command("AUTH PLAIN " + token.toBase64());
        const Reply reply = readReply(m_settings.limits.auth, "AUTH");
        if (reply.code == 334) {
            // A server that ignores the initial response: cancel the exchange.
            command("*");
            failed(readReply(m_settings.limits.auth, "AUTH"));
        }
        if (reply.code != 235)
            failed(reply);
        return;
    }
    if (mechanisms.contains(QLatin1String("LOGIN"))) {
        command("AUTH LOGIN");
        Reply reply = readReply(m_settings.limits.auth, "AUTH");
        if (reply.code != 334)
            failed(reply);
        command(userName.toUtf8().toBase64());
        reply = readReply(m_settings.limits.auth, "AUTH");
        if (reply.code != 334)
            failed(reply);
        command(password.toUtf8().toBase64());
        reply = readReply(m_settings.limits.auth, "AUTH");
        if (reply.code != 235)
            failed(reply);
        return;
    }
    refuseHere(QStringLiteral("The mail server %1 offers no sign-in this program knows (AUTH PLAIN or LOGIN).").arg(where()));
}

void SmtpClient::send(const QString &sender, const QStringList &recipients, const QByteArray &message)
{
    m_contentStarted = false;
    classify([&] { submit(sender, recipients, message); });
}

void SmtpClient::submit(const QString &sender, const QStringList &recipients, const QByteArray &message)
{
    QStringList envelope = recipients;
    envelope << sender;
    for (const QString &address : std::as_const(envelope)) {
        if (!isEnvelopeSafe(address))
            throw NetError(NetError::Kind::protocol,
                           QStringLiteral("the address \"%1\" can not be sent to the mail server %2")
                               .arg(QString(address).replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' ')), where()));
    }
    if (recipients.isEmpty())
        throw NetError(NetError::Kind::protocol, QStringLiteral("a message without recipients was not sent %1").arg(where()));

    const Envelope form = envelopeFor(sender, recipients, message);
    QByteArray mailFrom = "MAIL FROM:<" + form.sender + '>';
    if (form.eightBitMime)
        mailFrom += " BODY=8BITMIME";
    if (form.smtpUtf8)
        mailFrom += " SMTPUTF8";
    if (offers(QStringLiteral("SIZE"))) {
        const qint64 size = contentSize(message);
        const qint64 limit = SmtpReplies::sizeLimit(m_extensions);
        // Refused here rather than by the server after minutes of upload.
        if (limit > 0 && size > limit) {
            const auto [mine, theirs] = inMegabytes(size, limit);
            refuseHere(QStringLiteral("The message is %1 MB; this server accepts at most %2 MB.").arg(mine, theirs));
        }
        mailFrom += " SIZE=" + QByteArray::number(size);
    }

    const SmtpTimeLimits &limits = m_settings.limits;
    expect(mailFrom, 2, limits.mailFrom, "MAIL FROM");
    for (qsizetype i = 0; i < recipients.size(); ++i) {
        const QString &recipient = recipients.at(i);
        command("RCPT TO:<" + form.recipients.at(i) + '>');
        const Reply reply = readReply(limits.rcptTo, "RCPT TO");
        if (reply.code / 100 != 2) {
            // Nobody gets the message when one recipient is refused: the
            // item fails as a whole and can be sent again without doubles.
            throw NetError(NetError::Kind::no, QStringLiteral("the mail server %1 refused the recipient <%2>: %3")
                                                   .arg(where(), recipient, reply.text()));
        }
    }
    expect("DATA", 3, limits.data, "DATA");
    uploadContent(message);
    const Reply reply = readReply(limits.finalReply, "the message content");
    if (reply.code / 100 != 2)
        refuse("the message", reply);
}

SmtpClient::Envelope SmtpClient::envelopeFor(const QString &sender, const QStringList &recipients,
                                             const QByteArray &message) const
{
    QStringList addresses = recipients;
    addresses.prepend(sender);
    // UTF-8 in the header block (RFC 6532) needs SMTPUTF8 as much as an address does.
    const auto isEightBit = [](char c) { return uchar(c) >= 0x80; };
    const qsizetype headerSize = headerBlockSize(message);
    const QByteArrayView headers = QByteArrayView(message).first(headerSize);
    const QByteArrayView body = QByteArrayView(message).sliced(headerSize);
    const bool eightBit = std::any_of(headers.begin(), headers.end(), isEightBit);
    const bool eightBitBody = std::any_of(body.begin(), body.end(), isEightBit);
    const bool international = eightBit || std::any_of(addresses.begin(), addresses.end(), [](const QString &address) {
        return !AddressForm::isAscii(address);
    });
    Envelope form;
    if (eightBit || eightBitBody) {
        form.eightBitMime = offers(QStringLiteral("8BITMIME"));
        if (eightBitBody && !form.eightBitMime)
            refuseHere(QStringLiteral("This server cannot take 8-bit text in a message (it does not offer 8BITMIME)."));
    }
    // RFC 6531: UTF-8 as written, announced on MAIL FROM.
    if (international && offers(QStringLiteral("SMTPUTF8"))) {
        form.smtpUtf8 = true;
        form.sender = sender.toUtf8();
        for (const QString &recipient : recipients)
            form.recipients << recipient.toUtf8();
        return form;
    }
    QList<QByteArray> ascii;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const QString &address = addresses.at(i);
        const QString domainForm = AddressForm::withAsciiDomain(address);
        if (domainForm.isEmpty())
            refuseHere(QStringLiteral("The address \"%1\" can not be used: the part after the @ is not a valid domain "
                                      "name.")
                           .arg(address));
        // Ours to say: no RCPT was sent, the server was never asked.
        if (!AddressForm::hasAsciiLocalPart(address))
            refuseHere(QStringLiteral("This server cannot send %1 addresses with non-Latin letters before the @ (\"%2\").")
                           .arg(i == 0 ? QStringLiteral("from") : QStringLiteral("to"), address));
        ascii << domainForm.toLatin1();
    }
    if (eightBit)
        refuseHere(QStringLiteral("This server cannot send a message whose headers hold non-Latin letters (it does not "
                                  "offer SMTPUTF8)."));
    form.sender = ascii.takeFirst();
    form.recipients = ascii;
    return form;
}

void SmtpClient::uploadContent(const QByteArray &message)
{
    // Line ends become CRLF and a dot that starts a line is doubled, in
    // chunks, so a large message is never copied whole.
    QByteArray chunk;
    chunk.reserve(uploadChunk + 8);
    bool atLineStart = true;
    const char *bytes = message.constData();
    const qsizetype size = message.size();
    m_awaitingReply = true;
    m_contentStarted = true;
    const auto sendChunk = [&] {
        m_transport->write(chunk);
        m_transport->flush();
        chunk.clear();
    };
    for (qsizetype i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < size && bytes[i + 1] == '\n')
                ++i;
            chunk += "\r\n";
            atLineStart = true;
        } else {
            if (atLineStart && c == '.')
                chunk += '.';
            chunk += c;
            atLineStart = false;
        }
        if (chunk.size() >= uploadChunk)
            sendChunk();
    }
    if (!atLineStart)
        chunk += "\r\n";
    chunk += ".\r\n";
    sendChunk();
}

void SmtpClient::deliver(const SmtpSettings &settings, const QString &userName, const QString &password,
                         const QString &sender, const QStringList &recipients, const QByteArray &message)
{
    SmtpClient client(settings);
    client.connect();
    client.login(userName, password);
    client.send(sender, recipients, message);
    client.disconnect();
}

void SmtpClient::disconnect() noexcept
{
    if (!m_transport)
        return;
    try {
        // A server still owing a reply is out of step (or hung): no QUIT.
        if (m_transport->isOpen() && !m_awaitingReply) {
            command("QUIT");
            readReply(m_settings.limits.quit, "QUIT");
        }
    } catch (...) {
        // The message is out or it is not; a failed goodbye changes neither.
    }
    m_transport->close();
    m_transport.reset();
    m_buffer.clear();
    m_extensions.clear();
    m_awaitingReply = false;
    m_lastReply = {};
}

} // namespace Velk::Net
