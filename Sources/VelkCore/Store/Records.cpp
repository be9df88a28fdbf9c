#include "Store/Records.h"

namespace Velk::Records {

const char *const messageColumns =
    "id, accountId, folderId, uid, role, messageId, inReplyTo, refs, threadId, subject, fromName, "
    "fromAddress, toList, ccList, date, isRead, isFlagged, isAnswered, isDraft, hasAttachments, size, "
    "snippet, listUnsubscribe, listUnsubscribePost, listId, isBulk, otpCode, asksQuestion, category, "
    "invite, bodyState, bodyText, bodyHTML, attachments, snoozedUntil, hidden";

Account readAccount(const Sql::Statement &row)
{
    Account a;
    a.id = row.text("id");
    a.email = row.text("email");
    a.name = row.text("name");
    a.displayName = row.text("displayName");
    a.colorHex = row.text("colorHex");
    a.provider = row.text("provider");
    a.imapHost = row.text("imapHost");
    a.imapPort = row.int64("imapPort");
    a.smtpHost = row.text("smtpHost");
    a.smtpPort = row.int64("smtpPort");
    a.username = row.text("username");
    a.sortOrder = row.int64("sortOrder");
    a.createdAt = row.real("createdAt");
    return a;
}

Folder readFolder(const Sql::Statement &row)
{
    Folder f;
    f.id = row.optionalInt64("id");
    f.accountId = row.text("accountId");
    f.path = row.text("path");
    f.name = row.text("name");
    f.role = row.text("role");
    f.uidValidity = row.int64("uidValidity");
    f.uidNext = row.int64("uidNext");
    f.lowestUid = row.int64("lowestUid");
    f.highestModSeq = row.int64("highestModSeq");
    f.lastSync = row.real("lastSync");
    return f;
}

MessageRecord readMessage(const Sql::Statement &row)
{
    MessageRecord m;
    m.id = row.optionalInt64("id");
    m.accountId = row.text("accountId");
    m.folderId = row.int64("folderId");
    m.uid = row.int64("uid");
    m.role = row.text("role");
    m.messageId = row.text("messageId");
    m.inReplyTo = row.text("inReplyTo");
    m.refs = row.text("refs");
    m.threadId = row.text("threadId");
    m.subject = row.text("subject");
    m.fromName = row.text("fromName");
    m.fromAddress = row.text("fromAddress");
    m.toList = row.text("toList");
    m.ccList = row.text("ccList");
    m.date = row.real("date");
    m.isRead = row.boolean("isRead");
    m.isFlagged = row.boolean("isFlagged");
    m.isAnswered = row.boolean("isAnswered");
    m.isDraft = row.boolean("isDraft");
    m.hasAttachments = row.boolean("hasAttachments");
    m.size = row.int64("size");
    m.snippet = row.text("snippet");
    m.listUnsubscribe = row.text("listUnsubscribe");
    m.listUnsubscribePost = row.text("listUnsubscribePost");
    m.listId = row.text("listId");
    m.isBulk = row.boolean("isBulk");
    m.otpCode = row.text("otpCode");
    m.asksQuestion = row.boolean("asksQuestion");
    m.category = row.text("category");
    m.invite = row.text("invite");
    m.bodyState = row.int64("bodyState");
    m.bodyText = row.text("bodyText");
    m.bodyHTML = row.text("bodyHTML");
    m.attachments = row.text("attachments");
    m.snoozedUntil = row.real("snoozedUntil");
    m.hidden = row.boolean("hidden");
    return m;
}

OutboxItem readOutbox(const Sql::Statement &row)
{
    OutboxItem o;
    o.id = row.optionalInt64("id");
    o.accountId = row.text("accountId");
    o.toList = row.text("toList");
    o.ccList = row.text("ccList");
    o.bccList = row.text("bccList");
    o.subject = row.text("subject");
    o.body = row.text("body");
    o.inReplyTo = row.text("inReplyTo");
    o.refs = row.text("refs");
    o.attachmentPaths = row.text("attachmentPaths");
    o.sendAt = row.real("sendAt");
    o.state = row.text("state");
    o.lastError = row.text("lastError");
    o.attempts = row.int64("attempts");
    o.retryAt = row.real("retryAt");
    return o;
}

ActivityEvent readActivity(const Sql::Statement &row)
{
    ActivityEvent e;
    e.kind = row.text("kind");
    e.amount = row.int64("amount");
    e.bytes = row.int64("bytes");
    e.date = row.real("date");
    return e;
}

namespace {
// Binds the id when the record has one, else leaves it to the database.
void bindId(Sql::Statement &statement, int index, const std::optional<qint64> &id)
{
    if (id)
        statement.bind(index, *id);
    else
        statement.bindNull(index);
}
} // namespace

void insert(Sql::Connection &db, const Account &a)
{
    db.run("INSERT INTO account (id, email, name, displayName, colorHex, provider, imapHost, imapPort, "
           "smtpHost, smtpPort, username, sortOrder, createdAt) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
           a.id, a.email, a.name, a.displayName, a.colorHex, a.provider, a.imapHost, a.imapPort, a.smtpHost,
           a.smtpPort, a.username, a.sortOrder, a.createdAt);
}

void update(Sql::Connection &db, const Account &a)
{
    db.run("UPDATE account SET email = ?, name = ?, displayName = ?, colorHex = ?, provider = ?, imapHost = ?, "
           "imapPort = ?, smtpHost = ?, smtpPort = ?, username = ?, sortOrder = ?, createdAt = ? WHERE id = ?",
           a.email, a.name, a.displayName, a.colorHex, a.provider, a.imapHost, a.imapPort, a.smtpHost, a.smtpPort,
           a.username, a.sortOrder, a.createdAt, a.id);
}

void insert(Sql::Connection &db, Folder &f)
{
    auto statement = db.prepare("INSERT INTO folder (id, accountId, path, name, role, uidValidity, uidNext, "
                                "lowestUid, highestModSeq, lastSync) VALUES (?,?,?,?,?,?,?,?,?,?)");
    bindId(statement, 1, f.id);
    statement.bindFrom(2, f.accountId, f.path, f.name, f.role, f.uidValidity, f.uidNext, f.lowestUid,
                       f.highestModSeq, f.lastSync);
    statement.execute();
    if (!f.id)
        f.id = db.lastInsertId();
}

void update(Sql::Connection &db, const Folder &f)
{
    db.run("UPDATE folder SET accountId = ?, path = ?, name = ?, role = ?, uidValidity = ?, uidNext = ?, "
           "lowestUid = ?, highestModSeq = ?, lastSync = ? WHERE id = ?",
           f.accountId, f.path, f.name, f.role, f.uidValidity, f.uidNext, f.lowestUid, f.highestModSeq, f.lastSync,
           f.id.value_or(0));
}

namespace {

void bindMessage(Sql::Statement &s, const MessageRecord &m)
{
    bindId(s, 1, m.id);
    s.bindFrom(2, m.accountId, m.folderId, m.uid, m.role, m.messageId, m.inReplyTo, m.refs, m.threadId, m.subject,
               m.fromName, m.fromAddress, m.toList, m.ccList, m.date, m.isRead, m.isFlagged, m.isAnswered,
               m.isDraft, m.hasAttachments, m.size, m.snippet, m.listUnsubscribe, m.listUnsubscribePost, m.listId,
               m.isBulk, m.otpCode, m.asksQuestion, m.category, m.invite, m.bodyState, m.bodyText, m.bodyHTML,
               m.attachments, m.snoozedUntil, m.hidden);
}

// "INSERT INTO <table> (<every message column>) VALUES (?, …)".
QByteArray messageInsert(const char *table)
{
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
        .arg(QLatin1String(table), QLatin1String(messageColumns))
        .toUtf8();
}

} // namespace

void insert(Sql::Connection &db, MessageRecord &m)
{
    static const QByteArray sql = messageInsert("message");
    auto s = db.prepare(sql.constData());
    bindMessage(s, m);
    s.execute();
    if (!m.id)
        m.id = db.lastInsertId();
}

void insertAll(Sql::Connection &db, QList<MessageRecord> &messages)
{
    if (messages.isEmpty())
        return;
    static const QByteArray create = QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS message_staged AS SELECT %1 FROM "
                                                    "main.message WHERE 0")
                                         .arg(QLatin1String(messageColumns))
                                         .toUtf8();
    static const QByteArray stage = messageInsert("temp.message_staged");
    static const QByteArray move = QStringLiteral("INSERT INTO main.message (%1) SELECT %1 FROM temp.message_staged "
                                                  "ORDER BY rowid RETURNING folderId, uid, id")
                                       .arg(QLatin1String(messageColumns))
                                       .toUtf8();
    db.executeScript(QString::fromUtf8(create));
    for (const MessageRecord &m : std::as_const(messages)) {
        auto s = db.prepare(stage.constData());
        bindMessage(s, m);
        s.execute();
    }
    QHash<std::pair<qint64, qint64>, qint64> ids;
    {
        auto moved = db.prepare(move.constData());
        while (moved.step())
            ids.insert({moved.int64(0), moved.int64(1)}, moved.int64(2));
    }
    db.executeScript(QStringLiteral("DELETE FROM temp.message_staged"));
    for (MessageRecord &m : messages)
        m.id = ids.value({m.folderId, m.uid});
}

void insert(Sql::Connection &db, OutboxItem &o)
{
    auto s = db.prepare("INSERT INTO outbox (id, accountId, toList, ccList, bccList, subject, body, inReplyTo, refs, "
                        "attachmentPaths, sendAt, state, lastError, attempts, retryAt) "
                        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    bindId(s, 1, o.id);
    s.bindFrom(2, o.accountId, o.toList, o.ccList, o.bccList, o.subject, o.body, o.inReplyTo, o.refs,
               o.attachmentPaths, o.sendAt, o.state, o.lastError, o.attempts, o.retryAt);
    s.execute();
    if (!o.id)
        o.id = db.lastInsertId();
}

void insert(Sql::Connection &db, const ActivityEvent &e)
{
    db.run("INSERT INTO activity (kind, amount, bytes, date) VALUES (?,?,?,?)", e.kind, e.amount, e.bytes, e.date);
}

} // namespace Velk::Records
