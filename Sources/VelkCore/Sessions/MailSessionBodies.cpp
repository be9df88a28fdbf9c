// Bodies, invitations, inline images and attachments of stored messages.

#include "Sessions/MailSession.h"

#include "Analysis/Detection.h"
#include "Sessions/MailSessionCore.h"
#include "Net/ImapClient.h"
#include "Net/PartDecoding.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

namespace Velk {

namespace {

constexpr qint64 textLimit = 2'000'000;
constexpr qint64 calendarLimit = 400'000;
constexpr qint64 imageBudget = 6'000'000;
constexpr int maxPrefetchPasses = 4;
constexpr qint64 attachmentSlice = 4 * 1024 * 1024;

struct FetchedPart {
    Net::ImapBodyPart part;
    QByteArray bytes;
};

struct FetchedParts {
    QHash<qint64, FetchedPart> bodies;
    QHash<qint64, FetchedPart> calendars;
};

bool within(const Net::ImapBodyPart &part, qint64 limit)
{
    return !part.size || *part.size <= limit;
}

// How a server describes a multipart in which it found no part (a boundary
// the body never uses): one empty text/plain part. The text is in the
// message all the same; it is read whole.
bool describesNoParts(const QList<Net::ImapBodyPart> &parts)
{
    const Net::ImapBodyPart *leaf = nullptr;
    for (const Net::ImapBodyPart &part : parts) {
        if (part.isMultipart())
            continue;
        if (leaf)
            return false;
        leaf = &part;
    }
    return leaf && parts.size() > 1 && leaf->size == 0 &&
           leaf->mimeType().compare(QLatin1String("text/plain"), Qt::CaseInsensitive) == 0;
}

// A prefetch's state through its tries: the chosen parts, what arrived,
// which messages were answered for (delivered or not), and those the
// server would not give.
struct PrefetchProgress {
    QSet<qint64> described; // body structures read
    OneByOne structures;
    QHash<qint64, Net::ImapBodyPart> bodyChoice, calendarChoice;
    QHash<qint64, Net::ImapBodyPart> plainChoice; // beside an HTML choice, should it come empty
    FetchedParts fetched;
    QSet<qint64> bodiesAnswered, calendarsAnswered, plainsAnswered;
    QHash<QString, OneByOne> bodyGroups, calendarGroups, plainGroups; // by section
    QSet<qint64> setAside;

    // Fetches the chosen parts not yet answered for, one UID FETCH per section.
    void fetchParts(Net::ImapClient &client, const QHash<qint64, Net::ImapBodyPart> &choice,
                    QHash<QString, OneByOne> &groups, QHash<qint64, FetchedPart> &into, QSet<qint64> &answered,
                    qint64 limit)
    {
        QMap<QString, QList<qint64>> bySection;
        for (auto it = choice.cbegin(); it != choice.cend(); ++it)
            bySection[it.value().sectionText()].append(it.key());
        for (auto group = bySection.cbegin(); group != bySection.cend(); ++group) {
            Net::ImapFetchItems items;
            items.sections = {group.key().toLatin1()};
            items.literalLimit = limit;
            const QString key = group.key().toUpper();
            // Only a message this command asked for, and only the section it
            // asked for: an answer naming another message of the round would
            // put one part's bytes under the other.
            auto keep = [&](const QList<Net::ImapMessage> &messages, const QByteArray &set) {
                const QList<quint32> asked = Net::ImapSet::toNumbers(set).value_or(QList<quint32>());
                for (const Net::ImapMessage &m : messages) {
                    if (!m.uid || !asked.contains(*m.uid))
                        continue;
                    if (auto it = m.sections.constFind(key); it != m.sections.cend())
                        into.insert(*m.uid, {choice.value(*m.uid), *it});
                }
            };
            groups[group.key()].fetchEach(group.value(), answered, setAside,
                                          [&](const QByteArray &set, QList<Net::ImapMessage> &arrived) {
                                              try {
                                                  keep(client.uidFetch(set, items, &arrived), set);
                                              } catch (...) {
                                                  keep(arrived, set); // a part that came is not asked for again
                                                  throw;
                                              }
                                          });
        }
    }

    // How far the prefetch got: each message described, each part answered
    // for, each message set aside.
    qsizetype reached() const
    {
        return described.size() + bodiesAnswered.size() + calendarsAnswered.size() + plainsAnswered.size() +
               setAside.size();
    }

