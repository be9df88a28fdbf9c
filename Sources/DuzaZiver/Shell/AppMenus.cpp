/*
 * Builds the File, View, Mailbox, Message and Help menus on the given bar, each item with its key
 * from MenuKeys. Every item runs a closure from the MenuCommands copy kept in m_commands, so the
 * menus never touch the model themselves. The account items in the Mailbox menu are not built
 * here: setAccounts adds them later and rebuilds them whenever the first nine accounts change,
 * placing them just before the m_accountsEnd separator.
 */
#include "Shell/AppMenus.h"

#include "Model/MenuKeys.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace DuzaZiver {

AppMenus::AppMenus(QMenuBar *bar, MenuCommands commands, QObject *parent)
    : QObject(parent), m_commands(std::move(commands))
{
    // Turns a pointer to a MenuCommands member into a closure that reads m_commands when
    // triggered; the parameter was moved into m_commands, so only this stored copy is ever called.
    // For example, call(&MenuCommands::quit) runs m_commands.quit().
    const auto call = [this](std::function<void()> MenuCommands::*command) {
        return [this, command] { (m_commands.*command)(); };
    };

    QMenu *file = bar->addMenu(QStringLiteral("File"));
    add(file, QStringLiteral("New Message"), MenuKeys::newMessage, call(&MenuCommands::newMessage));
    add(file, QStringLiteral("Settings…"), MenuKeys::settings, call(&MenuCommands::settings));
    file->addSeparator();
    // Set explicitly: the standard Preferences and Quit keys are empty on
    // some platforms.
    add(file, QStringLiteral("Quit"), MenuKeys::quit, call(&MenuCommands::quit))->setMenuRole(QAction::QuitRole);

    QMenu *view = bar->addMenu(QStringLiteral("View"));
    add(view, QStringLiteral("Command Palette"), MenuKeys::palette, call(&MenuCommands::togglePalette));
    m_ask = add(view, QStringLiteral("Ask AI…"), MenuKeys::ask, call(&MenuCommands::ask));
    view->addSeparator();
    const QList<std::pair<WindowLayout::Case, QString>> layouts = {
        {WindowLayout::columns, QStringLiteral("Three Columns")},
        {WindowLayout::stacked, QStringLiteral("Reader Below")},
        {WindowLayout::focus, QStringLiteral("One List")},
    };
    // Keys are numbered from 1: at i = 0 the columns layout gets MenuKeys::layout(1) and the title
    // "Layout: Three Columns".
    for (int i = 0; i < layouts.size(); ++i) {
        const WindowLayout::Case layout = layouts[i].first;
        add(view, QStringLiteral("Layout: ") + layouts[i].second, MenuKeys::layout(i + 1),
            [this, layout] { m_commands.setLayout(layout); });
    }
    view->addSeparator();

    m_mailbox = bar->addMenu(QStringLiteral("Mailbox"));
    add(m_mailbox, QStringLiteral("Check for New Mail"), MenuKeys::checkMail, call(&MenuCommands::checkMail));
    m_mailbox->addSeparator();
    add(m_mailbox, QStringLiteral("All Inboxes"), MenuKeys::allInboxes, call(&MenuCommands::allInboxes));
    // setAccounts inserts account items before this separator, so they sit between All Inboxes and
    // Clean Up, in list order.
    m_accountsEnd = m_mailbox->addSeparator();
    add(m_mailbox, QStringLiteral("Clean Up…"), {}, call(&MenuCommands::cleanUp));
    add(m_mailbox, QStringLiteral("Inbox Wrapped…"), {}, call(&MenuCommands::wrapped));
    m_mailbox->addSeparator();
    add(m_mailbox, QStringLiteral("Add Account…"), {}, call(&MenuCommands::addAccount));
    add(m_mailbox, QStringLiteral("Show Welcome Tour"), {}, call(&MenuCommands::welcomeTour));

    QMenu *message = bar->addMenu(QStringLiteral("Message"));
    add(message, QStringLiteral("Reply"), MenuKeys::reply, call(&MenuCommands::reply));
    add(message, QStringLiteral("Reply All"), MenuKeys::replyAll, call(&MenuCommands::replyAll));
    add(message, QStringLiteral("Forward"), MenuKeys::forward, call(&MenuCommands::forward));
    message->addSeparator();
    // Desktops take Ctrl+Meta keys, and IBus takes Ctrl+Shift+U.
    add(message, QStringLiteral("Archive"), MenuKeys::archive, call(&MenuCommands::archive));
    add(message, QStringLiteral("Move to Trash"), MenuKeys::trash, call(&MenuCommands::trash));
    add(message, QStringLiteral("Mark Read or Unread"), MenuKeys::toggleRead, call(&MenuCommands::toggleRead));
    add(message, QStringLiteral("Flag"), MenuKeys::flag, call(&MenuCommands::flag));
    message->addSeparator();
    add(message, QStringLiteral("Undo Last Change"), MenuKeys::undoLastChange, call(&MenuCommands::undoLastChange));

    QMenu *help = bar->addMenu(QStringLiteral("Help"));
    add(help, QStringLiteral("Email DuzaZiver Support"), {}, call(&MenuCommands::support));
    add(help, QStringLiteral("DuzaZiver Website"), {}, call(&MenuCommands::website));
}

QAction *AppMenus::add(QMenu *menu, const QString &title, const QKeySequence &shortcut, std::function<void()> command)
{
    QAction *action = menu->addAction(title);
    action->setShortcut(shortcut);
    // The command is moved into the slot; with this as context, the connection ends when AppMenus
    // is destroyed.
    connect(action, &QAction::triggered, this, [command = std::move(command)] { command(); });
    return action;
}

void AppMenus::setAccounts(const QList<Velk::Account> &accounts)
{
    // Only the first nine accounts get items, keyed account(1) to account(9). A shorter list is
    // kept whole, and an empty one removes every account item.
    const QList<Velk::Account> shown = accounts.mid(0, 9);
    // The same accounts as last time mean no rebuild, so existing items and their shortcuts stay
    // untouched.
    if (shown == m_accounts)
        return;
    m_accounts = shown;
    // The old items were parented to m_mailbox, and deleting them also removes them from the menu
    // before the new ones go in.
    qDeleteAll(m_accountItems);
    m_accountItems.clear();
    for (int i = 0; i < shown.size(); ++i) {
        // "&" in a label is a mnemonic marker to Qt; the label shows as stored.
        auto *action = new QAction(QString(shown[i].name).replace(u'&', QStringLiteral("&&")), m_mailbox);
        action->setShortcut(MenuKeys::account(i + 1));
        // The closure captures the account's id rather than its index, so it still selects the
        // right inbox if the list order shifts before the next rebuild.
        const QString id = shown[i].id;
        connect(action, &QAction::triggered, this, [this, id] { m_commands.accountInbox(id); });
        m_mailbox->insertAction(m_accountsEnd, action);
        m_accountItems.append(action);
    }
}

} // namespace DuzaZiver
