#pragma once
// Desktop notifications through org.freedesktop.Notifications on the
// session bus. Linux asks no permission: a server that answers counts as a
// grant. New mail becomes at most five notifications per batch, with
// actions (reply where the server offers inline replies, archive, mark
// read, copy the code) and a click that opens the conversation. Any
// program on the bus can emit the server's signals: only the current
// owner of the name, about an id posted to it, is listened to. Nothing
// here blocks the main thread.

#include "Records/Models.h"

#include <QCoroTask>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

class QDBusServiceWatcher;

namespace DuzaZiver {

class AppModel;
class Preferences;

// The session bus has an owner of the name, or can start one.
bool sessionServiceReachable(const QString &service);

// What one Notify call carries for a message.
struct NotificationContent {
    QString appName;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions; // key, title, key, title…
    QVariantMap hints;

    // `capabilities`: what the server listed. `banner`: urgency 1 (shown)
    // rather than 0 (listed only). `appId`: the icon and desktop entry.
    static NotificationContent of(const Velk::MessageRecord &message, const QStringList &capabilities, bool banner,
                                  const QString &appId);
};

class SystemNotifier : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<AppModel *()> model;
        // Raises the main window when it is open, with the server's
        // activation token; a window closed by its button stays closed.
        std::function<void(const QVariantMap &platformData)> raiseMainIfOpen;
        // The icon and desktop-entry name.
        QString appId;
    };

    SystemNotifier() = default;
    ~SystemNotifier() override;

    // The process-wide notifier.
    static SystemNotifier &shared();

    // A notification server runs, or the bus can start one.
    virtual bool available() const;
    // Unavailable: false at once, no log line. Otherwise asks the server for
    // its identity; an answer grants, an error does not; logs the outcome.
    virtual QCoro::Task<bool> requestPermission();
    // The same test, without the log line.
    QCoro::Task<bool> permissionState();

    // The preference, absent counting as on.
    static bool wanted(const Preferences &preferences);
    // Shown as a banner (urgency 1) rather than only listed: when the app is
    // not in front, or the panel was switched off.
    static bool showsBanner(bool appActive, const Preferences &preferences);

    // Follows "VelkNewMail" (queued) and the server's signals; a second call
    // does nothing.
    void start(Hooks hooks);
    bool started() const { return m_started; }

    // One batch: the kept messages, at most five, posted in order.
    QCoro::Task<> announce(QList<Velk::MessageRecord> messages);

    // For tests: the server ids we would act on.
    QList<uint> postedIds() const { return m_posted.keys(); }

signals:
    // After each batch that reached the server (the count tried).
    void posted(int count);
    // After an action or reply was carried out.
    void acted(const QString &action);

private slots:
    void onActionInvoked(uint id, const QString &action, const QDBusMessage &message);
    void onReplied(uint id, const QString &text, const QDBusMessage &message);
    void onActivationToken(uint id, const QString &token, const QDBusMessage &message);
    void onClosed(uint id, uint reason, const QDBusMessage &message);

private:
    struct Posted {
        qint64 messageId = 0;
        QString threadId;
        QString code;
        QString key; // the conversation's, or "mail-<id>" without one
    };

    QCoro::Task<QStringList> capabilities();
    bool fromServer(uint id, const QDBusMessage &message) const;
    void ownerChanged(const QString &owner);
    void handle(const QString &action, const Posted &posted, const QString &text, const QString &token);

    Hooks m_hooks;
    bool m_started = false;
    QPointer<QDBusServiceWatcher> m_watcher;
    // The unique name of the server we posted to; signals from anyone else
    // are ignored.
    QString m_owner;
    std::optional<QStringList> m_capabilities; // of m_owner
    QHash<uint, Posted> m_posted;
    QHash<QString, uint> m_serverIds; // Posted::key → server id
    QHash<uint, QString> m_tokens;    // activation tokens waiting for their click
};

} // namespace DuzaZiver