    // The message's body is known to be missing, too large or not delivered.
    bool settled(qint64 uid) const
    {
        return described.contains(uid) && (!bodyChoice.contains(uid) || bodiesAnswered.contains(uid));
    }
};

// A message's non-empty plain text part within the limit, for when its
// HTML part `html` turned out empty or only white space; none otherwise.
std::optional<Net::ImapBodyPart> plainBeside(const QList<Net::ImapBodyPart> &parts, const Net::ImapBodyPart &html,
                                             qint64 limit)
{
    if (!html.contentType().toLower().startsWith(u"text/html"))
        return std::nullopt;
    for (const Net::ImapBodyPart &part : Net::ownParts(parts)) {
        if (!part.disposition.value_or(QString()).toLower().startsWith(u"attachment") &&
            part.contentType().toLower().startsWith(u"text/plain") && part.size != 0 && within(part, limit))
            return part;
    }
    return std::nullopt;
}

MailError messageGone()
{
    return MailError::server(MailSession::messageGoneText(), MailError::Cause::gone);
}

// The server named the message but gave no part (NIL, or nothing): a
// refusal in all but name, not an empty body.
MailError notGiven()
{
    return MailError::server(
        MailSession::sentence(std::make_exception_ptr(Net::NetError(Net::NetError::Kind::no, QString()))),
        MailError::Cause::refused);
}

std::optional<QString> textOf(const FetchedPart &fetched)
{
    const QByteArray decoded =
        Net::PartDecoding::undoTransferEncoding(fetched.bytes, fetched.part.transferEncoding.value_or(QString()));
    return Net::PartDecoding::text(decoded, fetched.part.contentType());
}

// An HTML part that shows nothing: empty, white space, or markup without a
// word (`<div dir="ltr"><br></div>`), which a plain one may stand in for.
// A picture is something to show.
bool blank(const FetchedPart &fetched)
{
    const std::optional<QString> text = textOf(fetched);
    if (!text || text->trimmed().isEmpty())
        return bool(text);
    if (!fetched.part.contentType().toLower().startsWith(u"text/html") ||
        text->contains(QLatin1StringView("<img"), Qt::CaseInsensitive))
        return false;
    return Detection::plainText(*text).trimmed().isEmpty();
}

QByteArray decodedBytes(const Net::ImapBodyPart &part, const QByteArray &bytes)
{
    return Net::PartDecoding::undoTransferEncoding(bytes, part.transferEncoding.value_or(QString()));
}

void storeBody(Store &store, const MessageRecord &message, const QString &text, const QString &contentType)
{
    QString bodyText = text;
    QString html;
    if (contentType.toLower().startsWith(u"text/html")) {
        bodyText = Detection::plainText(text);
        html = text;
    }
    const QString snippet = Detection::snippet(bodyText, 180);
    const QString code = Detection::signInCode(message.subject, bodyText);
    const bool asks = !message.isBulk && Detection::asksQuestion(bodyText);
    store.setBody(*message.id, bodyText, html, snippet, code, asks, 1);
}

// The body structure of one UID; empty when the server has no such message.
QList<Net::ImapBodyPart> structureOf(Net::ImapClient &client, quint32 uid)
{
    Net::ImapFetchItems items;
    items.bodyStructure = true;
    for (const Net::ImapMessage &m : client.uidFetch(QByteArray::number(uid), items)) {
        if (m.uid == uid)
            return m.parts;
    }
    return {};
}

// One part of one UID, kept only when it is no longer than `limit`.
struct FetchedBytes {
    std::optional<QByteArray> bytes;
    bool tooLarge = false; // the server sent more than the limit allows
    bool answered = false; // the server named the message in its answer
};

FetchedBytes partBytes(Net::ImapClient &client, quint32 uid, const QString &section, qint64 limit)
{
    Net::ImapFetchItems items;
    items.sections = {section.toLatin1()};
    items.literalLimit = limit;
    FetchedBytes out;
    for (const Net::ImapMessage &m : client.uidFetch(QByteArray::number(uid), items)) {
        if (m.uid != uid)
            continue;
        out.answered = true;
        if (auto it = m.sections.constFind(section.toUpper()); it != m.sections.cend())
            out.bytes = *it;
        else if (!m.unreadableItems.isEmpty())
            out.tooLarge = true;
    }
    return out;
}

// A part (for an empty section, the whole message as the server keeps it)
// in slices handed to `write` as they arrive, free of their transfer
// encoding: no more than a slice and its decoded copy are held at once.
void streamSlices(Net::ImapClient &client, quint32 uid, const QString &section, const QString &encoding,
                  const std::function<void(QByteArrayView)> &write, const QString &missing)
{
    Net::PartDecoding::TransferDecoder decoder(encoding);
    const QString key = section.toUpper();
    for (qint64 offset = 0;; offset += attachmentSlice) {
        Net::ImapFetchItems items;
        items.sections = {section.toLatin1()};
        items.slice = {offset, attachmentSlice};
        items.literalLimit = attachmentSlice;
        std::optional<QByteArray> slice;
        for (const Net::ImapMessage &m : client.uidFetch(QByteArray::number(uid), items)) {
            if (m.uid == uid && m.sections.contains(key))
                slice = m.sections.value(key);
        }
        if (!slice) {
            if (offset == 0)
                throw MailError::server(missing);
            break;
        }
        const bool last = slice->size() < attachmentSlice;
        write(decoder.feed(*slice));
        if (last)
            break;
    }
    write(decoder.finish());
}

// The part of a stored message named by `section`, or the whole message
// for an empty one, streamed into `write`.
void streamStored(Net::ImapClient &client, const QString &path, quint32 uid, const QString &section,
                  const std::function<void(QByteArrayView)> &write)
{
    client.select(path);
    if (section.isEmpty()) {
        streamSlices(client, uid, section, QString(), write,
                     QStringLiteral("The message could not be found on the server."));
        return;
    }
    const QList<Net::ImapBodyPart> parts = structureOf(client, uid);
    const auto part = std::find_if(parts.cbegin(), parts.cend(),
                                   [&](const Net::ImapBodyPart &p) { return p.sectionText() == section; });
    const QString missing = QStringLiteral("The attachment could not be found on the server.");
    if (part == parts.cend())
        throw MailError::server(missing);
    streamSlices(client, uid, section, part->transferEncoding.value_or(QString()), write, missing);
}

// Where a stored message lives on the server: its folder's path and its
// UID; none when the message or its folder is gone.
std::function<std::optional<std::pair<QString, qint64>>()> placeOf(std::shared_ptr<Store> store, qint64 messageId)
{
    return [store = std::move(store), messageId]() -> std::optional<std::pair<QString, qint64>> {
        const auto message = store->message(messageId);
        if (!message)
            return std::nullopt;
        const auto folder = store->folder(message->folderId);
        if (!folder)
            return std::nullopt;
        return std::pair{folder->path, message->uid};
    };
}

// The part's bytes streamed into what `open` makes for each try through
// the gate (a retry starts again from an empty one); its result is the
// operation's.
template <typename Sink>
QCoro::Task<typename Sink::Result> streamAttachment(std::shared_ptr<MailSession::Core> core,
                                                    std::shared_ptr<SessionGate> gate, qint64 messageId,
                                                    QString section, std::function<Sink()> open)
{
    auto store = core->store;
    auto pending1 = offGate(placeOf(store, messageId));
    const auto place = co_await pending1;
    if (!place)
        throw MailError::server(QStringLiteral("That message is no longer on this computer."));
    // Named copies: clang cannot capture structured bindings.
    const QString path = place->first;
    const qint64 uid = place->second;
    auto pending2 = withServer(core, *gate, [path, uid, section, open](Net::ImapClient &client) {
        Sink sink = open();
        streamStored(client, path, quint32(uid), section, [&sink](QByteArrayView bytes) { sink.write(bytes); });
        return sink.finish();
    });
    co_return co_await pending2;
}

// Bytes kept in memory: only for parts known to be small.
struct BytesSink {
    using Result = QByteArray;
    QByteArray bytes;
    void write(QByteArrayView piece) { bytes.append(piece); }
    QByteArray finish() { return std::move(bytes); }
};

// Bytes written to a file that replaces the one at its path only once all
// arrived; a write that fails is not worth a retry on a new connection.
struct FileSink {
    using Result = bool;
    std::unique_ptr<QSaveFile> file;
    explicit FileSink(const QString &path) : file(std::make_unique<QSaveFile>(path))
    {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder))
            throw MailError::server(QStringLiteral("The folder %1 could not be created.").arg(folder));
        if (!file->open(QIODevice::WriteOnly))
            throw MailError::server(file->errorString());
    }
    void write(QByteArrayView piece)
    {
        if (file->write(piece.data(), piece.size()) != piece.size())
            throw MailError::server(file->errorString());
    }
    bool finish()
    {
        if (!file->commit())
            throw MailError::server(file->errorString());
        return true;
    }
};

