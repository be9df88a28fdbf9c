// Header sync, backfill and the ingest of fetched headers into the store.

#include "Sessions/MailSession.h"

#include "Analysis/Detection.h"
#include "Sessions/MailSessionCore.h"
#include "Net/ImapClient.h"

#include <QDateTime>
#include <QMimeDatabase>
#include <QRegularExpression>

#include <algorithm>

namespace Velk {

namespace {

constexpr quint32 batchSize = 150;
constexpr int reconcileDepth = 3000;

bool hasFlag(const std::optional<QStringList> &flags, QLatin1String flag)
{
    return flags && flags->contains(flag, Qt::CaseInsensitive);
}

QStringList messageIds(const QString &text)
{
    static const QRegularExpression id(QStringLiteral("<[^<>\\s]*>"));
    QStringList out;
    for (auto it = id.globalMatch(text); it.hasNext();)
        out.append(it.next().captured(0));
    return out;
}

QString extensionFor(const QString &contentType)
{
    static const QMimeDatabase types;
    const QMimeType type = types.mimeTypeForName(contentType.section(QLatin1Char(';'), 0, 0).trimmed());
    const QString suffix = type.isValid() ? type.preferredSuffix() : QString();
    return suffix.isEmpty() ? QStringLiteral("dat") : suffix;
}

QString safeFileName(QString name)
{
    static const QRegularExpression unsafe(QStringLiteral("[:/\\\\?%*|\"<>]"));
    return name.remove(unsafe);
}

QList<AttachmentInfo> attachmentsOf(const QList<Net::ImapBodyPart> &parts)
{
    QList<AttachmentInfo> out;
    // An attached message is one attachment, whatever it holds.
    for (const Net::ImapBodyPart &part : Net::ownParts(parts)) {
        // The tests below look at the type alone: the parameters are
        // written out only for an attachment (most parts are not).
        const QString type = part.mimeType().toLower();
        const QString disposition = part.disposition.value_or(QString()).toLower();
        // Whatever the reader does not show is listed, named or not: a
        // PostScript file, a sound or a signature is otherwise out of reach.
        bool included;
        if (type.startsWith(u"multipart/"))
            included = false;
        else if (disposition.startsWith(u"attachment") || part.isAttachedMessage())
            included = true;
        else if (type.startsWith(u"text/plain") || type.startsWith(u"text/html"))
            included = false;
        else
            included = !(part.contentId && type.startsWith(u"image/"));
        if (!included)
            continue;
        AttachmentInfo info;
        info.section = part.sectionText();
        if (part.filename && !part.filename->isEmpty()) {
            info.filename = safeFileName(*part.filename);
        } else {
            info.filename = QStringLiteral("part_") + QString(info.section).replace(QLatin1Char('.'), QLatin1Char('_')) +
                            QLatin1Char('.') + extensionFor(part.contentType());
        }
        info.mimeType = part.contentType();
        info.size = part.size.value_or(0);
        info.encoding = part.transferEncoding.value_or(QString());
        out.append(info);
    }
    return out;
}

QList<MailAddress> addressesOf(const QList<Net::ImapAddress> &list)
{
    QList<MailAddress> out;
    for (const Net::ImapMailbox &mailbox : Net::flattenAddresses(list))
        out.append({mailbox.name, mailbox.address});
    return out;
}

// A header field's value by its name, whatever its case; the last of a
// name listed twice; empty without it. A few fields per message: a walk
// costs less than a table.
QString headerValue(const QList<std::pair<QString, QString>> &fields, QLatin1StringView name)
{
    for (auto it = fields.crbegin(); it != fields.crend(); ++it) {
        if (it->first.compare(name, Qt::CaseInsensitive) == 0)
            return it->second;
    }
    return {};
}

// A listing (the headers of a range of messages) through its tries on the
// gate's thread. What arrived is kept, and a failure of a server that
// still answers is narrowed to the messages it cannot give, which are set
// aside: the others are listed all the same. After a NO the rest goes one
// message a command; a BYE is where the server stopped, so the range goes
// on from there, and a second BYE at the same place sets its first message
// aside.
struct Listing {
    QList<Net::ImapMessage> listed;
    QSet<qint64> answered, setAside;
    std::optional<QList<qint64>> uids; // the UIDs to ask one by one, once known
    OneByOne each{.onlyBye = true};
    std::optional<QByteArray> rest; // of the range, after a failure
    int byes = 0;                    // on the range, for the retries' progress
    int byesHere = 0;                // on the range where it now starts
    bool done = false;
    // The UIDs this listing is for: a range may answer with others.
    std::function<bool(qint64)> wanted = [](qint64) { return true; };

