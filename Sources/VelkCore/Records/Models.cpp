/*
 * Implements the conversions behind the value records: seconds to and from UTC dates, folder-role
 * words, the JSON text that records keep in string fields, mailbox-scope building and equality,
 * and hashing. Reading is strict: private helpers throw `Unreadable` on a missing key or a wrong
 * type, and `readArray` and `Invite::decode` catch it and return an empty list or no value. A
 * partly bad text therefore never yields partial data. `encodeAddresses` writes its text by hand
 * when nothing needs escaping and gives the same text the JSON writer would. Each `qHash` covers
 * the fields compared by the defaulted `==`, so equal values hash alike.
 */
#include "Records/Models.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <cmath>

namespace Velk {

QDateTime dateFromSeconds(double seconds)
{
    // The value is rounded to the nearest millisecond, so 2.5004 s becomes 2500.4 and then 2500
    // ms; anything finer than a millisecond is lost.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
}

double secondsFromDate(const QDateTime &date)
{
    // Whole milliseconds divided by 1000, so a date read back through dateFromSeconds returns
    // unchanged.
    return double(date.toMSecsSinceEpoch()) / 1000.0;
}

namespace FolderRoles {

QString rawValue(FolderRole role)
{
    switch (role) {
    case FolderRole::inbox: return QStringLiteral("inbox");
    case FolderRole::sent: return QStringLiteral("sent");
    case FolderRole::drafts: return QStringLiteral("drafts");
    case FolderRole::archive: return QStringLiteral("archive");
    case FolderRole::trash: return QStringLiteral("trash");
    case FolderRole::junk: return QStringLiteral("junk");
    case FolderRole::all: return QStringLiteral("all");
    case FolderRole::other: return QStringLiteral("other");
    }
    // Reached only with a value outside the listed cases, such as an integer cast to FolderRole.
    return QStringLiteral("other");
}

std::optional<FolderRole> fromRawValue(const QString &word)
{
    // A linear scan over all eight cases: "inbox" matches, while "Inbox" or " inbox" gives no
    // role.
    for (FolderRole role : allCases) {
        if (rawValue(role) == word)
            return role;
    }
    return std::nullopt;
}

} // namespace FolderRoles

// The role is stored as its word, the form that folderRole() reads back.
Folder::Folder(std::optional<qint64> id, QString accountId, QString path, QString name, FolderRole role,
               qint64 uidValidity, qint64 uidNext, qint64 lowestUid, qint64 highestModSeq, double lastSync)
    : id(id), accountId(std::move(accountId)), path(std::move(path)), name(std::move(name)),
      role(FolderRoles::rawValue(role)), uidValidity(uidValidity), uidNext(uidNext), lowestUid(lowestUid),
      highestModSeq(highestModSeq), lastSync(lastSync)
{
}

FolderRole Folder::folderRole() const
{
    // An unknown stored word gives other instead of failing.
    return FolderRoles::fromRawValue(role).value_or(FolderRole::other);
}

QString MailAddress::formatted() const
{
    // For example, "Ann" with "a@b" gives "Ann <a@b>", and an empty name gives just "a@b".
    if (name.isEmpty())
        return address;
    return name + QStringLiteral(" <") + address + QLatin1Char('>');
}

// ---- strict JSON reading -------------------------------------------------
// A value of the wrong JSON type (null included) makes the whole text
// unreadable; the callers then fall back to an empty list or no value.

namespace {

struct Unreadable {};

// A missing key reads as an undefined value, so it throws here as well.
QString requiredString(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        throw Unreadable{};
    return value.toString();
}

double requiredNumber(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        throw Unreadable{};
    return value.toDouble();
}

qint64 requiredInteger(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        throw Unreadable{};
    const double d = value.toDouble();
    // Fractional values such as 3.5 are rejected, and the 9.2e18 bound sits just under the qint64
    // limit, the same bound as Invite::largestSequence.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.2e18)
        throw Unreadable{};
    // A value Qt holds as an exact integer is returned as it is; otherwise the whole-number
    // double, checked above, is converted.
    return value.toInteger(qint64(d));
}

bool requiredBool(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isBool())
        throw Unreadable{};
    return value.toBool();
}

std::optional<QJsonDocument> parse(const QString &text)
{
    // Empty text counts as absent without being parsed, which covers fields that were never
    // filled.
    if (text.isEmpty())
        return std::nullopt;
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Any parse error, including trailing text after the value, gives no document.
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return document;
}

template <typename T, typename ReadElement>
QList<T> readArray(const QString &text, ReadElement readElement)
{
    const auto document = parse(text);
    // A top-level object or scalar gives the empty list, not a list of one.
    if (!document || !document->isArray())
        return {};
    QList<T> result;
    try {
        for (const QJsonValue &element : document->array())
            result.append(readElement(element));
    } catch (const Unreadable &) {
        // One bad element discards the whole list, including the elements already read.
        return {};
    }
    return result;
}

QJsonObject requiredObject(const QJsonValue &value)
{
    if (!value.isObject())
        throw Unreadable{};
    return value.toObject();
}

QString compact(const QJsonDocument &document)
{
    return QString::fromUtf8(document.toJson(QJsonDocument::Compact));
}

} // namespace