QCoro::Task<QByteArray> attachmentWith(std::shared_ptr<MailSession::Core> core, std::shared_ptr<SessionGate> gate,
                                       qint64 messageId, QString section)
{
    auto streamed = streamAttachment<BytesSink>(std::move(core), std::move(gate), messageId, std::move(section),
                                                [] { return BytesSink(); });
    co_return co_await streamed;
}

} // namespace

std::optional<Net::ImapBodyPart> MailSession::bestTextPart(const QList<Net::ImapBodyPart> &parts)
{
    // Never a part of an attached message: that is the other mail's body.
    const QList<Net::ImapBodyPart> own = Net::ownParts(parts);
    QList<const Net::ImapBodyPart *> candidates;
    for (const Net::ImapBodyPart &part : own) {
        if (!part.disposition.value_or(QString()).toLower().startsWith(u"attachment"))
            candidates.append(&part);
    }
    auto first = [&](QLatin1StringView wanted) -> const Net::ImapBodyPart * {
        for (const Net::ImapBodyPart *part : candidates) {
            if (part->contentType().toLower().startsWith(wanted))
                return part;
        }
        return nullptr;
    };
    const Net::ImapBodyPart *html = first(QLatin1StringView("text/html"));
    const Net::ImapBodyPart *plain = first(QLatin1StringView("text/plain"));
    // An empty HTML alternative gives way to plain words.
    if (html && html->size == 0 && plain && plain->size != 0)
        return *plain;
    if (html)
        return *html;
    if (plain)
        return *plain;
    return std::nullopt;
}

