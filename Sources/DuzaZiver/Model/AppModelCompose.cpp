// Replies and compose seeds, sending, recipient text, invitations, the
// calendar export and sign-in codes.

#include "Model/AppModel.h"
#include "Model/DesktopIntegration.h"

#include "Model/Format.h"

#include "Analysis/Detection.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

using namespace Velk;

namespace DuzaZiver {

namespace {

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QString trimmed(const QString &text, const std::function<bool(QChar)> &strip)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && strip(text.at(begin)))
        ++begin;
    while (end > begin && strip(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString trimmedBlanks(const QString &text)
{
    return trimmed(text, isBlank);
}

bool needsQuoting(const QString &name)
{
    for (QChar c : name) {
        switch (c.unicode()) {
        case u',':
        case u';':
        case u'"':
        case u'@':
        case u'<':
        case u'>':
        case u'\\':
        case u'\n':
        case u'\r':
            return true;
        default:
            break;
        }
    }
    return false;
}

// The pieces of recipient text between separators that stand outside double
// quotes. Unbalanced quotes give the plain split.
QStringList recipientPieces(const QString &text)
{
    QStringList pieces;
    QString piece;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted && c == QLatin1Char('\\') && i + 1 < text.size()) {
            piece += c;
            piece += text.at(++i);
            continue;
        }
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        if (!quoted && (c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char('\n'))) {
            pieces.append(piece);
            piece.clear();
            continue;
        }
        piece += c;
    }
    pieces.append(piece);
    if (quoted) {
        pieces.clear();
        QString current;
        for (QChar c : text) {
            if (c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char('\n')) {
                pieces.append(current);
                current.clear();
            } else {
                current += c;
            }
        }
        pieces.append(current);
    }
    return pieces;
}

// The name before "<": a quoted string loses its quotes and escapes;
// otherwise spaces and quotes are trimmed at both ends.
QString displayName(const QString &raw)
{
    const QString spaced = trimmed(raw, [](QChar c) { return c == QLatin1Char(' '); });
    if (spaced.size() >= 2 && spaced.startsWith(QLatin1Char('"')) && spaced.endsWith(QLatin1Char('"'))) {
        QString name;
        bool closedEarly = false;
        for (qsizetype i = 1; i < spaced.size() - 1; ++i) {
            const QChar c = spaced.at(i);
            if (c == QLatin1Char('\\') && i + 1 < spaced.size() - 1) {
                name += spaced.at(++i);
            } else if (c == QLatin1Char('"')) {
                closedEarly = true;
                break;
            } else {
                name += c;
            }
        }
        if (!closedEarly)
            return name;
    }
    return trimmed(raw, [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('"'); });
}

bool startsWithCaseless(const QString &text, const char *prefix)
{
    return text.toLower().startsWith(QLatin1String(prefix));
}

} // namespace

void askDefaultApplication(QObject *owner, const QString &mimeType, std::function<void(bool)> done)
{
    auto *query = new QProcess(owner);
    auto answered = std::make_shared<bool>(false);
    const auto answer = [query, answered, done](bool found) {
        if (*answered)
            return;
        *answered = true;
        query->disconnect();
        query->deleteLater();
        done(found);
    };
    QObject::connect(query, &QProcess::finished, query, [query, answer](int code, QProcess::ExitStatus status) {
        answer(status == QProcess::NormalExit && code == 0 && !query->readAllStandardOutput().trimmed().isEmpty());
    });
    QObject::connect(query, &QProcess::errorOccurred, query, [answer](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            answer(false);
    });
    QTimer::singleShot(5000, query, [query, answer] {
        query->kill();
        answer(false);
    });
    query->start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), mimeType});
}

// ---- seeds

QString AppModel::seedAddress(const MailAddress &address)
{
    if (address.name.isEmpty() || !needsQuoting(address.name))
        return address.formatted();
    QString name = address.name;
    name.replace(QLatin1String("\r\n"), QLatin1String(" "));
    name.replace(QLatin1Char('\r'), QLatin1Char(' '));
    name.replace(QLatin1Char('\n'), QLatin1Char(' '));
    name.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    name.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + name + QStringLiteral("\" <") + address.address + QLatin1Char('>');
}

QString AppModel::seedAddresses(const QList<MailAddress> &addresses)
{
    QStringList parts;
    parts.reserve(addresses.size());
    for (const MailAddress &address : addresses)
        parts.append(seedAddress(address));
    return parts.join(QStringLiteral(", "));
}

