/*
 * Builds a fixed-size settings window of six tabs whose controls write straight into the model's
 * Preferences and are redrawn from it. Each control's handler stores a value on user action.
 * load(key) is connected to Preferences::changed and reads that key back into the matching control
 * with its signals blocked, so reading never writes back. Choice buttons carry their stored word
 * as a dynamic property, and markWord checks the one whose word matches. The accent is laid on the
 * window's own palette, and each palette change restyles the segment rows and the AI tab icon.
 * Account removal and revealing the database run as coroutines that hold no pointer to the window.
 */
#include "Setup/SettingsView.h"

#include "Model/AppModel.h"
#include "Model/Preferences.h"
#include "Model/Symbols.h"
#include "Desktop/SystemNotifier.h"
#include "Kit/Points.h"
#include "Kit/DrawnViews.h"

#include "Engine/Engine.h"
#include "Store/Store.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTextLayout>
#include <QVBoxLayout>

using namespace Velk;

namespace DuzaZiver {

namespace {

// Name of the dynamic property in which every choice button (segment, layout, swatch) keeps the
// word it stands for; markWord compares the stored preference against it.
const char *buttonWord = "word";

// Secondary text: wrapped, in the placeholder colour so it reads fainter than labels, at the given
// size; the parent is optional because most callers hand the label to a layout that reparents it.
QLabel *note(const QString &text, qreal pixels, QWidget *parent = nullptr)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    Points::setFont(label, pixels);
    return label;
}

// The stored word, or the key's default when absent.
QString storedWord(const Preferences &preferences, const char *key, const QString &fallback)
{
    const QString k = QString::fromLatin1(key);
    return preferences.contains(k) ? preferences.value(k).toString() : fallback;
}

// Marks the button whose word is stored; an unknown word marks none, which
// an exclusive QButtonGroup could not show.
void markWord(const QList<QAbstractButton *> &buttons, const QString &word)
{
    for (QAbstractButton *button : buttons) {
        // setChecked emits toggled; blocking it keeps a load from looking like a user change to
        // any listener.
        const QSignalBlocker blocker(button);
        button->setChecked(button->property(buttonWord).toString() == word);
        // LayoutButton and SwatchButton paint their own checked look, so each button is asked to
        // repaint after its state is set.
        button->update();
    }
}

// Segments: checkable buttons in a row, each storing its word.
QWidget *segments(const QStringList &titles, const QStringList &words, QList<QAbstractButton *> &buttons,
                  const std::function<void(const QString &)> &choose)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // titles and words are parallel lists: button i shows titles[i] and stores words[i], so words
    // must be at least as long as titles.
    for (qsizetype i = 0; i < titles.size(); ++i) {
        auto *button = new QPushButton(titles.at(i), row);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setProperty(buttonWord, words.at(i));
        button->setObjectName(QStringLiteral("segment-") + words.at(i));
        // The word is copied into the lambda, so the handler gets the button's own word even
        // though the loop variable moves on.
        QObject::connect(button, &QPushButton::clicked, row, [choose, word = words.at(i)] { choose(word); });
        layout->addWidget(button, 1);
        // Buttons are appended to the caller's list, which is how m_modes, m_densities and
        // m_presets get filled and later marked and styled.
        buttons.append(button);
    }
    return row;
}

QGroupBox *section(const QString &title)
{
    return new QGroupBox(title);
}

QWidget *page(const QList<QWidget *> &sections)
{
    auto *widget = new QWidget;
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);
    // Sections stack top to bottom, and the final stretch keeps them at the top instead of
    // spreading them over a short form.
    for (QWidget *s : sections)
        layout->addWidget(s);
    layout->addStretch();
    // The window has a fixed size: a long form scrolls.
    auto *scroll = new QScrollArea;
    scroll->setWidget(widget);
    // A resizable widget follows the viewport's width, and with the horizontal bar off, long notes
    // wrap rather than scroll sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return scroll;
}

