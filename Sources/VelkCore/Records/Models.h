#pragma once
// Records module: value records, MailError, the log and the seeded
// generator. Uses Qt Core only; every other module may use it.
//
// The value records that VelkCore hands between its parts and to the
// interface. Plain values: copies pass between threads freely.

#include <QHash>
#include <QString>
#include <QStringList>
#include <QDateTime>

#include <algorithm>
#include <array>
#include <optional>

namespace Velk {

// Seconds since 1970 (UTC, fractions allowed) <-> a point in time.
QDateTime dateFromSeconds(double seconds);
double secondsFromDate(const QDateTime &date);

enum class FolderRole { inbox, sent, drafts, archive, trash, junk, all, other };

namespace FolderRoles {
inline constexpr std::array<FolderRole, 8> allCases = {
    FolderRole::inbox, FolderRole::sent, FolderRole::drafts, FolderRole::archive,
    FolderRole::trash, FolderRole::junk, FolderRole::all, FolderRole::other};
QString rawValue(FolderRole role);
// Whole-text, case-sensitive match; no role for any other text.
std::optional<FolderRole> fromRawValue(const QString &word);
} // namespace FolderRoles

struct Account {
    QString id;
    QString email;
    QString name;
    QString displayName;
    QString colorHex;
    QString provider;
    QString imapHost;
    qint64 imapPort = 0;
    QString smtpHost;
    qint64 smtpPort = 0;
    QString username;
    qint64 sortOrder = 0;
    double createdAt = 0;

    static constexpr const char *databaseTableName = "account";
    bool isGmail() const { return provider == QLatin1String("gmail"); }
    bool operator==(const Account &) const = default;
};

struct Folder {
    std::optional<qint64> id;
    QString accountId;
    QString path;
    QString name;
    QString role = QStringLiteral("other");
    qint64 uidValidity = 0;
    qint64 uidNext = 0;
    qint64 lowestUid = 0;
    qint64 highestModSeq = 0;
    double lastSync = 0;

    Folder() = default;
    Folder(std::optional<qint64> id, QString accountId, QString path, QString name, FolderRole role,
           qint64 uidValidity, qint64 uidNext, qint64 lowestUid, qint64 highestModSeq, double lastSync);

    static constexpr const char *databaseTableName = "folder";
    // The role word read back; other when no word matches.
    FolderRole folderRole() const;
    bool operator==(const Folder &) const = default;
};

struct MailAddress {
    QString name;
    QString address;

    QString display() const { return name.isEmpty() ? address : name; }
    // The name goes in as it is: no quotes, no escapes.
    QString formatted() const;
    bool operator==(const MailAddress &) const = default;
};

struct AttachmentInfo {
    QString section;
    QString filename;
    QString mimeType;
    qint64 size = 0;
    QString encoding;
    bool operator==(const AttachmentInfo &) const = default;
};

struct Invite {
    QString uid;
    QString method;
    QString summary;
    double start = 0;
    double end = 0;
    bool allDay = false;
    QString location;
    QString organizerName;
    QString organizerEmail;
    qint64 sequence = 0;
    // The largest SEQUENCE kept, either way: the stored form reads whole
    // numbers back only up to this size.
    static constexpr qint64 largestSequence = 9'200'000'000'000'000'000;
    QString rawStart;
    QString rawOrganizer;
    QString ics;
    std::optional<QString> response;

    QDateTime startDate() const { return dateFromSeconds(start); }
    QDateTime endDate() const { return dateFromSeconds(end); }
    bool isCancelled() const { return method.toUpper() == QLatin1String("CANCEL"); }

    // Compact JSON; "response" left out while unanswered. Empty text when
    // encoding fails.
    QString encoded() const;
    // Whole or nothing: any missing key or wrong type gives no invite.
    static std::optional<Invite> decode(const QString &json);
    bool operator==(const Invite &) const = default;
};

struct MessageRecord {
    std::optional<qint64> id;
    QString accountId;
    qint64 folderId = 0;
    qint64 uid = 0;
    QString role = QStringLiteral("other");
    QString messageId;
    QString inReplyTo;
    QString refs;
    QString threadId;
    QString subject;
    QString fromName;
    QString fromAddress;
    QString toList = QStringLiteral("[]");
    QString ccList = QStringLiteral("[]");
    double date = 0;
    bool isRead = false;
    bool isFlagged = false;
    bool isAnswered = false;
    bool isDraft = false;
    bool hasAttachments = false;
    qint64 size = 0;
    QString snippet;
    QString listUnsubscribe;
    QString listUnsubscribePost;
    QString listId;
    bool isBulk = false;
    QString otpCode;
    bool asksQuestion = false;
    QString category = QStringLiteral("primary");
    QString invite;
    // 0 not fetched, 1 stored, 2 fetch failed, bodyTooLarge: opened, but
    // over the size rule, so the reader offers the message as a download.
    qint64 bodyState = 0;
    static constexpr qint64 bodyTooLarge = 3;
    QString bodyText;
    QString bodyHTML;
    QString attachments = QStringLiteral("[]");
    double snoozedUntil = 0;
    bool hidden = false;

