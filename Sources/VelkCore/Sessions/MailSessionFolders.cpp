// Folder listing and roles, and the changes the user makes on the server.

#include "Sessions/MailSession.h"

#include "Sessions/MailSessionCore.h"
#include "Net/ImapClient.h"
#include "Net/NetError.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace Velk {

std::optional<FolderRole> MailSession::attributeRole(const Net::ImapFolderInfo &folder)
{
    if (folder.hasAttribute(QStringLiteral("\\Inbox")) || folder.name.toUpper() == u"INBOX")
        return FolderRole::inbox;
    static const std::pair<const char *, FolderRole> marks[] = {
        {"\\Sent", FolderRole::sent},       {"\\Drafts", FolderRole::drafts},   {"\\Trash", FolderRole::trash},
        {"\\Junk", FolderRole::junk},       {"\\Archive", FolderRole::archive}, {"\\All", FolderRole::all},
    };
    for (const auto &[mark, role] : marks) {
        if (folder.hasAttribute(QLatin1String(mark)))
            return role;
    }
    return std::nullopt;
}

FolderRole MailSession::nameRole(const QString &name)
{
    static const QRegularExpression separators(QStringLiteral("[/.]"));
    const QString last = name.split(separators).constLast().toLower();
    static const std::pair<FolderRole, QStringList> words[] = {
        {FolderRole::sent, {"sent", "sent items", "sent messages", "sent mail"}},
        {FolderRole::drafts, {"drafts", "draft"}},
        {FolderRole::trash, {"trash", "deleted items", "deleted messages", "bin"}},
        {FolderRole::junk, {"junk", "spam", "junk e-mail", "junk email", "bulk mail"}},
        {FolderRole::archive, {"archive", "archives"}},
        {FolderRole::all, {"all mail"}},
    };
    for (const auto &[role, list] : words) {
        if (list.contains(last))
            return role;
    }
    return FolderRole::other;
}

namespace {

// Lists the server's folders and stores the selectable ones with their
// roles, at most one folder per special role.
QList<Folder> listAndStore(MailSession::Core &core, Net::ImapClient &client)
{
    QList<Net::ImapFolderInfo> listed = client.list(QString(), QStringLiteral("*"));
    std::stable_sort(listed.begin(), listed.end(), [](const auto &a, const auto &b) {
        return MailSession::attributeRole(a).has_value() && !MailSession::attributeRole(b).has_value();
    });
    QList<Folder> result;
    QSet<FolderRole> given;
    QSet<QString> stored;
    for (const Net::ImapFolderInfo &info : listed) {
        if (!info.selectable())
            continue;
        FolderRole role = MailSession::attributeRole(info).value_or(MailSession::nameRole(info.name));
        if (role != FolderRole::other) {
            if (given.contains(role))
                role = FolderRole::other;
            else
                given.insert(role);
        }
        const QChar delimiter = info.delimiter.value_or(QLatin1Char('/'));
        QString name = info.name.split(delimiter).constLast();
        if (role == FolderRole::inbox)
            name = QStringLiteral("Inbox");
        result.append(core.store->upsertFolder(core.account.id, info.name, name, role));
        stored.insert(info.name);
    }
    // A folder the server no longer shows gives its special role up, so a
    // renamed or re-marked folder never leaves two folders with one role.
    for (const Folder &folder : core.store->folders(core.account.id)) {
        if (!stored.contains(folder.path) && folder.folderRole() != FolderRole::other)
            core.store->upsertFolder(core.account.id, folder.path, folder.name, FolderRole::other);
    }
    return result;
}

QCoro::Task<QList<Folder>> refreshWith(std::shared_ptr<MailSession::Core> core, std::shared_ptr<SessionGate> gate)
{
    auto pending1 = withServer(core, *gate, [core](Net::ImapClient &client) { return listAndStore(*core, client); });
    co_return co_await pending1;
}

// Creates a top-level folder on the server and stores it with its role.
QCoro::Task<Folder> createWith(std::shared_ptr<MailSession::Core> core, std::shared_ptr<SessionGate> gate,
                               QString name, FolderRole role)
{
    auto pending2 = withServer(core, *gate, [name](Net::ImapClient &client) { client.create(name); });
    co_await pending2;
    auto pending3 = offGate([core, name, role] { return core->store->upsertFolder(core->account.id, name, name, role); });
    co_return co_await pending3;
}

QCoro::Task<std::optional<Folder>> storedFolder(std::shared_ptr<MailSession::Core> core, FolderRole role)
{
    auto pending4 = offGate([core, role] { return core->store->folder(core->account.id, role); });
    co_return co_await pending4;
}

QCoro::Task<Folder> archiveWith(std::shared_ptr<MailSession::Core> core, std::shared_ptr<SessionGate> gate)
{
    auto allLookup = storedFolder(core, FolderRole::all);
    if (auto all = co_await allLookup)
        co_return *all;
    auto archiveLookup = storedFolder(core, FolderRole::archive);
    if (auto archive = co_await archiveLookup)
        co_return *archive;
    auto createWithCall = createWith(core, gate, QStringLiteral("Archive"), FolderRole::archive);
    co_return co_await createWithCall;
}

QCoro::Task<Folder> ensuredWith(std::shared_ptr<MailSession::Core> core, std::shared_ptr<SessionGate> gate,
                                FolderRole role)
{
    auto lookup = storedFolder(core, role);
    if (auto found = co_await lookup)
        co_return *found;
    QString name;
    switch (role) {
    case FolderRole::inbox:
    case FolderRole::junk:
    case FolderRole::other: throw MailError::missingFolder(FolderRoles::rawValue(role));
    case FolderRole::archive:
    case FolderRole::all: {
        auto archive = archiveWith(core, gate);
        co_return co_await archive;
    }
    case FolderRole::sent: name = QStringLiteral("Sent"); break;
    case FolderRole::drafts: name = QStringLiteral("Drafts"); break;
    case FolderRole::trash: name = QStringLiteral("Trash"); break;
    }
    try {
        auto refreshWithCall = refreshWith(core, gate);
        co_await refreshWithCall;
    } catch (...) {
        // A failed listing is no answer: the store is asked again and the
        // folder created when still missing.
    }
    auto lookupAgain = storedFolder(core, role);
    if (auto found = co_await lookupAgain)
        co_return *found;
    auto createWithCall = createWith(core, gate, name, role);
    co_return co_await createWithCall;
}

QString flagName(SystemFlag flag)
{
    switch (flag) {
    case SystemFlag::seen: return QStringLiteral("\\Seen");
    case SystemFlag::answered: return QStringLiteral("\\Answered");
    case SystemFlag::flagged: return QStringLiteral("\\Flagged");
    case SystemFlag::deleted: return QStringLiteral("\\Deleted");
    case SystemFlag::draft: return QStringLiteral("\\Draft");
    }
    return {};
}

// UIDs hold only under the UIDVALIDITY they were read with: a folder made
// again on the server gives its new messages the old numbers.
void selectUnchanged(Net::ImapClient &client, const QString &path, qint64 uidValidity)
{
    const Net::ImapSelectInfo selected = client.select(path);
    if (uidValidity != 0 && selected.uidValidity != uidValidity)
        throw MailError::folderReplaced(path);
}

} // namespace

