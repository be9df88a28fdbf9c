/*
 * Maps each enumerated preference to and from its stored word through string tables indexed by the
 * enum's value, and gives titles, colours and sizes the same way. AppearanceMode::apply chooses
 * light or dark. applyPalette then installs Fusion, wrapped in DarkIndicators, together with the
 * chosen palette. Widgets whose look must follow later palette changes get a FollowsLook child,
 * which rewrites their palette or style sheet whenever the palette changes; dimText and
 * styleSendButton attach these. colorFromHex turns hexadecimal text into the accent, deep and
 * brand colours.
 */
#include "Model/Theme.h"

#include "Model/DesktopIntegration.h"
#include "Model/MenuKeys.h"
#include "Model/Preferences.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include <limits>

namespace DuzaZiver {

namespace {

// The word with its first character upper-cased.
QString capitalised(const QString &word)
{
    return word.isEmpty() ? word : word.left(1).toUpper() + word.mid(1);
}

// Linear search that returns the matching index converted to Case, so a table's order must match
// its enum's declaration order: "green" is index 2 in accentWords and yields AccentTheme::green.
// The comparison is exact, so "Green" yields nullopt.
template <typename Case, std::size_t N>
std::optional<Case> match(const QString &word, const char *const (&words)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        if (word == QLatin1String(words[i]))
            return Case(i);
    return std::nullopt;
}

// Each table below is indexed directly by an enum value with no bounds check, so it needs one
// entry per case, in declaration order.
const char *const accentWords[] = {"coral", "blue", "green", "purple", "pink", "amber", "graphite"};
// accentHex and deepHexes run parallel to accentWords, entry for entry, and are read by
// colorFromHex.
const char *const accentHex[] = {"#FF5C39", "#2F7BF6", "#22A559", "#8E5CF6", "#EC4B8A", "#F29100", "#6B7280"};
const char *const deepHexes[] = {"#E8431F", "#1C62D6", "#16803F", "#7240DC", "#CF2E6E", "#B86E00", "#4B5563"};
const char *const appearanceWords[] = {"system", "light", "dark"};
const char *const densityWords[] = {"compact", "comfortable", "roomy"};
const char *const layoutWords[] = {"columns", "stacked", "focus"};
const char *const layoutTitles[] = {"Three Columns", "Reader Below", "One List"};
const char *const presetWords[] = {"velk", "gmail", "apple"};

// Roles not set here keep the default-constructed QPalette's colours.
QPalette darkPalette()
{
    QPalette palette;
    const QColor window(0x2b, 0x2b, 0x2e);
    const QColor base(0x1e, 0x1e, 0x21);
    const QColor text(0xec, 0xec, 0xee);
    // Dimmer than the text, yet still 4.5:1 on the window: disabled labels
    // and placeholders are read too.
    const QColor disabled(0x9a, 0x9a, 0xa0);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabled);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x5a, 0x9b, 0xf8));
    palette.setColor(QPalette::Highlight, QColor(0x3a, 0x6e, 0xc6));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Light, QColor(0x3c, 0x3c, 0x40));
    palette.setColor(QPalette::Midlight, QColor(0x34, 0x34, 0x38));
    palette.setColor(QPalette::Mid, QColor(0x24, 0x24, 0x27));
    palette.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
    palette.setColor(QPalette::Shadow, Qt::black);
    // The plain setColor calls above set every colour group, so this Disabled override has to come
    // after them or it would be overwritten.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabled);
    return palette;
}

// The outline Fusion gives check boxes and radio buttons is the window's
// colour a little darker: on the dark look an empty box all but vanishes.
// There it gets an outline of the text's colour, mixed down to 3:1 and more
// against the window and the box's own fill.
class DarkIndicators : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override
    {
        // Fusion's own indicator is drawn first, so the extra outline lies on top of it.
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        if (element != PE_IndicatorCheckBox && element != PE_IndicatorRadioButton)
            return;
        // A window lightness of 128 or more counts as the light look, which keeps Fusion's outline
        // unchanged.
        if (option->palette.color(QPalette::Window).lightness() >= 128)
            return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(indicatorOutline(), 1));
        // Inset by half a pixel so the 1-pixel pen falls on pixel centres inside option->rect
        // rather than straddling its edge.
        const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
        if (element == PE_IndicatorRadioButton)
            painter->drawEllipse(box);
        else
            painter->drawRoundedRect(box, 2, 2);
        painter->restore();
    }

    // The same grey as darkPalette's disabled text.
    static QColor indicatorOutline() { return QColor(0x9a, 0x9a, 0xa0); }
};