// A miniature of a window layout over its title and description.
class LayoutButton final : public QAbstractButton {
public:
    LayoutButton(WindowLayout::Case layout, QString title, QString description, QWidget *parent)
        : QAbstractButton(parent), m_layout(layout), m_title(std::move(title)), m_description(std::move(description))
    {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        // The minimum height adds the 60-pixel miniature, the 6-pixel gap and room for the title
        // and description lines below it.
        setMinimumHeight(60 + 6 + 18 + 16);
    }
    QSize sizeHint() const override { return {140, 104}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPalette pal = palette();
        const QColor accent = pal.color(QPalette::Highlight);
        // The same miniature as everywhere else.
        const QRectF box((width() - 92) / 2.0, 2, 92, 60);
        // The translation is undone by restore so the captions below are placed in the button's
        // own coordinates.
        p.save();
        p.translate(box.topLeft());
        LayoutThumbnail::paint(p, pal, m_layout, isChecked(), accent);
        p.restore();
        p.setPen(pal.color(QPalette::WindowText));
        p.setFont(Points::font(this, 11.5, isChecked() ? QFont::DemiBold : QFont::Normal));
        // The title sits 6 pixels under the miniature, from y 68 to 85, and the description fills
        // the 15 pixels after it, ending at 100.
        const QRectF titleBox(0, box.bottom() + 6, width(), 17);
        p.drawText(titleBox, Qt::AlignHCenter | Qt::AlignVCenter, m_title);
        p.setPen(pal.color(QPalette::PlaceholderText));
        p.setFont(Points::font(this, 10));
        p.drawText(QRectF(0, titleBox.bottom(), width(), 15), Qt::AlignHCenter | Qt::AlignVCenter, m_description);
    }

private:
    WindowLayout::Case m_layout;
    QString m_title;
    QString m_description;
};

// Key text on a faint rounded cap in the text colour, light or dark.
class KeyCap final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.07);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        // A faint fill of the text colour (7% opacity) suits both a light and a dark look without
        // its own colour for each.
        p.drawRoundedRect(QRectF(rect()), 5, 5);
        // The painter is ended before QLabel paints the text, because a widget cannot have two
        // active painters at once.
        p.end();
        QLabel::paintEvent(event);
    }
};

// A colour swatch with a ring and a check mark when chosen.
class SwatchButton final : public QAbstractButton {
public:
    SwatchButton(AccentTheme::Case theme, QWidget *parent) : QAbstractButton(parent), m_theme(theme)
    {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        // Fixed 54×59: the 30-pixel circle with a 4-pixel top margin, an 8-pixel gap, a 16-pixel
        // caption line and a few spare pixels.
        setFixedSize(54, 30 + 8 + 5 + 16);
        setToolTip(AccentTheme::title(theme));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPalette pal = palette();
        // Horizontally centred: at width 54 the circle spans x 12 to 42 and y 4 to 34.
        const QRectF circle((width() - 30) / 2.0, 4, 30, 30);
        p.setPen(Qt::NoPen);
        p.setBrush(AccentTheme::color(m_theme));
        p.drawEllipse(circle);
        if (isChecked()) {
            QColor ring = pal.color(QPalette::WindowText);
            ring.setAlphaF(0.9);
            p.setPen(QPen(ring, 2));
            p.setBrush(Qt::NoBrush);
            // The ring lies 3 pixels outside the colour circle, so it frames the swatch without
            // covering it.
            p.drawEllipse(circle.adjusted(-3, -3, 3, 3));
            p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            const QPointF c = circle.center();
            // A check mark in white through three points around the circle's centre: down-left,
            // bottom, then up-right.
            p.drawPolyline(QPolygonF({c + QPointF(-5, 0), c + QPointF(-1.5, 3.5), c + QPointF(5, -4)}));
        }
        p.setPen(pal.color(QPalette::PlaceholderText));
        p.setFont(Points::font(this, 10.5));
        p.drawText(QRectF(0, circle.bottom() + 8, width(), 16), Qt::AlignHCenter | Qt::AlignVCenter,
                   AccentTheme::title(m_theme));
    }

private:
    AccentTheme::Case m_theme;
};

} // namespace

// ---- the shortcut schemes' descriptions

QString shortcutDescription(ShortcutPreset::Case preset)
{
    // The velk case only breaks out, so it shares the description after the switch with any value
    // the switch does not name.
    switch (preset) {
    case ShortcutPreset::gmail:
        return QStringLiteral("Gmail's single keys: E archive, B snooze, J and K to move.");
    case ShortcutPreset::apple:
        return QStringLiteral("No single keys. Use the arrow keys and Apple Mail's Ctrl shortcuts.");
    case ShortcutPreset::velk:
        break;
    }
    return QStringLiteral("Single keys act on the selected conversation: R reply, C new message, # trash, "
                          "E done, H remind, J and K to move.");
}

// ---- the window

