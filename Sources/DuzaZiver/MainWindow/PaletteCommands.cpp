/*
 * Builds the three command tables the palette shows: actions on the selected conversations, places
 * the list can go, and application-wide commands. Each entry pairs an id, a title, a symbol name
 * and a display-only shortcut with an action. All actions except the settings one go through
 * onModel, which holds the model in a QPointer, so an action kept after the model is destroyed
 * does nothing. Shortcut text depends on the current preset through presetKey. Every call reads
 * the model's state at that moment, so a table reflects a later selection, folder or account
 * change only when it is built again.
 */
#include "MainWindow/PaletteCommands.h"

#include "Model/MenuKeys.h"
#include "Model/Preferences.h"

#include <QHash>
#include <QPointer>

namespace DuzaZiver::PaletteCommands {

namespace {

using Velk::MailboxScope;

// The preset's single key, or the bound menu key under "apple".
QString presetKey(ShortcutPreset::Case preset, const QString &single, const QString &designHint)
{
    // Under the apple preset the shown key is the bound menu hint for the design key, such as "⌘R"
    // for Reply. Under any other preset it is the single letter, such as "R".
    return preset == ShortcutPreset::apple ? MenuKeys::hint(designHint) : single;
}

// An action on the live model; nothing once the model is gone.
std::function<void()> onModel(AppModel &model, std::function<void(AppModel &)> act)
{
    // QPointer follows the model's QObject lifetime and reads null once the model is deleted, so
    // the check below turns a stale command into a no-op. The action itself is moved into the
    // closure.
    return [model = QPointer<AppModel>(&model), act = std::move(act)] {
        if (model)
            act(*model);
    };
}

} // namespace

QList<PaletteCommand> selectionCommands(AppModel &model, const QDateTime &now)
{
    // With nothing selected, none of these actions can apply, so the caller gets an empty table
    // rather than entries that do nothing.
    if (model.selection().isEmpty())
        return {};
    const ShortcutPreset::Case preset = ShortcutPreset::current(model.preferences());
    // The model is captured by reference only while the table is built; onModel converts it to a
    // QPointer for the stored action. The reply kind is copied in by value.
    const auto reply = [&](AppModel::ReplyKind kind) { return onModel(model, [kind](AppModel &m) { m.reply(kind); }); };
    QList<PaletteCommand> commands{
        {QStringLiteral("reply"), QStringLiteral("Reply"), QStringLiteral("arrowshape.turn.up.left"),
         presetKey(preset, QStringLiteral("R"), QStringLiteral("⌘R")), reply(AppModel::ReplyKind::reply)},
        {QStringLiteral("replyall"), QStringLiteral("Reply All"), QStringLiteral("arrowshape.turn.up.left.2"),
         presetKey(preset, QStringLiteral("A"), QStringLiteral("⇧⌘R")), reply(AppModel::ReplyKind::replyAll)},
        {QStringLiteral("forward"), QStringLiteral("Forward"), QStringLiteral("arrowshape.turn.up.right"),
         presetKey(preset, QStringLiteral("F"), QStringLiteral("⇧⌘F")), reply(AppModel::ReplyKind::forward)},
        {QStringLiteral("archive"), QStringLiteral("Archive (Done)"), QStringLiteral("archivebox"),
         presetKey(preset, QStringLiteral("E"), QStringLiteral("⌃⌘A")),
         onModel(model, [](AppModel &m) { m.archiveSelection(); })},
        {QStringLiteral("trash"), QStringLiteral("Move to Trash"), QStringLiteral("trash"), MenuKeys::hint(QStringLiteral("⌫")),
         onModel(model, [](AppModel &m) { m.trashSelection(); })},
        {QStringLiteral("read"), QStringLiteral("Mark Read or Unread"), QStringLiteral("envelope.badge"),
         presetKey(preset, QStringLiteral("U"), QStringLiteral("⇧⌘U")), onModel(model, [](AppModel &m) { m.toggleRead(); })},
        {QStringLiteral("flag"), QStringLiteral("Flag or Unflag"), QStringLiteral("flag"),
         presetKey(preset, QStringLiteral("S"), QStringLiteral("⇧⌘L")), onModel(model, [](AppModel &m) { m.toggleFlag(); })},
    };
    // The options are computed from `now`, and each option's date is copied into `until`. The
    // action therefore snoozes to the time fixed when the table was built, not to one recomputed
    // when the command runs.
    for (const SnoozeOption &option : SnoozeOption::standard(now)) {
        QString key;
        // Only the "tomorrow" option gets a key, and only outside the apple preset. The gmail
        // preset shows "B" and any other preset shows "H". Every other snooze option shows no
        // shortcut.
        if (option.id == QStringLiteral("tomorrow") && preset != ShortcutPreset::apple)
            key = preset == ShortcutPreset::gmail ? QStringLiteral("B") : QStringLiteral("H");
        const QDateTime until = option.date;
        commands.append({QStringLiteral("snooze-") + option.id, QStringLiteral("Snooze: ") + option.title,
                         QStringLiteral("clock"), key, onModel(model, [until](AppModel &m) { m.snoozeSelection(until); })});
    }
    // The folder's id is dereferenced to form "move-<id>", so a target without an id is skipped.
    // The folder is captured whole for moveSelection.
    for (const Velk::Folder &folder : model.moveTargets()) {
        if (!folder.id)
            continue;
        commands.append({QStringLiteral("move-%1").arg(*folder.id), QStringLiteral("Move to ") + folder.name,
                         QStringLiteral("folder"), QString(),
                         onModel(model, [folder](AppModel &m) { m.moveSelection(folder); })});
    }
    return commands;
}

QList<PaletteCommand> goCommands(AppModel &model)
{
    // Every go command selects a MailboxScope captured by value. Running it changes the model's
    // scope the same way a sidebar click does.
    const auto go = [&](MailboxScope scope) { return onModel(model, [scope](AppModel &m) { m.select(scope); }); };
    QList<PaletteCommand> commands{
        {QStringLiteral("inbox"), QStringLiteral("Go to All Inboxes"), QStringLiteral("tray.2"),
         MenuKeys::hint(QStringLiteral("⌘0")), go(MailboxScope::ofRole(Velk::FolderRole::inbox))},
        {QStringLiteral("needs"), QStringLiteral("Go to Needs Reply"), QStringLiteral("arrowshape.turn.up.left"), QString(),
         go(MailboxScope::needsReply())},
        {QStringLiteral("waiting"), QStringLiteral("Go to Waiting for Reply"), QStringLiteral("hourglass"), QString(),
         go(MailboxScope::waiting())},
        {QStringLiteral("snoozed"), QStringLiteral("Go to Snoozed"), QStringLiteral("clock"), QString(),
         go(MailboxScope::snoozed())},
        {QStringLiteral("flagged"), QStringLiteral("Go to Flagged"), QStringLiteral("flag"), QString(),
         go(MailboxScope::flagged())},
        {QStringLiteral("sent"), QStringLiteral("Go to Sent"), QStringLiteral("paperplane"), QString(),
         go(MailboxScope::ofRole(Velk::FolderRole::sent))},
        {QStringLiteral("drafts"), QStringLiteral("Go to Drafts"), QStringLiteral("doc"), QString(),
         go(MailboxScope::ofRole(Velk::FolderRole::drafts))},
        {QStringLiteral("trashbox"), QStringLiteral("Go to Trash"), QStringLiteral("trash"), QString(),
         go(MailboxScope::ofRole(Velk::FolderRole::trash))},
    };
    const QList<Velk::Account> &accounts = model.accounts();
    for (int i = 0; i < accounts.size(); ++i) {
        // Positions start at 1. Accounts 1 to 9 show their MenuKeys::account shortcut text, and
        // the tenth account onward shows none. For example, the third account (i = 2) gets
        // position 3.
        const int position = i + 1;
        commands.append({QStringLiteral("acct-") + accounts[i].id, QStringLiteral("Go to ") + accounts[i].name + QStringLiteral(" Inbox"),
                         QStringLiteral("tray"), position <= 9 ? MenuKeys::text(MenuKeys::account(position)) : QString(),
                         go(MailboxScope::ofRole(Velk::FolderRole::inbox, accounts[i].id))});
    }
    // A folder whose role word is one of these gets no "folder-" command. Folders with any other
    // role word, or an empty one, pass through. The list is static and is built only on the first
    // call.
    static const QStringList specialRoles{QStringLiteral("inbox"), QStringLiteral("sent"), QStringLiteral("drafts"),
                                          QStringLiteral("archive"), QStringLiteral("trash"), QStringLiteral("junk"),
                                          QStringLiteral("all")};
    // Looked up once per account, not once per folder.
    QHash<QString, QString> accountNames;
    // If two accounts share an id, insert keeps the later name.
    for (const Velk::Account &account : accounts)
        accountNames.insert(account.id, account.name);
    for (const Velk::Folder &folder : model.folders()) {
        if (!folder.id || specialRoles.contains(folder.role))
            continue;
        QString title = QStringLiteral("Go to ") + folder.name;
        // For a folder whose accountId matches no account, value() returns an empty string, so the
        // check below adds no suffix.
        const QString accountName = accountNames.value(folder.accountId);
        // The account suffix appears only when there are two or more accounts, as in "Go to
        // Receipts (Work)". With one account the folder name alone is enough.
        if (accounts.size() >= 2 && !accountName.isEmpty())
            title += QStringLiteral(" (") + accountName + QLatin1Char(')');
        commands.append({QStringLiteral("folder-%1").arg(*folder.id), title, QStringLiteral("folder"), QString(),
                         go(MailboxScope::ofFolder(*folder.id))});
    }
    return commands;
}

QList<PaletteCommand> appCommands(AppModel &model, std::function<void()> openSettings)
{
    // The preset is read once per call, so every shortcut in this table comes from the same
    // preset.
    const ShortcutPreset::Case preset = ShortcutPreset::current(model.preferences());
    const auto layout = [&](WindowLayout::Case to) { return onModel(model, [to](AppModel &m) { m.setLayout(to); }); };
    const auto filter = [&](ListFilter to) { return onModel(model, [to](AppModel &m) { m.setFilter(to); }); };
    return {
        {QStringLiteral("compose"), QStringLiteral("New Message"), QStringLiteral("square.and.pencil"),
         presetKey(preset, QStringLiteral("C"), QStringLiteral("⌘N")), onModel(model, [](AppModel &m) {
             // A new message starts from an otherwise default seed whose account is the model's
             // default account at the moment the command runs.
             ComposeSeed seed;
             seed.accountId = m.defaultAccountId();
             m.openCompose(seed);
         })},
        {QStringLiteral("undo"), QStringLiteral("Undo Last Change"), QStringLiteral("arrow.uturn.backward"),
         MenuKeys::hint(QStringLiteral("⌘Z")), onModel(model, [](AppModel &m) { m.undo(); })},
        {QStringLiteral("sync"), QStringLiteral("Check for New Mail"), QStringLiteral("arrow.clockwise"),
         MenuKeys::hint(QStringLiteral("⇧⌘N")), onModel(model, [](AppModel &m) { m.engine().syncAll(); })},
        {QStringLiteral("ask"), QStringLiteral("Ask AI About Your Mail"), QStringLiteral("sparkles"),
         MenuKeys::hint(QStringLiteral("⌥⌘K")), onModel(model, [](AppModel &m) { m.setShowAsk(true); })},
        {QStringLiteral("cleanup"), QStringLiteral("Clean Up Subscriptions"), QStringLiteral("sparkles"), QString(),
         onModel(model, [](AppModel &m) { m.setShowCleanup(true); })},
        {QStringLiteral("wrapped"), QStringLiteral("Inbox Wrapped"), QStringLiteral("chart.bar.xaxis"), QString(),
         onModel(model, [](AppModel &m) { m.setShowWrapped(true); })},
        {QStringLiteral("account"), QStringLiteral("Add Account"), QStringLiteral("plus.circle"), QString(),
         onModel(model, [](AppModel &m) { m.setShowAddAccount(true); })},
        {QStringLiteral("settings"), QStringLiteral("Open Settings"), QStringLiteral("gearshape"),
         MenuKeys::hint(QStringLiteral("⌘,")), [openSettings = std::move(openSettings)] {
             // The settings action does not go through the model. It calls the stored function
             // only if the caller supplied one, because calling an empty std::function throws.
             if (openSettings)
                 openSettings();
         }},
        {QStringLiteral("layout-columns"), QStringLiteral("Layout: Three Columns"), QStringLiteral("rectangle.split.3x1"),
         MenuKeys::hint(QStringLiteral("⌥⌘1")), layout(WindowLayout::columns)},
        {QStringLiteral("layout-stacked"), QStringLiteral("Layout: Reader Below"), QStringLiteral("rectangle.split.1x2"),
         MenuKeys::hint(QStringLiteral("⌥⌘2")), layout(WindowLayout::stacked)},
        {QStringLiteral("layout-focus"), QStringLiteral("Layout: One List"), QStringLiteral("list.bullet.rectangle"),
         MenuKeys::hint(QStringLiteral("⌥⌘3")), layout(WindowLayout::focus)},
        {QStringLiteral("tour"), QStringLiteral("Show Welcome Tour"), QStringLiteral("play.circle"), QString(),
         onModel(model, [](AppModel &m) {
             // The step is reset before activation, so the tour starts from its first step
             // whenever it is run again from the palette.
             m.setOnboardingStep(0);
             m.setOnboardingActive(true);
         })},
        {QStringLiteral("filter-people"), QStringLiteral("Show Primary"), QStringLiteral("person.2"), QString(),
         filter(ListFilter::primary())},
        {QStringLiteral("filter-updates"), QStringLiteral("Show Updates"), QStringLiteral("bell"), QString(),
         filter(ListFilter::updates())},
        {QStringLiteral("filter-promotions"), QStringLiteral("Show Promotions"), QStringLiteral("tag"), QString(),
         filter(ListFilter::promotions())},
        {QStringLiteral("filter-social"), QStringLiteral("Show Social"), QStringLiteral("person.3"), QString(),
         filter(ListFilter::social())},
        {QStringLiteral("filter-unread"), QStringLiteral("Show Unread Only"), QStringLiteral("envelope.badge"), QString(),
         filter(ListFilter::unread())},
        {QStringLiteral("filter-all"), QStringLiteral("Show Everything"), QStringLiteral("line.3.horizontal"), QString(),
         filter(ListFilter::all())},
    };
}

} // namespace DuzaZiver::PaletteCommands
