#include "MainWindow/MainWindow.h"

#include "MainWindow/CommandPalette.h"
#include "Kit/AfterFirstPaint.h"
#include "Kit/Look.h"
#include "MainWindow/ReaderToolbar.h"
#include "MainWindow/SidebarView.h"
#include "MainWindow/ThreadListView.h"
#include "Kit/ToastView.h"
#include "Kit/ConfirmSheet.h"
#include "Model/MenuKeys.h"
#include "Kit/Easing.h"
#include "Model/Preferences.h"
#include "Model/Symbols.h"

#include "Records/Log.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QShowEvent>

#include <cmath>

namespace DuzaZiver {

namespace {

const QString geometryKey = QStringLiteral("mainWindow/geometry");

QString storedWord(const Preferences &preferences, const char *key)
{
    return preferences.value(QString::fromLatin1(key)).toString();
}

QString sheetTitle(MainWindow::Sheet sheet)
{
    switch (sheet) {
    case MainWindow::Sheet::addAccount: return QStringLiteral("Add Account");
    case MainWindow::Sheet::wrapped: return QStringLiteral("Inbox Wrapped");
    case MainWindow::Sheet::cleanup: return QStringLiteral("Clean Up");
    case MainWindow::Sheet::ask: return QStringLiteral("Ask");
    }
    return QString();
}

// A sheet the shell gave no factory for: its title and Close.
QDialog *placeholderSheet(MainWindow::Sheet sheet, QWidget *parent)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("sheet"));
    dialog->setWindowTitle(sheetTitle(sheet));
    auto *column = new QVBoxLayout(dialog);
    auto *title = new QLabel(sheetTitle(sheet), dialog);
    title->setFont(Look::font(17, QFont::Bold));
    column->addWidget(title);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    dialog->resize(420, 200);
    return dialog;
}

// The reader pane until the shell gives its factory (the web engine starts
// after the first paint): a blank pane.
QWidget *emptyReader(QWidget *parent)
{
    auto *reader = new QWidget(parent);
    reader->setObjectName(QStringLiteral("reader"));
    reader->setAutoFillBackground(true);
    reader->setBackgroundRole(QPalette::Base);
    return reader;
}

} // namespace