SettingsView::SettingsView(AppModel &model, QWidget *parent, Options options)
    : QWidget(parent), m_model(model), m_options(options)
{
    // Without an injected notifier the shared system notifier is used, so m_options.notifier is
    // never null once the constructor has run.
    if (!m_options.notifier)
        m_options.notifier = &SystemNotifier::shared();
    setWindowTitle(tr("Settings"));
    // The size is fixed, which is why page wraps each form in a scroll area.
    setFixedSize(560, 440);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    m_tabs = new QTabWidget(this);
    m_tabs->setDocumentMode(false);
    m_tabs->addTab(buildGeneral(), QIcon::fromTheme(QStringLiteral("preferences-system")), tr("General"));
    m_tabs->addTab(buildAppearance(), QIcon::fromTheme(QStringLiteral("preferences-desktop-theme")),
                   tr("Appearance"));
    m_tabs->addTab(buildAccounts(), QIcon::fromTheme(QStringLiteral("mail-message")), tr("Accounts"));
    // The AI tab is the caller's widget when given, otherwise an empty placeholder; either way it
    // is kept so its tab icon can be found by indexOf later.
    m_aiTab = m_options.aiSettings ? m_options.aiSettings : new QWidget;
    m_aiTab->setObjectName(QStringLiteral("AISettings"));
    m_tabs->addTab(m_aiTab, tr("AI"));
    // Called only after the AI tab has been added, because it looks the tab up by index.
    tintAiSymbol();
    m_tabs->addTab(buildShortcuts(), QIcon::fromTheme(QStringLiteral("input-keyboard")), tr("Shortcuts"));
    m_tabs->addTab(buildPrivacy(), QIcon::fromTheme(QStringLiteral("security-high")), tr("Privacy"));
    layout->addWidget(m_tabs);

    // Every control is built by now; load dereferences m_undo, m_presetText, m_shortcuts and the
    // rest, so this must come after all the build calls.
    loadAll();
    // The accent palette is laid before the segments are styled, so the first style sheet already
    // uses the accent as its Highlight colour.
    tint();
    styleSegments();
    // From here on every stored change, from this window or elsewhere, re-marks the one control
    // for that key.
    connect(&m_model.preferences(), &Preferences::changed, this, &SettingsView::load);
    // A new look reaches a window with a palette of its own (the tint) only
    // through the application: the tint is laid on the new palette again.
    qApp->installEventFilter(this);
    // The account list is rebuilt whole on either signal, since each row shows both the account
    // and its error status.
    connect(&m_model, &AppModel::accountsChanged, this, &SettingsView::loadAccounts);
    connect(&m_model, &AppModel::statusesChanged, this, &SettingsView::loadAccounts);
}

SettingsView::~SettingsView() = default;

bool SettingsView::eventFilter(QObject *watched, QEvent *event)
{
    // Reacts only to the application's palette change, not to palette events on other objects that
    // pass through this filter.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        tint();
    // The base result is returned, so the filter never swallows an application event.
    return QWidget::eventFilter(watched, event);
}

void SettingsView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // tint's setPalette also ends up here, so a new accent restyles the segments and redraws the
    // sparkles icon without further calls.
    if (event->type() == QEvent::PaletteChange) {
        styleSegments();
        tintAiSymbol();
    }
}

// No theme has the sparkles: ours, drawn in the look's text colour, so drawn
// again when the look changes.
void SettingsView::tintAiSymbol()
{
    // Returns early while the tab widget or the AI tab is not set yet.
    if (!m_tabs || !m_aiTab)
        return;
    m_tabs->setTabIcon(m_tabs->indexOf(m_aiTab),
                       Symbols::icon(QStringLiteral("sparkles"), palette().color(QPalette::WindowText)));
}

// The platform style marks a checked button too faintly in the dark look:
// the chosen segment takes the accent. Colours are written out, so this runs
// again whenever the palette changes.
void SettingsView::styleSegments()
{
    const QPalette &p = palette();
    const QString style =
        QStringLiteral("QPushButton { border: 1px solid %1; background: %2; color: %3; padding: 3px 8px; }"
                       "QPushButton:checked { border-color: %4; background: %4; color: %5; }")
            .arg(p.color(QPalette::Mid).name(), p.color(QPalette::Button).name(), p.color(QPalette::ButtonText).name(),
                 p.color(QPalette::Highlight).name(), p.color(QPalette::HighlightedText).name());
    // Each group's buttons share one row widget, made by segments, so the sheet goes on the first
    // button's parent and styles the whole group.
    for (const QList<QAbstractButton *> *group : {&m_modes, &m_densities, &m_presets}) {
        // An unchanged sheet is not set again, which spares repolishing the row on palette changes
        // that leave these colours as they were.
        if (!group->isEmpty() && group->constFirst()->parentWidget()->styleSheet() != style)
            group->constFirst()->parentWidget()->setStyleSheet(style);
    }
}