namespace {

// Text the JSON writer copies as it is: nothing it escapes, no surrogate.
bool writtenAsIs(QStringView text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Control characters below 0x20, quotes and backslashes would be escaped, and surrogate
        // halves such as those in emoji are left to the writer. Other non-ASCII text such as "é"
        // is copied as it is.
        if (u < 0x20 || u == u'"' || u == u'\\' || QChar::isSurrogate(u))
            return false;
    }
    return true;
}

} // namespace

QString MessageRecord::encodeAddresses(const QList<MailAddress> &addresses)
{
    // The document's own text, written directly when nothing needs escaping
    // (keys in its order): building the document was a quarter of turning a
    // fetched header into a record, two lists per message in a first sync.
    QString out = QStringLiteral("[");
    for (const MailAddress &address : addresses) {
        // When the first address needing escapes is found, the text built so far is dropped and
        // the whole list is re-encoded, so each result comes entirely from one path or the other.
        if (!writtenAsIs(address.address) || !writtenAsIs(address.name)) {
            QJsonArray array;
            for (const MailAddress &each : addresses)
                array.append(QJsonObject{{QStringLiteral("name"), each.name}, {QStringLiteral("address"), each.address}});
            return compact(QJsonDocument(array));
        }
        // Until the first element is added, out holds just "[", which is how a comma goes before
        // every element except the first.
        if (out.size() > 1)
            out += u',';
        // The key order, address before name, matches QJsonObject's sorted keys. So {name "Ann",
        // address "a@b"} gives [{"address":"a@b","name":"Ann"}] on either path, and an empty list
        // gives "[]", matching the default field values.
        out += u"{\"address\":\"";
        out += address.address;
        out += u"\",\"name\":\"";
        out += address.name;
        out += u"\"}";
    }
    out += u']';
    return out;
}

QList<MailAddress> MessageRecord::decodeAddresses(const QString &json)
{
    return readArray<MailAddress>(json, [](const QJsonValue &element) {
        const QJsonObject object = requiredObject(element);
        // Both keys are required; an element without "name" empties the whole list.
        return MailAddress{requiredString(object, QLatin1String("name")),
                           requiredString(object, QLatin1String("address"))};
    });
}

QString MessageRecord::encodeAttachments(const QList<AttachmentInfo> &attachments)
{
    QJsonArray array;
    for (const AttachmentInfo &info : attachments) {
        array.append(QJsonObject{{QStringLiteral("section"), info.section},
                                 {QStringLiteral("filename"), info.filename},
                                 {QStringLiteral("mimeType"), info.mimeType},
                                 {QStringLiteral("size"), info.size},
                                 {QStringLiteral("encoding"), info.encoding}});
    }
    return compact(QJsonDocument(array));
}

QList<AttachmentInfo> MessageRecord::attachmentList() const
{
    return readArray<AttachmentInfo>(attachments, [](const QJsonValue &element) {
        const QJsonObject object = requiredObject(element);
        // The size goes through requiredInteger, so a fractional or oversized size makes the whole
        // list unreadable.
        return AttachmentInfo{requiredString(object, QLatin1String("section")),
                              requiredString(object, QLatin1String("filename")),
                              requiredString(object, QLatin1String("mimeType")),
                              requiredInteger(object, QLatin1String("size")),
                              requiredString(object, QLatin1String("encoding"))};
    });
}

