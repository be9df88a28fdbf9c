#pragma once
// The model's small values: what a compose window opens with, the one
// notice, the list filter, the saved-search tab and the snooze choices.

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace DuzaZiver {

// The uppercase 8-4-4-4-12 text of a UUID (QUuid::toString is lowercase,
// with braces).
QString uuidText(const QUuid &id);

struct ComposeSeed {
    QUuid id = QUuid::createUuid(); // identifies the window
    QString accountId;
    QString to; // addresses in seed form, joined with ", "
    QString cc;
    QString subject;
    QString body;
    QString inReplyTo;
    QString references; // Message-IDs separated by single blanks
    QStringList attachmentPaths;
    // Filled when a send is taken back, so the Bcc recipients come back too.
    QString bcc;
    // A failed outbox item this message takes the place of once it is queued.
    qint64 replacesOutboxId = 0;

    bool operator==(const ComposeSeed &) const = default;

    // Keyed by field name; every key but "bcc" is required when decoding.
    QJsonObject toJson() const;
    static std::optional<ComposeSeed> fromJson(const QJsonObject &object);
};
size_t qHash(const ComposeSeed &seed, size_t seed0 = 0);

struct Toast {
    struct Action {
        // showFailed is no undo: it opens the list of messages that failed.
        enum class Kind { undoSend, undoInvite, undoChange, showFailed, none };
        Kind kind = Kind::none;
        qint64 outboxId = 0;  // undoSend, undoInvite
        qint64 messageId = 0; // undoInvite

        static Action undoSend(qint64 outboxId) { return {Kind::undoSend, outboxId, 0}; }
        static Action undoInvite(qint64 outboxId, qint64 messageId) { return {Kind::undoInvite, outboxId, messageId}; }
        static Action undoChange() { return {Kind::undoChange, 0, 0}; }
        static Action showFailed() { return {Kind::showFailed, 0, 0}; }
        static Action none() { return {}; }
        bool operator==(const Action &) const = default;
        bool undoes() const { return kind != Kind::showFailed && kind != Kind::none; }
    };

    Toast() = default;
    Toast(QString text, Action action, double duration)
        : text(std::move(text)), action(action), duration(duration) {}

    QUuid id = QUuid::createUuid(); // new for every toast: its timer knows it by it
    QString text;
    Action action;
    double duration = 0; // seconds

    bool operator==(const Toast &) const = default;
};

class ListFilter {
public:
    enum class Kind { all, primary, updates, promotions, social, unread, custom };

    ListFilter() = default;
    static ListFilter all() { return ListFilter(Kind::all); }
    static ListFilter primary() { return ListFilter(Kind::primary); }
    static ListFilter updates() { return ListFilter(Kind::updates); }
    static ListFilter promotions() { return ListFilter(Kind::promotions); }
    static ListFilter social() { return ListFilter(Kind::social); }
    static ListFilter unread() { return ListFilter(Kind::unread); }
    static ListFilter custom(QString tabId);

    Kind kind() const { return m_kind; }
    const QString &tabId() const { return m_tabId; }
    // "primary", "updates", "promotions" or "social" for the category cases.
    std::optional<QString> category() const;

    bool operator==(const ListFilter &other) const;

private:
    explicit ListFilter(Kind kind) : m_kind(kind) {}
    Kind m_kind = Kind::all;
    QString m_tabId;
};
// The case's number (0 to 6), then for custom the tab id.
size_t qHash(const ListFilter &filter, size_t seed = 0);

struct CustomTab {
    QString id;
    QString name;
    QString query;

    bool operator==(const CustomTab &) const = default;

    QJsonObject toJson() const;
    // All three members must be texts; other members are ignored.
    static std::optional<CustomTab> fromJson(const QJsonValue &value);
    // The stored form: a JSON array of tabs. Any bad element gives none.
    static QByteArray encode(const QList<CustomTab> &tabs);
    static std::optional<QList<CustomTab>> decode(const QByteArray &data);
};
size_t qHash(const CustomTab &tab, size_t seed = 0);

struct SnoozeOption {
    QString id;
    QString title;
    QDateTime date;

    bool operator==(const SnoozeOption &) const = default;

    // This evening (until 15:59), tomorrow morning, this weekend (not on
    // Friday or Saturday) and next week, in local time.
    static QList<SnoozeOption> standard(const QDateTime &now);
};

} // namespace DuzaZiver

