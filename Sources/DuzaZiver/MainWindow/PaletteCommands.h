#pragma once
// The command palette's commands: what can be done to the selection, where
// the list can go, and the rest of the application. Each table is a pure
// function of the model's state and the present; the actions hold the model
// weakly and act on its state at the moment they run.

#include "Model/AppModel.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

namespace DuzaZiver {

struct PaletteCommand {
    QString id; // recorded in "paletteRecent" when run
    QString title;
    QString icon;     // a symbol name
    QString shortcut; // display only; empty for none
    std::function<void()> action;
};

namespace PaletteCommands {

// Empty without a selection: seven fixed commands, the snooze choices of
// `now`, one move per stored move target.
QList<PaletteCommand> selectionCommands(AppModel &model, const QDateTime &now);
// Eight mailboxes, each account's inbox, each folder without a special role.
QList<PaletteCommand> goCommands(AppModel &model);
// The eighteen application commands; "settings" calls `openSettings`.
QList<PaletteCommand> appCommands(AppModel &model, std::function<void()> openSettings);

} // namespace PaletteCommands

} // namespace DuzaZiver