std::optional<Net::ImapBodyPart> MailSession::textPartWithin(const QList<Net::ImapBodyPart> &parts, qint64 limit)
{
    const auto best = bestTextPart(parts);
    if (!best || within(*best, limit))
        return best;
    // An attached message's text is the other mail's body, never this one's.
    const QList<Net::ImapBodyPart> own = Net::ownParts(parts);
    for (const char *wanted : {"text/plain", "text/html"}) {
        for (const Net::ImapBodyPart &part : own) {
            if (!part.disposition.value_or(QString()).toLower().startsWith(u"attachment") &&
                part.contentType().toLower().startsWith(QLatin1String(wanted)) && within(part, limit))
                return part;
        }
    }
    return best;
}

std::optional<Net::ImapBodyPart> MailSession::calendarPart(const QList<Net::ImapBodyPart> &parts)
{
    // An invitation inside an attached message was sent to someone else.
    const QList<Net::ImapBodyPart> own = Net::ownParts(parts);
    for (const Net::ImapBodyPart &part : own) {
        if (part.contentType().toLower().startsWith(u"text/calendar"))
            return part;
    }
    for (const Net::ImapBodyPart &part : own) {
        if (part.filename.value_or(QString()).toLower().endsWith(u".ics") ||
            part.contentType().toLower().startsWith(u"application/ics"))
            return part;
    }
    return std::nullopt;
}

bool MailSession::looksLikeCalendar(const AttachmentInfo &attachment)
{
    const QString type = attachment.mimeType.toLower();
    return type.startsWith(u"text/calendar") || type.startsWith(u"application/ics") ||
           attachment.filename.toLower().endsWith(u".ics");
}