// Something of a widget written out in the look's colours: done again at
// every change of the application's palette.
class FollowsLook : public QObject {
public:
    // Parented to the widget, so the follower is deleted along with it.
    explicit FollowsLook(QWidget *widget) : QObject(widget), m_widget(widget) { widget->installEventFilter(this); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A new application palette reaches a widget inside a window as its
        // own palette changing, not as the application's.
        if ((watched == m_widget || watched == qApp) &&
            (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange))
            apply();
        // Returning false lets the event go on to the widget and to other filters.
        return false;
    }

protected:
    // Must change nothing when all is already so: another change would be reported.
    virtual void apply() = 0;

    QWidget *m_widget;
};

class DimmedText final : public FollowsLook {
public:
    // Applied at once, so the colour is right before any palette change arrives.
    DimmedText(QWidget *widget, qreal opacity) : FollowsLook(widget), m_opacity(opacity) { apply(); }

private:
    void apply() override
    {
        // Read from the application's palette, not the widget's, whose WindowText an earlier apply
        // has already replaced. For example, opacity 0.6 in the dark look gives #ECECEE at alpha
        // 0.6.
        QColor color = QApplication::palette().color(QPalette::WindowText);
        color.setAlphaF(m_opacity);
        if (m_widget->palette().color(QPalette::WindowText) == color)
            return;
        QPalette palette = m_widget->palette();
        palette.setColor(QPalette::WindowText, color);
        m_widget->setPalette(palette);
    }

    qreal m_opacity;
};

// A Send button's style names the look's disabled grey outright.
class SendButtonLook final : public FollowsLook {
public:
    // Its style sheet gives the button a palette of its own, which no new
    // look changes: the application tells of it.
    explicit SendButtonLook(QWidget *button) : FollowsLook(button) { qApp->installEventFilter(this); }

    // Stores the accent and padding, then rebuilds the sheet; styleSendButton calls this on every
    // restyle.
    void set(const QColor &accent, const QString &padding)
    {
        m_accent = accent;
        m_padding = padding;
        apply();
    }

private:
    void apply() override
    {
        // The current palette's disabled button text; in the dark look this is darkPalette's
        // #9A9AA0.
        const QString off = QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText).name();
        const QString style =
            QStringLiteral("QPushButton { background: %1; color: white; border-radius: 5px; padding: %2; }"
                           "QPushButton:disabled { background: transparent; color: %3; border: 1px solid %3; }")
                .arg(m_accent.name(), m_padding, off);
        // Only a changed sheet is set, as FollowsLook::apply requires.
        if (m_widget->styleSheet() != style)
            m_widget->setStyleSheet(style);
    }

    QColor m_accent;
    QString m_padding;
};

} // namespace

// ---- AccentTheme

const QList<AccentTheme::Case> &AccentTheme::allCases()
{
    // Picker order, which is also the enum's order.
    static const QList<Case> cases = {coral, blue, green, purple, pink, amber, graphite};
    return cases;
}

QString AccentTheme::word(Case theme)
{
    return QString::fromLatin1(accentWords[theme]);
}

std::optional<AccentTheme::Case> AccentTheme::fromWord(const QString &word)
{
    return match<Case>(word, accentWords);
}

QString AccentTheme::title(Case theme)
{
    // "graphite" becomes "Graphite".
    return capitalised(word(theme));
}

QString AccentTheme::hex(Case theme)
{
    return QString::fromLatin1(accentHex[theme]);
}

QColor AccentTheme::color(Case theme)
{
    // "#FF5C39" reads as 0xFF5C39, giving red 255, green 92, blue 57.
    return colorFromHex(hex(theme));
}

QString AccentTheme::deepHex(Case theme)
{
    return QString::fromLatin1(deepHexes[theme]);
}

QColor AccentTheme::deepShade(Case theme)
{
    return colorFromHex(deepHex(theme));
}

AccentTheme::Case AccentTheme::current(const Preferences &preferences)
{
    return preferences.themeAccent();
}

// ---- AppearanceMode

const QList<AppearanceMode::Case> &AppearanceMode::allCases()
{
    static const QList<Case> cases = {system, light, dark};
    return cases;
}

QString AppearanceMode::word(Case mode)
{
    return QString::fromLatin1(appearanceWords[mode]);
}

std::optional<AppearanceMode::Case> AppearanceMode::fromWord(const QString &word)
{
    return match<Case>(word, appearanceWords);
}