    qsizetype reached() const { return answered.size() + setAside.size() + byes + (uids ? 1 : 0); }

    // A message the server began to answer for when it failed (its items
    // missing) is the one it failed on; a whole one is listed.
    void keep(const QList<Net::ImapMessage> &arrived, bool failed)
    {
        for (qsizetype i = 0; i < arrived.size(); ++i) {
            const Net::ImapMessage &m = arrived[i];
            if (!m.uid || !wanted(*m.uid))
                continue;
            if (failed && !m.envelope) {
                // Otherwise a flag change the server reported on its own.
                if (i == arrived.size() - 1)
                    setAside.insert(*m.uid);
                continue;
            }
            listed.append(m);
            answered.insert(*m.uid);
        }
    }

    // The part of `range` ("a:b" or "a:*") after the last of `arrived`;
    // none when nothing is left.
    std::optional<QByteArray> after(const QByteArray &range, const QList<Net::ImapMessage> &arrived, bool byUid) const
    {
        const qsizetype colon = range.indexOf(':');
        const quint32 lower = range.left(colon).toUInt();
        const QByteArray upper = range.mid(colon + 1);
        const bool open = upper == "*";
        quint32 last = 0;
        for (const Net::ImapMessage &m : arrived) {
            const quint32 key = byUid ? m.uid.value_or(0) : m.sequence;
            // Not a flag change the server reported on its own.
            if (key >= lower && (open || key <= upper.toUInt()) && m.uid && wanted(*m.uid))
                last = std::max(last, key);
        }
        if (!last)
            return range;
        if (!open && last >= upper.toUInt())
            return std::nullopt;
        return QByteArray::number(last + 1) + ':' + upper;
    }

    // The UIDs of the messages of `range`, in its order.
    QList<Net::ImapMessage> uidsOf(Net::ImapClient &client, const QByteArray &range, bool byUid) const
    {
        Net::ImapFetchItems only;
        only.uid = true;
        QList<Net::ImapMessage> found = byUid ? client.uidFetch(range, only) : client.fetch(range, only);
        found.removeIf([&](const Net::ImapMessage &m) { return !m.uid || !wanted(*m.uid); });
        std::sort(found.begin(), found.end(), [byUid](const Net::ImapMessage &a, const Net::ImapMessage &b) {
            return byUid ? *a.uid < *b.uid : a.sequence < b.sequence;
        });
        return found;
    }

