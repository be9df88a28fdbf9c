// The selection and the open conversation, the actions on the selection,
// the notice and undo.

#include "Model/AppModel.h"

#include "Model/Format.h"
#include "Model/Preferences.h"

#include "Store/Store.h"

#include <algorithm>

using namespace Velk;

namespace DuzaZiver {

namespace {

// Matches by MIME type or by file extension, both compared in lower case; startsWith also accepts
// a type that carries parameters after it, such as "text/calendar; method=REQUEST".
bool looksLikeCalendar(const AttachmentInfo &attachment)
{
    const QString type = attachment.mimeType.toLower();
    return type.startsWith(QLatin1String("text/calendar")) || type.startsWith(QLatin1String("application/ics")) ||
           attachment.filename.toLower().endsWith(QLatin1String(".ics"));
}

// A body never fetched or whose fetch failed (too large, say, or the
// server away), or a calendar attachment never parsed.
bool needsFetch(const MessageRecord &message)
{
    if (message.bodyState == 0 || message.bodyState == 2)
        return true;
    // An invite already parsed from this message means its calendar attachment needs no further
    // fetch.
    if (!message.invite.isEmpty())
        return false;
    const QList<AttachmentInfo> attachments = message.attachmentList();
    return std::any_of(attachments.cbegin(), attachments.cend(), looksLikeCalendar);
}

// Any exception from the store yields an empty list, so callers treat a failed lookup the same as
// a thread with no copies in that role.
QList<MessageRecord> copiesOrNone(const Store &store, const QString &threadId, FolderRole role)
{
    try {
        return store.copies(threadId, role);
    } catch (...) {
        return {};
    }
}

} // namespace

QStringList AppModel::selectionIds() const
{
    return QStringList(m_selection.cbegin(), m_selection.cend());
}

// ---- selection and conversation

void AppModel::selectionChanged()
{
    // With no open thread the conversation is emptied and nothing is marked read or fetched.
    const std::optional<QString> id = openThreadId();
    if (!id) {
        setConversation({});
        return;
    }
    QList<MessageRecord> messages;
    // A failing store read is swallowed, so the conversation shows empty rather than leaving the
    // previous thread's messages on screen.
    try {
        messages = m_store->messages(*id);
    } catch (...) {
    }
    setConversation(messages);

    // Only the unread copies are sent to the engine, gathered per thread by unreadCopies rather
    // than from the loaded messages.
    const bool anyUnread = std::any_of(messages.cbegin(), messages.cend(),
                                       [](const MessageRecord &message) { return !message.isRead; });
    // The one-list layout marks read only once the conversation is opened.
    if (anyUnread && (WindowLayout::current(m_preferences) != WindowLayout::focus || m_focusReading))
        m_engine.setRead(true, unreadCopies(*id));

    // An empty skip set asks for every message of the new conversation that needs a body.
    fetchMissingBodies({});
}

void AppModel::fetchMissingBodies(const QSet<qint64> &skipped)
{
    // Callers pass in skipped the ids that must not be requested again in this round.
    for (const MessageRecord &message : std::as_const(m_conversation))
        if (message.id && !skipped.contains(*message.id) && needsFetch(message))
            m_engine.loadBody(*message.id); // runs on by itself; its outcome is the engine's to report
}

void AppModel::retryFailedBodies()
{
    // Only messages of the open conversation are retried; failures recorded for other threads stay
    // as they are.
    for (const MessageRecord &message : std::as_const(m_conversation))
        if (message.id && m_bodyFailures.contains(*message.id))
            m_engine.loadBody(*message.id);
}

QHash<qint64, QString> AppModel::bodyFailuresOf(const QList<MessageRecord> &messages) const
{
    QHash<qint64, QString> failures;
    for (const MessageRecord &message : messages) {
        if (!message.id)
            continue;
        if (std::optional<QString> reason = m_engine.bodyFailure(*message.id))
            failures.insert(*message.id, *reason);
    }
    return failures;
}

QSet<qint64> AppModel::bodiesFetchingOf(const QList<MessageRecord> &messages) const
{
    QSet<qint64> fetching;
    // A message counts as fetching only if it is in state 2 and the engine also reports a load in
    // flight for it.
    for (const MessageRecord &message : messages)
        if (message.id && message.bodyState == 2 && m_engine.bodyLoading(*message.id))
            fetching.insert(*message.id);
    return fetching;
}

QList<MessageRecord> AppModel::unreadCopies(const QString &threadId) const
{
    QList<MessageRecord> copies;
    for (const MessageRecord &copy : copiesOrNone(*m_store, threadId, FolderRole::inbox))
        if (!copy.isRead)
            copies.append(copy);
    // When the scope is the inbox this second lookup returns the same copies again; skipping rows
    // whose role is "inbox" keeps each inbox copy in the list once.
    for (const MessageRecord &copy : copiesOrNone(*m_store, threadId, scopeRole()))
        if (!copy.isRead && copy.role != QLatin1String("inbox"))
            copies.append(copy);
    return copies;
}

void AppModel::openInPlace()
{
    // Only the focus layout opens a thread in place, and only with exactly one thread selected.
    if (WindowLayout::current(m_preferences) != WindowLayout::focus || m_selection.size() != 1)
        return;
    // Focus reading is set before reloading so selectionChanged then marks the opened thread read.
    setFocusReading(true);
    selectionChanged();
}

void AppModel::moveSelection(int step)
{
    const QList<ThreadSummary> visible = visibleThreads();
    if (visible.isEmpty())
        return;
    // The first visible thread in the selection is the starting point. With none selected, a
    // forward step lands on the first row (-1 + 1 = 0) and a backward step on the last (size - 1).
    qsizetype index = -1;
    for (qsizetype i = 0; i < visible.size(); ++i) {
        if (m_selection.contains(visible.at(i).id())) {
            index = i;
            break;
        }
    }
    if (index < 0)
        index = step > 0 ? -1 : visible.size();
    // Clamping stops at the ends: on the last of 5 rows, a step of +1 gives 5, clamped to 4, so
    // the selection stays put.
    const qsizetype next = std::clamp<qsizetype>(index + step, 0, visible.size() - 1);
    setSelection({visible.at(next).id()});
    selectionChanged();
}

// Picks the thread that takes the place of the first removed row. With visible A, B, C, D and B, C
// removed, first is 1 and remaining is A, D, so D is chosen; removing only D gives first 3,
// clamped to C. Callers reload the conversation afterwards.
void AppModel::advanceSelection(const ThreadIdSet &removing)
{
    const QList<ThreadSummary> visible = visibleThreads();
    qsizetype first = -1;
    QList<ThreadSummary> remaining;
    for (qsizetype i = 0; i < visible.size(); ++i) {
        if (removing.contains(visible.at(i).id())) {
            if (first < 0)
                first = i;
        } else {
            remaining.append(visible.at(i));
        }
    }
    // None of the removed threads is visible, so nothing sensible follows and the selection is
    // cleared.
    if (first < 0) {
        setSelection({});
        return;
    }
    if (remaining.isEmpty()) {
        setSelection({});
        setConversation({});
        return;
    }
    setSelection({remaining.at(std::min(first, remaining.size() - 1)).id()});
}

// ---- notices

void AppModel::show(const Toast &toast)
{
    // Cancelling the previous timer keeps it from hiding the new notice early.
    if (m_toastToken)
        m_toastToken->cancel();
    setToast(toast);
    m_toastToken = std::make_shared<TaskToken>();
    toastTimer(toast, m_toastToken);
}

QCoro::Task<> AppModel::toastTimer(Toast toast, CancelToken token)
{
    // The shared flag is copied before the await so the coroutine can tell afterwards whether the
    // model still exists.
    const auto alive = m_alive;
    auto wait = m_engine.clock().sleep(toast.duration, token);
    co_await wait;
    if (!*alive || token->isCancelled())
        co_return;
    // Only the notice this timer was started for.
    if (m_toast && m_toast->id == toast.id)
        setToast(std::nullopt);
}

void AppModel::perform(const Toast::Action &action)
{
    switch (action.kind) {
    case Toast::Action::Kind::undoSend: {
        // cancelSend yields nothing when the message can no longer be taken back; the notice then
        // stays as it is.
        const std::optional<OutboxItem> item = m_engine.cancelSend(action.outboxId);
        if (!item)
            return;
        setToast(std::nullopt);
        openCompose(seedFrom(*item));
        return;
    }
    case Toast::Action::Kind::undoInvite:
        if (m_engine.cancelInviteReply(action.outboxId, action.messageId)) {
            show(Toast(QStringLiteral("Answer taken back"), Toast::Action::none(), 2));
            // Reloading the conversation shows the invite without the withdrawn answer.
            selectionChanged();
        }
        return;
    case Toast::Action::Kind::undoChange:
        if (const std::optional<QString> title = m_engine.undoLast())
            show(Toast(QStringLiteral("Undone: ") + *title, Toast::Action::none(), 2));
        return;
    case Toast::Action::Kind::showFailed:
        setToast(std::nullopt);
        emit failedSendsRequested();
        return;
    case Toast::Action::Kind::none:
        setToast(std::nullopt);
        return;
    }
}

void AppModel::undo()
{
    // The undo key never opens the failed messages.
    if (m_toast && m_toast->action.kind != Toast::Action::Kind::showFailed) {
        perform(m_toast->action);
        return;
    }
    // With no notice, or one that only offers the failed messages, the key falls back to the
    // engine's last undoable change.
    if (const std::optional<QString> title = m_engine.undoLast())
        show(Toast(QStringLiteral("Undone: ") + *title, Toast::Action::none(), 2));
}

// ---- actions on the selection

void AppModel::archiveSelection()
{
    if (m_selection.isEmpty())
        return;
    if (scopeRole() != FolderRole::inbox && !isSearching()) {
        show(Toast(QStringLiteral("Only mail in the inbox can be archived."), Toast::Action::none(), 3));
        return;
    }
    // The selection is copied before advanceSelection replaces it, so the engine still receives
    // the threads the user chose.
    const ThreadIdSet removed = m_selection;
    const QStringList threadIds(removed.cbegin(), removed.cend());
    advanceSelection(removed);
    if (const std::optional<PendingChange> change = m_engine.archive(threadIds))
        show(Toast(change->title, Toast::Action::undoChange(), m_engine.undoWindow()));
    // Loads the thread that advanceSelection selected, which also marks it read and fetches its
    // bodies.
    selectionChanged();
}

void AppModel::trashSelection()
{
    if (m_selection.isEmpty())
        return;
    const bool searching = isSearching();
    if (!searching && scopeRole() == FolderRole::trash) {
        show(Toast(QStringLiteral("This mail is already in Trash."), Toast::Action::none(), 3));
        return;
    }
    const ThreadIdSet removed = m_selection;
    const QStringList threadIds(removed.cbegin(), removed.cend());
    advanceSelection(removed);
    // Search results act on their inbox copies; otherwise the copies in the current folder are
    // trashed.
    const FolderRole role = searching ? FolderRole::inbox : scopeRole();
    if (const std::optional<PendingChange> change = m_engine.trash(threadIds, role))
        show(Toast(change->title, Toast::Action::undoChange(), m_engine.undoWindow()));
    selectionChanged();
}

void AppModel::toggleRead()
{
    const QList<ThreadSummary> rows = selectedThreads();
    if (rows.isEmpty())
        return;
    // Any unread thread makes the action mark everything read; only a fully read selection is
    // marked unread.
    const bool read = std::any_of(rows.cbegin(), rows.cend(), [](const ThreadSummary &row) { return row.unread > 0; });
    QList<MessageRecord> messages;
    for (const ThreadSummary &row : rows) {
        // Inbox copies go along with each row's head message so the thread reads the same in the
        // inbox and in the current view.
        messages.append(copiesOrNone(*m_store, row.id(), FolderRole::inbox));
        messages.append(row.message);
    }
    m_engine.setRead(read, messages);
}

void AppModel::toggleFlag()
{
    const QList<ThreadSummary> rows = selectedThreads();
    if (rows.isEmpty())
        return;
    // Flags every head unless all are already flagged, in which case all are unflagged; only head
    // messages change.
    const bool allFlagged =
        std::all_of(rows.cbegin(), rows.cend(), [](const ThreadSummary &row) { return row.message.isFlagged; });
    QList<MessageRecord> heads;
    for (const ThreadSummary &row : rows)
        heads.append(row.message);
    m_engine.setFlagged(!allFlagged, heads);
}

void AppModel::snoozeSelection(const QDateTime &until)
{
    if (m_selection.isEmpty())
        return;
    const ThreadIdSet removed = m_selection;
    advanceSelection(removed);
    // Snoozing offers no undo action, unlike archive and trash.
    m_engine.snooze(QStringList(removed.cbegin(), removed.cend()), until);
    show(Toast(QStringLiteral("Snoozed until ") + Format::longDate(until), Toast::Action::none(), 3));
    selectionChanged();
}

QList<Folder> AppModel::moveTargets() const
{
    const QList<ThreadSummary> rows = selectedThreads();
    if (rows.isEmpty())
        return {};
    // Targets are drawn from the first selected thread's account, excluding the folder its head
    // message is already in.
    const MessageRecord &head = rows.first().message;
    QList<Folder> targets;
    for (const Folder &folder : m_folders) {
        if (folder.accountId != head.accountId || (folder.id && *folder.id == head.folderId))
            continue;
        const std::optional<FolderRole> role = FolderRoles::fromRawValue(folder.role);
        if (role == FolderRole::sent || role == FolderRole::drafts || role == FolderRole::all)
            continue;
        targets.append(folder);
    }
    const auto special = [](const Folder &folder) {
        const std::optional<FolderRole> role = FolderRoles::fromRawValue(folder.role);
        return role && *role != FolderRole::other;
    };
    // Folders with a known role other than "other" come first, the rest by case-insensitive name;
    // the stable sort keeps the order of m_folders among equal names.
    std::stable_sort(targets.begin(), targets.end(), [&](const Folder &a, const Folder &b) {
        if (special(a) != special(b))
            return special(a);
        return a.name.toLower() < b.name.toLower();
    });
    return targets;
}

void AppModel::moveSelection(const Folder &folder)
{
    if (!folder.id)
        return;
    const ThreadIdSet removed = m_selection;
    const FolderRole role = isSearching() ? FolderRole::inbox : scopeRole();
    QList<MessageRecord> messages;
    // Threads from another account than the target folder's are left out of the move.
    for (const ThreadSummary &row : selectedThreads()) {
        if (row.message.accountId != folder.accountId)
            continue;
        // Without copies in the acting role the head message alone is moved.
        const QList<MessageRecord> copies = copiesOrNone(*m_store, row.id(), role);
        if (copies.isEmpty())
            messages.append(row.message);
        else
            messages.append(copies);
    }
    if (messages.isEmpty()) {
        show(Toast(QStringLiteral("Mail can only be moved to a folder in its own account."), Toast::Action::none(), 3));
        return;
    }
    advanceSelection(removed);
    // The count is of selected threads, e.g. 2 selected gives "2 conversations moved to Work".
    const QString title = removed.size() == 1
                              ? QStringLiteral("Moved to ") + folder.name
                              : QString::number(removed.size()) + QStringLiteral(" conversations moved to ") + folder.name;
    if (const std::optional<PendingChange> change = m_engine.move(messages, *folder.id, title))
        show(Toast(change->title, Toast::Action::undoChange(), m_engine.undoWindow()));
    selectionChanged();
}

} // namespace DuzaZiver
