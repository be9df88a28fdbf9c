#pragma once
// What the engine needs of one serialised IMAP session of an account. The
// real session does its work on a thread of its own and resumes the awaiting
// coroutine on the main thread; tests put scripted sessions in its place.

#include "Records/Models.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace Velk {

class SignInGate;
class Store;

// The result of bringing one folder's headers up to date.
struct SyncOutcome {
    QList<MessageRecord> newMessages; // rows this call inserted, with their ids
    qint64 removed = 0;               // stored rows deleted because the server lost them
    bool folderChanged = false;
    bool firstSync = false;
};

// The IMAP system flags the engine sets and clears.
enum class SystemFlag { seen, answered, flagged, deleted, draft };

// Called by a session (on its own thread) whenever it connects.
using PasswordProvider = std::function<std::optional<QString>()>;

class SessionInterface {
public:
    virtual ~SessionInterface() = default;

    // The account's sign-in, shared with its other sessions; given before
    // the first operation. Without one each session signs in on its own.
    virtual void shareSignIn(std::shared_ptr<SignInGate> gate) = 0;

    // Connects and signs in when not connected; nothing more.
    virtual QCoro::Task<> verify() = 0;
    // Stops the inbox watch and drops the connection; never fails.
    virtual QCoro::Task<> disconnect() = 0;
    // Starts the inbox watch unless it runs already. `onChange` is called
    // off the main thread for every inbox change the server reports, and
    // `onWatching` each time the watch is up again. A watch whose sign-in
    // was refused ends; a later call starts it again.
    virtual QCoro::Task<> startWatchingInbox(std::function<void()> onChange,
                                             std::function<void()> onWatching = {}) = 0;
    // The account's selectable mailboxes, stored, in listing order.
    virtual QCoro::Task<QList<Folder>> refreshFolders() = 0;
    // `onBatch` (may be empty) is called off the main thread with each
    // stored batch.
    virtual QCoro::Task<SyncOutcome> sync(qint64 folderId, int initialWindow, bool reconcile,
                                          std::function<void(const QList<MessageRecord> &)> onBatch) = 0;
    // How many older messages were fetched; 0 when the server has none.
    virtual QCoro::Task<int> backfill(qint64 folderId, int count) = 0;
    // How many messages lacking a body were taken; 0 when none lacks one.
    virtual QCoro::Task<int> fetchBodies(qint64 folderId, int limit) = 0;
    virtual QCoro::Task<> ensureBody(qint64 messageId) = 0;
    // True when an invitation was stored.
    virtual QCoro::Task<bool> ensureInvite(qint64 messageId) = 0;
    // Content-ID (without angle brackets) to "data:" URL.
    virtual QCoro::Task<QHash<QString, QString>> inlineImages(qint64 messageId) = 0;
    virtual QCoro::Task<QByteArray> attachmentData(qint64 messageId, QString section) = 0;
    // The same bytes streamed into the file at `path` (its folder made when
    // missing), which is replaced only once all of them arrived. An empty
    // section is the whole message as the server keeps it.
    virtual QCoro::Task<> saveAttachment(qint64 messageId, QString section, QString path) = 0;
    // An empty UID list does nothing. `uidValidity` is the folder's as stored
    // when the UIDs were read; when the server's differs nothing is sent and
    // MailError::folderReplaced is thrown. 0 (never synced) is not compared.
    virtual QCoro::Task<> setFlag(SystemFlag flag, QList<qint64> uids, QString folderPath, bool enabled,
                                  qint64 uidValidity) = 0;
    virtual QCoro::Task<> move(QList<qint64> uids, QString fromPath, QString toPath, qint64 uidValidity) = 0;
    // All Mail, else Archive, else a new "Archive".
    virtual QCoro::Task<Folder> archiveFolder() = 0;
    virtual QCoro::Task<Folder> ensuredFolder(FolderRole role) = 0;
    // The message as built for submission; stored in Sent with Seen, dated
    // by its Date: header, else by `sentAt`.
    virtual QCoro::Task<> appendToSent(QByteArray message, QDateTime sentAt) = 0;
};

// Makes a session for an account: the session keeps its own copy of the
// account and connects only when it first needs the server.
using SessionFactory = std::function<std::shared_ptr<SessionInterface>(
    const Account &account, std::shared_ptr<Store> store, PasswordProvider passwordProvider)>;

} // namespace Velk
