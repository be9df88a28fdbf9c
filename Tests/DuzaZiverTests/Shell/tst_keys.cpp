// The single-key shortcuts: what `decide` does with each key in each
// preset and state, and what the event filter makes of Qt's key events.

#include "Shell/KeyShortcuts.h"

#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QTest>
#include <QVBoxLayout>

using namespace DuzaZiver;

namespace {

// A row's state in words, so the table reads like the rules:
// "main" "editing" "sheet" "palette" "tour" "reading" "searching"
// "open" (a conversation) "one" / "two" (threads selected) "focus" (layout)
// and the preset "gmail" / "apple" (velk otherwise); "nomodel".
KeyInput state(const QString &words)
{
    // Empty parts are skipped, so "" gives no words: not the main window, a model with every flag
    // off, columns and velk.
    const QStringList w = words.split(u' ', Qt::SkipEmptyParts);
    KeyInput in;
    in.mainWindow = w.contains(u"main");
    in.editing = w.contains(u"editing");
    in.sheet = w.contains(u"sheet");
    // With "nomodel" no ModelState is assigned, and in.model keeps KeyInput's default. The "no
    // model" rows expect decide to pass every key in that case.
    if (!w.contains(u"nomodel")) {
        KeyInput::ModelState model;
        model.showPalette = w.contains(u"palette");
        model.onboardingActive = w.contains(u"tour");
        model.focusReading = w.contains(u"reading");
        model.isSearching = w.contains(u"searching");
        model.conversationOpen = w.contains(u"open");
        // "two" wins over "one"; neither gives 0. For example, "main focus one" gives 1.
        model.selectionCount = w.contains(u"two") ? 2 : w.contains(u"one") ? 1 : 0;
        in.model = model;
    }
    // Only focus or columns can be chosen here; no other layout is ever built.
    in.layout = w.contains(u"focus") ? WindowLayout::focus : WindowLayout::columns;
    in.preset = w.contains(u"gmail") ? ShortcutPreset::gmail
                : w.contains(u"apple") ? ShortcutPreset::apple
                                       : ShortcutPreset::velk;
    return in;
}

// A key in words: "ctrl+z", "alt+ctrl+z", "backspace", "delete", "escape",
// "return", "enter", or the typed text itself.
void press(KeyInput &in, const QString &key)
{
    // Keys longer than one character are split at '+', so "alt+ctrl+z" gives alt, ctrl, z. A
    // single character, even "+", stays whole.
    QStringList parts = key.size() > 1 ? key.split(u'+') : QStringList{key};
    // The last part is the key and the rest are modifiers. Shift is never a modifier here:
    // "ctrl+Z" sets only control, with the text "Z".
    const QString last = parts.takeLast();
    in.control = parts.contains(u"ctrl");
    in.alt = parts.contains(u"alt");
    in.meta = parts.contains(u"meta");
    // Named keys map to a ShortcutKey plus the text Qt sends with them. The table is static, so it
    // is built once.
    static const QHash<QString, std::pair<ShortcutKey, QString>> named = {
        {u"backspace"_qs, {ShortcutKey::backspace, u"\b"_qs}}, {u"delete"_qs, {ShortcutKey::forwardDelete, u"\x7f"_qs}},
        {u"escape"_qs, {ShortcutKey::escape, u"\x1b"_qs}},     {u"return"_qs, {ShortcutKey::returnKey, u"\r"_qs}},
        {u"enter"_qs, {ShortcutKey::enter, u"\r"_qs}},
    };
    const auto found = named.find(last);
    // Anything unnamed is ShortcutKey::other with its words as the text, so "e" gives other with
    // "e", and "backspace" gives backspace.
    in.key = found == named.end() ? ShortcutKey::other : found->first;
    in.text = found == named.end() ? last : found->second;
}

} // namespace

// Lets KeyAction serve as a data column and be read back with QFETCH.
Q_DECLARE_METATYPE(DuzaZiver::KeyAction)

