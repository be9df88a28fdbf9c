#pragma once
// The tray's inbox: the unread total, the newest unread conversations of
// all inboxes (at most six) and three commands (open the main window, a
// new message, check for new mail). Choosing a conversation copies its
// sign-in code first, then shows it in the main window. The popup widget
// and the tray menu (for hosts that show only menus) are filled from the
// same rows, read on opening and on each model reload while open.

#include "Records/Models.h"

#include <QList>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QMenu;
class QVBoxLayout;

namespace DuzaZiver {

class AppModel;

struct MenuBarCommands {
    // Shows and raises the main window, opening it when closed.
    std::function<void()> showMain;
    // After a row or a command: the popup goes.
    std::function<void()> close;
};

namespace MenuBarInboxRows {
// The newest unread conversations: of the 60 newest of all inboxes, the
// first six with unread mail. A failing read gives none.
QList<Velk::ThreadSummary> unread(AppModel &model);
// "1,234 unread" in the user's locale, or "No unread mail".
QString header(qint64 unreadTotal);
// Copies the code when there is one, shows the main window, and opens the
// conversation under All Inboxes.
void show(AppModel &model, const Velk::MessageRecord &message, const MenuBarCommands &commands);
void newMessage(AppModel &model, const MenuBarCommands &commands);
} // namespace MenuBarInboxRows

class MenuBarInbox final : public QWidget {
    Q_OBJECT
public:
    MenuBarInbox(AppModel &model, MenuBarCommands commands, QWidget *parent = nullptr);

    // Re-reads the rows (done on showing and on each reload while shown).
    void refresh();
    // The rows' buttons, in order, for tests.
    QList<QWidget *> rows() const { return m_rows; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    AppModel &m_model;
    MenuBarCommands m_commands;
    QVBoxLayout *m_body = nullptr;
    QLabel *m_count = nullptr;
    QList<QWidget *> m_rows;
};

// The tray menu's inbox part, above the shell's own commands: a header
// line and one item per row. Filled each time the menu is about to show.
class MenuBarMenu final : public QObject {
    Q_OBJECT
public:
    MenuBarMenu(QMenu &menu, AppModel &model, MenuBarCommands commands, QObject *parent = nullptr);
    void fill();

private:
    QMenu &m_menu;
    AppModel &m_model;
    MenuBarCommands m_commands;
    QList<QAction *> m_items;
};

} // namespace DuzaZiver