void SettingsView::tint()
{
    // Qt 6.4 has no accent role: selection and links carry it.
    const QColor accent = AccentTheme::color(AccentTheme::current(m_model.preferences()));
    // A fresh palette with just two roles set: the unset roles keep following the inherited
    // palette, so only selection and links take the accent.
    QPalette tinted;
    tinted.setColor(QPalette::Highlight, accent);
    tinted.setColor(QPalette::Link, accent);
    setPalette(tinted);
}

QWidget *SettingsView::buildGeneral()
{
    Preferences &prefs = m_model.preferences();
    auto *undo = section(tr("Undo"));
    auto *undoForm = new QFormLayout(undo);
    // Builds a combo box of durations; each item carries its seconds as a double, which load later
    // matches with findData.
    const auto picker = [&](const char *key, const QList<int> &choices, auto apply) {
        auto *box = new QComboBox;
        box->setObjectName(QString::fromLatin1(key));
        for (int seconds : choices)
            box->addItem(tr("%1 seconds").arg(seconds), double(seconds));
        // Only the user's choice reacts: loading sets the index too.
        connect(box, &QComboBox::activated, this, [this, box, key, apply](int index) {
            const double seconds = box->itemData(index).toDouble();
            m_model.preferences().setValue(QString::fromLatin1(key), seconds);
            // The engine takes the new duration at once as well as the preference; picking "10
            // seconds" for undo stores 10.0 and calls setUndoWindow(10).
            apply(m_model.engine(), seconds);
        });
        return box;
    };
    m_undo = picker(PreferenceKey::undoWindow, {4, 6, 10, 20},
                    [](MailEngine &engine, double s) { engine.setUndoWindow(s); });
    m_sendDelay = picker(PreferenceKey::sendDelay, {5, 8, 15, 30},
                         [](MailEngine &engine, double s) { engine.setSendDelay(s); });
    undoForm->addRow(tr("Archive, delete and move can be undone for"), m_undo);
    undoForm->addRow(tr("Hold sent mail for"), m_sendDelay);

    auto *newMail = section(tr("New mail"));
    auto *mailColumn = new QVBoxLayout(newMail);
    const auto toggle = [&](const QString &text, const char *key) {
        auto *box = new QCheckBox(text);
        box->setObjectName(QString::fromLatin1(key));
        // The box's toggled signal writes the key straight away; load blocks these signals, so a
        // stored value shown here is not written again.
        connect(box, &QCheckBox::toggled, this, [&prefs, key](bool on) { prefs.setValue(QString::fromLatin1(key), on); });
        mailColumn->addWidget(box);
        return box;
    };
    m_showNotch = toggle(tr("Show new mail and sign-in codes at the top of the screen"), PreferenceKey::showNotch);
    m_systemNotifications = toggle(tr("Also show as desktop notifications, with a sound"),
                                   PreferenceKey::systemNotifications);
    m_notifyBulk = toggle(tr("Also announce newsletters and notifications"), PreferenceKey::notifyBulk);
    // Permission is asked only when the box goes on by the user's hand: load blocks toggled, so a
    // stored "on" asks nothing.
    connect(m_systemNotifications, &QCheckBox::toggled, this, [notifier = m_options.notifier](bool on) {
        // The request outlives the window; its answer changes nothing here.
        if (on)
            notifier->requestPermission();
    });
    (void)prefs;
    return page({undo, newMail});
}