class KeysTest : public QObject {
    Q_OBJECT
private slots:
    void decide_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("key");
        QTest::addColumn<KeyAction>("expected");
        const auto row = [](const char *name, const char *where, const char *key, KeyAction action) {
            QTest::newRow(name) << QString::fromUtf8(where) << QString::fromUtf8(key) << action;
        };
        // the letters of the velk and gmail presets
        row("velk h snoozes", "main", "h", KeyAction::snoozeTomorrow);
        // velk and gmail swap h and b between snoozing and passing.
        row("velk b passes", "main", "b", KeyAction::pass);
        row("gmail b snoozes", "main gmail", "b", KeyAction::snoozeTomorrow);
        row("gmail h passes", "main gmail", "h", KeyAction::pass);
        row("j", "main", "j", KeyAction::next);
        row("k", "main gmail", "k", KeyAction::previous);
        row("e", "main", "e", KeyAction::archive);
        // Shift shows only in the text, so "#" is what decide sees.
        row("# typed with Shift", "main", "#", KeyAction::trash);
        row("r with a conversation", "main open", "r", KeyAction::focusQuickReply);
        row("r without one", "main", "r", KeyAction::pass);
        row("a", "main", "a", KeyAction::replyAll);
        row("f", "main", "f", KeyAction::forward);
        row("c", "main", "c", KeyAction::compose);
        row("u", "main", "u", KeyAction::toggleRead);
        row("s", "main", "s", KeyAction::toggleFlag);
        row("/", "main", "/", KeyAction::focusSearch);
        // A capital means Shift was held, and no letter is bound with Shift.
        row("capital J", "main", "J", KeyAction::pass);
        row("capital E", "main gmail", "E", KeyAction::pass);
        row("an unbound letter", "main", "x", KeyAction::pass);
        // apple: no letters, the rest as everywhere
        row("apple e", "main apple", "e", KeyAction::pass);
        row("apple #", "main apple", "#", KeyAction::pass);
        row("apple delete", "main apple one", "delete", KeyAction::trash);
        row("apple undo", "main apple", "ctrl+z", KeyAction::undo);
        // keys of every preset
        row("backspace", "main", "backspace", KeyAction::trash);
        row("forward delete", "main gmail", "delete", KeyAction::trash);
        // Leaving the reader comes before clearing the search: with both active, escape leaves
        // reading and the search stays.
        row("escape leaves reading, keeps the search", "main reading searching", "escape", KeyAction::leaveReading);
        row("escape clears the search", "main searching", "escape", KeyAction::clearSearch);
        row("escape with nothing to do", "main", "escape", KeyAction::pass);
        // Return or enter opens in place only in the focus layout, with exactly one thread
        // selected and no reading under way.
        row("return opens in the one list", "main focus one", "return", KeyAction::openInPlace);
        row("enter opens in the one list", "main focus one", "enter", KeyAction::openInPlace);
        row("return in three columns", "main one", "return", KeyAction::pass);
        row("return with two selected", "main focus two", "return", KeyAction::pass);
        row("return while reading", "main focus one reading", "return", KeyAction::pass);
        // undo
        row("ctrl+z", "main", "ctrl+z", KeyAction::undo);
        row("ctrl+z while editing", "main editing", "ctrl+z", KeyAction::pass);
        // An empty state means some other window, where even undo passes.
        row("ctrl+z outside the main window", "", "ctrl+z", KeyAction::pass);
        row("ctrl+z in the tour", "main tour", "ctrl+z", KeyAction::pass);
        // Undo still works under a sheet or the palette, although letters pass there.
        row("ctrl+z under a sheet", "main sheet", "ctrl+z", KeyAction::undo);
        row("ctrl+z with the palette", "main palette", "ctrl+z", KeyAction::undo);
        // Any extra modifier with ctrl+z passes.
        row("alt+ctrl+z is the menu's", "main", "alt+ctrl+z", KeyAction::pass);
        row("meta+ctrl+z", "main", "meta+ctrl+z", KeyAction::pass);
        row("shift+ctrl+z types Z", "main", "ctrl+Z", KeyAction::pass);
        // when single keys stay away
        row("no model", "main nomodel", "e", KeyAction::pass);
        row("no model, ctrl+z", "main nomodel", "ctrl+z", KeyAction::pass);
        row("compose window", "", "e", KeyAction::pass);
        row("compose window delete", "", "backspace", KeyAction::pass);
        row("editing", "main editing", "e", KeyAction::pass);
        row("editing escape", "main editing searching", "escape", KeyAction::pass);
        row("editing backspace", "main editing one", "backspace", KeyAction::pass);
        row("palette", "main palette", "j", KeyAction::pass);
        row("sheet", "main sheet", "e", KeyAction::pass);
        row("tour", "main tour", "j", KeyAction::pass);
        row("ctrl+backspace", "main one", "ctrl+backspace", KeyAction::pass);
        row("alt+e", "main", "alt+e", KeyAction::pass);
        row("meta+e", "main", "meta+e", KeyAction::pass);
    }

    void decide()
    {
        QFETCH(QString, where);
        QFETCH(QString, key);
        QFETCH(KeyAction, expected);
        // press fills in only the key, text and modifiers, so the state set by state() stays as
        // built.
        KeyInput in = state(where);
        press(in, key);
        QCOMPARE(DuzaZiver::decide(in), expected);
    }

    // Real key events through the filter, offscreen: the window's name, the
    // focused field and a sheet are read from the widgets, Shift from the
    // typed text.
    void filterReadsTheWidgets()
    {
        QList<KeyAction> performed;
        KeyInput::ModelState model;
        // The first callback copies the all-off model into each KeyInput the filter builds. The
        // second records every action decided.
        ShortcutFilter filter([&](KeyInput &in) { in.model = model; }, [&](KeyAction a) { performed.append(a); });
        // Installed on the application, the filter sees key events for every widget.
        qApp->installEventFilter(&filter);

        QMainWindow window;
        // The filter knows the main window by this object name.
        window.setObjectName(u"main"_qs);
        auto *central = new QWidget;
        auto *layout = new QVBoxLayout(central);
        auto *search = new QLineEdit;
        auto *list = new QListWidget;
        layout->addWidget(search);
        layout->addWidget(list);
        window.setCentralWidget(central);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        // Focus on the list, not the field, so the keys do not count as editing.
        list->setFocus();

        // sendEvent delivers straight to the widget with no focus handling.
        const auto send = [](QWidget *to, Qt::Key key, Qt::KeyboardModifiers modifiers, const QString &text) {
            QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
            QApplication::sendEvent(to, &event);
            return event.isAccepted();
        };

        // Shift+J types "J" on a keyboard (QTest would send "j").
        send(list, Qt::Key_J, Qt::ShiftModifier, u"J"_qs);
        // Shift+J with "J" as its text does nothing, as in the "capital J" row.
        QCOMPARE(performed, QList<KeyAction>{});
        send(list, Qt::Key_J, Qt::NoModifier, u"j"_qs);
        send(list, Qt::Key_3, Qt::ShiftModifier, u"#"_qs);
        // Ctrl+Z carries a control character as its text, yet the filter still yields undo.
        send(list, Qt::Key_Z, Qt::ControlModifier, u"\x1a"_qs);
        QCOMPARE(performed, (QList<KeyAction>{KeyAction::next, KeyAction::trash, KeyAction::undo}));

        // Typing in the field: the field gets the letter.
        performed.clear();
        search->setFocus();
        // The letters reach the field and trigger no shortcut.
        QTest::keyClicks(search, u"je"_qs);
        QCOMPARE(search->text(), u"je"_qs);
        // Ctrl+Z in a focused field passes, as in the "ctrl+z while editing" row.
        send(search, Qt::Key_Z, Qt::ControlModifier, u"\x1a"_qs);
        QCOMPARE(performed, QList<KeyAction>{});

        // A press that propagates up from a child is acted on once.
        list->setFocus();
        // The press may travel up from the list through its parents; the filter must still act on
        // it only once.
        send(list, Qt::Key_E, Qt::NoModifier, u"e"_qs);
        QCOMPARE(performed, QList<KeyAction>{KeyAction::archive});

        // A sheet on the main window stops single keys.
        performed.clear();
        QDialog sheet(&window);
        // A window-modal dialog on the main window counts as a sheet.
        sheet.setWindowModality(Qt::WindowModal);
        sheet.show();
        send(list, Qt::Key_E, Qt::NoModifier, u"e"_qs);
        sheet.hide();
        QCOMPARE(performed, QList<KeyAction>{});

        // Another window is not the main one.
        QMainWindow compose;
        // Any name other than "main" makes this window not the main one.
        compose.setObjectName(u"compose"_qs);
        auto *other = new QListWidget;
        compose.setCentralWidget(other);
        compose.show();
        send(other, Qt::Key_E, Qt::NoModifier, u"e"_qs);
        QCOMPARE(performed, QList<KeyAction>{});

        // The filter is a local object, so it is removed before it goes out of scope.
        qApp->removeEventFilter(&filter);
    }
};

// QTEST_MAIN builds a QApplication, which the widgets need.
QTEST_MAIN(KeysTest)
#include "tst_keys.moc"
