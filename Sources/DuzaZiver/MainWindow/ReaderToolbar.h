#pragma once
// The reader toolbar: the window-toolbar buttons that act on the selected
// conversations (archive, trash, snooze, move, flag, read) and on the open
// one (reply, reply all, forward). It keeps no state: enabled states and
// symbols follow the model's selection, conversation, list and scope; the
// snooze and move menus are built as they open, so their times are the
// moment's.

#include "Model/AppModel.h"

#include <QObject>
#include <QPointer>

class QAction;
class QMenu;
class QToolButton;
class QWidget;

namespace DuzaZiver {

class ReaderToolbar final : public QObject {
    Q_OBJECT
public:
    // Fills the two groups' layouts; lives as long as `selectionGroup`.
    ReaderToolbar(AppModel &model, QWidget *selectionGroup, QWidget *conversationGroup);

    // By object name: "archive", "trash", "snooze", "move", "flag", "read",
    // "reply", "replyAll", "forward".
    QToolButton *button(const QString &name) const;
    QMenu *snoozeMenu() const { return m_snooze; }
    QMenu *moveMenu() const { return m_move; }
    // The symbol each of Flag and Read shows now.
    QString flagSymbol() const { return m_flagSymbol; }
    QString readSymbol() const { return m_readSymbol; }

    void refresh();

private:
    QToolButton *addButton(QWidget *group, const QString &name, const QString &label, const QString &symbol,
                           const QString &help);
    void fillSnoozeMenu();
    void fillMoveMenu();

    QPointer<AppModel> m_model;
    QWidget *m_groups[2];
    QList<QToolButton *> m_buttons;
    QMenu *m_snooze = nullptr;
    QMenu *m_move = nullptr;
    QString m_flagSymbol;
    QString m_readSymbol;
};

} // namespace DuzaZiver
