/*
 * Converts stored rows into account, folder, message, outbox and activity records, and writes
 * those records back. Single reads look each column up by name. Message reads can instead go
 * through MessageColumns, which resolves all message column positions once for a prepared select
 * and then reads row after row by position. Message inserts depend on one column order, shared by
 * messageColumns, the field names below and bindMessage. insertAll loads many messages through a
 * temporary staging table and gives each record the id the database chose.
 */
#include "Store/Records.h"

#include <iterator>

namespace Velk::Records {

// The one list of message columns that every message insert and the staging table use. Its order
// must match messageFieldNames and the order bindMessage binds in; otherwise values land in the
// wrong columns.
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

// The id comes back as an optional, so a folder read from a row without an id stays without one
// and insert() can later let the database pick it.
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

namespace {

// The message fields in the order of the names below.
enum MessageField {
    idField, accountIdField, folderIdField, uidField, roleField, messageIdField, inReplyToField, refsField,
    threadIdField, subjectField, fromNameField, fromAddressField, toListField, ccListField, dateField,
    isReadField, isFlaggedField, isAnsweredField, isDraftField, hasAttachmentsField, sizeField, snippetField,
    listUnsubscribeField, listUnsubscribePostField, listIdField, isBulkField, otpCodeField, asksQuestionField,
    categoryField, inviteField, bodyStateField, bodyTextField, bodyHTMLField, attachmentsField,
    snoozedUntilField, hiddenField, messageFieldCount
};

// Indexed by MessageField, so each name must stay at the position of its enum value; the
// static_assert only checks the count, not the order.
constexpr const char *messageFieldNames[] = {
    "id", "accountId", "folderId", "uid", "role", "messageId", "inReplyTo", "refs", "threadId", "subject",
    "fromName", "fromAddress", "toList", "ccList", "date", "isRead", "isFlagged", "isAnswered", "isDraft",
    "hasAttachments", "size", "snippet", "listUnsubscribe", "listUnsubscribePost", "listId", "isBulk", "otpCode",
    "asksQuestion", "category", "invite", "bodyState", "bodyText", "bodyHTML", "attachments", "snoozedUntil",
    "hidden"};
static_assert(std::size(messageFieldNames) == messageFieldCount);

} // namespace

// Resolves each field's column position in this select once, so read() can fetch by index for
// every row instead of searching names each time.
MessageColumns::MessageColumns(const Sql::Statement &select)
{
    static_assert(std::tuple_size_v<decltype(m_at)> == messageFieldCount);
    for (int field = 0; field < messageFieldCount; ++field)
        m_at[field] = select.column(messageFieldNames[field]);
}

// Returns the previous row's string for this field when the bytes are the same, which saves a
// UTF-8 decode for values that often repeat across rows, such as account, role, category or
// address lists. The length test compares UTF-16 units with UTF-8 bytes, so only values where the
// two lengths agree, for example plain ASCII, can be reused. Otherwise the bytes are decoded and
// kept for the next row.
QString MessageColumns::repeated(const Sql::Statement &row, int field)
{
    const std::string_view bytes = row.bytes(m_at[field]);
    QString &last = m_last[size_t(field)];
    if (!last.isNull() && last.size() == qsizetype(bytes.size()) &&
        QAnyStringView::equal(last, QUtf8StringView(bytes.data(), qsizetype(bytes.size()))))
        return last;
    last = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    return last;
}

MessageRecord MessageColumns::read(const Sql::Statement &row)
{
    MessageRecord m;
    // A null id leaves m.id empty rather than reading it as a number.
    if (!row.isNull(m_at[idField]))
        m.id = row.int64(m_at[idField]);
    m.accountId = repeated(row, accountIdField);
    m.folderId = row.int64(m_at[folderIdField]);
    m.uid = row.int64(m_at[uidField]);
    m.role = repeated(row, roleField);
    m.messageId = row.text(m_at[messageIdField]);
    m.inReplyTo = row.text(m_at[inReplyToField]);
    m.refs = row.text(m_at[refsField]);
    m.threadId = row.text(m_at[threadIdField]);
    m.subject = row.text(m_at[subjectField]);
    m.fromName = row.text(m_at[fromNameField]);
    m.fromAddress = row.text(m_at[fromAddressField]);
    m.toList = repeated(row, toListField);
    m.ccList = repeated(row, ccListField);
    m.date = row.real(m_at[dateField]);
    m.isRead = row.boolean(m_at[isReadField]);
    m.isFlagged = row.boolean(m_at[isFlaggedField]);
    m.isAnswered = row.boolean(m_at[isAnsweredField]);
    m.isDraft = row.boolean(m_at[isDraftField]);
    m.hasAttachments = row.boolean(m_at[hasAttachmentsField]);
    m.size = row.int64(m_at[sizeField]);
    m.snippet = row.text(m_at[snippetField]);
    m.listUnsubscribe = row.text(m_at[listUnsubscribeField]);
    m.listUnsubscribePost = row.text(m_at[listUnsubscribePostField]);
    m.listId = row.text(m_at[listIdField]);
    m.isBulk = row.boolean(m_at[isBulkField]);
    m.otpCode = row.text(m_at[otpCodeField]);
    m.asksQuestion = row.boolean(m_at[asksQuestionField]);
    m.category = repeated(row, categoryField);
    m.invite = row.text(m_at[inviteField]);
    m.bodyState = row.int64(m_at[bodyStateField]);
    m.bodyText = row.text(m_at[bodyTextField]);
    m.bodyHTML = row.text(m_at[bodyHTMLField]);
    m.attachments = repeated(row, attachmentsField);
    m.snoozedUntil = row.real(m_at[snoozedUntilField]);
    m.hidden = row.boolean(m_at[hiddenField]);
    return m;
}

// Resolves all the column names again on every call, so it suits a single row. For many rows from
// one select, build MessageColumns once and call read() on each row.
MessageRecord readMessage(const Sql::Statement &row)
{
    MessageColumns columns(row);
    return columns.read(row);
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

// Takes the folder by reference so that a folder without an id gets the one the database assigned.
// Values from accountId on are bound from position 2, right after the id.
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
    // A folder without an id is matched as id 0, so the update only changes a row whose id is 0.
    db.run("UPDATE folder SET accountId = ?, path = ?, name = ?, role = ?, uidValidity = ?, uidNext = ?, "
           "lowestUid = ?, highestModSeq = ?, lastSync = ? WHERE id = ?",
           f.accountId, f.path, f.name, f.role, f.uidValidity, f.uidNext, f.lowestUid, f.highestModSeq, f.lastSync,
           f.id.value_or(0));
}

namespace {

// Binds the id at position 1 and every other field from position 2 on, in the order of
// messageColumns; a new column has to be added to all three lists together.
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
    // The placeholder count must equal the number of names in messageColumns, or preparing the
    // statement fails.
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
        .arg(QLatin1String(table), QLatin1String(messageColumns))
        .toUtf8();
}

} // namespace