QWidget *SettingsView::buildAppearance()
{
    Preferences &prefs = m_model.preferences();
    auto *layoutSection = section(tr("Layout"));
    auto *layoutRow = new QHBoxLayout(layoutSection);
    layoutRow->setSpacing(14);
    layoutRow->setContentsMargins(10, 4 + 8, 10, 4 + 4);
    const struct {
        WindowLayout::Case layout;
        const char *title;
        const char *description;
    } layouts[] = {
        {WindowLayout::columns, "Three Columns", "List and reader side by side"},
        {WindowLayout::stacked, "Reader Below", "Wide list, reader underneath"},
        {WindowLayout::focus, "One List", "Full-width list, Return opens"},
    };
    // Each layout button stores its word for markWord and gets a matching object name.
    for (const auto &entry : layouts) {
        auto *button = new LayoutButton(entry.layout, tr(entry.title), tr(entry.description), layoutSection);
        button->setProperty(buttonWord, WindowLayout::word(entry.layout));
        button->setObjectName(QStringLiteral("layout-") + WindowLayout::word(entry.layout));
        connect(button, &QAbstractButton::clicked, this, [this, layout = entry.layout] {
            m_model.setLayout(layout);
            // A click toggles the checkable button, so the row is re-marked from the stored layout
            // at once and the chosen button shows checked even when it was already chosen.
            load(QString::fromLatin1(PreferenceKey::windowLayout));
        });
        layoutRow->addWidget(button, 1);
        m_layouts.append(button);
    }

    // wordsOf and titlesOf walk the same allCases list, so the i-th title and the i-th word belong
    // to the same case, as segments requires.
    const auto wordsOf = [](const auto &cases, auto word) {
        QStringList words;
        for (auto c : cases)
            words.append(word(c));
        return words;
    };
    const auto titlesOf = [](const auto &cases, auto title) {
        QStringList titles;
        for (auto c : cases)
            titles.append(title(c));
        return titles;
    };

    auto *mode = section(tr("Appearance"));
    auto *modeForm = new QFormLayout(mode);
    modeForm->addRow(tr("Mode"),
                     segments(titlesOf(AppearanceMode::allCases(), &AppearanceMode::title),
                              wordsOf(AppearanceMode::allCases(), &AppearanceMode::word), m_modes,
                              [this, &prefs](const QString &word) {
                                  prefs.setValue(QString::fromLatin1(PreferenceKey::themeAppearance), word);
                                  // The new mode is stored first and then applied, so apply reads
                                  // the value just written.
                                  AppearanceMode::apply(prefs, m_options.desktop);
                              }));

    auto *accent = section(tr("Accent colour"));
    auto *accentColumn = new QVBoxLayout(accent);
    auto *swatches = new QHBoxLayout;
    swatches->setSpacing(12);
    swatches->setContentsMargins(0, 6, 0, 6);
    for (AccentTheme::Case theme : AccentTheme::allCases()) {
        auto *swatch = new SwatchButton(theme, accent);
        swatch->setProperty(buttonWord, AccentTheme::word(theme));
        swatch->setObjectName(QStringLiteral("accent-") + AccentTheme::word(theme));
        // Only the word is stored; marking the swatch and re-tinting happen in load when the
        // accent key changes.
        connect(swatch, &QAbstractButton::clicked, this, [&prefs, theme] {
            prefs.setValue(QString::fromLatin1(PreferenceKey::themeAccent), AccentTheme::word(theme));
        });
        swatches->addWidget(swatch);
        m_accents.append(swatch);
    }
    swatches->addStretch();
    accentColumn->addLayout(swatches);
    accentColumn->addWidget(note(tr("Used for unread marks, the selected tab, buttons and links."), 11.5));

    auto *density = section(tr("Conversation list"));
    auto *densityForm = new QFormLayout(density);
    densityForm->addRow(tr("Density"),
                        segments(titlesOf(ListDensity::allCases(), &ListDensity::title),
                                 wordsOf(ListDensity::allCases(), &ListDensity::word), m_densities,
                                 [&prefs](const QString &word) {
                                     prefs.setValue(QString::fromLatin1(PreferenceKey::listDensity), word);
                                 }));
    densityForm->addRow(note(tr("Compact shows more conversations and hides the preview line. Roomy shows two lines "
                                "of preview."),
                             11.5));
    return page({layoutSection, mode, accent, density});
}

QWidget *SettingsView::buildAccounts()
{
    auto *widget = new QWidget;
    auto *column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The list is empty here; loadAccounts fills it, from the constructor onwards and whenever
    // accounts or statuses change.
    m_accounts = new QListWidget(widget);
    m_accounts->setObjectName(QStringLiteral("accounts"));
    m_accounts->setSelectionMode(QAbstractItemView::NoSelection);
    column->addWidget(m_accounts, 1);
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(12, 12, 12, 12);
    auto *add = new QPushButton(tr("Add Account…"), widget);
    add->setObjectName(QStringLiteral("addAccount"));
    // The button only raises the model's flag for adding an account; this window shows no form of
    // its own.
    connect(add, &QPushButton::clicked, this, [this] { m_model.setShowAddAccount(true); });
    footer->addWidget(add);
    footer->addStretch();
    auto *removing = note(tr("Removing an account deletes its mail from this computer only. Nothing changes on the "
                             "server."),
                          11);
    removing->setMaximumWidth(380);
    footer->addWidget(removing);
    column->addLayout(footer);
    return widget;
}