namespace {

// One entry as typed: "Name <address>" or a bare address; none without "@".
std::optional<MailAddress> addressIn(const QString &piece)
{
    const qsizetype open = piece.lastIndexOf(QLatin1Char('<'));
    const qsizetype close = piece.lastIndexOf(QLatin1Char('>'));
    if (open >= 0 && close >= 0 && open < close) {
        const QString address = trimmedBlanks(piece.mid(open + 1, close - open - 1));
        if (address.contains(QLatin1Char('@')))
            return MailAddress{displayName(piece.left(open)), address};
        return std::nullopt;
    }
    if (piece.contains(QLatin1Char('@')))
        return MailAddress{QString(), piece};
    return std::nullopt;
}

} // namespace

ComposeSeed AppModel::seedFrom(const OutboxItem &item)
{
    ComposeSeed seed;
    seed.accountId = item.accountId;
    seed.to = seedAddresses(MessageRecord::decodeAddresses(item.toList));
    seed.cc = seedAddresses(MessageRecord::decodeAddresses(item.ccList));
    seed.bcc = seedAddresses(MessageRecord::decodeAddresses(item.bccList));
    seed.subject = item.subject;
    seed.body = item.body;
    seed.inReplyTo = item.inReplyTo;
    seed.references = item.refs;
    seed.attachmentPaths = item.attachmentPathList();
    return seed;
}

void AppModel::reopenFailedSend(qint64 outboxId)
{
    const QList<OutboxItem> failed = m_engine.failedSends();
    const auto item = std::find_if(failed.cbegin(), failed.cend(),
                                   [&](const OutboxItem &candidate) { return candidate.id == outboxId; });
    if (item == failed.cend())
        return;
    ComposeSeed seed = seedFrom(*item);
    seed.replacesOutboxId = outboxId;
    // One window per failed message: opening it again raises that window.
    seed.id = QUuid::createUuidV5(QUuid(QStringLiteral("{5a4c1a52-8d0e-4f0b-9a57-3d2f0c6e1b44}")),
                                  QStringLiteral("failed-send-%1").arg(outboxId));
    openCompose(seed);
}

void AppModel::discardFailedSend(qint64 outboxId, bool keepFiles)
{
    if (m_engine.discardFailedSend(outboxId, keepFiles))
        refreshCounts();
}

QList<MailAddress> AppModel::parseAddresses(const QString &text)
{
    QList<MailAddress> result;
    for (const QString &rawPiece : recipientPieces(text)) {
        const QString piece = trimmedBlanks(rawPiece);
        if (piece.isEmpty())
            continue;
        if (const std::optional<MailAddress> address = addressIn(piece))
            result.append(*address);
    }
    return result;
}

QStringList AppModel::unreadableRecipients(const QString &text)
{
    // A local part and a domain, neither with blanks, brackets or separators.
    static const QRegularExpression plausible(QStringLiteral("^[^\\s@<>,;\"]+@[^\\s@<>,;\"]+$"));
    QStringList wrong;
    for (const QString &rawPiece : recipientPieces(text)) {
        const QString piece = trimmedBlanks(rawPiece);
        if (piece.isEmpty())
            continue;
        const std::optional<MailAddress> address = addressIn(piece);
        if (!address || !plausible.match(address->address).hasMatch())
            wrong.append(piece);
    }
    return wrong;
}

ComposeSeed AppModel::replySeed(ReplyKind kind, const MessageRecord &message) const
{
    ComposeSeed seed;
    seed.accountId = message.accountId;
    const std::optional<Account> own = account(message.accountId);
    const QString ownAddress = own ? own->email.toLower() : QString();
    const QString date = Format::longDate(message.sentDate());

    if (kind == ReplyKind::forward) {
        seed.subject = startsWithCaseless(message.subject, "fwd:") || startsWithCaseless(message.subject, "fw:")
                           ? message.subject
                           : QStringLiteral("Fwd: ") + message.subject;
        seed.body = QStringLiteral("\n\n---------- Forwarded message ----------\nFrom: ") + message.from().formatted() +
                    QStringLiteral("\nDate: ") + date + QStringLiteral("\nSubject: ") + message.subject +
                    QStringLiteral("\n\n") + message.bodyText;
        return seed;
    }

    // Answering one's own sent message writes to its recipients again.
    const QList<MailAddress> primary =
        message.fromAddress.toLower() == ownAddress ? message.to() : QList<MailAddress>{message.from()};
    seed.to = seedAddresses(primary);
    if (kind == ReplyKind::replyAll) {
        QList<MailAddress> copies;
        for (const MailAddress &address : message.to() + message.cc()) {
            if (address.address.toLower() == ownAddress || primary.contains(address))
                continue;
            copies.append(address);
        }
        seed.cc = seedAddresses(copies);
    }
    seed.subject =
        startsWithCaseless(message.subject, "re:") ? message.subject : QStringLiteral("Re: ") + message.subject;
    seed.inReplyTo = message.messageId;
    seed.references =
        message.refs.isEmpty() ? message.messageId : message.refs + QLatin1Char(' ') + message.messageId;
    QStringList quote = Velk::Detection::lines(message.bodyText);
    for (QString &line : quote)
        line.prepend(QStringLiteral("> "));
    const QString sender = message.fromName.isEmpty() ? message.fromAddress : message.fromName;
    seed.body = QStringLiteral("\n\nOn ") + date + QStringLiteral(", ") + sender + QStringLiteral(" wrote:\n") +
                quote.join(QLatin1Char('\n'));
    return seed;
}

