#pragma once
// The demo mailbox: three invented accounts with scripted conversations, an
// invitation and six weeks of generated older mail, written into an empty
// store as if it had been synced. Nothing here talks to a server.

#include "Records/Models.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace Velk {

class Store;

namespace DemoData {

// One message of a scripted conversation.
struct Line {
    std::optional<MailAddress> from; // none: the owner wrote it
    double hoursAgo = 0;
    QString text;
    QString html;
};

struct Conversation {
    QString account;
    QString subject;
    QList<Line> lines; // oldest first
    bool bulk = false;
    bool read = false;
    bool flagged = false;
    QString unsubscribe;
    bool oneClick = false;
    QList<AttachmentInfo> attachments; // on the last message
    qint64 size = 0;                   // of the whole conversation, spread over its messages
};

// account id -> role -> the stored folder
using FolderMap = QHash<QString, QMap<FolderRole, Folder>>;

// The three accounts (personal, work, studio). Built once per process;
// createdAt is the wall-clock time of that first use.
const QList<Account> &accounts();

// The domain of every demo Message-ID.
QString messageDomain();

// Fills an empty store. Returns false and writes nothing when the store
// already holds an account. Every store call is its own transaction: on the
// first error what was written stays and the error is thrown.
bool install(Store &store, const QDateTime &now);

// The generated older mail, uids from startUid + 1000 on. Part of install();
// reachable here so that a partial folder map can be checked on its own.
void installHistory(Store &store, const FolderMap &folders, const QDateTime &now, qint64 startUid);

// The demo store's place: "mail.sqlite" in a folder that only this user can
// reach, emptied first. Lives in $XDG_RUNTIME_DIR when set, else in a
// per-user folder of the temporary directory. A symbolic link in the way is
// removed, never followed. Empty text when no safe folder can be made; the
// caller then opens the store in memory.
QString freshStorePath();

} // namespace DemoData
} // namespace Velk