QString AppearanceMode::title(Case mode)
{
    return capitalised(word(mode));
}

AppearanceMode::Case AppearanceMode::current(const Preferences &preferences)
{
    return preferences.themeAppearance();
}

void AppearanceMode::apply(const Preferences &preferences, const DesktopColorScheme *desktop)
{
    // Qt 6.4 has no colour-scheme setting of its own: the look is a palette.
    bool dark = false;
    switch (current(preferences)) {
    case system:
        // With no desktop object, system falls back to light.
        dark = desktop && desktop->scheme() == DesktopColorScheme::Scheme::dark;
        break;
    case light:
        break;
    // Qualified because the local `dark` hides the enumerator.
    case AppearanceMode::dark:
        dark = true;
        break;
    }
    applyPalette(dark);
}

void AppearanceMode::applyPalette(bool dark)
{
    // Without a QApplication, for instance under a bare QCoreApplication, neither style nor
    // palette is touched.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    // If Fusion cannot be created, nothing changes.
    if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        // The light palette is Fusion's own standard one, read before the style is wrapped.
        const QPalette palette = dark ? darkPalette() : fusion->standardPalette();
        // QApplication::setStyle takes ownership of the proxy, and the proxy takes ownership of
        // Fusion as its base.
        QApplication::setStyle(new DarkIndicators(fusion));
        // Set after the style, because changing the application style resets the palette.
        QApplication::setPalette(palette);
    }
}

void AccentTheme::styleSendButton(QWidget *button, const QColor &accent, const QString &padding)
{
    // An existing SendButtonLook among the button's direct children is reused, so repeated calls
    // update one follower instead of stacking filters.
    auto *look = button->findChild<SendButtonLook *>(QString(), Qt::FindDirectChildrenOnly);
    if (!look)
        look = new SendButtonLook(button);
    look->set(accent, padding);
}

void AppearanceMode::dimText(QWidget *widget, qreal opacity)
{
    // Owned by the widget through its QObject parent and applied at construction; nothing is
    // returned.
    new DimmedText(widget, opacity);
}

// ---- ListDensity

const QList<ListDensity::Case> &ListDensity::allCases()
{
    static const QList<Case> cases = {compact, comfortable, roomy};
    return cases;
}

QString ListDensity::word(Case density)
{
    return QString::fromLatin1(densityWords[density]);
}

std::optional<ListDensity::Case> ListDensity::fromWord(const QString &word)
{
    return match<Case>(word, densityWords);
}

QString ListDensity::title(Case density)
{
    return capitalised(word(density));
}

int ListDensity::rowPadding(Case density)
{
    // Indexed by Case: compact 4, comfortable 8, roomy 12.
    static constexpr int padding[] = {4, 8, 12};
    return padding[density];
}

int ListDensity::avatar(Case density)
{
    // Indexed by Case: compact 28, comfortable 34, roomy 38.
    static constexpr int diameter[] = {28, 34, 38};
    return diameter[density];
}

ListDensity::Case ListDensity::current(const Preferences &preferences)
{
    return preferences.listDensity();
}

// ---- WindowLayout

const QList<WindowLayout::Case> &WindowLayout::allCases()
{
    static const QList<Case> cases = {columns, stacked, focus};
    return cases;
}

QString WindowLayout::word(Case layout)
{
    return QString::fromLatin1(layoutWords[layout]);
}

std::optional<WindowLayout::Case> WindowLayout::fromWord(const QString &word)
{
    return match<Case>(word, layoutWords);
}

QString WindowLayout::title(Case layout)
{
    // Titles come from their own table rather than from capitalised words: focus shows as "One
    // List".
    return QString::fromLatin1(layoutTitles[layout]);
}

WindowLayout::Case WindowLayout::current(const Preferences &preferences)
{
    return preferences.windowLayout();
}

// ---- ShortcutPreset

const QList<ShortcutPreset::Case> &ShortcutPreset::allCases()
{
    static const QList<Case> cases = {velk, gmail, apple};
    return cases;
}

QString ShortcutPreset::word(Case preset)
{
    return QString::fromLatin1(presetWords[preset]);
}

std::optional<ShortcutPreset::Case> ShortcutPreset::fromWord(const QString &word)
{
    return match<Case>(word, presetWords);
}

ShortcutPreset::Case ShortcutPreset::current(const Preferences &preferences)
{
    return preferences.shortcutPreset();
}