MainWindow::MainWindow(AppModel &model, QWidget *parent) : QMainWindow(parent), m_model(model)
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QString()); // an empty title: the toolbar says where we are
    resize(1240, 780);
    const QSettings state(geometryFile(), QSettings::IniFormat);
    restoreGeometry(state.value(geometryKey).toByteArray());

    m_toolbar = new QToolBar(this);
    m_toolbar->setObjectName(QStringLiteral("windowToolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    m_toolbar->toggleViewAction()->setVisible(false);
    addToolBar(Qt::TopToolBarArea, m_toolbar);
    setContextMenuPolicy(Qt::NoContextMenu);

    for (int i = 0; i < 4; ++i) {
        const Sheet sheet = Sheet(i);
        m_sheets[i].factory = [sheet](AppModel &, QWidget *parent) { return placeholderSheet(sheet, parent); };
    }

    // The clear button's icon is the first the style looks up in the icon
    // theme, whose index is read then: the first paint does not wait for a
    // button that shows only over a text, nor does a key pressed as it shows:
    // a timer, as the key's event, posted at the paint, goes before it.
    m_searchClearsSoon.setSingleShot(true);
    m_searchClearsSoon.setInterval(0);
    connect(&m_searchClearsSoon, &QTimer::timeout, this, [this] {
        m_searchClears = true;
        if (m_search)
            m_search->setClearButtonEnabled(true);
    });

    m_revealAnimation.setDuration(800);
    m_revealAnimation.setEasingCurve(Ease::inOut());
    connect(&m_revealAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setReveal(value.toReal()); });

    const Preferences &prefs = model.preferences();
    m_lastSelection = model.selection();
    m_lastFilter = model.filter();
    m_lastSearch = model.searchText();
    m_lastLayoutWord = storedWord(prefs, PreferenceKey::windowLayout);
    m_lastAccentWord = storedWord(prefs, PreferenceKey::themeAccent);
    m_lastDark = isDark();
    m_lastOnboarding = model.onboardingActive();

    connect(&model, &AppModel::selectionAssigned, this, [this] {
        if (m_model.selection() != m_lastSelection) {
            m_lastSelection = m_model.selection();
            if (m_lastSelection.isEmpty())
                m_model.setFocusReading(false);
        }
        updateFocusPane();
    });
    connect(&model, &AppModel::filterChanged, this, [this] {
        if (m_model.filter() == m_lastFilter)
            return;
        m_lastFilter = m_model.filter();
        m_model.setFocusReading(false);
    });
    connect(&model, &AppModel::searchTextChanged, this, [this] {
        // setText resets the cursor and the undo history: only a text from
        // elsewhere goes in.
        if (m_search && m_search->text() != m_model.searchText())
            m_search->setText(m_model.searchText());
        if (m_model.searchText() == m_lastSearch)
            return;
        m_lastSearch = m_model.searchText();
        m_model.setFocusReading(false);
    });
    connect(&model, &AppModel::focusSearchChanged, this, [this] {
        if (!m_model.focusSearch())
            return;
        if (m_search) {
            m_search->setFocus(Qt::ShortcutFocusReason);
            m_search->selectAll();
        }
        m_model.setFocusSearch(false);
    });
    connect(&model, &AppModel::focusReadingChanged, this, &MainWindow::updateFocusPane);
    connect(&model, &AppModel::onboardingActiveChanged, this, &MainWindow::followOnboarding);
    connect(&model, &AppModel::showAddAccountChanged, this, [this] { followSheet(Sheet::addAccount); });
    connect(&model, &AppModel::showWrappedChanged, this, [this] { followSheet(Sheet::wrapped); });
    connect(&model, &AppModel::showCleanupChanged, this, [this] { followSheet(Sheet::cleanup); });
    connect(&model, &AppModel::showAskChanged, this, [this] { followSheet(Sheet::ask); });
    connect(&model, &AppModel::showPaletteChanged, this, &MainWindow::followPalette);
    connect(&model, &AppModel::toastChanged, this, &MainWindow::followToast);
    // The sidebar's Failed button opens the same sheet.
    connect(&model, &AppModel::failedSendsRequested, this, [this] {
        if (m_sidebar)
            m_sidebar->showFailedSends();
    });
    connect(&model.preferences(), &Preferences::changed, this, &MainWindow::followPreference);

    buildContent();
    // The palette's first frame would load its fonts and draw its symbols
    // and chrome (some 20 ms): they are made once the window is up and has
    // had nothing to do for a moment.
    new AfterFirstIdle(this, 50, [this] {
        if (m_content && !m_palette)
            CommandPalette::prepare(m_model, m_content);
    });
}

MainWindow::~MainWindow()
{
    m_revealWait->cancel();
    if (isVisible())
        saveGeometryToFile();
    // Dialogs and overlays go before the model's signals could reach them.
    for (SheetSlot &slot : m_sheets)
        delete slot.dialog;
}

QString MainWindow::geometryFile()
{
    return QFileInfo(Velk::VelkLog::defaultURL()).absolutePath() + QStringLiteral("/window.conf");
}

void MainWindow::saveGeometryToFile() const
{
    if (!m_keepsGeometry)
        return;
    QSettings state(geometryFile(), QSettings::IniFormat);
    state.setValue(geometryKey, saveGeometry());
}

void MainWindow::setReaderFactory(PaneFactory factory)
{
    m_readerFactory = std::move(factory);
    if (!m_reader || !centralWidget()) {
        buildContent();
        return;
    }
    // Only the reader pane changes: the sidebar and the list keep their state.
    QWidget *old = m_reader;
    m_reader = m_readerFactory ? m_readerFactory(m_model, centralWidget()) : emptyReader(centralWidget());
    applyLayout();
    delete old;
}