std::optional<Invite> MessageRecord::invitation() const
{
    // An empty field means no invitation, without parsing.
    if (invite.isEmpty())
        return std::nullopt;
    return Invite::decode(invite);
}

QString Invite::encoded() const
{
    QJsonObject object{
        {QStringLiteral("uid"), uid},
        {QStringLiteral("method"), method},
        {QStringLiteral("summary"), summary},
        {QStringLiteral("start"), start},
        {QStringLiteral("end"), end},
        {QStringLiteral("allDay"), allDay},
        {QStringLiteral("location"), location},
        {QStringLiteral("organizerName"), organizerName},
        {QStringLiteral("organizerEmail"), organizerEmail},
        {QStringLiteral("sequence"), sequence},
        {QStringLiteral("rawStart"), rawStart},
        {QStringLiteral("rawOrganizer"), rawOrganizer},
        {QStringLiteral("ics"), ics},
    };
    // The key is left out when there is no answer, which decode reads back as no response.
    if (response)
        object.insert(QStringLiteral("response"), *response);
    // A non-finite start or end gives empty text, which invitation() reads back as no invite.
    if (!std::isfinite(start) || !std::isfinite(end))
        return QString();
    return compact(QJsonDocument(object));
}

std::optional<Invite> Invite::decode(const QString &json)
{
    const auto document = parse(json);
    if (!document || !document->isObject())
        return std::nullopt;
    const QJsonObject object = document->object();
    try {
        Invite invite;
        invite.uid = requiredString(object, QLatin1String("uid"));
        invite.method = requiredString(object, QLatin1String("method"));
        invite.summary = requiredString(object, QLatin1String("summary"));
        invite.start = requiredNumber(object, QLatin1String("start"));
        invite.end = requiredNumber(object, QLatin1String("end"));
        invite.allDay = requiredBool(object, QLatin1String("allDay"));
        invite.location = requiredString(object, QLatin1String("location"));
        invite.organizerName = requiredString(object, QLatin1String("organizerName"));
        invite.organizerEmail = requiredString(object, QLatin1String("organizerEmail"));
        invite.sequence = requiredInteger(object, QLatin1String("sequence"));
        invite.rawStart = requiredString(object, QLatin1String("rawStart"));
        invite.rawOrganizer = requiredString(object, QLatin1String("rawOrganizer"));
        invite.ics = requiredString(object, QLatin1String("ics"));
        // The response may be absent, null or a string; any other type rejects the whole invite.
        const QJsonValue response = object.value(QLatin1String("response"));
        if (response.isString())
            invite.response = response.toString();
        else if (!response.isUndefined() && !response.isNull())
            throw Unreadable{};
        return invite;
    } catch (const Unreadable &) {
        return std::nullopt;
    }
}

// ---- scopes --------------------------------------------------------------

MailboxScope MailboxScope::ofRole(FolderRole role, std::optional<QString> accountId)
{
    MailboxScope scope(Kind::role);
    scope.m_role = role;
    scope.m_accountId = std::move(accountId);
    return scope;
}

MailboxScope MailboxScope::ofFolder(qint64 folderId)
{
    MailboxScope scope(Kind::folder);
    scope.m_folderId = folderId;
    return scope;
}

MailboxScope MailboxScope::search(QString text)
{
    MailboxScope scope(Kind::search);
    scope.m_text = std::move(text);
    return scope;
}

bool MailboxScope::operator==(const MailboxScope &other) const
{
    // Fields that belong to other kinds are ignored, whatever they hold.
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
    case Kind::role: return m_role == other.m_role && m_accountId == other.m_accountId;
    case Kind::folder: return m_folderId == other.m_folderId;
    case Kind::search: return m_text == other.m_text;
    // needsReply, waiting, snoozed and flagged carry no payload, so the kind alone decides.
    default: return true;
    }
}

// ---- outbox --------------------------------------------------------------