    // Lists `range` (by UID or by sequence number), or the UIDs known, on
    // this connection, from where an earlier try stopped.
    void run(Net::ImapClient &client, const QByteArray &range, bool byUid)
    {
        if (done)
            return;
        const Net::ImapFetchItems items = Net::ImapFetchItems::listing();
        auto fetch = [&](const QByteArray &set, bool uidSet, QList<Net::ImapMessage> &arrived) {
            try {
                keep(uidSet ? client.uidFetch(set, items, &arrived) : client.fetch(set, items, &arrived), false);
            } catch (...) {
                keep(arrived, true);
                throw;
            }
        };
        while (!uids) {
            if (byesHere >= 2) {
                // Twice nothing where the range starts: its first message
                // is the one the server cannot give.
                const QList<Net::ImapMessage> found = uidsOf(client, *rest, byUid);
                byesHere = 0;
                if (!found.isEmpty()) {
                    setAside.insert(*found.first().uid);
                    rest = after(*rest, {found.first()}, byUid);
                }
                if (found.isEmpty() || !rest) {
                    done = true;
                    return;
                }
            }
            const QByteArray asked = rest.value_or(range);
            QList<Net::ImapMessage> arrived;
            try {
                fetch(asked, byUid, arrived);
                done = true;
                return;
            } catch (const Net::NetError &error) {
                if (!error.connectionLost()) {
                    // The server answered: the rest one message a command.
                    rest = asked;
                    each.split = true;
                    QList<qint64> found;
                    for (const Net::ImapMessage &m : uidsOf(client, asked, byUid))
                        found.append(*m.uid);
                    uids = found;
                    break;
                }
                rest = after(asked, arrived, byUid);
                done = !rest;
                // A connection closed without a BYE is no message's fault.
                if (!done && each.pointsAtMessage(error)) {
                    ++byes;
                    byesHere = *rest == asked ? byesHere + 1 : 1;
                }
                throw;
            }
        }
        each.fetchEach(*uids, answered, setAside, [&](const QByteArray &set, QList<Net::ImapMessage> &arrived) {
            fetch(set, true, arrived);
        });
        done = true;
    }
};

// `step` (which lists through `listing`) with the retry rule, again while
// each pass gets further, so a message set aside costs a few commands
// however many the range holds. A pass that gets no further, or a server
// that could not be reached, ends it with that failure; then nothing stays
// set aside, as the server may have taken an innocent message's command
// with it.
template <typename F>
void listThrough(MailSession::Core &core, Listing &listing, F &step)
{
    for (;;) {
        const qsizetype reached = listing.reached();
        try {
            core.retrying(step);
            return;
        } catch (...) {
            const bool unreachable = MailError::causeOf(std::current_exception()) == MailError::Cause::unreachable;
            if (unreachable)
                listing.setAside.clear();
            if (unreachable || listing.reached() == reached)
                throw;
        }
    }
}

// What a listing brought, as records, and what it set aside.
struct Listed {
    QList<MessageRecord> records;
    QList<qint64> setAside;
    std::exception_ptr failure;
};

// One listing through the gate: `step` lists through the listing it is
// given on a connection. A failure is handed back with what was listed.
QFuture<Listed> listed(const std::shared_ptr<MailSession::Core> &core, SessionGate &gate, qint64 folderId,
                       std::function<void(Net::ImapClient &, Listing &)> step,
                       std::function<bool(qint64)> wanted = {})
{
    return gate.submit([core, folderId, step = std::move(step), wanted = std::move(wanted)] {
        Listing listing;
        if (wanted)
            listing.wanted = wanted;
        auto pass = [&](Net::ImapClient &client) { step(client, listing); };
        Listed out;
        try {
            listThrough(*core, listing, pass);
        } catch (...) {
            out.failure = std::current_exception();
        }
        out.records = MailSession::records(listing.listed, core->account.id, folderId);
        out.setAside = listing.setAside.values();
        return out;
    });
}

// The rows a listing's set-aside messages add to its batch's transaction.
std::function<void(Store &)> keepingSetAside(qint64 folderId, const Listed &listed, std::function<void(Store &)> withRows = {})
{
    if (listed.setAside.isEmpty())
        return withRows;
    return [folderId, setAside = listed.setAside, withRows = std::move(withRows)](Store &stored) {
        stored.keepSetAside(folderId, setAside);
        if (withRows)
            withRows(stored);
    };
}

// The lowest UID a listing reached, set-aside messages included: a resume
// point below them would ask for them again.
std::optional<qint64> lowestOf(const Listed &listed, std::optional<qint64> lowest)
{
    for (const MessageRecord &r : listed.records)
        lowest = lowest ? std::min(*lowest, r.uid) : r.uid;
    for (qint64 uid : listed.setAside)
        lowest = lowest ? std::min(*lowest, uid) : uid;
    return lowest;
}

using Batch = std::function<void(const QList<MessageRecord> &)>;

// The `take` messages just below UID `reached`, asked for by sequence
// number, so that the cost of a backfill round does not grow with the folder.
// `known` is where the last block ended: the position need not be looked up
// again, so a connection that carries few commands still brings a block.
// The block is listed through `listing`, kept across tries.
QList<Net::ImapMessage> olderBlock(Net::ImapClient &client, const QString &path, quint32 reached, quint32 take,
                                   std::optional<MailSession::Core::Position> &known, Listing &listing)
{
    // A connection that has the folder selected already is current (the
    // server reports changes as they come): selecting a large folder again
    // would cost each round more than its fetch.
    keepSelected(client, path);
    const quint32 validity = client.selected().uidValidity;
    // A position looked up is noted before the block is asked for: a retry
    // after a lost connection goes straight to the block.
    auto lookUp = [&]() -> std::optional<quint32> {
        Net::ImapFetchItems uids;
        for (const Net::ImapMessage &m : client.uidFetch(QByteArray::number(reached), uids)) {
            if (m.uid == reached) {
                known = MailSession::Core::Position{path, validity, reached, m.sequence};
                return m.sequence;
            }
        }
        return std::nullopt;
    };
    auto below = [&](quint32 position) {
        listing.wanted = [reached](qint64 uid) { return uid < reached; };
        if (position > 1 && take > 0) {
            const quint32 hi = position - 1;
            const quint32 lo = hi > take ? hi - take + 1 : 1;
            listing.run(client, QByteArray::number(lo) + ':' + QByteArray::number(hi), false);
        }
        return listing.listed;
    };
    // Expunges since the position was noted only lower the real one: what
    // the block then holds at or above `reached` is dropped, and no gap is
    // left. A block with nothing below `reached` is asked again from the
    // position looked up.
    const bool noted = known && known->path == path && known->uidValidity == validity && known->uid == reached &&
                       known->sequence <= client.selected().exists;
    std::optional<quint32> position = noted ? std::optional(known->sequence) : lookUp();
    QList<Net::ImapMessage> older;
    if (position) {
        try {
            older = below(*position);
        } catch (const Net::NetError &error) {
            // A lost connection keeps the position for the retry; a refusal drops it.
            if (error.kind() == Net::NetError::Kind::no || error.kind() == Net::NetError::Kind::bad)
                known.reset();
            throw;
        }
        if (noted && older.isEmpty() && listing.setAside.isEmpty() && *position > 1) {
            position = lookUp();
            listing = Listing();
            if (position)
                older = below(*position);
        }
    }
    if (!position) {
        // That message is gone from the server: search for what is older.
        QList<quint32> found = client.uidSearch("UID 1:" + QByteArray::number(reached - 1));
        std::sort(found.begin(), found.end(), std::greater<>());
        found = found.mid(0, take);
        if (!found.isEmpty()) {
            if (!listing.uids)
                listing.uids = QList<qint64>(found.cbegin(), found.cend());
            listing.wanted = [reached](qint64 uid) { return uid < reached; };
            listing.run(client, {}, true);
            older = listing.listed;
        }
    }
    known.reset();
    const auto lowest = std::min_element(older.cbegin(), older.cend(),
                                         [](const Net::ImapMessage &a, const Net::ImapMessage &b) { return *a.uid < *b.uid; });
    if (lowest != older.cend() && lowest->sequence > 0)
        known = MailSession::Core::Position{path, validity, *lowest->uid, lowest->sequence};
    return older;
}

} // namespace

MessageRecord MailSession::record(const Net::ImapMessage &message, const QString &accountId, qint64 folderId,
                                  qint64 uid)
{
    MessageRecord r(accountId, folderId, uid);
    static const Net::ImapEnvelope noEnvelope;
    const Net::ImapEnvelope &envelope = message.envelope ? *message.envelope : noEnvelope;
    r.messageId = envelope.messageId.value_or(QString()).trimmed();
    r.inReplyTo = envelope.inReplyTo.value_or(QString()).trimmed();
    r.subject = envelope.subject.value_or(QString());

    const auto header = [&](const char *name) { return headerValue(message.headerFields, QLatin1StringView(name)); };
    const QString referencesText = header("references");
    const QStringList references = referencesText.isEmpty() ? QStringList() : messageIds(referencesText);
    r.refs = references.join(QLatin1Char(' '));

    for (const Net::ImapAddress &entry : envelope.from) {
        if (!entry.mailboxes.isEmpty()) {
            r.fromName = entry.mailboxes.first().name;
            r.fromAddress = entry.mailboxes.first().address;
            break;
        }
    }
    r.toList = MessageRecord::encodeAddresses(addressesOf(envelope.to));
    r.ccList = MessageRecord::encodeAddresses(addressesOf(envelope.cc));
    if (message.internalDate)
        r.date = secondsFromDate(*message.internalDate);
    else if (envelope.date)
        r.date = secondsFromDate(*envelope.date);
    else
        r.date = secondsFromDate(QDateTime::currentDateTimeUtc());
    r.isRead = hasFlag(message.flags, QLatin1String("\\Seen"));
    r.isFlagged = hasFlag(message.flags, QLatin1String("\\Flagged"));
    r.isAnswered = hasFlag(message.flags, QLatin1String("\\Answered"));
    r.isDraft = hasFlag(message.flags, QLatin1String("\\Draft"));
    r.size = message.size.value_or(0);
    r.listUnsubscribe = header("list-unsubscribe");
    r.listUnsubscribePost = header("list-unsubscribe-post");
    r.listId = header("list-id");

    const QList<AttachmentInfo> attachments = attachmentsOf(message.parts);
    r.hasAttachments = !attachments.isEmpty();
    r.attachments = attachments.isEmpty() ? QString() : MessageRecord::encodeAttachments(attachments);
    if (r.attachments.isEmpty())
        r.attachments = QStringLiteral("[]");

    r.threadId = Detection::threadKey(accountId, r.messageId, r.inReplyTo, references, uid, folderId);
    r.isBulk = Detection::isBulk(r.fromAddress, r.listUnsubscribe, r.listId, header("precedence"), header("auto-submitted"));
    r.category = Detection::category(r.fromAddress, r.subject, r.isBulk, r.listUnsubscribe, QString());
    return r;
}

QList<MessageRecord> MailSession::records(const QList<Net::ImapMessage> &messages, const QString &accountId,
                                          qint64 folderId)
{
    QList<MessageRecord> out;
    out.reserve(messages.size());
    for (const Net::ImapMessage &m : messages) {
        if (m.uid)
            out.append(record(m, accountId, folderId, *m.uid));
    }
    return out;
}

QCoro::Task<QList<MessageRecord>> MailSession::ingestBatch(std::shared_ptr<Core> core,
                                                           std::shared_ptr<SessionGate> gate,
                                                           QList<MessageRecord> records, Folder folder,
                                                           std::function<void(const QList<MessageRecord> &)> onBatch,
                                                           std::function<void()> whileStoring,
                                                           std::function<void(Store &)> withRows)
{
    if (records.isEmpty() || !folder.id) {
        if (whileStoring)
            whileStoring();
        if (onBatch || withRows) {
            auto pending1 = offGate([core, onBatch, withRows] {
                if (withRows)
                    withRows(*core->store);
                if (onBatch)
                    onBatch({});
            });
            co_await pending1;
        }
        co_return {};
    }
    QHash<qint64, quint64> threads;
    if (core->account.isGmail()) {
        QList<qint64> uids;
        uids.reserve(records.size());
        for (const MessageRecord &r : std::as_const(records))
            uids.append(r.uid);
        const QByteArray set = uidSet(uids);
        try {
            auto pending2 = withServer(core, *gate, [path = folder.path, set](Net::ImapClient &client) {
                QHash<qint64, quint64> map;
                if (!client.hasCapability("X-GM-EXT-1"))
                    return map;
                keepSelected(client, path);
                Net::ImapFetchItems items;
                items.gmThreadId = true;
                for (const Net::ImapMessage &m : client.uidFetch(set, items)) {
                    if (m.uid && m.gmThreadId)
                        map.insert(*m.uid, *m.gmThreadId);
                }
                return map;
            });
            threads = co_await pending2;
        } catch (...) {
            // Without the server's threads the usual keys serve.
        }
    }
    if (whileStoring)
        whileStoring();
    auto pending3 = offGate([core, records = std::move(records), folder, threads = std::move(threads), onBatch,
                             withRows]() mutable {
        for (MessageRecord &r : records) {
            if (auto thread = threads.constFind(r.uid); thread != threads.cend())
                r.threadId = core->account.id + QStringLiteral(":g:") + QString::number(*thread);
        }
        QList<MessageRecord> inserted;
        auto store = [&] { inserted = core->store->insertHeaders(std::move(records), folder.folderRole()); };
        if (withRows) {
            core->store->db().batch([&] {
                store();
                withRows(*core->store);
            });
        } else {
            store();
        }
        if (onBatch)
            onBatch(inserted);
        return inserted;
    });
    co_return co_await pending3;
}

QCoro::Task<SyncOutcome> MailSession::sync(qint64 folderId, int initialWindow, bool reconcile,
                                           std::function<void(const QList<MessageRecord> &)> onBatch)
{
    auto core = m_core;
    auto gate = m_gate;
    auto store = core->store;
    // A sync may reset the folder or find a new UIDVALIDITY: a backfill
    // block asked for before it is not used after it.
    core->dropLookAhead();
    SyncOutcome outcome;
    auto pending4 = offGate([store, folderId] { return store->folder(folderId); });
    const std::optional<Folder> folder = co_await pending4;
    if (!folder)
        co_return outcome;
    const QString path = folder->path;
    auto pending5 = withServer(core, *gate, [path](Net::ImapClient &client) { return client.select(path); });
    const Net::ImapSelectInfo selected = co_await pending5;
    const quint32 exists = selected.exists;
    const qint64 validity = selected.uidValidity;
    const qint64 next = selected.uidNext;

    qint64 storedNext = folder->uidNext;
    outcome.folderChanged = folder->uidValidity != 0 && folder->uidValidity != validity;
    if (outcome.folderChanged) {
        auto pending6 = offGate([store, folderId] { store->resetFolder(folderId); });
        co_await pending6;
        storedNext = 0;
    }

    if (exists == 0) {
        auto pending7 = offGate([store, folderId, validity, next] {
            int removed = 0;
            if (const auto range = store->knownUidRange(folderId))
                removed = store->reconcile(folderId, {}, *range);
            store->updateFolderState(folderId, validity, next, std::nullopt, std::nullopt);
            return removed;
        });
        outcome.removed = co_await pending7;
        co_return outcome;
    }

    if (storedNext == 0) {
        outcome.firstSync = true;
        const qint64 lower = std::max<qint64>(1, qint64(exists) - initialWindow + 1);
        qint64 upper = exists;
        std::optional<qint64> lowest;
        // A first sync that failed part-way left the lowest UID it reached
        // (with the UIDVALIDITY): this one continues below it, after taking
        // what arrived above the highest stored UID in the meantime.
        if (!outcome.folderChanged && folder->uidValidity == validity && folder->lowestUid > 0) {
            const qint64 reached = folder->lowestUid;
            lowest = reached;
            auto pending8 = offGate([store, folderId] { return store->knownUidRange(folderId); });
            const std::optional<UidRange> known = co_await pending8;
            const qint64 highest = known ? known->upper : reached - 1;
            auto pending9 = withServer(core, *gate, [path, reached, highest](Net::ImapClient &client) {
                keepSelected(client, path);
                Net::ImapFetchItems uids;
                std::optional<quint32> position;
                QList<qint64> arrived;
                for (const Net::ImapMessage &m : client.uidFetch(QByteArray::number(reached) + ":*", uids)) {
                    if (!m.uid || *m.uid < reached)
                        continue;
                    if (!position || m.sequence < *position)
                        position = m.sequence;
                    if (*m.uid > highest)
                        arrived.append(*m.uid);
                }
                return std::pair{position, arrived};
            });
            // Named copies: clang cannot capture structured bindings.
            const auto found = co_await pending9;
            const std::optional<quint32> position = found.first;
            const QList<qint64> arrived = found.second;
            if (!arrived.isEmpty()) {
                auto listingTop = listed(core, *gate, folderId,
                                         [path, arrived](Net::ImapClient &client, Listing &listing) {
                                             keepSelected(client, path);
                                             if (!listing.uids)
                                                 listing.uids = arrived;
                                             listing.run(client, {}, true);
                                         });
                Listed top = co_await listingTop;
                auto rows = keepingSetAside(folderId, top);
                auto storingTop = ingestBatch(core, gate, std::move(top.records), *folder, onBatch, {}, rows);
                outcome.newMessages += co_await storingTop;
                if (top.failure)
                    std::rethrow_exception(top.failure);
            }
            // Where the lowest UID reached no longer is, the window starts
            // again from the newest; what is stored is recognised.
            if (position)
                upper = qint64(*position) - 1;
        }
        auto fetchBatch = [&](qint64 lo, qint64 hi) {
            const QByteArray range = QByteArray::number(lo) + ':' + QByteArray::number(hi);
            return listed(core, *gate, folderId, [path, range](Net::ImapClient &client, Listing &listing) {
                keepSelected(client, path);
                listing.run(client, range, false);
            });
        };
        if (upper >= lower) {
            qint64 lo = std::max(lower, upper - qint64(batchSize) + 1);
            QFuture<Listed> pending10 = fetchBatch(lo, upper);
            for (;;) {
                Listed fetched = co_await pending10;
                const bool last = lo == lower || fetched.failure;
                upper = lo - 1;
                lo = std::max(lower, upper - qint64(batchSize) + 1);
                lowest = lowestOf(fetched, lowest);
                std::function<void(Store &)> resumeHere;
                if (lowest) {
                    resumeHere = [folderId, validity, reached = *lowest](Store &stored) {
                        stored.updateFolderState(folderId, validity, std::nullopt, reached, std::nullopt);
                    };
                }
                // The next batch is on its way while this one is stored.
                auto storing = ingestBatch(
                    core, gate, std::move(fetched.records), *folder, onBatch,
                    [&] {
                        if (!last)
                            pending10 = fetchBatch(lo, upper);
                    },
                    keepingSetAside(folderId, fetched, resumeHere));
                outcome.newMessages += co_await storing;
                if (fetched.failure)
                    std::rethrow_exception(fetched.failure);
                if (last)
                    break;
            }
        }
        const qint64 lowestUid = lowest.value_or(0);
        auto pending12 = offGate([store, folderId, validity, next, lowestUid] {
            store->updateFolderState(folderId, validity, next, lowestUid, std::nullopt);
        });
        co_await pending12;
        co_return outcome;
    }

    if (storedNext < next) {
        const QByteArray range = QByteArray::number(storedNext) + ":*";
        auto pending13 = listed(
            core, *gate, folderId,
            [path, range](Net::ImapClient &client, Listing &listing) {
                keepSelected(client, path);
                listing.run(client, range, true);
            },
            // "n:*" always answers with the highest message, even an old one.
            [storedNext](qint64 uid) { return uid >= storedNext; });
        Listed fetched = co_await pending13;
        auto rows = keepingSetAside(folderId, fetched);
        auto ingestBatchCall = ingestBatch(core, gate, std::move(fetched.records), *folder, onBatch, {}, rows);
        outcome.newMessages = co_await ingestBatchCall;
        if (fetched.failure)
            std::rethrow_exception(fetched.failure);
    }

    // What the server could not give before is asked once after each good
    // full sync: listed once it comes, forgotten once the server has no
    // such message.
    auto pendingDue = offGate([store, folderId] { return store->setAside(folderId, true); });
    const QList<qint64> due = co_await pendingDue;
    if (!due.isEmpty()) {
        auto asking = listed(core, *gate, folderId, [path, due](Net::ImapClient &client, Listing &listing) {
            keepSelected(client, path);
            if (!listing.uids) {
                listing.uids = due;
                // Each failed before: asked one by one, one BYE sets it aside again.
                listing.each.split = true;
            }
            listing.run(client, {}, true);
        });
        Listed again = co_await asking;
        if (again.failure)
            std::rethrow_exception(again.failure);
        const QList<qint64> still = again.setAside;
        auto rows = [folderId, due, still](Store &stored) {
            QList<qint64> settled = due;
            settled.removeIf([&](qint64 uid) { return still.contains(uid); });
            stored.dropSetAside(folderId, settled);
            stored.keepSetAside(folderId, still);
        };
        auto ingestAgain = ingestBatch(core, gate, std::move(again.records), *folder, onBatch, {}, rows);
        outcome.newMessages += co_await ingestAgain;
    }

    if (reconcile) {
        auto pending14 = offGate([store, folderId]() -> std::optional<UidRange> {
            auto range = store->knownUidRange(folderId);
            if (!range)
                return std::nullopt;
            if (auto deep = store->uidOfNthNewest(folderId, reconcileDepth))
                range->lower = *deep;
            return range;
        });
        const auto bounds = co_await pending14;
        if (bounds) {
            const QByteArray range = QByteArray::number(bounds->lower) + ':' + QByteArray::number(bounds->upper);
            auto pending15 = withServer(core, *gate, [path, range](Net::ImapClient &client) {
                keepSelected(client, path);
                Net::ImapFetchItems items;
                items.flags = true;
                QHash<qint64, ServerFlags> map;
                for (const Net::ImapMessage &m : client.uidFetch(range, items)) {
                    if (!m.uid)
                        continue;
                    map.insert(*m.uid, ServerFlags{hasFlag(m.flags, QLatin1String("\\Seen")),
                                                   hasFlag(m.flags, QLatin1String("\\Flagged")),
                                                   hasFlag(m.flags, QLatin1String("\\Answered"))});
                }
                return map;
            });
            const QHash<qint64, ServerFlags> flags = co_await pending15;
            const UidRange within = *bounds;
            auto pending16 = offGate([store, folderId, flags, within] {
                return store->reconcile(folderId, flags, within);
            });
            outcome.removed = co_await pending16;
        }
    }
    auto pending17 = offGate([store, folderId, validity, next] {
        store->updateFolderState(folderId, validity, next, std::nullopt, std::nullopt);
    });
    co_await pending17;
    co_return outcome;
}

QCoro::Task<int> MailSession::backfill(qint64 folderId, int count)
{
    auto core = m_core;
    auto gate = m_gate;
    auto store = core->store;
    auto pending15 = offGate([store, folderId] { return store->folder(folderId); });
    const std::optional<Folder> folder = co_await pending15;
    if (!folder || folder->lowestUid < 2) {
        core->dropLookAhead();
        co_return 0;
    }
    const QString path = folder->path;
    const quint32 reached = quint32(folder->lowestUid);
    const quint32 take = quint32(std::max(0, count));
    // The block's records are built on a pool thread as soon as it has
    // come: the gate goes on to the next block, and the store's thread
    // only stores. A block asked behind another lies below it, which is
    // known only once that one has come; when it failed, this one is not
    // asked for.
    using AheadBlock = Core::AheadBlock;
    using Uid = std::shared_ptr<std::atomic<quint32>>;
    auto fetchOlder = [core, gate, folderId, path, take](quint32 below, Uid after, std::shared_ptr<std::atomic<bool>> wanted,
                                                         Uid lowest) {
        return gate
            ->submit([core, path, below, after, take, wanted, lowest]() -> AheadBlock {
                const quint32 from = after ? after->load() : below;
                if ((wanted && !wanted->load()) || from < 2)
                    return {from, {}, {}, {}};
                Listing listing;
                QList<Net::ImapMessage> block;
                auto body = [&](Net::ImapClient &client) {
                    block = olderBlock(client, path, from, take, core->backfillPosition, listing);
                };
                listThrough(*core, listing, body);
                if (lowest) {
                    quint32 found = 0;
                    for (const Net::ImapMessage &m : std::as_const(block))
                        found = found ? std::min(found, *m.uid) : *m.uid;
                    for (qint64 uid : std::as_const(listing.setAside))
                        found = found ? std::min(found, quint32(uid)) : quint32(uid);
                    lowest->store(found);
                }
                return {from, {}, std::move(block), listing.setAside.values()};
            })
            .then(backgroundPool(), [accountId = core->account.id, folderId](AheadBlock block) {
                block.records = records(block.messages, accountId, folderId);
                block.messages.clear();
                return block;
            });
    };

    // A block asked for ahead serves when it lies below the resume point as
    // stored; when it does not, or its fetch failed, this round asks again
    // (and drops what was asked behind it), and only that answer's failure
    // is the round's.
    Listed fetched;
    bool fetchedAhead = false;
    if (auto ahead = core->takeLookAhead(folderId, take)) {
        try {
            auto pending16 = *ahead;
            AheadBlock block = co_await pending16;
            if (block.below == reached) {
                fetched = {std::move(block.records), std::move(block.setAside), {}};
                fetchedAhead = true;
            }
        } catch (...) {
        }
        if (!fetchedAhead)
            core->dropLookAhead();
    }
    if (!fetchedAhead) {
        auto pending17 = fetchOlder(reached, nullptr, nullptr, nullptr);
        AheadBlock block = co_await pending17;
        fetched = {std::move(block.records), std::move(block.setAside), {}};
    }
    if (fetched.records.isEmpty() && fetched.setAside.isEmpty()) {
        auto pending18 = offGate([store, folderId] { store->updateFolderState(folderId, std::nullopt, std::nullopt, 1, std::nullopt); });
        co_await pending18;
        co_return 0;
    }
    const std::optional<qint64> lowest = lowestOf(fetched, std::nullopt);
    // A block the server could give nothing of still counts: the backfill
    // goes on below it.
    const int fetchedCount = int(fetched.records.size() + fetched.setAside.size());
    // The next rounds' blocks are on their way while this one is stored.
    auto askAhead = [core, folderId, take, lowest, fetchOlder] {
        if (!lowest || *lowest < 2 || take == 0)
            return;
        const quint32 below = quint32(*lowest);
        core->extendLookAhead(folderId, take, [&](std::shared_ptr<std::atomic<bool>> wanted, Uid found, Uid after) {
            return fetchOlder(below, after, wanted, found);
        });
    };
    // The resume point moves in the block's own transaction.
    auto resumeHere = [folderId, lowestUid = lowest.value_or(1)](Store &stored) {
        stored.updateFolderState(folderId, std::nullopt, std::nullopt, lowestUid, std::nullopt);
    };
    auto rows = keepingSetAside(folderId, fetched, resumeHere);
    auto ingestBatchCall = ingestBatch(core, gate, std::move(fetched.records), *folder, {}, askAhead, rows);
    co_await ingestBatchCall;
    co_return fetchedCount;
}

} // namespace Velk
