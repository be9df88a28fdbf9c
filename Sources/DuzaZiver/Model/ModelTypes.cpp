/*
 * Holds the model's value types and their JSON forms. A compose seed is written and read back as
 * one JSON object with a required set of string keys and optional later fields; a list of custom
 * tabs is encoded as a compact JSON array. Hash functions match each type's equality for Qt's hash
 * containers. Snooze options turn the current local time into the standard wake-up moments.
 */
#include "Model/ModelTypes.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

namespace DuzaZiver {

QString uuidText(const QUuid &id)
{
    // The text is upper-case with no braces; fromJson reads this form back with QUuid::fromString.
    return id.toString(QUuid::WithoutBraces).toUpper();
}

namespace {

// Only these keys must be strings; attachmentPaths, bcc and replacesOutboxId are checked
// separately in fromJson.
const char *const seedKeys[] = {"id", "accountId", "to", "cc", "subject", "body", "inReplyTo", "references"};

} // namespace

QJsonObject ComposeSeed::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), uuidText(id));
    object.insert(QStringLiteral("accountId"), accountId);
    object.insert(QStringLiteral("to"), to);
    object.insert(QStringLiteral("cc"), cc);
    object.insert(QStringLiteral("subject"), subject);
    object.insert(QStringLiteral("body"), body);
    object.insert(QStringLiteral("inReplyTo"), inReplyTo);
    object.insert(QStringLiteral("references"), references);
    object.insert(QStringLiteral("attachmentPaths"), QJsonArray::fromStringList(attachmentPaths));
    object.insert(QStringLiteral("bcc"), bcc);
    // Zero is left out. On reading, a missing key gives toInteger's 0, so the two forms match.
    if (replacesOutboxId)
        object.insert(QStringLiteral("replacesOutboxId"), replacesOutboxId);
    return object;
}

std::optional<ComposeSeed> ComposeSeed::fromJson(const QJsonObject &object)
{
    // Any required key that is missing or not a string rejects the whole seed instead of filling
    // in defaults.
    for (const char *key : seedKeys)
        if (!object.value(QLatin1String(key)).isString())
            return std::nullopt;
    const QJsonValue paths = object.value(QStringLiteral("attachmentPaths"));
    if (!paths.isArray())
        return std::nullopt;
    ComposeSeed seed;
    seed.id = QUuid::fromString(object.value(QStringLiteral("id")).toString());
    if (seed.id.isNull())
        return std::nullopt;
    seed.accountId = object.value(QStringLiteral("accountId")).toString();
    seed.to = object.value(QStringLiteral("to")).toString();
    seed.cc = object.value(QStringLiteral("cc")).toString();
    seed.subject = object.value(QStringLiteral("subject")).toString();
    seed.body = object.value(QStringLiteral("body")).toString();
    seed.inReplyTo = object.value(QStringLiteral("inReplyTo")).toString();
    seed.references = object.value(QStringLiteral("references")).toString();
    // A single non-string path rejects the seed, so the list is never left half read.
    for (const QJsonValue &path : paths.toArray()) {
        if (!path.isString())
            return std::nullopt;
        seed.attachmentPaths.append(path.toString());
    }
    // Seeds written before the field existed have none.
    const QJsonValue bcc = object.value(QStringLiteral("bcc"));
    if (!bcc.isUndefined() && !bcc.isString())
        return std::nullopt;
    seed.bcc = bcc.toString();
    seed.replacesOutboxId = object.value(QStringLiteral("replacesOutboxId")).toInteger();
    return seed;
}

size_t qHash(const ComposeSeed &seed, size_t seed0)
{
    QtPrivate::QHashCombine combine;
    size_t h = seed0;
    h = combine(h, seed.id);
    h = combine(h, seed.accountId);
    h = combine(h, seed.to);
    h = combine(h, seed.cc);
    h = combine(h, seed.subject);
    h = combine(h, seed.body);
    h = combine(h, seed.inReplyTo);
    h = combine(h, seed.references);
    // Hashing the count first keeps paths {"a","b"} apart from other splits of the same strings.
    // replacesOutboxId is not part of the hash.
    h = combine(h, seed.attachmentPaths.size());
    for (const QString &path : seed.attachmentPaths)
        h = combine(h, path);
    h = combine(h, seed.bcc);
    return h;
}