QCoro::Task<int> MailSession::fetchBodies(qint64 folderId, int limit)
{
    auto core = m_core;
    auto gate = m_gate;
    auto store = core->store;
    auto pending3 = offGate([store, folderId] { return store->folder(folderId); });
    const std::optional<Folder> folder = co_await pending3;
    if (!folder)
        co_return 0;
    auto pending4 = offGate([store, folderId, limit] { return store->messagesNeedingBody(folderId, limit); });
    const QList<MessageRecord> waiting = co_await pending4;
    if (waiting.isEmpty())
        co_return 0;
    QList<qint64> uids;
    for (const MessageRecord &m : waiting)
        uids.append(m.uid);
    // Kept across the retry on a fresh connection and past a failure: the
    // structures are not asked for again, and what arrived is stored.
    auto progress = std::make_shared<PrefetchProgress>();
    auto step = [path = folder->path, uids, progress](Net::ImapClient &client) {
        // By UID only: the selection a sync or backfill left serves.
        keepSelected(client, path);
        Net::ImapFetchItems described;
        described.bodyStructure = true;
        auto choose = [&](const QList<Net::ImapMessage> &messages) {
            for (const Net::ImapMessage &m : messages) {
                // Left to the opening, which reads such a message whole.
                if (!m.uid || describesNoParts(m.parts))
                    continue;
                if (auto best = MailSession::textPartWithin(m.parts, textLimit); best && within(*best, textLimit)) {
                    progress->bodyChoice.insert(*m.uid, *best);
                    if (auto plain = plainBeside(m.parts, *best, textLimit))
                        progress->plainChoice.insert(*m.uid, *plain);
                }
                if (auto calendar = MailSession::calendarPart(m.parts); calendar && within(*calendar, calendarLimit))
                    progress->calendarChoice.insert(*m.uid, *calendar);
            }
        };
        progress->structures.fetchEach(uids, progress->described, progress->setAside,
                                       [&](const QByteArray &set, QList<Net::ImapMessage> &arrived) {
                                           try {
                                               choose(client.uidFetch(set, described, &arrived));
                                           } catch (...) {
                                               choose(arrived);
                                               throw;
                                           }
                                       });
        // One command per section rather than one per message: a connection
        // that carries few commands still brings whole groups, and a group
        // that arrived is not asked for again.
        progress->fetchParts(client, progress->bodyChoice, progress->bodyGroups, progress->fetched.bodies,
                             progress->bodiesAnswered, textLimit);
        QHash<qint64, Net::ImapBodyPart> plainInstead;
        for (auto it = progress->plainChoice.cbegin(); it != progress->plainChoice.cend(); ++it) {
            const auto body = progress->fetched.bodies.constFind(it.key());
            if (body != progress->fetched.bodies.cend() && blank(*body))
                plainInstead.insert(it.key(), it.value());
        }
        progress->fetchParts(client, plainInstead, progress->plainGroups, progress->fetched.bodies,
                             progress->plainsAnswered, textLimit);
        progress->fetchParts(client, progress->calendarChoice, progress->calendarGroups, progress->fetched.calendars,
                             progress->calendarsAnswered, calendarLimit);
        return true;
    };
    // A pass through the gate that failed after getting further than the
    // one before it is not the end: the next starts where it stopped. Each
    // pass gets further or ends the loop, so a message set aside costs a
    // few commands, however many messages the round holds.
    std::exception_ptr failure;
    for (int pass = 0; pass < maxPrefetchPasses; ++pass) {
        const qsizetype reached = progress->reached();
        auto pending5 = withServer(core, *gate, step);
        try {
            co_await pending5;
            failure = nullptr;
            break;
        } catch (...) {
            failure = std::current_exception();
        }
        if (progress->reached() == reached)
            break;
    }
    // Set aside for good only when the server still answered: a server that
    // went away may have taken an innocent message's command with it.
    if (failure && MailError::causeOf(failure) == MailError::Cause::unreachable)
        progress->setAside.clear();
    auto pending6 = offGate([store, waiting, progress] {
        const FetchedParts &fetched = progress->fetched;
        int stored = 0;
        for (const MessageRecord &message : waiting) {
            if (auto calendar = fetched.calendars.constFind(message.uid); calendar != fetched.calendars.cend()) {
                if (const auto text = textOf(*calendar)) {
                    if (const auto invite = Detection::parseInvite(*text)) {
                        try {
                            store->setInvite(*message.id, *invite);
                        } catch (...) {
                            // The body still counts; the invitation is found again when opened.
                        }
                    }
                }
            }
            std::optional<QString> text;
            QString contentType;
            if (auto body = fetched.bodies.constFind(message.uid); body != fetched.bodies.cend()) {
                text = textOf(*body);
                contentType = body->part.contentType();
            }
            if (text) {
                storeBody(*store, message, *text, contentType);
                ++stored;
            } else if (progress->settled(message.uid) || progress->setAside.contains(message.uid)) {
                store->markBodyFailed(*message.id);
            }
            // Otherwise its part was never asked for: the next round tries again.
        }
        return stored;
    });
    const int stored = co_await pending6;
    // A round that stored something counts as done, the rest waits for the
    // next; a failure the messages set aside account for is no failure of
    // the round's.
    if (failure && stored == 0 && progress->setAside.isEmpty())
        std::rethrow_exception(failure);
    co_return stored;
}

