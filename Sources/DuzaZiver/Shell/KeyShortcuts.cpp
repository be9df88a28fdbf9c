/*
 * Turns a Qt key press into at most one shortcut action. keyInput reads the modifiers, the key,
 * the typed text and the focus and dialog state of the receiver's window. The filter's `state`
 * callback then adds the model and the preferences, `decide` maps these facts to an action, and
 * `perform` carries it out. A press is consumed only when `decide` returns something other than
 * pass, so every other key reaches the widgets as usual. The filter also claims the word-deletion
 * overrides for text widgets, so that window shortcuts do not take them.
 */
#include "Shell/KeyShortcuts.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace DuzaZiver {

// Undo is tested before the general bail-out below because it is the only action taken with a
// modifier held; with no model at all, every press passes.
KeyAction decide(const KeyInput &in)
{
    if (!in.model)
        return KeyAction::pass;
    const KeyInput::ModelState &model = *in.model;

    // The text is cased by Shift, so Ctrl+Shift+Z arrives as "Z" and does not undo here.
    if (in.control && !in.alt && !in.meta && in.text == u"z" && !in.editing && in.mainWindow &&
        !model.onboardingActive)
        return KeyAction::undo;

    // Every shortcut past this point is a bare key, pressed in the main window with no text field
    // focused, no palette, no sheet and no onboarding.
    if (model.onboardingActive || in.control || in.alt || in.meta || !in.mainWindow || in.editing ||
        model.showPalette || in.sheet)
        return KeyAction::pass;

    switch (in.key) {
    case ShortcutKey::backspace:
    case ShortcutKey::forwardDelete:
        return KeyAction::trash;
    case ShortcutKey::escape:
        // One Escape does one thing: it leaves reading first, and only a later press clears the
        // search.
        if (model.focusReading)
            return KeyAction::leaveReading;
        return model.isSearching ? KeyAction::clearSearch : KeyAction::pass;
    case ShortcutKey::returnKey:
    case ShortcutKey::enter:
        // Only one selected message opens in place; with a selectionCount of 2, or in any layout
        // other than focus, the press falls through and passes.
        if (in.layout == WindowLayout::focus && !model.focusReading && model.selectionCount == 1)
            return KeyAction::openInPlace;
        break; // its text, "\r", matches no key below
    case ShortcutKey::other:
        break;
    }

    // The apple preset keeps only the named keys above, so every letter passes to the widgets.
    if (in.preset == ShortcutPreset::apple)
        return KeyAction::pass;
    const QString snoozeKey = in.preset == ShortcutPreset::gmail ? QStringLiteral("b") : QStringLiteral("h");
    if (in.text == snoozeKey)
        return KeyAction::snoozeTomorrow;
    // Empty text (arrow keys, for example) and text of several characters from an input method
    // match no single-letter shortcut.
    if (in.text.size() != 1)
        return KeyAction::pass;
    // Because the text is cased, Shift+J gives 'J', which is not in the table and passes.
    switch (in.text[0].unicode()) {
    case 'j': return KeyAction::next;
    case 'k': return KeyAction::previous;
    case 'e': return KeyAction::archive;
    case '#': return KeyAction::trash;
    // Without an open conversation, 'r' passes instead of being swallowed.
    case 'r': return model.conversationOpen ? KeyAction::focusQuickReply : KeyAction::pass;
    case 'a': return KeyAction::replyAll;
    case 'f': return KeyAction::forward;
    case 'c': return KeyAction::compose;
    case 'u': return KeyAction::toggleRead;
    case 's': return KeyAction::toggleFlag;
    case '/': return KeyAction::focusSearch;
    default: return KeyAction::pass;
    }
}

namespace {

// An editable combo box counts as a text field, but a plain one does not, so letter shortcuts
// still work while a non-editable combo has the focus.
bool isTextWidget(const QWidget *widget)
{
    if (!widget)
        return false;
    if (qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QTextEdit *>(widget) ||
        qobject_cast<const QPlainTextEdit *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget))
        return true;
    const auto *combo = qobject_cast<const QComboBox *>(widget);
    return combo && combo->isEditable();
}

// Only direct children that are their own windows, visible and window-modal count; a dialog with
// any other modality does not block the shortcuts.
bool hasSheet(const QWidget *window)
{
    const auto children = window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    return std::any_of(children.cbegin(), children.cend(), [](const QWidget *child) {
        return child->isWindow() && child->isVisible() && child->windowModality() == Qt::WindowModal;
    });
}

} // namespace

KeyInput keyInput(const QKeyEvent &event, const QWidget &receiver)
{
    KeyInput in;
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    in.control = modifiers & Qt::ControlModifier;
    in.alt = modifiers & Qt::AltModifier;
    in.meta = modifiers & Qt::MetaModifier;
    switch (event.key()) {
    case Qt::Key_Backspace: in.key = ShortcutKey::backspace; break;
    case Qt::Key_Delete: in.key = ShortcutKey::forwardDelete; break;
    case Qt::Key_Escape: in.key = ShortcutKey::escape; break;
    case Qt::Key_Return: in.key = ShortcutKey::returnKey; break;
    case Qt::Key_Enter: in.key = ShortcutKey::enter; break;
    default: break;
    }
    // With Ctrl, Alt or Meta held the event's text is a control character
    // or nothing; the letter comes from the key, cased by Shift.
    if ((in.control || in.alt || in.meta) && event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z) {
        // Worked example: with Key_Z and Shift held, 'a' + 25 gives 'z', which Shift turns into
        // "Z".
        const QChar letter(u'a' + (event.key() - Qt::Key_A));
        in.text = modifiers & Qt::ShiftModifier ? letter.toUpper() : letter;
    } else {
        in.text = event.text();
    }
    const QWidget *window = receiver.window();
    in.mainWindow = window->objectName().contains(u"main");
    // The focus is read from the window, not from the receiver, so a press that reaches a parent
    // widget still sees the focused field.
    in.editing = isTextWidget(window->focusWidget());
    in.sheet = hasSheet(window);
    return in;
}

ShortcutFilter::ShortcutFilter(std::function<void(KeyInput &)> state, std::function<void(KeyAction)> perform,
                               QObject *parent)
    : QObject(parent), m_state(std::move(state)), m_perform(std::move(perform))
{
}

bool ShortcutFilter::eventFilter(QObject *watched, QEvent *event)
{
    // Non-widget receivers leave early, which keeps the static_casts to QWidget below valid.
    if (!watched->isWidgetType())
        return false;
    if (event->type() == QEvent::ShortcutOverride) {
        // Word deletion belongs to the text field: Qt's fields do not claim
        // it from window shortcuts (Move to Trash is Ctrl+Backspace).
        const auto *key = static_cast<QKeyEvent *>(event);
        if (isTextWidget(static_cast<QWidget *>(watched)) &&
            (key->matches(QKeySequence::DeleteStartOfWord) || key->matches(QKeySequence::DeleteEndOfWord))) {
            // Accepting the override makes Qt deliver the key to the field as a normal press
            // instead of firing the window shortcut.
            event->accept();
            return true;
        }
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    KeyInput in = keyInput(*static_cast<QKeyEvent *>(event), *static_cast<QWidget *>(watched));
    // The model and the preferences are filled in on every press, so `decide` always sees the
    // current state.
    m_state(in);
    const KeyAction action = decide(in);
    // A false return lets the press continue to the widget and to the receivers above it.
    if (action == KeyAction::pass)
        return false;
    m_perform(action);
    return true;
}

} // namespace DuzaZiver
