#pragma once
// The main window's menu bar. Every item calls one command; no item is
// ever disabled or checked: the command decides whether there is anything
// to act on. Shortcuts are the design's with Command as Ctrl, Option as Alt
// and Control as Meta, except where desktops take the key (Archive,
// Mark Read or Unread); there is no Ctrl+Z item: the key handler undoes.

#include "Kit/Contact.h"
#include "Model/Theme.h"

#include "Records/Models.h"

#include <QList>
#include <QObject>

#include <functional>

class QAction;
class QMenu;
class QMenuBar;

namespace DuzaZiver {

struct MenuCommands {
    std::function<void()> newMessage;
    std::function<void()> settings;
    std::function<void()> quit;
    std::function<void()> togglePalette;
    std::function<void()> ask;
    std::function<void(WindowLayout::Case)> setLayout;
    std::function<void()> support;
    std::function<void()> website;
    std::function<void()> checkMail;
    std::function<void()> allInboxes;
    std::function<void(const QString &accountId)> accountInbox;
    std::function<void()> cleanUp;
    std::function<void()> wrapped;
    std::function<void()> addAccount;
    std::function<void()> welcomeTour;
    std::function<void()> reply;
    std::function<void()> replyAll;
    std::function<void()> forward;
    std::function<void()> archive;
    std::function<void()> trash;
    std::function<void()> toggleRead;
    std::function<void()> flag;
    std::function<void()> undoLastChange;
};

class AppMenus final : public QObject {
    Q_OBJECT
public:
    AppMenus(QMenuBar *bar, MenuCommands commands, QObject *parent = nullptr);

    // One item per account, the first nine, with Ctrl+1 to Ctrl+9.
    void setAccounts(const QList<Velk::Account> &accounts);

    QMenu *mailboxMenu() const { return m_mailbox; }
    QAction *askItem() const { return m_ask; }

private:
    QAction *add(QMenu *menu, const QString &title, const QKeySequence &shortcut, std::function<void()> command);

    MenuCommands m_commands;
    QMenu *m_mailbox = nullptr;
    QAction *m_ask = nullptr;
    QAction *m_accountsEnd = nullptr; // the separator after the account items
    QList<QAction *> m_accountItems;
    QList<Velk::Account> m_accounts;
};

} // namespace DuzaZiver
