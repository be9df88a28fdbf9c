/*
 * Builds the reader toolbar buttons into two caller-supplied group widgets and keeps their enabled
 * states and symbols in step with the model. The constructor creates each button through
 * addButton, which parents it to a group, adds it to that group's layout and records it in
 * m_buttons. refresh then enables buttons in the first group by whether anything is selected and
 * the rest by whether a conversation is open. Snooze and Move carry menus that are refilled each
 * time they open. Every action checks the QPointer model at run time and does nothing once the
 * model is gone.
 */
#include "MainWindow/ReaderToolbar.h"

#include "Kit/Look.h"
#include "Model/Format.h"
#include "Model/Symbols.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>

namespace DuzaZiver {

namespace {

// "&" marks a mnemonic in a menu text; names show as stored.
QString menuText(QString text)
{
    // Doubling each ampersand keeps it literal. A folder named "R&D" is passed as "R&&D" and shows
    // as "R&D" instead of underlining D.
    return text.replace(u'&', QStringLiteral("&&"));
}

// The symbol in the text colour; faint while the button is disabled.
QIcon toolIcon(const QString &symbol, const QWidget *group)
{
    // The two colours come from the group's palette, so an icon matches the group it sits in.
    return Symbols::icon(symbol, Look::primary(group->palette()), Look::tertiary(group->palette()));
}

} // namespace

// The QObject parent is selectionGroup, so the toolbar is deleted together with that widget.
ReaderToolbar::ReaderToolbar(AppModel &model, QWidget *selectionGroup, QWidget *conversationGroup)
    : QObject(selectionGroup), m_model(&model), m_groups{selectionGroup, conversationGroup}
{
    // Turns a pointer to a no-argument AppModel member into a slot. The model pointer is checked
    // at click time, not at construction.
    const auto act = [this](void (AppModel::*action)()) {
        return [this, action] {
            if (m_model)
                (m_model.data()->*action)();
        };
    };
    const auto reply = [this](AppModel::ReplyKind kind) {
        return [this, kind] {
            if (m_model)
                m_model->reply(kind);
        };
    };
    QWidget *first = selectionGroup;
    connect(addButton(first, QStringLiteral("archive"), QStringLiteral("Archive"), QStringLiteral("archivebox"),
                      QStringLiteral("Done: archive  (E)")),
            &QToolButton::clicked, this, act(&AppModel::archiveSelection));
    connect(addButton(first, QStringLiteral("trash"), QStringLiteral("Trash"), QStringLiteral("trash"),
                      QStringLiteral("Move to Trash  (Delete)")),
            &QToolButton::clicked, this, act(&AppModel::trashSelection));

    // Both menus are built as they open: built earlier, "This evening"
    // could lie in the past.
    const auto addMenu = [&](QToolButton *button, void (ReaderToolbar::*fill)()) {
        // The menu is parented to its button. InstantPopup opens the menu on any click, so these
        // two buttons have no separate clicked action.
        auto *menu = new QMenu(button);
        button->setMenu(menu);
        button->setPopupMode(QToolButton::InstantPopup);
        // Each fill member refills its menu from the model just before the menu shows.
        connect(menu, &QMenu::aboutToShow, this, fill);
        return menu;
    };
    m_snooze = addMenu(addButton(first, QStringLiteral("snooze"), QStringLiteral("Snooze"), QStringLiteral("clock"),
                                 QStringLiteral("Remind me later  (H)")),
                       &ReaderToolbar::fillSnoozeMenu);
    m_move = addMenu(addButton(first, QStringLiteral("move"), QStringLiteral("Move"), QStringLiteral("folder"),
                               QStringLiteral("Move to a folder")),
                     &ReaderToolbar::fillMoveMenu);

    connect(addButton(first, QStringLiteral("flag"), QStringLiteral("Flag"), QStringLiteral("flag"),
                      QStringLiteral("Flag  (S)")),
            &QToolButton::clicked, this, act(&AppModel::toggleFlag));
    connect(addButton(first, QStringLiteral("read"), QStringLiteral("Read"), QStringLiteral("envelope.badge"),
                      QStringLiteral("Mark read or unread  (U)")),
            &QToolButton::clicked, this, act(&AppModel::toggleRead));

    QWidget *second = conversationGroup;
    connect(addButton(second, QStringLiteral("reply"), QStringLiteral("Reply"), QStringLiteral("arrowshape.turn.up.left"),
                      QStringLiteral("Reply  (R)")),
            &QToolButton::clicked, this, reply(AppModel::ReplyKind::reply));
    connect(addButton(second, QStringLiteral("replyAll"), QStringLiteral("Reply All"),
                      QStringLiteral("arrowshape.turn.up.left.2"), QStringLiteral("Reply to everyone  (A)")),
            &QToolButton::clicked, this, reply(AppModel::ReplyKind::replyAll));
    connect(addButton(second, QStringLiteral("forward"), QStringLiteral("Forward"),
                      QStringLiteral("arrowshape.turn.up.right"), QStringLiteral("Forward  (F)")),
            &QToolButton::clicked, this, reply(AppModel::ReplyKind::forward));

    // Any change to the selection, the open conversation, the thread list or the scope re-runs
    // refresh. The direct call below sets the initial state, because none of these signals has
    // fired yet.
    for (auto signal : {&AppModel::selectionAssigned, &AppModel::conversationChanged, &AppModel::threadsChanged,
                        &AppModel::scopeChanged})
        connect(&model, signal, this, &ReaderToolbar::refresh);
    refresh();
}

QToolButton *ReaderToolbar::addButton(QWidget *group, const QString &name, const QString &label, const QString &symbol,
                                      const QString &help)
{
    auto *button = new QToolButton(group);
    button->setObjectName(name);
    button->setText(label);
    button->setToolTip(help);
    button->setIcon(toolIcon(symbol, group));
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setFocusPolicy(Qt::NoFocus);
    // The group must already have a layout when the toolbar is constructed; the button is appended
    // after any widgets already in it.
    group->layout()->addWidget(button);
    m_buttons.append(button);
    return button;
}

QToolButton *ReaderToolbar::button(const QString &name) const
{
    // Linear search over the recorded buttons by object name; an unknown name gives nullptr.
    for (QToolButton *button : m_buttons)
        if (button->objectName() == name)
            return button;
    return nullptr;
}

void ReaderToolbar::refresh()
{
    if (!m_model)
        return;
    const bool hasSelection = !m_model->selection().isEmpty();
    const bool hasConversation = !m_model->conversation().isEmpty();
    for (QToolButton *button : m_buttons)
        button->setEnabled(button->parentWidget() == m_groups[0] ? hasSelection : hasConversation);
    const QList<Velk::ThreadSummary> selected = m_model->selectedThreads();
    const bool anyFlagged =
        std::any_of(selected.begin(), selected.end(), [](const Velk::ThreadSummary &t) { return t.message.isFlagged; });
    const bool anyUnread =
        std::any_of(selected.begin(), selected.end(), [](const Velk::ThreadSummary &t) { return t.unread > 0; });
    // One flagged thread among the selected is enough to show the filled flag. For example, one
    // flagged thread out of three shows "flag.fill". Likewise, any thread with an unread count
    // above zero switches Read to "envelope.open".
    const QString flag = anyFlagged ? QStringLiteral("flag.fill") : QStringLiteral("flag");
    const QString read = anyUnread ? QStringLiteral("envelope.open") : QStringLiteral("envelope.badge");
    // Both symbols start empty, so the first refresh always sets the icons. Later refreshes
    // rebuild an icon only when its symbol changes.
    if (flag != m_flagSymbol) {
        m_flagSymbol = flag;
        button(QStringLiteral("flag"))->setIcon(toolIcon(flag, m_groups[0]));
    }
    if (read != m_readSymbol) {
        m_readSymbol = read;
        button(QStringLiteral("read"))->setIcon(toolIcon(read, m_groups[0]));
    }
}

void ReaderToolbar::fillSnoozeMenu()
{
    // The menu is cleared before the model check, so reopening it never stacks old entries and a
    // menu opened without a model stays empty.
    m_snooze->clear();
    if (!m_model)
        return;
    const QDateTime now = m_model->now();
    // Each entry is the option's title followed by its date formatted relative to this moment. The
    // date is copied so a click snoozes to exactly what was shown.
    for (const SnoozeOption &option : SnoozeOption::standard(now)) {
        const QDateTime until = option.date;
        m_snooze->addAction(menuText(option.title + QStringLiteral(", ") + Format::listDate(until, now)), this,
                            [this, until] {
                                if (m_model)
                                    m_model->snoozeSelection(until);
                            });
    }
    // "Return to Inbox Now" appears only while the list shows the Snoozed mailbox. It unsnoozes
    // the ids selected at click time, not those selected when the menu opened.
    if (m_model->scope() == Velk::MailboxScope::snoozed()) {
        m_snooze->addSeparator();
        m_snooze->addAction(QStringLiteral("Return to Inbox Now"), this, [this] {
            if (m_model)
                m_model->engine().unsnooze(m_model->selection().values());
        });
    }
}

void ReaderToolbar::fillMoveMenu()
{
    m_move->clear();
    if (!m_model)
        return;
    const QList<Velk::Folder> targets = m_model->moveTargets();
    // With no targets, a disabled line explains the empty menu instead of showing nothing.
    if (targets.isEmpty()) {
        m_move->addAction(QStringLiteral("No other folders in this account"))->setEnabled(false);
        return;
    }
    for (const Velk::Folder &folder : targets)
        m_move->addAction(menuText(folder.name), this, [this, folder] {
            if (m_model)
                m_model->moveSelection(folder);
        });
}

} // namespace DuzaZiver