void MainWindow::setSheetFactory(Sheet sheet, SheetFactory factory)
{
    m_sheets[int(sheet)].factory = std::move(factory);
}

void MainWindow::setTourFactory(TourFactory factory)
{
    m_tourFactory = std::move(factory);
    // A tour due since the window was made starts now.
    followOnboarding();
}

// ---- content

// The whole content anew, in the accent stored now: the views inside lose
// their state, as a new identity does. The tour is not the window's look:
// it moves over to the new content as it is, on its step.
void MainWindow::buildContent()
{
    m_palette.clear();
    m_toast.clear();
    m_toastId.reset();
    auto *content = new QWidget(this);
    content->setObjectName(QStringLiteral("accent-") + m_lastAccentWord);
    content->setMinimumSize(960, 600);
    content->setPalette(Look::tinted(palette(), Look::accent(m_model.preferences())));
    content->installEventFilter(this);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    m_layouts = new QStackedWidget(content);
    column->addWidget(m_layouts);

    m_sidebar = new SidebarView(m_model, content);
    m_sidebar->installEventFilter(this);
    m_sidebar->setMinimumWidth(190);
    m_sidebar->setMaximumWidth(300);
    m_list = new ThreadListView(m_model, false, content);
    m_reader = m_readerFactory ? m_readerFactory(m_model, content) : emptyReader(content);

    for (int i = 0; i < 3; ++i) {
        auto *splitter = new QSplitter(Qt::Horizontal, m_layouts);
        splitter->setObjectName(WindowLayout::word(WindowLayout::Case(i)));
        splitter->setChildrenCollapsible(false);
        m_layouts->addWidget(splitter);
        m_splitters[i] = splitter;
        connect(splitter, &QSplitter::splitterMoved, this, [this, splitter] {
            if (splitter == currentSplitter() && splitter->count() > 0) {
                m_sidebarCollapsed = splitter->sizes().value(0) == 0;
                arrangeToolbar(); // New Message follows the list's left edge
            }
        });
    }
    m_stackedInner = new QSplitter(Qt::Vertical, m_splitters[WindowLayout::stacked]);
    m_stackedInner->setChildrenCollapsible(false);
    m_focusStack = new QStackedWidget(m_splitters[WindowLayout::focus]);

    if (m_tour)
        m_tour->setParent(content);
    setCentralWidget(content); // the old content goes
    m_content = content;
    buildToolbar();
    m_layout = WindowLayout::current(m_model.preferences());
    applyLayout();
    m_toolbar->setVisible(!m_chromeHidden);
    followToast();
    followPalette();
    followOnboarding();
}

void MainWindow::buildToolbar()
{
    delete m_strip;
    auto *strip = new QWidget(m_toolbar);
    strip->setObjectName(QStringLiteral("toolbarStrip"));
    strip->installEventFilter(this);
    strip->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_stripRow = new QHBoxLayout(strip);
    m_stripRow->setContentsMargins(4, 2, 4, 2);
    m_stripRow->setSpacing(6);
    const QPalette palette = Look::tinted(this->palette(), Look::accent(m_model.preferences()));
    const QColor ink = Look::primary(palette);

    m_back = new QToolButton(strip);
    m_back->setObjectName(QStringLiteral("backToList"));
    m_back->setText(QStringLiteral("Back to the List"));
    m_back->setIcon(Symbols::icon(QStringLiteral("chevron.left"), ink));
    m_back->setToolTip(QStringLiteral("Back to the list  (Esc)"));
    m_back->setAutoRaise(true);
    m_back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(m_back, &QToolButton::clicked, this, [this] { m_model.setFocusReading(false); });

    for (int i = 0; i < 2; ++i) {
        // The reader toolbar's two groups; their buttons come with the
        // reader toolbar's own work.
        auto *group = new QWidget(strip);
        group->setObjectName(i == 0 ? QStringLiteral("readerActions") : QStringLiteral("readerMore"));
        auto *row = new QHBoxLayout(group);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(2);
        m_readerGroups[i] = group;
    }
    m_readerTools = new ReaderToolbar(m_model, m_readerGroups[0], m_readerGroups[1]);

    m_newMessage = new QToolButton(strip);
    m_newMessage->setObjectName(QStringLiteral("newMessage"));
    m_newMessage->setText(QStringLiteral("New Message"));
    m_newMessage->setIcon(Symbols::icon(QStringLiteral("square.and.pencil"), ink));
    m_newMessage->setToolTip(QStringLiteral("New message  (C)"));
    m_newMessage->setAutoRaise(true);
    m_newMessage->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(m_newMessage, &QToolButton::clicked, this, &MainWindow::newMessage);

    m_search = new QLineEdit(strip);
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setPlaceholderText(QStringLiteral("Search all mail"));
    m_search->setClearButtonEnabled(m_searchClears);
    m_search->setFixedWidth(240);
    m_search->addAction(Symbols::icon(QStringLiteral("magnifyingglass"), Look::secondary(palette)),
                        QLineEdit::LeadingPosition);
    m_search->setText(m_model.searchText());
    // Typing writes the model; the model's 40 ms pause runs the search.
    connect(m_search, &QLineEdit::textEdited, this, [this](const QString &text) { m_model.setSearchText(text); });
    letMenuKeyThrough(m_search, MenuKeys::palette);

    m_toolbar->addWidget(strip);
    m_strip = strip;
}

