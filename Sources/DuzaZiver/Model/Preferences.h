#pragma once
// The user's settings: one value per key in QSettings("DuzaZiver",
// "DuzaZiver"), that is $XDG_CONFIG_HOME/DuzaZiver/DuzaZiver.conf. The file
// gives values back as text, so each typed reader parses the text and applies
// its key's rule for an absent or unrecognised value. Every write through
// this object emits changed(key).

#include "Model/Theme.h"

#include <QObject>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>

namespace DuzaZiver {

struct CustomTab;

namespace PreferenceKey {
inline constexpr const char *alwaysLoadImages = "alwaysLoadImages";
inline constexpr const char *undoWindow = "undoWindow";
inline constexpr const char *sendDelay = "sendDelay";
inline constexpr const char *notifyBulk = "notifyBulk";
inline constexpr const char *showNotch = "showNotch";
inline constexpr const char *shortcutPreset = "shortcutPreset";
inline constexpr const char *systemNotifications = "systemNotifications";
inline constexpr const char *themeAppearance = "themeAppearance";
inline constexpr const char *themeAccent = "themeAccent";
inline constexpr const char *listDensity = "listDensity";
inline constexpr const char *windowLayout = "windowLayout";
inline constexpr const char *peopleFirst = "peopleFirst";
inline constexpr const char *customTabs = "customTabs";
inline constexpr const char *paletteRecent = "paletteRecent";
inline constexpr const char *onboardingDone = "onboardingDone";
inline constexpr const char *aiEnabled = "aiEnabled";
inline constexpr const char *aiProvider = "aiProvider";
inline constexpr const char *claudeModel = "claudeModel";
} // namespace PreferenceKey

class Preferences final : public QObject {
    Q_OBJECT
public:
    // The user's settings file.
    explicit Preferences(QObject *parent = nullptr);
    // A settings file at that path, in the same format (tests, the harness).
    explicit Preferences(const QString &filePath, QObject *parent = nullptr);
    ~Preferences() override;

    // The eighteen keys.
    static const QStringList &keys();

    bool contains(const QString &key) const;
    // The stored value as the file gives it back (text, or bytes for data).
    QVariant value(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);

    // ---- typed readers; each reads the file afresh
    bool alwaysLoadImages() const;         // absent: false
    // Seconds; none when absent, not a number, or outside 0 to 86,400 (the
    // engine then keeps its default).
    std::optional<double> undoWindow() const;
    std::optional<double> sendDelay() const;
    bool notifyBulk() const;               // absent: false
    bool showNotch() const;                // absent: true
    ShortcutPreset::Case shortcutPreset() const;
    bool systemNotifications() const;      // absent: true
    AppearanceMode::Case themeAppearance() const;
    AccentTheme::Case themeAccent() const;
    ListDensity::Case listDensity() const;
    WindowLayout::Case windowLayout() const;
    // Absent counts as false for the list; the tour's Split step shows an
    // absent key as the people-first choice.
    bool peopleFirst() const;
    bool peopleFirstForTour() const;
    // No tabs when absent, not data, or not an array of complete tabs.
    QList<CustomTab> customTabs() const;
    // Stores the tabs as JSON data.
    void setCustomTabs(const QList<CustomTab> &tabs);
    // Newest first, empty pieces dropped.
    QStringList paletteRecent() const;
    // The palette ran a command: it goes first, at most five are kept.
    void notePaletteCommand(const QString &commandId);
    bool onboardingDone() const;           // absent: false
    bool aiEnabled() const;                // absent: true
    // "claude" only for that word; "apple" otherwise.
    QString aiProvider() const;
    // One of the three model names; the first for any other word.
    QString claudeModel() const;
    static const QStringList &claudeModels();

signals:
    void changed(const QString &key);

private:
    std::optional<bool> storedBool(const char *key) const;
    std::optional<double> storedSeconds(const char *key) const;
    QString storedText(const char *key) const;

    std::unique_ptr<QSettings> m_settings;
};

} // namespace DuzaZiver