QString SettingsView::cutToLines(const QString &text, const QFont &font, int width, int lines)
{
    // Lays the whole text out at the given width to count how many lines it wraps into.
    QTextLayout layout(text, font);
    layout.beginLayout();
    QList<QTextLine> kept;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        kept.append(line);
    }
    layout.endLayout();
    // Text that fits in the allowed lines is returned untouched, with no ellipsis.
    if (kept.size() <= lines)
        return text;
    // Lines before the last allowed one are kept as laid out; everything from the start of line
    // number `lines` is squeezed into that one last line.
    const QTextLine last = kept.at(lines - 1);
    const QString head = text.left(last.textStart());
    const QFontMetrics metrics(font);
    const QString tail = text.mid(last.textStart()).simplified();
    // For a five-line error cut to three, lines one and two stay as they are and the rest,
    // whitespace collapsed, is elided to one width; the ellipsis is appended first, so even a tail
    // that fits ends with it.
    return head + metrics.elidedText(tail + QStringLiteral("…"), Qt::ElideRight, width);
}

void SettingsView::loadAccounts()
{
    // Rows are rebuilt from scratch on each call, which drops the old item widgets along with
    // their buttons.
    m_accounts->clear();
    for (const Account &account : m_model.accounts()) {
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("account-") + account.id);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(10, 3, 10, 3);
        layout->setSpacing(10);
        auto *dot = new QLabel(row);
        // The pixmap holds physical pixels: at a ratio of 2 it is 20×20 and, with the ratio set,
        // still shows as a 10×10 dot.
        QPixmap pixmap(QSize(10, 10) * devicePixelRatioF());
        pixmap.setDevicePixelRatio(devicePixelRatioF());
        pixmap.fill(Qt::transparent);
        {
            // The painter lives in its own block so it finishes on the pixmap before the pixmap is
            // handed to the label.
            QPainter p(&pixmap);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(colorFromHex(account.colorHex));
            p.drawEllipse(QRectF(0, 0, 10, 10));
        }
        dot->setPixmap(pixmap);
        layout->addWidget(dot, 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto *name = new QLabel(account.name, row);
        Points::setFont(name, 13, QFont::Medium);
        texts->addWidget(name);
        texts->addWidget(note(account.email, 11, row));
        const auto status = m_model.statuses().constFind(account.id);
        // An error line appears only when the account has a status entry and that status holds an
        // error.
        if (status != m_model.statuses().constEnd() && status->error) {
            auto *error = new QLabel(row);
            error->setObjectName(QStringLiteral("accountError"));
            error->setWordWrap(true);
            Points::setFont(error, 11);
            QPalette pal = error->palette();
            pal.setColor(QPalette::WindowText, QColor(0xE0, 0x7A, 0x00));
            error->setPalette(pal);
            // The error is cut to three lines at 380 pixels so a long message cannot make the row
            // tall; the tooltip keeps the full text.
            error->setText(cutToLines(*status->error, error->font(), 380, 3));
            error->setToolTip(*status->error);
            texts->addWidget(error);
        }
        layout->addLayout(texts, 1);
        auto *remove = new QPushButton(tr("Remove"), row);
        remove->setObjectName(QStringLiteral("remove"));
        Points::setFont(remove, 11);
        connect(remove, &QPushButton::clicked, this,
                [model = &m_model, id = account.id] { removeAccount(model, id); });
        layout->addWidget(remove, 0, Qt::AlignVCenter);
        auto *item = new QListWidgetItem(m_accounts);
        // The item takes the row widget's own size hint, otherwise the list would not make room
        // for a row with an error line.
        item->setSizeHint(row->sizeHint());
        m_accounts->setItemWidget(item, row);
    }
}

// Not bound to the window: a removal started here finishes after it closes.
QCoro::Task<void> SettingsView::removeAccount(AppModel *model, QString id)
{
    // id is a parameter taken by value, so the coroutine frame keeps its own copy while it waits;
    // the model must outlive the call.
    auto engineCall = model->engine().removeAccount(id);
    co_await engineCall;
    // The model reloads only after the engine has finished the removal.
    model->reload();
}