// New Message, the back button and the reader toolbar placed per layout.
void MainWindow::arrangeToolbar()
{
    while (QLayoutItem *item = m_stripRow->takeAt(0))
        delete item;
    const bool reading = m_layout == WindowLayout::focus && m_model.focusReading() && !m_model.selection().isEmpty();
    m_back->setVisible(reading);
    // The left edge of the column after the sidebar as laid out; before the
    // first layout, its ideal.
    QSplitter *splitter = currentSplitter();
    int edge = m_sidebarCollapsed ? 0 : 224;
    if (splitter && splitter->isVisible() && splitter->count() > 1)
        edge = splitter->widget(1)->mapTo(this, QPoint()).x();
    const int lead = std::max(0, edge - (m_strip ? m_strip->mapTo(this, QPoint()).x() : 0) -
                                     m_stripRow->contentsMargins().left());
    if (m_layout == WindowLayout::columns) {
        // New Message heads the list column; the reader's tools the detail.
        m_stripRow->addWidget(m_back);
        m_stripRow->addSpacing(lead);
        m_stripRow->addWidget(m_newMessage);
        m_stripRow->addSpacing(24);
        m_stripRow->addWidget(m_readerGroups[0]);
        m_stripRow->addStretch(1);
        m_stripRow->addWidget(m_readerGroups[1]);
    } else {
        m_stripRow->addWidget(m_back);
        m_stripRow->addSpacing(lead);
        m_stripRow->addWidget(m_readerGroups[0]);
        m_stripRow->addStretch(1);
        m_stripRow->addWidget(m_readerGroups[1]);
        m_stripRow->addWidget(m_newMessage);
    }
    m_stripRow->addWidget(m_search);
}

QSplitter *MainWindow::currentSplitter() const
{
    return m_layouts ? qobject_cast<QSplitter *>(m_layouts->currentWidget()) : nullptr;
}

