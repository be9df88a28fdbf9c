#pragma once
// The settings window: six tabs over the stored preferences. Each control
// writes its key at once and follows later writes from other windows; the
// undo window and the send delay also go straight to the running engine.

#include "Model/Theme.h"

#include <QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QTabWidget;
class QVBoxLayout;

namespace DuzaZiver {

class AppModel;
class DesktopColorScheme;
class SystemNotifier;

// The line over a shortcut scheme's cheat sheet.
QString shortcutDescription(ShortcutPreset::Case preset);

struct SettingsOptions {
    SystemNotifier *notifier = nullptr;          // none: the shared one
    const DesktopColorScheme *desktop = nullptr; // for the System mode
    QWidget *aiSettings = nullptr;               // the AI tab's content
};

class SettingsView final : public QWidget {
    Q_OBJECT
public:
    using Options = SettingsOptions;
    explicit SettingsView(AppModel &model, QWidget *parent = nullptr, Options options = {});
    ~SettingsView() override;

    QTabWidget *tabs() const { return m_tabs; }

    // Shows the database file in the file manager, or, without one, opens
    // its folder when that exists. Gives what was done: "file", "folder" or
    // "nothing".
    static QCoro::Task<QString> revealDatabase(QString path);

    // Text cut after `lines` lines at `width` pixels, with an ellipsis.
    static QString cutToLines(const QString &text, const QFont &font, int width, int lines);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void styleSegments();
    void tintAiSymbol();
    QWidget *buildGeneral();
    QWidget *buildAppearance();
    QWidget *buildAccounts();
    QWidget *buildShortcuts();
    QWidget *buildPrivacy();
    void load(const QString &key);
    void loadAll();
    void loadAccounts();
    void tint();
    static QCoro::Task<void> removeAccount(AppModel *model, QString id);

    AppModel &m_model;
    Options m_options;
    QTabWidget *m_tabs = nullptr;
    QWidget *m_aiTab = nullptr;

    QComboBox *m_undo = nullptr;
    QComboBox *m_sendDelay = nullptr;
    QCheckBox *m_showNotch = nullptr;
    QCheckBox *m_systemNotifications = nullptr;
    QCheckBox *m_notifyBulk = nullptr;
    QList<QAbstractButton *> m_layouts;
    QList<QAbstractButton *> m_modes;
    QList<QAbstractButton *> m_accents;
    QList<QAbstractButton *> m_densities;
    QListWidget *m_accounts = nullptr;
    QList<QAbstractButton *> m_presets;
    QLabel *m_presetText = nullptr;
    QListWidget *m_shortcuts = nullptr;
    QCheckBox *m_alwaysLoadImages = nullptr;
};

} // namespace DuzaZiver