void AppModel::reply(ReplyKind kind)
{
    if (m_conversation.isEmpty() || !m_openCompose)
        return;
    m_openCompose(replySeed(kind, m_conversation.last()));
}

QString AppModel::defaultAccountId() const
{
    if (m_scope.kind() == MailboxScope::Kind::role && m_scope.accountId())
        return *m_scope.accountId();
    if (!m_conversation.isEmpty())
        return m_conversation.last().accountId;
    if (!m_accounts.isEmpty())
        return m_accounts.first().id;
    return QString();
}

QCoro::Task<bool> AppModel::send(Draft draft, std::optional<QDateTime> at)
{
    QPointer<AppModel> self(this);
    OutboxItem item;
    std::exception_ptr failure;
    try {
        auto queueing = m_engine.queueSend(std::move(draft), at); // named: g++ 12 destroys a temporary awaiter twice
        item = co_await queueing;
    } catch (...) {
        failure = std::current_exception();
    }
    // The model went meanwhile: whatever was queued stays queued, with no one
    // left to tell.
    if (!self)
        co_return !failure;
    if (failure) {
        show(Toast(QStringLiteral("The message could not be queued: ") + MailEngine::userText(failure),
                   Toast::Action::none(), 5));
        co_return false;
    }
    const qint64 id = item.id.value_or(0);
    if (at)
        show(Toast(QStringLiteral("Scheduled for ") + Format::longDate(*at), Toast::Action::undoSend(id), 6));
    else
        show(Toast(QStringLiteral("Sending"), Toast::Action::undoSend(id), m_engine.sendDelay()));
    co_return true;
}

// ---- invitations and codes

void AppModel::respondToInvite(const MessageRecord &message, const QString &status)
{
    OutboxItem item;
    try {
        item = m_engine.respond(message, status);
    } catch (...) {
        show(Toast(MailEngine::userText(std::current_exception()), Toast::Action::none(), 5));
        return;
    }
    const QString word = status == QLatin1String("ACCEPTED")   ? QStringLiteral("Accepted")
                         : status == QLatin1String("DECLINED") ? QStringLiteral("Declined")
                                                                : QStringLiteral("Replied maybe");
    show(Toast(word + QStringLiteral(". Letting the organiser know"),
               Toast::Action::undoInvite(item.id.value_or(0), message.id.value_or(0)), m_engine.sendDelay()));
    selectionChanged();
}

QString AppModel::invitationsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/DuzaZiver/Invitations");
}

QString AppModel::calendarFileName(const QString &summary)
{
    static const QString replaced = QStringLiteral("/:\\?%*|\"<>");
    QString name = summary;
    for (QChar &c : name)
        if (replaced.contains(c))
            c = QLatin1Char(' ');
    name = trimmedBlanks(name);
    if (name.isEmpty())
        return QStringLiteral("Event.ics");
    name = Detection::firstCharacters(name, 60);
    // File names hold at most 255 bytes: cut whole characters, never inside one.
    constexpr qsizetype maximumBytes = 255 - 4;
    if (name.toUtf8().size() > maximumBytes) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
        qsizetype fits = 0;
        for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
            if (name.left(end).toUtf8().size() > maximumBytes)
                break;
            fits = end;
        }
        name.truncate(fits);
    }
    return name + QStringLiteral(".ics");
}

void AppModel::addToCalendar(const Invite &invite)
{
    const QString folder = invitationsFolder();
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + calendarFileName(invite.summary));
    const QByteArray text = Detection::calendarFile(invite).toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush()) {
        show(Toast(QStringLiteral("The event could not be saved: ") + file.errorString(), Toast::Action::none(), 5));
        return;
    }
    file.close();
    askDefaultApplication(this, QStringLiteral("text/calendar"), [this, path = file.fileName()](bool found) {
        if (!found || !QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
            show(Toast(QStringLiteral("No calendar app opened the event."), Toast::Action::none(), 4));
    });
}

void AppModel::copyCode(const QString &code)
{
    QString digits;
    for (QChar c : code)
        if (!c.isSpace())
            digits += c;
    // The clipboard exists only in a graphical application.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(digits);
    }
    show(Toast(QStringLiteral("Code copied"), Toast::Action::none(), 2));
}

} // namespace DuzaZiver