// The same three views move into the splitter of the stored layout.
void MainWindow::applyLayout()
{
    m_layout = WindowLayout::current(m_model.preferences());
    m_list->setWide(m_layout != WindowLayout::columns);
    m_list->setMinimumSize(0, 0);
    m_list->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    m_reader->setMinimumSize(0, 0);
    QSplitter *splitter = m_splitters[m_layout];
    // Sizes before the first layout: with a stretch on the last pane, Qt keeps
    // the others at these and gives that pane the rest.
    const int side = m_sidebarCollapsed ? 0 : 224;
    QList<int> sizes;
    switch (m_layout) {
    case WindowLayout::columns:
        splitter->insertWidget(0, m_sidebar);
        splitter->insertWidget(1, m_list);
        splitter->insertWidget(2, m_reader);
        m_list->setMinimumWidth(300);
        m_list->setMaximumWidth(520);
        splitter->setStretchFactor(2, 1);
        sizes = {side, 370, 1};
        break;
    case WindowLayout::stacked:
        m_stackedInner->insertWidget(0, m_list);
        m_stackedInner->insertWidget(1, m_reader);
        m_list->setMinimumHeight(170);
        m_reader->setMinimumHeight(240);
        // A stretch on the reader keeps the list at its height; with none set,
        // Qt would share the space in proportion to the sizes below.
        m_stackedInner->setStretchFactor(1, 1);
        m_stackedInner->setSizes({290, 460});
        splitter->insertWidget(0, m_sidebar);
        splitter->insertWidget(1, m_stackedInner);
        splitter->setStretchFactor(1, 1);
        sizes = {side, 1};
        break;
    case WindowLayout::focus:
        m_focusStack->addWidget(m_list);
        m_focusStack->addWidget(m_reader);
        splitter->insertWidget(0, m_sidebar);
        splitter->insertWidget(1, m_focusStack);
        splitter->setStretchFactor(1, 1);
        sizes = {side, 1};
        break;
    }
    // Only the sidebar collapses.
    splitter->setCollapsible(0, true);
    for (int i = 1; i < splitter->count(); ++i)
        splitter->setCollapsible(i, false);
    splitter->setSizes(sizes); // a 0 collapses only a collapsible pane
    m_sidebar->show();
    m_list->show();
    m_reader->show();
    m_layouts->setCurrentWidget(splitter);
    updateFocusPane();
}

void MainWindow::setSidebarCollapsed(bool collapsed)
{
    m_sidebarCollapsed = collapsed;
    QSplitter *splitter = currentSplitter();
    if (!splitter || splitter->count() < 2)
        return;
    QList<int> sizes = splitter->sizes();
    if (collapsed) {
        sizes[1] += sizes[0];
        sizes[0] = 0;
    } else if (sizes[0] == 0) {
        sizes[0] = 224;
        sizes[1] = std::max(1, sizes[1] - 224);
    }
    splitter->setSizes(sizes);
    if (m_stripRow)
        arrangeToolbar();
}

void MainWindow::updateFocusPane()
{
    if (!m_focusStack)
        return;
    const bool reading = m_model.focusReading() && !m_model.selection().isEmpty();
    if (m_layout == WindowLayout::focus) {
        m_focusStack->setCurrentWidget(reading ? m_reader : static_cast<QWidget *>(m_list));
        // The stack hides the other pane only when its page changes; a
        // layout change has just shown both.
        (reading ? static_cast<QWidget *>(m_list) : m_reader)->hide();
    }
    arrangeToolbar();
}

// ---- hooks on the preferences

void MainWindow::followPreference(const QString &key)
{
    const Preferences &prefs = m_model.preferences();
    if (key == QLatin1String(PreferenceKey::windowLayout)) {
        const QString word = storedWord(prefs, PreferenceKey::windowLayout);
        if (word == m_lastLayoutWord)
            return;
        m_lastLayoutWord = word;
        m_model.setFocusReading(false);
        m_model.selectionChanged();
        applyLayout();
    } else if (key == QLatin1String(PreferenceKey::themeAccent)) {
        const QString word = storedWord(prefs, PreferenceKey::themeAccent);
        if (word == m_lastAccentWord)
            return;
        m_lastAccentWord = word;
        rebuildContent();
    }
}

// The views tint their symbols and quiet texts once, when built: a new look
// builds them anew, as a new accent does.
void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::PaletteChange)
        return;
    if (m_rebuildPending || isDark() == m_lastDark)
        return;
    m_rebuildPending = true;
    // Later: the new palette is still being handed to the old content.
    QMetaObject::invokeMethod(this, [this] {
        m_rebuildPending = false;
        m_lastDark = isDark();
        rebuildContent();
    }, Qt::QueuedConnection);
}

bool MainWindow::isDark() const
{
    return palette().color(QPalette::Window).lightness() < 128;
}