QWidget *SettingsView::buildShortcuts()
{
    Preferences &prefs = m_model.preferences();
    auto *widget = new QWidget;
    auto *column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *top = new QVBoxLayout;
    top->setContentsMargins(12, 12, 12, 12);
    top->setSpacing(6);
    // The words velk, gmail and apple are the ones markWord compares with the stored preset, whose
    // default is velk.
    top->addWidget(segments({QStringLiteral("DuzaZiver"), QStringLiteral("Gmail"), QStringLiteral("Apple Mail")},
                            {QStringLiteral("velk"), QStringLiteral("gmail"), QStringLiteral("apple")}, m_presets,
                            [&prefs](const QString &word) {
                                prefs.setValue(QString::fromLatin1(PreferenceKey::shortcutPreset), word);
                            }));
    // Empty until load runs for the preset key, which sets this text and fills the list below.
    m_presetText = note(QString(), 11.5, widget);
    m_presetText->setObjectName(QStringLiteral("presetText"));
    top->addWidget(m_presetText);
    column->addLayout(top);
    auto *divider = new QFrame(widget);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    m_shortcuts = new QListWidget(widget);
    m_shortcuts->setObjectName(QStringLiteral("shortcuts"));
    m_shortcuts->setSelectionMode(QAbstractItemView::NoSelection);
    m_shortcuts->setFrameShape(QFrame::NoFrame);
    column->addWidget(m_shortcuts, 1);
    return widget;
}

QWidget *SettingsView::buildPrivacy()
{
    Preferences &prefs = m_model.preferences();
    auto *remote = section(tr("Remote content"));
    auto *remoteColumn = new QVBoxLayout(remote);
    m_alwaysLoadImages = new QCheckBox(tr("Always load remote images"));
    m_alwaysLoadImages->setObjectName(QString::fromLatin1(PreferenceKey::alwaysLoadImages));
    connect(m_alwaysLoadImages, &QCheckBox::toggled, this, [&prefs](bool on) {
        prefs.setValue(QString::fromLatin1(PreferenceKey::alwaysLoadImages), on);
    });
    remoteColumn->addWidget(m_alwaysLoadImages);
    remoteColumn->addWidget(note(tr("When this is off, images stored on other servers stay hidden until you choose Load "
                                    "Images in a message. Known tracking images are removed either way."),
                                 11));

    auto *where = section(tr("Where your mail goes"));
    auto *whereColumn = new QVBoxLayout(where);
    whereColumn->setSpacing(10);
    whereColumn->addWidget(note(tr("DuzaZiver connects only to your mail providers, and to an AI service, unsubscribe "
                                   "addresses or image hosts when you ask for them. There is no DuzaZiver server, no "
                                   "account and no analytics. Passwords are kept in the keyring. Mail is stored in a "
                                   "database in your home folder on this computer."),
                                12));
    auto *show = new QPushButton(tr("Show the Mail Database in the File Manager"));
    show->setObjectName(QStringLiteral("showDatabase"));
    // The task is started and its result thrown away; the button only triggers the attempt.
    connect(show, &QPushButton::clicked, this, [] { revealDatabase(Store::defaultURL()); });
    whereColumn->addWidget(show, 0, Qt::AlignLeft);
    return page({remote, where});
}

QCoro::Task<QString> SettingsView::revealDatabase(QString path)
{
    const QFileInfo file(path);
    // The file manager is asked to highlight the file only when the file exists and the service
    // answers on the session bus.
    if (file.exists() && sessionServiceReachable(QStringLiteral("org.freedesktop.FileManager1"))) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        // ShowItems takes a list of file URLs and a second string, passed empty here.
        call << QStringList{QUrl::fromLocalFile(file.absoluteFilePath()).toString()} << QString();
        // The watcher is owned by the coroutine, so it lives across the wait and is freed when the
        // coroutine ends.
        auto watcher = std::make_unique<QDBusPendingCallWatcher>(QDBusConnection::sessionBus().asyncCall(call));
        // A reply that already arrived will not emit finished again, so waiting is skipped in that
        // case.
        if (!watcher->isFinished()) {
            auto finished = qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
            co_await finished;
        }
        if (!watcher->isError())
            co_return QStringLiteral("file");
    }
    // Fallback when the file is missing, the service is absent or the call fails: open the
    // containing folder instead.
    const QFileInfo folder(file.absolutePath());
    if (folder.isDir() && QDesktopServices::openUrl(QUrl::fromLocalFile(folder.absoluteFilePath())))
        co_return QStringLiteral("folder");
    // The result names what was shown: "file", "folder" or "nothing".
    co_return QStringLiteral("nothing");
}

