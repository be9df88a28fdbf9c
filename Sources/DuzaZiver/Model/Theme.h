#pragma once
// The application model and what every view shares: the interface state and
// its actions (AppModel), the value types, the theme, the formatting and the
// preferences. It uses the engine, the store and the analysis of the core;
// no view, no session. This header: the enumerated preferences, each stored
// as its word, with colours from hexadecimal text and the brand colours.

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

class QWidget;

namespace DuzaZiver {

class Preferences;
class DesktopColorScheme;

// Each enumeration lists its cases in picker order; `word` is the stored
// word and `fromWord` matches it exactly, with case.
class AccentTheme {
public:
    enum Case { coral, blue, green, purple, pink, amber, graphite };
    static const QList<Case> &allCases();
    static QString word(Case theme);
    static std::optional<Case> fromWord(const QString &word);
    static QString title(Case theme);
    static QString hex(Case theme);
    // The accent colour the views draw with.
    static QColor color(Case theme);
    // Its deep shade: text on accent-tinted or neutral backgrounds.
    static QString deepHex(Case theme);
    static QColor deepShade(Case theme);
    // Coral when the preference is absent or unrecognised.
    static Case current(const Preferences &preferences);
    // Styles a Send button: white on the accent, and when disabled only an
    // outline and text in the look's disabled colour, following the look.
    // Called again, it takes the new accent.
    static void styleSendButton(QWidget *button, const QColor &accent, const QString &padding);
};

class AppearanceMode {
public:
    enum Case { system, light, dark };
    static const QList<Case> &allCases();
    static QString word(Case mode);
    static std::optional<Case> fromWord(const QString &word);
    static QString title(Case mode);
    static Case current(const Preferences &preferences);
    // Sets the application's palette from the stored mode: light and dark
    // force Fusion palettes; system follows the desktop's scheme, or light
    // when there is no desktop to ask. Nothing before the application exists.
    static void apply(const Preferences &preferences, const DesktopColorScheme *desktop);
    // The Fusion style with its light palette or our dark one.
    static void applyPalette(bool dark);
    // Gives the widget's text the window text at this opacity, now and after
    // every change of the application's palette (a colour set once would
    // keep the old look's text on the new look's background).
    static void dimText(QWidget *widget, qreal opacity);
};

class ListDensity {
public:
    enum Case { compact, comfortable, roomy };
    static const QList<Case> &allCases();
    static QString word(Case density);
    static std::optional<Case> fromWord(const QString &word);
    static QString title(Case density);
    // Space above and below a row's content, and the avatar's diameter.
    static int rowPadding(Case density);
    static int avatar(Case density);
    // Comfortable when absent or unrecognised.
    static Case current(const Preferences &preferences);
};

class WindowLayout {
public:
    enum Case { columns, stacked, focus };
    static const QList<Case> &allCases();
    static QString word(Case layout);
    static std::optional<Case> fromWord(const QString &word);
    static QString title(Case layout);
    static Case current(const Preferences &preferences);
};

// A line of a shortcut scheme's cheat sheet: key text and what it does.
struct ShortcutRow {
    QString keys;
    QString action;
};

class ShortcutPreset {
public:
    enum Case { velk, gmail, apple };
    static const QList<Case> &allCases();
    static QString word(Case preset);
    static std::optional<Case> fromWord(const QString &word);
    static Case current(const Preferences &preferences);
    // The scheme's own rows, then the keys every scheme shares, as this
    // platform prints the keys MenuKeys binds. Display text only.
    static QList<ShortcutRow> rows(Case preset);
};

// A colour from hexadecimal text: number signs trimmed at both ends, read as
// an unsigned 64-bit number (leading white space, an optional 0x; too large
// reads as all ones; no digit reads as 0), of which only the low 24 bits
// count. Never QColor(QString): "#FFF" is white there, blue here.
QColor colorFromHex(const QString &text);

namespace Brand {
QColor ink();
QColor paper();
} // namespace Brand

} // namespace DuzaZiver