void MainWindow::rebuildContent()
{
    buildContent();
    if (isVisible())
        comesOnScreen();
}

// ---- coming on screen and the tour

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (event->spontaneous())
        return;
    if (!m_shown) {
        m_shown = true;
        emit firstShown();
    }
    comesOnScreen();
    // Exactly "1" shows the tour at every start; anything else only until
    // it was finished once.
    if (qgetenv("DUZAZIVER_ONBOARDING") == "1" || !m_model.preferences().onboardingDone())
        startTour();
}

void MainWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    if (!event->spontaneous())
        saveGeometryToFile();
}

void MainWindow::comesOnScreen()
{
    if (m_opener)
        m_model.setOpenCompose(m_opener);
    emit cameOnScreen();
}

void MainWindow::startTour()
{
    m_model.setOnboardingStep(0);
    m_model.setOnboardingActive(true);
    setChromeHidden(true);
}

void MainWindow::setChromeHidden(bool hidden)
{
    m_chromeHidden = hidden;
    m_toolbar->setVisible(!hidden);
}

void MainWindow::followOnboarding()
{
    const bool active = m_model.onboardingActive();
    // A tour started from the menu or the palette hides the toolbar too;
    // however a tour ends, the toolbar comes back.
    if (active && !m_lastOnboarding)
        setChromeHidden(true);
    else if (!active && m_lastOnboarding)
        setChromeHidden(false);
    m_lastOnboarding = active;
    if (active && !m_tour && m_content && m_tourFactory)
        m_tour = m_tourFactory(m_model, m_content, [this] { finishOnboarding(); });
    // New, or moved over to new content, which hid it.
    if (active && m_tour && m_tour->isHidden()) {
        setReveal(m_reveal);
        placeOverlays();
        m_tour->show();
    } else if (!active && m_tour) {
        m_tour->hide();
        m_tour->deleteLater();
        m_tour.clear();
    }
}

void MainWindow::finishOnboarding()
{
    Preferences &prefs = m_model.preferences();
    prefs.setValue(QString::fromLatin1(PreferenceKey::onboardingDone), true);
    setChromeHidden(false);
    m_model.setFilter(AppModel::defaultFilter(m_model.scope(), prefs));
    m_model.reload();
    m_revealAnimation.stop();
    m_revealAnimation.setStartValue(m_reveal);
    m_revealAnimation.setEndValue(3600.0);
    m_revealAnimation.start();
    // On the engine clock, so tests move it by hand.
    runAfter(m_model.engine().clock(), 0.85, m_revealWait, [self = QPointer<MainWindow>(this)] {
        if (!self)
            return;
        self->m_model.setOnboardingActive(false);
        self->m_revealAnimation.stop();
        self->setReveal(0);
    });
}

// The tour shows everywhere but inside a centred circle of `reveal`.
void MainWindow::setReveal(qreal reveal)
{
    m_reveal = reveal;
    if (!m_tour)
        return;
    if (reveal <= 0) {
        m_tour->clearMask();
        return;
    }
    const QRect whole = m_tour->rect();
    const int d = int(std::ceil(reveal));
    const QRect circle(whole.center().x() - d / 2, whole.center().y() - d / 2, d, d);
    m_tour->setMask(QRegion(whole) - QRegion(circle, QRegion::Ellipse));
}

// ---- overlays and sheets

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_content && event->type() == QEvent::Resize)
        placeOverlays();
    if (watched == m_content && event->type() == QEvent::Paint && !m_searchClears)
        m_searchClearsSoon.start();
    // The toolbar and the splitter settle after the first arrangement.
    if (m_stripRow && ((watched == m_strip && event->type() == QEvent::Move) ||
                       (watched == m_sidebar && event->type() == QEvent::Resize)))
        arrangeToolbar();
    return QMainWindow::eventFilter(watched, event);
}

