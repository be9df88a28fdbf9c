#pragma once
// Sessions module: one IMAP session per account (sync, bodies, flags,
// moves, the inbox watch) and the outgoing-message builder. Uses Net, Store,
// Analysis and Records; knows nothing of the engine (it calls back).
//
// One serialised IMAP session of one account. Server work runs on the
// session's gate (a thread of its own, one operation at a time, in call
// order) over a connection that lives on that thread; store work runs on a
// pool thread; the awaiting coroutine resumes on its own thread, so the
// main thread never waits on the network.

#include "Records/MailError.h"
#include "Records/Models.h"
#include "Sessions/SessionInterface.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Velk {

namespace Net {
class ImapClient;
struct ImapBodyPart;
struct ImapFolderInfo;
struct ImapMessage;
} // namespace Net

class SessionGate;

// Connection and timing knobs; the defaults are what the program uses.
struct MailSessionOptions {
    // Trusted besides the system roots (tests bring their own CA).
    QList<QSslCertificate> extraCaCertificates;
    int connectTimeoutMs = 30'000;
    int readTimeoutMs = 60'000;
    // The length of one "second" of the inbox watch's pauses and
    // back-off; tests shorten it.
    int watchSecondMs = 1000;
    // How long an IDLE runs before it is renewed.
    int idleRenewMs = 285'000;
};

class MailSession final : public SessionInterface {
public:
    enum class Security { implicitTLS, startTLS, plain };

    using Options = MailSessionOptions;

    MailSession(Account account, std::shared_ptr<Store> store, PasswordProvider passwordProvider,
                Options options = {});
    // Stops the inbox watch and waits for queued operations to end.
    ~MailSession() override;
    MailSession(const MailSession &) = delete;
    MailSession &operator=(const MailSession &) = delete;

    const Account &account() const { return m_account; }

    // Makes real sessions for the engine.
    static SessionFactory factory(Options options = {});

    // Ports 993 and 465 are implicit TLS whatever the host; a loopback host
    // on another port is plain text; anything else must use STARTTLS.
    static Security security(const QString &host, qint64 port);

    // The sentence the user reads for a connection or server failure.
    static QString describe(const std::exception &error);
    static QString describe(const std::exception_ptr &error);
    // What a session's caller reads for a failure of the incoming server:
    // describe's sentence, or for a failure no sentence names, what went
    // wrong and what to do instead of the protocol's own words.
    static QString sentence(const std::exception_ptr &error);
    // Why a body could not be fetched when the server has no such message.
    static QString messageGoneText() { return QStringLiteral("This message is no longer on the server."); }
    // What a failure of a command on a signed-in connection met.
    static MailError::Cause causeOf(const std::exception_ptr &error);
    // What printing the error gives: its kind and payload, or its message.
    static QString textualForm(const std::exception_ptr &error);
    // Whether a connection to the host and port was opened in this process
    // (or the account's sign-in passed before): a refusal there means the
    // server is away, not that the port is wrong.
    static bool wasReached(const QString &host, qint64 port);
    static void noteReached(const QString &host, qint64 port);

    // ---- folder roles
    // A special-use mark (or the name INBOX) to its role; none without one.
    static std::optional<FolderRole> attributeRole(const Net::ImapFolderInfo &folder);
    // The last piece of the name against the usual folder names; never inbox.
    static FolderRole nameRole(const QString &name);

    // ---- ingest
    // One fetched message as a record without an id.
    static MessageRecord record(const Net::ImapMessage &message, const QString &accountId, qint64 folderId,
                                qint64 uid);
    // The records of fetched messages (those with a UID), built off the
    // thread that stores them: that thread sets the pace of a first sync.
    static QList<MessageRecord> records(const QList<Net::ImapMessage> &messages, const QString &accountId,
                                        qint64 folderId);

    // ---- bodies
    static bool looksLikeCalendar(const AttachmentInfo &attachment);
    // The part whose text becomes the body (HTML first), and the calendar part.
    static std::optional<Net::ImapBodyPart> bestTextPart(const QList<Net::ImapBodyPart> &parts);
    static std::optional<Net::ImapBodyPart> calendarPart(const QList<Net::ImapBodyPart> &parts);
    // The part a body is read from under a size limit: the best text part
    // when it is within it, else another of the message's own text parts
    // that is (a large HTML part beside a small plain alternative). Over the
    // limit with no other, the best: the message is too large to show.
    static std::optional<Net::ImapBodyPart> textPartWithin(const QList<Net::ImapBodyPart> &parts, qint64 limit);

    // ---- operations
    void shareSignIn(std::shared_ptr<SignInGate> gate) override;
    QCoro::Task<> verify() override;
    QCoro::Task<> disconnect() override;
    QCoro::Task<> startWatchingInbox(std::function<void()> onChange, std::function<void()> onWatching = {}) override;
    QCoro::Task<QList<Folder>> refreshFolders() override;
    QCoro::Task<SyncOutcome> sync(qint64 folderId, int initialWindow, bool reconcile,
                                  std::function<void(const QList<MessageRecord> &)> onBatch) override;
    QCoro::Task<int> backfill(qint64 folderId, int count) override;
    QCoro::Task<int> fetchBodies(qint64 folderId, int limit) override;
    QCoro::Task<> ensureBody(qint64 messageId) override;
    QCoro::Task<bool> ensureInvite(qint64 messageId) override;
    QCoro::Task<QHash<QString, QString>> inlineImages(qint64 messageId) override;
    QCoro::Task<QByteArray> attachmentData(qint64 messageId, QString section) override;
    QCoro::Task<> saveAttachment(qint64 messageId, QString section, QString path) override;
    QCoro::Task<> setFlag(SystemFlag flag, QList<qint64> uids, QString folderPath, bool enabled,
                          qint64 uidValidity) override;
    QCoro::Task<> move(QList<qint64> uids, QString fromPath, QString toPath, qint64 uidValidity) override;
    QCoro::Task<Folder> archiveFolder() override;
    QCoro::Task<Folder> ensuredFolder(FolderRole role) override;
    QCoro::Task<> appendToSent(QByteArray message, QDateTime sentAt) override;

    // The state every gate step and the watch share; owned jointly so that a
    // step in flight never outlives what it touches.
    struct Core;

private:
    struct Watch;

    // Stores a batch of fetched headers off the gate (the Gmail thread
    // look-up is a gate pass of its own), then hands what was new to onBatch.
    // `whileStoring` runs once the batch needs the server no more, before it
    // is stored: the caller queues its next fetch there. `withRows` writes in
    // the rows' own transaction (where the sync resumes), so what is stored
    // and the resume point never disagree; it runs even for no rows.
    static QCoro::Task<QList<MessageRecord>> ingestBatch(std::shared_ptr<Core> core, std::shared_ptr<SessionGate> gate,
                                                         QList<MessageRecord> records, Folder folder,
                                                         std::function<void(const QList<MessageRecord> &)> onBatch,
                                                         std::function<void()> whileStoring = {},
                                                         std::function<void(Store &)> withRows = {});

    Account m_account;
    std::shared_ptr<Store> m_store;
    std::shared_ptr<Core> m_core;
    std::shared_ptr<SessionGate> m_gate;
    std::shared_ptr<Watch> m_watch;
    std::vector<std::shared_ptr<Watch>> m_stoppedWatches; // joined at the end
};

} // namespace Velk
