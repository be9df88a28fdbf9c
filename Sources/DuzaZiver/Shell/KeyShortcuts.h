#pragma once
// The single-key shortcuts: `decide` says what a key press does from plain
// facts about it; `ShortcutFilter` gathers those facts from Qt's key events
// and consumes a press only when it acts on it.

#include "Model/Theme.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QKeyEvent;
class QWidget;

namespace DuzaZiver {

enum class ShortcutKey { other, backspace, forwardDelete, escape, returnKey, enter };

struct KeyInput {
    // the press
    bool control = false; // Ctrl, where the design says Command
    bool alt = false;     // Alt, where it says Option
    bool meta = false;    // Meta, where it says Control
    ShortcutKey key = ShortcutKey::other;
    QString text; // what the key types with Shift applied and no other modifier
    // where it happens
    bool mainWindow = false; // the window's object name contains "main"
    bool editing = false;    // a text widget has the focus
    bool sheet = false;      // a window-modal dialog is open on the window
    // the model; none when there is no model
    struct ModelState {
        bool onboardingActive = false;
        bool showPalette = false;
        bool focusReading = false;
        int selectionCount = 0;
        bool conversationOpen = false;
        bool isSearching = false;
    };
    std::optional<ModelState> model;
    ShortcutPreset::Case preset = ShortcutPreset::velk;
    WindowLayout::Case layout = WindowLayout::columns;
};

enum class KeyAction {
    pass,
    undo,
    trash,
    leaveReading,   // focusReading off
    clearSearch,    // search text emptied
    openInPlace,
    snoozeTomorrow,
    next,
    previous,
    archive,
    focusQuickReply,
    replyAll,
    forward,
    compose,
    toggleRead,
    toggleFlag,
    focusSearch,
};

// Pure: every action but `pass` consumes the press.
KeyAction decide(const KeyInput &input);

// The facts of a key press that Qt's event carries, seen at `receiver`.
KeyInput keyInput(const QKeyEvent &event, const QWidget &receiver);

// Installed on the application. Sees each press once per receiver on its
// way up; acts (and stops it) only at the first widget where `decide`
// consumes it, so nothing acts twice.
class ShortcutFilter final : public QObject {
    Q_OBJECT
public:
    // `state` fills in the model's part (none: no model) and the preferences;
    // `perform` carries out a consuming action.
    ShortcutFilter(std::function<void(KeyInput &)> state, std::function<void(KeyAction)> perform,
                   QObject *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void(KeyInput &)> m_state;
    std::function<void(KeyAction)> m_perform;
};

} // namespace DuzaZiver
