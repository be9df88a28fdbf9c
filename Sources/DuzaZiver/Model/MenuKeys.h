#pragma once
// The keys the menus and the key handler bind, in one place, so every hint
// the interface prints names a key that works here. Command is Ctrl, Option
// is Alt; where desktops take the design's key (Ctrl+Meta+A, Ctrl+Shift+U
// for IBus) the menus take a free one.

#include <QKeyCombination>
#include <QString>

namespace DuzaZiver::MenuKeys {

inline constexpr QKeyCombination newMessage = Qt::CTRL | Qt::Key_N;
inline constexpr QKeyCombination settings = Qt::CTRL | Qt::Key_Comma;
inline constexpr QKeyCombination quit = Qt::CTRL | Qt::Key_Q;
inline constexpr QKeyCombination palette = Qt::CTRL | Qt::Key_K;
inline constexpr QKeyCombination ask = Qt::CTRL | Qt::ALT | Qt::Key_K;
inline constexpr QKeyCombination checkMail = Qt::CTRL | Qt::SHIFT | Qt::Key_N;
inline constexpr QKeyCombination allInboxes = Qt::CTRL | Qt::Key_0;
inline constexpr QKeyCombination reply = Qt::CTRL | Qt::Key_R;
inline constexpr QKeyCombination replyAll = Qt::CTRL | Qt::SHIFT | Qt::Key_R;
inline constexpr QKeyCombination forward = Qt::CTRL | Qt::SHIFT | Qt::Key_F;
inline constexpr QKeyCombination archive = Qt::CTRL | Qt::SHIFT | Qt::Key_E;
inline constexpr QKeyCombination trash = Qt::CTRL | Qt::Key_Backspace;
inline constexpr QKeyCombination toggleRead = Qt::CTRL | Qt::SHIFT | Qt::Key_M;
inline constexpr QKeyCombination flag = Qt::CTRL | Qt::SHIFT | Qt::Key_L;
inline constexpr QKeyCombination undoLastChange = Qt::CTRL | Qt::ALT | Qt::Key_Z;
// The key handler's and the compose window's, not a menu item's.
inline constexpr QKeyCombination undo = Qt::CTRL | Qt::Key_Z;
inline constexpr QKeyCombination trashKey = QKeyCombination(Qt::Key_Backspace);
inline constexpr QKeyCombination send = Qt::CTRL | Qt::Key_Return;

// Ctrl+1 to Ctrl+9 for the first nine accounts (position from 1).
QKeyCombination account(int position);
// Ctrl+Alt+1 to Ctrl+Alt+3 for the three layouts (position from 1).
QKeyCombination layout(int position);

// A key as this platform prints it ("Ctrl+Shift+E").
QString text(QKeyCombination key);

// A hint written with the design's symbols (⌘, ⇧, ⌃, ⌥, ⌫) as the key bound
// here prints it: "⌃⌘A" is "Ctrl+Shift+E", "⌘R / ⇧⌘R" is "Ctrl+R /
// Ctrl+Shift+R". Single keys, "J / K", "↩", "esc" and every hint without a
// binding come back as given.
QString hint(const QString &designHint);

} // namespace DuzaZiver::MenuKeys
