#pragma once
// The settings window's "AI" tab: the AI features on or off, where the
// model runs, the Claude model, and the key in the keyring, saved,
// removed or tested with one small request. The key is never shown again
// once saved. Main thread; the keyring is only ever read off it.

#include <QCoroTask>
#include <QWidget>

#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace DuzaZiver {

class Preferences;

class AISettings final : public QWidget {
    Q_OBJECT
public:
    explicit AISettings(Preferences &preferences, QWidget *parent = nullptr);

    // The key note's host: where the key is ever sent.
    static QString keyNote();
    // Whether the keyring held a key when last read; none until then.
    std::optional<bool> hasKey() const { return m_hasKey; }
    bool isTesting() const { return m_testing; }

private:
    void save();
    void remove();
    QCoro::Task<> test();
    enum class KeyChange { none, save, remove };
    // Makes the change off the main thread, then reads the flag afresh.
    QCoro::Task<> readKey(KeyChange change, QString key = QString());
    void refresh();

    Preferences &m_preferences;
    QCheckBox *m_enabled = nullptr;
    QButtonGroup *m_providers = nullptr;
    QRadioButton *m_onDevice = nullptr;
    QRadioButton *m_claude = nullptr;
    QLabel *m_providerNote = nullptr;
    QGroupBox *m_claudeSection = nullptr;
    QLineEdit *m_key = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_remove = nullptr;
    QComboBox *m_model = nullptr;
    QPushButton *m_test = nullptr;
    QLabel *m_testResult = nullptr;

    std::optional<bool> m_hasKey;
    bool m_testing = false;
    std::optional<QString> m_result;
    int m_keyReads = 0;
};

} // namespace DuzaZiver