// Bottom to top: the notice, the palette, the tour.
void MainWindow::placeOverlays()
{
    if (!m_content)
        return;
    const QRect area = m_content->rect();
    if (auto *toast = qobject_cast<ToastView *>(m_toast)) {
        toast->place(area);
        toast->raise();
    }
    if (m_palette) {
        // The palette's backdrop covers the content; its panel sits inside.
        m_palette->setGeometry(area);
        m_palette->raise();
    }
    if (m_tour) {
        m_tour->setGeometry(area);
        setReveal(m_reveal);
        m_tour->raise();
    }
}

void MainWindow::followToast()
{
    const std::optional<Toast> &toast = m_model.toast();
    const std::optional<QUuid> id = toast ? std::optional<QUuid>(toast->id) : std::nullopt;
    if (id == m_toastId && (m_toast || !id))
        return;
    // A new notice replaces the old view and its countdown at once; a
    // notice that ends moves out.
    if (auto *old = qobject_cast<ToastView *>(m_toast); old && !toast)
        old->leave();
    else
        delete m_toast;
    m_toast.clear();
    m_toastId = id;
    if (toast && m_content) {
        m_toast = new ToastView(m_model, *toast, m_content);
        m_toast->show();
    }
    placeOverlays();
}

void MainWindow::followPalette()
{
    if (m_model.showPalette() && !m_palette && m_content) {
        // One still fading out is hidden now: drawn through its effect
        // beneath the new one, it would hold up the new one's first frame.
        // Deleted later, as its own key handling may be what opens this one.
        if (m_closingPalette) {
            m_closingPalette->hide();
            m_closingPalette->deleteLater();
        }
        // Made afresh each time it shows.
        auto *palette = new CommandPalette(m_model, m_settingsOpener, m_content);
        m_palette = palette;
        palette->show();
        placeOverlays();
        palette->field()->setFocus(Qt::PopupFocusReason);
    } else if (!m_model.showPalette() && m_palette) {
        // Fades out over 120 ms, then goes; a new one may open meanwhile.
        QWidget *closing = m_palette;
        m_palette.clear();
        m_closingPalette = closing;
        closing->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *fade = new QGraphicsOpacityEffect(closing);
        closing->setGraphicsEffect(fade);
        auto *fadeOut = new QPropertyAnimation(fade, "opacity", closing);
        fadeOut->setDuration(120);
        fadeOut->setStartValue(1.0);
        fadeOut->setEndValue(0.0);
        fadeOut->setEasingCurve(QEasingCurve::OutCubic);
        connect(fadeOut, &QPropertyAnimation::finished, closing, &QObject::deleteLater);
        fadeOut->start();
    }
}

bool MainWindow::sheetFlag(Sheet sheet) const
{
    switch (sheet) {
    case Sheet::addAccount: return m_model.showAddAccount();
    case Sheet::wrapped: return m_model.showWrapped();
    case Sheet::cleanup: return m_model.showCleanup();
    case Sheet::ask: return m_model.showAsk();
    }
    return false;
}

void MainWindow::setSheetFlag(Sheet sheet, bool on)
{
    switch (sheet) {
    case Sheet::addAccount: m_model.setShowAddAccount(on); break;
    case Sheet::wrapped: m_model.setShowWrapped(on); break;
    case Sheet::cleanup: m_model.setShowCleanup(on); break;
    case Sheet::ask: m_model.setShowAsk(on); break;
    }
}

// Window-modal and opened, never exec(): the event loop stays ours.
void MainWindow::followSheet(Sheet sheet)
{
    SheetSlot &slot = m_sheets[int(sheet)];
    const bool on = sheetFlag(sheet);
    if (on && !slot.dialog) {
        QDialog *dialog = slot.factory(m_model, this);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &QDialog::finished, this, [this, sheet] {
            if (sheetFlag(sheet))
                setSheetFlag(sheet, false);
        });
        slot.dialog = dialog;
        dialog->open();
    } else if (!on && slot.dialog) {
        slot.dialog->close();
    }
}

void MainWindow::newMessage()
{
    ComposeSeed seed;
    seed.accountId = m_model.defaultAccountId();
    m_model.openCompose(seed);
}

} // namespace DuzaZiver