ListFilter ListFilter::custom(QString tabId)
{
    ListFilter filter(Kind::custom);
    filter.m_tabId = std::move(tabId);
    return filter;
}

std::optional<QString> ListFilter::category() const
{
    switch (m_kind) {
    case Kind::primary:
        return QStringLiteral("primary");
    case Kind::updates:
        return QStringLiteral("updates");
    case Kind::promotions:
        return QStringLiteral("promotions");
    case Kind::social:
        return QStringLiteral("social");
    default:
        return std::nullopt;
    }
}

bool ListFilter::operator==(const ListFilter &other) const
{
    // The tab id counts only for custom filters, so two primary filters are equal whatever tab id
    // they carry.
    return m_kind == other.m_kind && (m_kind != Kind::custom || m_tabId == other.m_tabId);
}

size_t qHash(const ListFilter &filter, size_t seed)
{
    QtPrivate::QHashCombine combine;
    size_t h = combine(seed, int(filter.kind()));
    // This mirrors operator==, so filters that compare equal always hash alike.
    if (filter.kind() == ListFilter::Kind::custom)
        h = combine(h, filter.tabId());
    return h;
}

QJsonObject CustomTab::toJson() const
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("query"), query}};
}

std::optional<CustomTab> CustomTab::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue id = object.value(QStringLiteral("id"));
    const QJsonValue name = object.value(QStringLiteral("name"));
    const QJsonValue query = object.value(QStringLiteral("query"));
    if (!id.isString() || !name.isString() || !query.isString())
        return std::nullopt;
    return CustomTab{id.toString(), name.toString(), query.toString()};
}

QByteArray CustomTab::encode(const QList<CustomTab> &tabs)
{
    QJsonArray array;
    for (const CustomTab &tab : tabs)
        array.append(tab.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<CustomTab>> CustomTab::decode(const QByteArray &data)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<CustomTab> tabs;
    // The result is all or nothing: one malformed element makes the whole list decode to nullopt.
    for (const QJsonValue &element : document.array()) {
        const std::optional<CustomTab> tab = fromJson(element);
        if (!tab)
            return std::nullopt;
        tabs.append(*tab);
    }
    return tabs;
}

size_t qHash(const CustomTab &tab, size_t seed)
{
    return qHashMulti(seed, tab.id, tab.name, tab.query);
}

namespace {

// The day of `date` at h o'clock local time. A skipped hour gives the next
// existing time; a repeated one the first.
QDateTime atHour(const QDateTime &date, int hour)
{
    const QDateTime local = date.toLocalTime();
    QDateTime result(local.date(), QTime(hour, 0), Qt::LocalTime);
    if (!result.isValid())
        result = QDateTime(local.date(), QTime(hour, 0), Qt::LocalTime).addSecs(3600);
    // If no valid time can be made, the input moment itself is returned.
    return result.isValid() ? result : date;
}

} // namespace

QList<SnoozeOption> SnoozeOption::standard(const QDateTime &now)
{
    const QDateTime local = now.toLocalTime();
    // Weekdays numbered 1 Sunday to 7 Saturday; QDate counts from Monday.
    const int weekday = local.date().dayOfWeek() % 7 + 1;
    QList<SnoozeOption> options;
    // The evening option is offered up to 15:59, before the hour turns 16.
    if (local.time().hour() <= 15)
        options.append({QStringLiteral("evening"), QStringLiteral("This evening"), atHour(local, 18)});
    options.append({QStringLiteral("tomorrow"), QStringLiteral("Tomorrow morning"), atHour(local.addDays(1), 9)});
    // On Wednesday (4) this is 10 % 7 = 3 days. Friday gives 1 and Saturday 0, and both skip the
    // weekend option; Sunday gives 6, the coming Saturday.
    const int toSaturday = (14 - weekday) % 7;
    if (toSaturday > 1)
        options.append({QStringLiteral("weekend"), QStringLiteral("This weekend"), atHour(local.addDays(toSaturday), 9)});
    int toMonday = (9 - weekday) % 7;
    // On a Monday (2) the result is 0, so the next Monday, seven days ahead, is taken instead of
    // today.
    if (toMonday == 0)
        toMonday = 7;
    options.append({QStringLiteral("nextweek"), QStringLiteral("Next week"), atHour(local.addDays(toMonday), 9)});
    return options;
}

} // namespace DuzaZiver
