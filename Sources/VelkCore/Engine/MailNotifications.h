#pragma once
// The process-wide in-process notifications. The engine emits them on the
// main thread; the application model, the alert panel and the system
// notifier connect to them.

#include "Records/Models.h"

#include <QList>
#include <QObject>

namespace Velk {

// The payload of "VelkNewMail".
struct NewMail {
    // New unread inbox mail as re-read after the sync, or woken snoozed mail
    // as it was stored before the wake-up.
    QList<MessageRecord> messages;
    bool snoozed = false;
    bool operator==(const NewMail &) const = default;
};

class MailNotifications final : public QObject {
    Q_OBJECT
public:
    static constexpr const char *mailChangedName = "VelkMailChanged";
    static constexpr const char *newMailName = "VelkNewMail";
    static constexpr const char *focusQuickReplyName = "VelkFocusQuickReply";

    // The one object, made on first use on the thread that first asks.
    static MailNotifications &shared();

    void postMailChanged() { emit mailChanged(); }
    void postNewMail(const NewMail &mail) { emit newMail(mail); }
    void postFocusQuickReply() { emit focusQuickReply(); }

signals:
    // "VelkMailChanged": lists, counts or account status must be re-read.
    void mailChanged();
    // "VelkNewMail".
    void newMail(const Velk::NewMail &mail);
    // "VelkFocusQuickReply": the open conversation's reply box takes focus.
    void focusQuickReply();

private:
    MailNotifications() = default;
};

} // namespace Velk
