#pragma once
// The main window "main": the sidebar, the conversation list and the reader
// pane in one of three layouts, the window toolbar with the search field and
// New Message, the notice, the palette and the welcome tour laid over the
// content, and the four sheets. It keeps no mail data: every view reads the
// model and every action is a model call.

#include "MainWindow/ReaderToolbar.h"
#include "Model/AppModel.h"
#include "Model/Theme.h"

#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

#include <array>
#include <functional>
#include <optional>

class QLineEdit;
class QSplitter;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QHBoxLayout;

namespace DuzaZiver {

class SidebarView;
class ThreadListView;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    enum class Sheet { addAccount, wrapped, cleanup, ask };
    // A sheet's view, made when its flag turns true; the window opens it
    // window-modal. The shell gives each sheet's area its factory; a sheet
    // without one opens as a titled placeholder.
    using SheetFactory = std::function<QDialog *(AppModel &, QWidget *parent)>;
    // The tour's view over the whole content; it calls `finish` at its end.
    // None until the shell gives one: no tour is shown.
    using TourFactory = std::function<QWidget *(AppModel &, QWidget *parent, std::function<void()> finish)>;
    using PaneFactory = std::function<QWidget *(AppModel &, QWidget *parent)>;

    explicit MainWindow(AppModel &model, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Where the window's geometry is kept: $XDG_STATE_HOME/DuzaZiver.
    static QString geometryFile();
    // Off: the window still starts from the kept geometry but never writes
    // it (the screenshot harness sizes the window for its images).
    void setKeepsGeometry(bool keeps) { m_keepsGeometry = keeps; }

    // What the window installs in the model each time it comes on screen.
    void setComposeOpener(AppModel::ComposeOpener opener) { m_opener = std::move(opener); }
    void setSheetFactory(Sheet sheet, SheetFactory factory);
    void setTourFactory(TourFactory factory);
    // The reader pane: the content is built anew with it at once.
    void setReaderFactory(PaneFactory factory);
    // What the palette's "Open Settings" calls.
    void setSettingsOpener(std::function<void()> opener) { m_settingsOpener = std::move(opener); }

    // ---- parts, as they are now (a rebuild makes new ones)
    AppModel &model() const { return m_model; }
    QWidget *content() const { return m_content; }
    SidebarView *sidebar() const { return m_sidebar; }
    ThreadListView *threadList() const { return m_list; }
    QWidget *reader() const { return m_reader; }
    QToolBar *toolbar() const { return m_toolbar; }
    QLineEdit *searchField() const { return m_search; }
    QToolButton *newMessageButton() const { return m_newMessage; }
    QToolButton *backButton() const { return m_back; }
    QWidget *readerToolbar(int group) const { return m_readerGroups.at(group); }
    ReaderToolbar *readerTools() const { return m_readerTools; }
    QWidget *toastView() const { return m_toast; }
    QWidget *paletteView() const { return m_palette; }
    QWidget *tourView() const { return m_tour; }
    QDialog *sheet(Sheet sheet) const { return m_sheets.at(int(sheet)).dialog; }
    QSplitter *currentSplitter() const;

    WindowLayout::Case layout() const { return m_layout; }
    bool sidebarCollapsed() const { return m_sidebarCollapsed; }
    void setSidebarCollapsed(bool collapsed);
    bool chromeHidden() const { return m_chromeHidden; }
    qreal reveal() const { return m_reveal; }

    void newMessage();
    void finishOnboarding();

signals:
    // The window is on screen for the first time.
    void firstShown();
    // Each time the content comes on screen (each show, each accent
    // rebuild), after the compose opener went in.
    void cameOnScreen();

public:
    // No menu to hide the toolbar.
    QMenu *createPopupMenu() override { return nullptr; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct SheetSlot {
        SheetFactory factory;
        QPointer<QDialog> dialog;
    };

    void buildContent();
    void rebuildContent();
    bool isDark() const;
    void buildToolbar();
    void arrangeToolbar();
    void applyLayout();
    void updateFocusPane();
    void comesOnScreen();
    void startTour();
    void setChromeHidden(bool hidden);
    void setReveal(qreal reveal);
    void followOnboarding();
    void followSheet(Sheet sheet);
    void followPalette();
    void followToast();
    void placeOverlays();
    void followPreference(const QString &key);
    bool sheetFlag(Sheet sheet) const;
    void setSheetFlag(Sheet sheet, bool on);
    void saveGeometryToFile() const;

    AppModel &m_model;
    AppModel::ComposeOpener m_opener;
    TourFactory m_tourFactory;
    PaneFactory m_readerFactory;
    std::function<void()> m_settingsOpener;
    std::array<SheetSlot, 4> m_sheets;

    QPointer<QWidget> m_content;
    QToolBar *m_toolbar = nullptr;
    QPointer<QWidget> m_strip;
    QHBoxLayout *m_stripRow = nullptr;
    QLineEdit *m_search = nullptr;
    QToolButton *m_newMessage = nullptr;
    QToolButton *m_back = nullptr;
    std::array<QWidget *, 2> m_readerGroups{};
    QPointer<ReaderToolbar> m_readerTools;
    SidebarView *m_sidebar = nullptr;
    ThreadListView *m_list = nullptr;
    QWidget *m_reader = nullptr;
    QStackedWidget *m_layouts = nullptr;
    std::array<QSplitter *, 3> m_splitters{};
    QSplitter *m_stackedInner = nullptr;
    QStackedWidget *m_focusStack = nullptr;
    QPointer<QWidget> m_toast;
    QPointer<QWidget> m_palette;
    QPointer<QWidget> m_closingPalette; // fading out
    QPointer<QWidget> m_tour;
    QVariantAnimation m_revealAnimation;
    // The wait before the reveal ends; cancelled with the window, so the
    // waiting task ends and frees itself even if the clock never fires.
    Velk::CancelToken m_revealWait = std::make_shared<Velk::TaskToken>();

    WindowLayout::Case m_layout = WindowLayout::columns;
    bool m_sidebarCollapsed = false;
    bool m_chromeHidden = false;
    qreal m_reveal = 0;
    bool m_shown = false;
    bool m_keepsGeometry = true;
    // The search field's clear button, from the pass after the first paint on.
    QTimer m_searchClearsSoon;
    bool m_searchClears = false;

    // The hooks act on a change, never on the first value.
    ThreadIdSet m_lastSelection;
    ListFilter m_lastFilter;
    QString m_lastSearch;
    QString m_lastLayoutWord;
    QString m_lastAccentWord;
    bool m_lastDark = false;
    bool m_rebuildPending = false;
    bool m_lastOnboarding = false;
    std::optional<QUuid> m_toastId;
};

} // namespace DuzaZiver