// ---- following the stored values

void SettingsView::loadAll()
{
    // Loading every known key once sets every control from the stored values before the window is
    // shown.
    for (const QString &key : Preferences::keys())
        load(key);
    loadAccounts();
}

void SettingsView::load(const QString &key)
{
    const Preferences &prefs = m_model.preferences();
    const auto seconds = [&](QComboBox *box, double fallback) {
        double value = fallback;
        // A missing key keeps the fallback; a stored value that does not parse as a number becomes
        // −1, which matches no item.
        if (prefs.contains(key)) {
            bool ok = false;
            value = prefs.value(key).toString().toDouble(&ok);
            if (!ok)
                value = -1;
        }
        const QSignalBlocker blocker(box);
        // For example, a stored 10 selects "10 seconds", while a stored 7 is not offered, so
        // findData returns −1 and the box shows no choice.
        box->setCurrentIndex(box->findData(value)); // -1 for a value not offered
    };
    const auto check = [&](QCheckBox *box, bool on) {
        const QSignalBlocker blocker(box);
        box->setChecked(on);
    };
    if (key == QLatin1String(PreferenceKey::undoWindow)) {
        // The defaults 6 and 8 are among the offered durations, so a fresh setup shows a choice in
        // each box.
        seconds(m_undo, 6);
    } else if (key == QLatin1String(PreferenceKey::sendDelay)) {
        seconds(m_sendDelay, 8);
    } else if (key == QLatin1String(PreferenceKey::showNotch)) {
        check(m_showNotch, prefs.showNotch());
    } else if (key == QLatin1String(PreferenceKey::systemNotifications)) {
        check(m_systemNotifications, prefs.systemNotifications());
    } else if (key == QLatin1String(PreferenceKey::notifyBulk)) {
        check(m_notifyBulk, prefs.notifyBulk());
    } else if (key == QLatin1String(PreferenceKey::alwaysLoadImages)) {
        check(m_alwaysLoadImages, prefs.alwaysLoadImages());
    } else if (key == QLatin1String(PreferenceKey::windowLayout)) {
        markWord(m_layouts, storedWord(prefs, PreferenceKey::windowLayout, QStringLiteral("columns")));
    } else if (key == QLatin1String(PreferenceKey::themeAppearance)) {
        markWord(m_modes, storedWord(prefs, PreferenceKey::themeAppearance, QStringLiteral("system")));
    } else if (key == QLatin1String(PreferenceKey::themeAccent)) {
        markWord(m_accents, storedWord(prefs, PreferenceKey::themeAccent, QStringLiteral("coral")));
        // A new accent needs the palette laid again; the PaletteChange that follows restyles the
        // segments too.
        tint();
    } else if (key == QLatin1String(PreferenceKey::listDensity)) {
        markWord(m_densities, storedWord(prefs, PreferenceKey::listDensity, QStringLiteral("comfortable")));
    } else if (key == QLatin1String(PreferenceKey::shortcutPreset)) {
        markWord(m_presets, storedWord(prefs, PreferenceKey::shortcutPreset, QStringLiteral("velk")));
        // The marks follow the stored word, while the description and list follow the preset the
        // preferences resolve to.
        const ShortcutPreset::Case preset = ShortcutPreset::current(prefs);
        m_presetText->setText(shortcutDescription(preset));
        // The shortcut list is rebuilt for the chosen preset each time the preset key changes.
        m_shortcuts->clear();
        for (const ShortcutRow &row : ShortcutPreset::rows(preset)) {
            auto *widget = new QWidget;
            auto *layout = new QHBoxLayout(widget);
            layout->setContentsMargins(12, 3, 12, 3);
            auto *action = new QLabel(row.action, widget);
            Points::setFont(action, 12.5);
            layout->addWidget(action);
            layout->addStretch();
            auto *cap = new KeyCap(row.keys, widget);
            Points::setFont(cap, 11.5, QFont::DemiBold);
            cap->setContentsMargins(7, 2, 7, 2);
            layout->addWidget(cap);
            auto *item = new QListWidgetItem(m_shortcuts);
            // Each row's item also keeps the key text under UserRole, apart from what the widget
            // shows.
            item->setData(Qt::UserRole, row.keys);
            item->setSizeHint(widget->sizeHint());
            m_shortcuts->setItemWidget(item, widget);
        }
    }
}

} // namespace DuzaZiver