QCoro::Task<> MailSession::ensureBody(qint64 messageId)
{
    auto core = m_core;
    auto gate = m_gate;
    auto store = core->store;
    auto pending7 = offGate([store, messageId]() -> std::optional<std::pair<MessageRecord, Folder>> {
        const auto message = store->message(messageId);
        // Too large stays so: the size rule has not changed since.
        if (!message || message->bodyState == 1 || message->bodyState == MessageRecord::bodyTooLarge)
            return std::nullopt;
        const auto folder = store->folder(message->folderId);
        if (!folder)
            return std::nullopt;
        return std::pair{*message, *folder};
    });
    const auto found = co_await pending7;
    if (!found)
        co_return;
    const MessageRecord message = found->first;
    const quint32 uid = quint32(message.uid);
    // Opening a message applies the prefetch's size rule: a text part over
    // it (declared, or as the server sends it) is not downloaded, and the
    // message is marked too large, for the reader to offer it as a file.
    struct Opened {
        std::optional<FetchedPart> body;
        std::optional<QByteArray> whole; // the raw message, its structure unreadable
        bool tooLarge = false;
    };
    auto pending8 = withServer(core, *gate, [store, messageId, uid, path = found->second.path](Net::ImapClient &client) {
        client.select(path);
        Opened opened;
        Net::ImapFetchItems items;
        items.bodyStructure = true;
        std::optional<Net::ImapMessage> described;
        for (const Net::ImapMessage &m : client.uidFetch(QByteArray::number(uid), items)) {
            if (m.uid == uid)
                described = m;
        }
        // Nothing stored for it: the next sync's reconcile removes the row.
        if (!described)
            throw messageGone();
        if (!described->hasBodyStructure || described->parts.isEmpty() || describesNoParts(described->parts)) {
            // The server described the message in a way that could not be
            // read, or found nothing in it: it comes once whole, under the
            // same bound, for GMime.
            FetchedBytes whole = partBytes(client, uid, QString(), textLimit);
            if (!whole.bytes && !whole.tooLarge)
                throw whole.answered ? notGiven() : messageGone();
            opened.whole = std::move(whole.bytes);
            opened.tooLarge = whole.tooLarge;
            return opened;
        }
        const QList<Net::ImapBodyPart> &parts = described->parts;
        if (auto calendar = MailSession::calendarPart(parts); calendar && within(*calendar, calendarLimit)) {
            try {
                if (auto bytes = partBytes(client, uid, calendar->sectionText(), calendarLimit).bytes) {
                    if (auto text = textOf({*calendar, *bytes})) {
                        if (auto invite = Detection::parseInvite(*text))
                            store->setInvite(messageId, *invite);
                    }
                }
            } catch (...) {
                // The body matters more; a lost connection fails the next command anyway.
            }
        }
        const auto best = MailSession::textPartWithin(parts, textLimit);
        if (!best)
            return opened;
        if (!within(*best, textLimit)) {
            opened.tooLarge = true;
            return opened;
        }
        const FetchedBytes fetched = partBytes(client, uid, best->sectionText(), textLimit);
        if (!fetched.bytes && !fetched.tooLarge)
            throw fetched.answered ? notGiven() : messageGone();
        opened.tooLarge = fetched.tooLarge;
        if (fetched.bytes) {
            opened.body = FetchedPart{*best, *fetched.bytes};
            if (blank(*opened.body)) {
                if (auto plain = plainBeside(parts, *best, textLimit)) {
                    if (auto words = partBytes(client, uid, plain->sectionText(), textLimit).bytes)
                        opened.body = FetchedPart{*plain, *words};
                }
            }
        }
        return opened;
    });
    const Opened opened = co_await pending8;
    auto pending9 = offGate([store, message, opened] {
        std::optional<QString> text;
        QString contentType;
        if (opened.body) {
            text = textOf(*opened.body);
            contentType = opened.body->part.contentType();
        } else if (opened.whole) {
            if (auto read = Net::PartDecoding::messageText(*opened.whole)) {
                text = read->text;
                contentType = read->contentType;
            }
        }
        if (text)
            storeBody(*store, message, *text, contentType);
        else if (opened.tooLarge)
            store->setBody(*message.id, QString(), QString(), QString(), QString(), false, MessageRecord::bodyTooLarge);
        else
            store->setBody(*message.id, QString(), QString(), QString(), QString(), false, 1);
    });
    co_await pending9;
}