void insert(Sql::Connection &db, MessageRecord &m)
{
    // Built once per process, because the text never changes.
    static const QByteArray sql = messageInsert("message");
    auto s = db.prepare(sql.constData());
    bindMessage(s, m);
    s.execute();
    if (!m.id)
        m.id = db.lastInsertId();
}

// Stages every record in a temporary table and then moves them all into the message table with one
// statement, rather than inserting each row into the main table on its own. Empty input returns at
// once, before any table is created.
void insertAll(Sql::Connection &db, QList<MessageRecord> &messages)
{
    if (messages.isEmpty())
        return;
    // WHERE 0 copies no rows; it only gives the staging table the message columns. IF NOT EXISTS
    // lets later calls on the same connection reuse that table.
    static const QByteArray create = QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS message_staged AS SELECT %1 FROM "
                                                    "main.message WHERE 0")
                                         .arg(QLatin1String(messageColumns))
                                         .toUtf8();
    static const QByteArray stage = messageInsert("temp.message_staged");
    static const QByteArray move = QStringLiteral("INSERT INTO main.message (%1) SELECT %1 FROM temp.message_staged "
                                                  "ORDER BY rowid")
                                       .arg(QLatin1String(messageColumns))
                                       .toUtf8();
    db.prepare(create.constData()).execute();
    for (const MessageRecord &m : std::as_const(messages)) {
        auto s = db.prepare(stage.constData());
        bindMessage(s, m);
        s.execute();
    }
    // ORDER BY rowid inserts the rows in the order they were staged, which is the order of the
    // records, so the ids assigned below line up with the records.
    db.prepare(move.constData()).execute();
    // The ids follow on from the last one in the records' order: the table's
    // ids only grow, and nothing else inserts into it meanwhile. A RETURNING
    // clause cost an extra trigger run and a stored row per message.
    qint64 id = db.lastInsertId() - messages.size();
    // Empties the staging table so that the next call moves only its own rows.
    db.prepare("DELETE FROM temp.message_staged").execute();
    for (MessageRecord &m : messages)
        m.id = ++id;
}

// Like the folder insert: the id is bound first, and when the item had none, the database-assigned
// id is written back into it.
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

// Activity rows have no id field in the record, so the database always assigns one, and the caller
// does not get it back.
void insert(Sql::Connection &db, const ActivityEvent &e)
{
    db.run("INSERT INTO activity (kind, amount, bytes, date) VALUES (?,?,?,?)", e.kind, e.amount, e.bytes, e.date);
}

} // namespace Velk::Records