QList<ShortcutRow> ShortcutPreset::rows(Case preset)
{
    QList<ShortcutRow> rows;
    // The apple scheme lists only arrow navigation. The other two share one list and differ only
    // in the snooze key, B for gmail and H for velk.
    if (preset == apple) {
        rows.append({QStringLiteral("↑ / ↓"), QStringLiteral("Next / previous conversation")});
    } else {
        rows = {
            {QStringLiteral("J / K"), QStringLiteral("Next / previous conversation")},
            {QStringLiteral("E"), QStringLiteral("Done: archive")},
            {QStringLiteral("#"), QStringLiteral("Move to Trash")},
            {preset == gmail ? QStringLiteral("B") : QStringLiteral("H"),
             QStringLiteral("Remind me later: snooze until tomorrow")},
            {QStringLiteral("R / A / F"), QStringLiteral("Reply / reply all / forward")},
            {QStringLiteral("C"), QStringLiteral("New message")},
            {QStringLiteral("U"), QStringLiteral("Mark read or unread")},
            {QStringLiteral("S"), QStringLiteral("Flag")},
            {QStringLiteral("/"), QStringLiteral("Search all mail")},
        };
    }
    // Written with the design's symbols; MenuKeys names the keys bound here.
    const QList<ShortcutRow> common = {
        {QStringLiteral("⌘R / ⇧⌘R / ⇧⌘F"), QStringLiteral("Reply / reply all / forward")},
        {QStringLiteral("⌘N"), QStringLiteral("New message")},
        {QStringLiteral("⌃⌘A"), QStringLiteral("Archive")},
        {QStringLiteral("⌫"), QStringLiteral("Move to Trash")},
        {QStringLiteral("⇧⌘U"), QStringLiteral("Mark read or unread")},
        {QStringLiteral("⇧⌘L"), QStringLiteral("Flag")},
        {QStringLiteral("⌘K"), QStringLiteral("Command palette")},
        {QStringLiteral("⌘Z"), QStringLiteral("Undo")},
        {QStringLiteral("⌘1 to ⌘9"), QStringLiteral("Jump to an account")},
        {QStringLiteral("⌘0"), QStringLiteral("All Inboxes")},
        {QStringLiteral("⌘Return"), QStringLiteral("Send")},
    };
    // The shared rows follow the scheme's own, each with its key text passed through
    // MenuKeys::hint.
    for (const ShortcutRow &row : common)
        rows.append({MenuKeys::hint(row.keys), row.action});
    return rows;
}

// ---- colours

namespace {

// Accepts 0-9, a-f and A-F; anything else gives -1, which ends the digit loop in colorFromHex.
int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

} // namespace

QColor colorFromHex(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Strips '#' from both ends: "##2F7BF6#" leaves "2F7BF6".
    while (begin < end && text.at(begin) == QLatin1Char('#'))
        ++begin;
    while (end > begin && text.at(end - 1) == QLatin1Char('#'))
        --end;
    qsizetype i = begin;
    // White space is skipped only after the leading '#'s are removed.
    while (i < end && text.at(i).isSpace())
        ++i;
    // "0x" is skipped only when a hex digit follows, so "0x" alone reads its 0, stops at the x,
    // and gives black.
    if (end - i >= 3 && text.at(i) == QLatin1Char('0') &&
        (text.at(i + 1) == QLatin1Char('x') || text.at(i + 1) == QLatin1Char('X')) && hexDigit(text.at(i + 2)) >= 0)
        i += 2;
    quint64 number = 0;
    bool overflow = false;
    // Reading stops at the first non-hex character: "12zz" reads as 0x12.
    for (int digit; i < end && (digit = hexDigit(text.at(i))) >= 0; ++i) {
        // Checked before shifting: if any of the top four bits is already set, the next shift
        // would lose them.
        if (number > (std::numeric_limits<quint64>::max() >> 4))
            overflow = true;
        number = (number << 4) | quint64(digit);
    }
    if (overflow)
        number = std::numeric_limits<quint64>::max();
    // Only the low 24 bits count: "0x12345678" gives red 0x34, green 0x56, blue 0x78.
    return QColor(int((number >> 16) & 0xff), int((number >> 8) & 0xff), int(number & 0xff));
}

namespace Brand {

QColor ink()
{
    // Parsed once on the first call and returned by value afterwards.
    static const QColor color = colorFromHex(QStringLiteral("#16161A"));
    return color;
}

QColor paper()
{
    static const QColor color = colorFromHex(QStringLiteral("#FAF7F2"));
    return color;
}

} // namespace Brand

} // namespace DuzaZiver