OutboxItem::OutboxItem(QString accountId, const QList<MailAddress> &to, const QList<MailAddress> &cc,
                       const QList<MailAddress> &bcc, QString subject, QString body, QString inReplyTo,
                       QString refs, const QStringList &paths, const QDateTime &sendAt)
    : accountId(std::move(accountId)), toList(MessageRecord::encodeAddresses(to)),
      ccList(MessageRecord::encodeAddresses(cc)), bccList(MessageRecord::encodeAddresses(bcc)),
      subject(std::move(subject)), body(std::move(body)), inReplyTo(std::move(inReplyTo)), refs(std::move(refs)),
      attachmentPaths(compact(QJsonDocument(QJsonArray::fromStringList(paths)))), sendAt(secondsFromDate(sendAt))
{
}

QStringList OutboxItem::attachmentPathList() const
{
    // Any element that is not a string empties the list.
    return readArray<QString>(attachmentPaths, [](const QJsonValue &element) {
        if (!element.isString())
            throw Unreadable{};
        return element.toString();
    });
}

// ---- hashes over the same fields as equality -----------------------------

namespace {
template <typename... T>
size_t combine(size_t seed, const T &...values)
{
    return qHashMulti(seed, values...);
}

size_t hashOptional(size_t seed, const std::optional<qint64> &value)
{
    // A presence flag is hashed first, so no value and a present 0 give different inputs.
    return value ? combine(seed, true, *value) : combine(seed, false);
}
} // namespace

size_t qHash(const Account &a, size_t seed)
{
    return combine(seed, a.id, a.email, a.name, a.displayName, a.colorHex, a.provider, a.imapHost, a.imapPort,
                   a.smtpHost, a.smtpPort, a.username, a.sortOrder, a.createdAt);
}

size_t qHash(const Folder &f, size_t seed)
{
    return combine(hashOptional(seed, f.id), f.accountId, f.path, f.name, f.role, f.uidValidity, f.uidNext,
                   f.lowestUid, f.highestModSeq, f.lastSync);
}

size_t qHash(const MailAddress &a, size_t seed)
{
    return combine(seed, a.name, a.address);
}

size_t qHash(const AttachmentInfo &a, size_t seed)
{
    return combine(seed, a.section, a.filename, a.mimeType, a.size, a.encoding);
}

size_t qHash(const Invite &i, size_t seed)
{
    seed = combine(seed, i.uid, i.method, i.summary, i.start, i.end, i.allDay, i.location, i.organizerName,
                   i.organizerEmail, i.sequence, i.rawStart, i.rawOrganizer, i.ics);
    return i.response ? combine(seed, true, *i.response) : combine(seed, false);
}

size_t qHash(const MessageRecord &m, size_t seed)
{
    // Three calls, each folding the previous seed, hash the fields in declaration order.
    seed = combine(hashOptional(seed, m.id), m.accountId, m.folderId, m.uid, m.role, m.messageId, m.inReplyTo,
                   m.refs, m.threadId, m.subject, m.fromName, m.fromAddress, m.toList, m.ccList, m.date);
    seed = combine(seed, m.isRead, m.isFlagged, m.isAnswered, m.isDraft, m.hasAttachments, m.size, m.snippet,
                   m.listUnsubscribe, m.listUnsubscribePost, m.listId, m.isBulk, m.otpCode, m.asksQuestion);
    return combine(seed, m.category, m.invite, m.bodyState, m.bodyText, m.bodyHTML, m.attachments,
                   m.snoozedUntil, m.hidden);
}

size_t qHash(const ThreadSummary &t, size_t seed)
{
    // The message's hash is used as the seed for the counts.
    return combine(qHash(t.message, seed), t.count, t.unread);
}

size_t qHash(const MailboxScope &s, size_t seed)
{
    seed = combine(seed, int(s.kind()));
    switch (s.kind()) {
    case MailboxScope::Kind::role:
        // has_value is included so that no account and an empty account id hash differently, just
        // as operator== tells them apart.
        return combine(seed, int(s.role()), s.accountId().has_value(), s.accountId().value_or(QString()));
    case MailboxScope::Kind::folder: return combine(seed, s.folderId());
    case MailboxScope::Kind::search: return combine(seed, s.searchText());
    // Kinds without a payload hash by kind alone, matching operator==.
    default: return seed;
    }
}

} // namespace Velk