QCoro::Task<QList<Folder>> MailSession::refreshFolders()
{
    auto refreshWithCall = refreshWith(m_core, m_gate);
    co_return co_await refreshWithCall;
}

QCoro::Task<> MailSession::setFlag(SystemFlag flag, QList<qint64> uids, QString folderPath, bool enabled,
                                   qint64 uidValidity)
{
    if (uids.isEmpty())
        co_return;
    const QByteArray set = uidSet(uids);
    const QString name = flagName(flag);
    auto gate = m_gate;
    auto pending5 = withServer(m_core, *gate, [=](Net::ImapClient &client) {
        // A round of changes sends several commands to one folder: it is
        // selected once.
        const bool selected = client.selectedPath() == folderPath &&
                              (uidValidity == 0 || client.selected().uidValidity == uidValidity);
        if (!selected)
            selectUnchanged(client, folderPath, uidValidity);
        answeredOnce([&] { client.uidStore(set, {name}, enabled); });
    });
    co_await pending5;
}

QCoro::Task<> MailSession::move(QList<qint64> uids, QString fromPath, QString toPath, qint64 uidValidity)
{
    if (uids.isEmpty())
        co_return;
    const QByteArray set = uidSet(uids);
    auto gate = m_gate;
    auto pending6 = withServer(m_core, *gate, [=](Net::ImapClient &client) {
        selectUnchanged(client, fromPath, uidValidity);
        client.uidMove(set, toPath);
    });
    co_await pending6;
}

QCoro::Task<Folder> MailSession::archiveFolder()
{
    auto archiveWithCall = archiveWith(m_core, m_gate);
    co_return co_await archiveWithCall;
}

QCoro::Task<Folder> MailSession::ensuredFolder(FolderRole role)
{
    auto ensuredWithCall = ensuredWith(m_core, m_gate, role);
    co_return co_await ensuredWithCall;
}

namespace {

// A header's value as it stands, unfolded; empty when there is none.
QByteArray headerOf(const QByteArray &message, QStringView name)
{
    for (const auto &[field, value] : Net::ImapDecode::headerFields(message))
        if (field.compare(name, Qt::CaseInsensitive) == 0)
            return value.toUtf8().trimmed();
    return {};
}

} // namespace

QCoro::Task<> MailSession::appendToSent(QByteArray message, QDateTime sentAt)
{
    auto core = m_core;
    auto gate = m_gate;
    auto ensuredWithCall = ensuredWith(core, gate, FolderRole::sent);
    const Folder sent = co_await ensuredWithCall;
    const QByteArray messageId = headerOf(message, u"Message-ID");
    // Saved late (the server was away, or full), the copy still lists at its
    // sending time, not at the time of the APPEND.
    std::optional<QDateTime> date = Net::ImapDecode::headerDate(headerOf(message, u"Date"));
    if (!date || !Net::ImapEncode::internalDate(*date))
        date = sentAt;
    auto pending7 = withServer(core, *gate, [path = sent.path, message, messageId, date](Net::ImapClient &client) {
        // An earlier APPEND whose answer was lost (a time-out, a dropped
        // connection) may have been stored: the copy is not filed twice.
        if (!messageId.isEmpty() && !messageId.contains('"') && !messageId.contains('\\')) {
            keepSelected(client, path);
            if (!client.uidSearch("HEADER Message-ID \"" + messageId + '"').isEmpty())
                return;
        }
        // A full mailbox, say, refuses the copy however often it is sent.
        answeredOnce([&] { client.append(path, {QStringLiteral("\\Seen")}, message, date); });
    });
    co_await pending7;
}

} // namespace Velk