QCoro::Task<bool> MailSession::ensureInvite(qint64 messageId)
{
    auto core = m_core;
    auto gate = m_gate;
    auto store = core->store;
    auto pending10 = offGate([store, messageId] { return store->message(messageId); });
    const std::optional<MessageRecord> message = co_await pending10;
    if (!message || !message->invite.isEmpty())
        co_return false;
    std::optional<AttachmentInfo> calendar;
    for (const AttachmentInfo &attachment : message->attachmentList()) {
        if (looksLikeCalendar(attachment)) {
            calendar = attachment;
            break;
        }
    }
    if (!calendar || calendar->size > calendarLimit)
        co_return false;
    auto attachmentWithCall = attachmentWith(core, gate, messageId, calendar->section);
    const QByteArray bytes = co_await attachmentWithCall;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        text = QString::fromLatin1(bytes);
    const std::optional<Invite> invite = Detection::parseInvite(text);
    if (!invite)
        co_return false;
    auto pending11 = offGate([store, messageId, invite] { store->setInvite(messageId, *invite); });
    co_await pending11;
    co_return true;
}

QCoro::Task<QHash<QString, QString>> MailSession::inlineImages(qint64 messageId)
{
    auto core = m_core;
    auto gate = m_gate;
    auto store = core->store;
    auto pending12 = offGate(placeOf(store, messageId));
    const auto place = co_await pending12;
    if (!place)
        co_return {};
    const QString path = place->first;
    const qint64 uid = place->second;
    auto pending13 = withServer(core, *gate, [path, uid](Net::ImapClient &client) {
        client.select(path);
        QHash<QString, QString> images;
        qint64 budget = imageBudget;
        for (const Net::ImapBodyPart &part : structureOf(client, quint32(uid))) {
            if (!part.contentId || !part.contentType().toLower().startsWith(u"image/"))
                continue;
            const qint64 size = part.size.value_or(0);
            if (size > budget)
                continue;
            // Held to its declared size like any bounded part (one without
            // one to what is left), so a server sending more than it declared
            // costs no more than that; such an image is not shown.
            const FetchedBytes fetched = partBytes(client, quint32(uid), part.sectionText(), part.size.value_or(budget));
            if (fetched.tooLarge)
                continue;
            if (!fetched.bytes)
                throw Net::NetError(Net::NetError::Kind::no, QStringLiteral("an inline image is missing"));
            const QByteArray &bytes = *fetched.bytes;
            budget -= part.size ? size : bytes.size();
            QString key = *part.contentId;
            while (key.startsWith(u'<') || key.startsWith(u'>'))
                key.remove(0, 1);
            while (key.endsWith(u'<') || key.endsWith(u'>'))
                key.chop(1);
            const QString mediaType = part.contentType().section(QLatin1Char(';'), 0, 0);
            images.insert(key, QStringLiteral("data:") + mediaType + QStringLiteral(";base64,") +
                                   QString::fromLatin1(decodedBytes(part, bytes).toBase64()));
        }
        return images;
    });
    co_return co_await pending13;
}

QCoro::Task<QByteArray> MailSession::attachmentData(qint64 messageId, QString section)
{
    auto attachmentWithCall = attachmentWith(m_core, m_gate, messageId, std::move(section));
    co_return co_await attachmentWithCall;
}

QCoro::Task<> MailSession::saveAttachment(qint64 messageId, QString section, QString path)
{
    auto streamed = streamAttachment<FileSink>(m_core, m_gate, messageId, std::move(section),
                                               [path] { return FileSink(path); });
    co_await streamed;
}

} // namespace Velk