    MessageRecord() = default;
    MessageRecord(QString accountId, qint64 folderId, qint64 uid)
        : accountId(std::move(accountId)), folderId(folderId), uid(uid) {}

    static constexpr const char *databaseTableName = "message";

    MailAddress from() const { return {fromName, fromAddress}; }
    QList<MailAddress> to() const { return decodeAddresses(toList); }
    QList<MailAddress> cc() const { return decodeAddresses(ccList); }
    QDateTime sentDate() const { return dateFromSeconds(date); }
    QList<AttachmentInfo> attachmentList() const;
    std::optional<Invite> invitation() const;

    static QString encodeAddresses(const QList<MailAddress> &addresses);
    static QList<MailAddress> decodeAddresses(const QString &json);
    static QString encodeAttachments(const QList<AttachmentInfo> &attachments);

    bool operator==(const MessageRecord &) const = default;
};

struct ThreadSummary {
    MessageRecord message;
    qint64 count = 0;
    qint64 unread = 0;

    QString id() const { return message.threadId; }
    bool operator==(const ThreadSummary &) const = default;
};

class MailboxScope {
public:
    enum class Kind { role, folder, needsReply, waiting, snoozed, flagged, search };

    static MailboxScope ofRole(FolderRole role, std::optional<QString> accountId = std::nullopt);
    static MailboxScope ofFolder(qint64 folderId);
    static MailboxScope needsReply() { return MailboxScope(Kind::needsReply); }
    static MailboxScope waiting() { return MailboxScope(Kind::waiting); }
    static MailboxScope snoozed() { return MailboxScope(Kind::snoozed); }
    static MailboxScope flagged() { return MailboxScope(Kind::flagged); }
    static MailboxScope search(QString text);

    Kind kind() const { return m_kind; }
    FolderRole role() const { return m_role; }
    const std::optional<QString> &accountId() const { return m_accountId; }
    qint64 folderId() const { return m_folderId; }
    const QString &searchText() const { return m_text; }

    bool operator==(const MailboxScope &other) const;

private:
    explicit MailboxScope(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    FolderRole m_role = FolderRole::inbox;
    std::optional<QString> m_accountId;
    qint64 m_folderId = 0;
    QString m_text;
};

struct OutboxItem {
    std::optional<qint64> id;
    QString accountId;
    QString toList = QStringLiteral("[]");
    QString ccList = QStringLiteral("[]");
    QString bccList = QStringLiteral("[]");
    QString subject;
    QString body;
    QString inReplyTo;
    QString refs;
    QString attachmentPaths = QStringLiteral("[]");
    double sendAt = 0;
    QString state = QStringLiteral("pending");
    QString lastError;
    // Deliveries tried that failed, and the earliest time of the next one
    // after a temporary failure (0: none set).
    qint64 attempts = 0;
    double retryAt = 0;

    OutboxItem() = default;
    OutboxItem(QString accountId, const QList<MailAddress> &to, const QList<MailAddress> &cc,
               const QList<MailAddress> &bcc, QString subject, QString body, QString inReplyTo,
               QString refs, const QStringList &attachmentPaths, const QDateTime &sendAt);

    static constexpr const char *databaseTableName = "outbox";
    // When the item is next due: its send time, or later when a temporary
    // failure put it back to wait.
    double dueAt() const { return std::max(sendAt, retryAt); }
    // The paths to attach; the empty list when the stored text is unreadable.
    QStringList attachmentPathList() const;
};

struct ActivityEvent {
    QString kind;
    qint64 amount = 0;
    qint64 bytes = 0;
    double date = 0;

    ActivityEvent() = default;
    ActivityEvent(QString kind, qint64 amount, qint64 bytes, const QDateTime &date)
        : kind(std::move(kind)), amount(amount), bytes(bytes), date(secondsFromDate(date)) {}

    static constexpr const char *databaseTableName = "activity";
};

size_t qHash(const Account &, size_t seed = 0);
size_t qHash(const Folder &, size_t seed = 0);
size_t qHash(const MailAddress &, size_t seed = 0);
size_t qHash(const AttachmentInfo &, size_t seed = 0);
size_t qHash(const Invite &, size_t seed = 0);
size_t qHash(const MessageRecord &, size_t seed = 0);
size_t qHash(const ThreadSummary &, size_t seed = 0);
size_t qHash(const MailboxScope &, size_t seed = 0);

} // namespace Velk
