/*
 * Builds the AI settings tab and keeps it in step with the stored preferences, the assistant and
 * the keyring. Only refresh writes state into the widgets. User actions either write a preference,
 * which comes back through Preferences::changed into refresh, or go through readKey. readKey makes
 * any keyring change and then re-reads whether a key is held, on a background task, before storing
 * the flag and refreshing. test sends one small request with the chosen model and shows the
 * outcome; until the constructor's first readKey finishes, the key flag is empty, so Remove stays
 * hidden and Test stays off.
 */
#include "Assistant/AISettings.h"

#include "Analysis/Providers.h"
#include "Records/Background.h"
#include "Assistant/Assistant.h"
#include "Assistant/ClaudeClient.h"
#include "Model/Preferences.h"
#include "Model/Theme.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoroFuture>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace DuzaZiver {

namespace {

// Converted once when the file loads; the same account name is used to delete, save and read the
// key.
const QString keyAccount = QString::fromUtf16(ClaudeClient::keyAccount);

// A wrapping plain-text caption at 11.5 points, dimmed to 0.62, used for the provider note, the
// test result and the key note.
QLabel *note(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(11.5);
    label->setFont(font);
    AppearanceMode::dimText(label, 0.62);
    return label;
}

// Only a missing key yields the fallback; a key stored with an empty value returns an empty string
// instead.
QString storedText(const Preferences &preferences, const char *key, const QString &absent)
{
    return preferences.contains(QLatin1String(key)) ? preferences.value(QLatin1String(key)).toString() : absent;
}

} // namespace

AISettings::AISettings(Preferences &preferences, QWidget *parent) : QWidget(parent), m_preferences(preferences)
{
    auto *column = new QVBoxLayout(this);

    m_enabled = new QCheckBox(QStringLiteral("Offer summaries, suggested replies, drafts and Ask AI"), this);
    m_enabled->setObjectName(QStringLiteral("aiEnabled"));
    column->addWidget(m_enabled);

    auto *where = new QGroupBox(QStringLiteral("Where it runs"), this);
    auto *whereLayout = new QVBoxLayout(where);
    m_onDevice = new QRadioButton(QStringLiteral("On this computer (on-device model)"), where);
    m_onDevice->setObjectName(QStringLiteral("apple"));
    m_claude = new QRadioButton(QStringLiteral("Claude, with your own API key"), where);
    m_claude->setObjectName(QStringLiteral("claude"));
    m_providers = new QButtonGroup(this);
    m_providers->addButton(m_onDevice);
    m_providers->addButton(m_claude);
    m_providerNote = note(where);
    m_providerNote->setObjectName(QStringLiteral("providerNote"));
    whereLayout->addWidget(m_onDevice);
    whereLayout->addWidget(m_claude);
    whereLayout->addWidget(m_providerNote);
    column->addWidget(where);

    m_claudeSection = new QGroupBox(QStringLiteral("Claude"), this);
    m_claudeSection->setObjectName(QStringLiteral("claudeSection"));
    auto *claudeLayout = new QVBoxLayout(m_claudeSection);
    auto *keyRow = new QHBoxLayout;
    m_key = new QLineEdit(m_claudeSection);
    m_key->setObjectName(QStringLiteral("key"));
    m_key->setEchoMode(QLineEdit::Password);
    m_save = new QPushButton(QStringLiteral("Save"), m_claudeSection);
    m_save->setObjectName(QStringLiteral("save"));
    m_remove = new QPushButton(QStringLiteral("Remove"), m_claudeSection);
    m_remove->setObjectName(QStringLiteral("remove"));
    keyRow->addWidget(m_key, 1);
    keyRow->addWidget(m_save);
    keyRow->addWidget(m_remove);
    claudeLayout->addLayout(keyRow);
    auto *modelForm = new QFormLayout;
    m_model = new QComboBox(m_claudeSection);
    m_model->setObjectName(QStringLiteral("model"));
    for (ClaudeModel::Case model : ClaudeModel::allCases())
        m_model->addItem(ClaudeModel::title(model), ClaudeModel::word(model));
    modelForm->addRow(QStringLiteral("Model"), m_model);
    claudeLayout->addLayout(modelForm);
    auto *testRow = new QHBoxLayout;
    m_test = new QPushButton(QStringLiteral("Test Key"), m_claudeSection);
    m_test->setObjectName(QStringLiteral("test"));
    m_testResult = note(m_claudeSection);
    m_testResult->setObjectName(QStringLiteral("testResult"));
    testRow->addWidget(m_test);
    testRow->addWidget(m_testResult, 1);
    claudeLayout->addLayout(testRow);
    QLabel *keyNoteLabel = note(m_claudeSection);
    keyNoteLabel->setObjectName(QStringLiteral("keyNote"));
    keyNoteLabel->setText(keyNote());
    claudeLayout->addWidget(keyNoteLabel);
    column->addWidget(m_claudeSection);
    column->addStretch(1);

    // Each control writes only its own preference; the change returns through
    // Preferences::changed, and refresh then redraws the whole tab.
    connect(m_enabled, &QCheckBox::toggled, this,
            [this](bool on) { m_preferences.setValue(QLatin1String(PreferenceKey::aiEnabled), on); });
    connect(m_providers, &QButtonGroup::buttonClicked, this, [this](QAbstractButton *button) {
        m_preferences.setValue(QLatin1String(PreferenceKey::aiProvider),
                               AIProvider::word(button == m_claude ? AIProvider::claude : AIProvider::apple));
    });
    // activated fires only on a user's choice, so the selection that refresh sets in code is never
    // written back.
    connect(m_model, &QComboBox::activated, this, [this](int index) {
        m_preferences.setValue(QLatin1String(PreferenceKey::claudeModel), m_model->itemData(index).toString());
    });
    // Refreshes on every keystroke, so Save turns on as soon as the field holds more than blanks.
    connect(m_key, &QLineEdit::textChanged, this, &AISettings::refresh);
    connect(m_save, &QPushButton::clicked, this, &AISettings::save);
    connect(m_remove, &QPushButton::clicked, this, &AISettings::remove);
    connect(m_test, &QPushButton::clicked, this, [this] { test(); });
    connect(&m_preferences, &Preferences::changed, this, &AISettings::refresh);
    // Also redraws on assistant changes, since the provider note reads
    // Assistant::onDeviceAvailable.
    connect(&Assistant::shared(), &Assistant::changed, this, &AISettings::refresh);

    refresh();
    // The first keyring read; until it completes, m_hasKey is empty and counts as no key.
    readKey(KeyChange::none);
}

QString AISettings::keyNote()
{
    // The host comes from the client's endpoint URL, so the note names the host the requests are
    // built for.
    return QStringLiteral("The key is kept in your computer's keyring and is only ever sent to ")
        + ClaudeClient::endpoint().url.host() + QStringLiteral(". Usage is billed by Anthropic to your key.");
}

void AISettings::refresh()
{
    // Blocked so that setting the box from the preference does not emit toggled and write the same
    // value back.
    const QSignalBlocker enabledBlocker(m_enabled);
    m_enabled->setChecked(m_preferences.aiEnabled());

    // The raw word: one that names neither choice checks neither.
    const QString provider = storedText(m_preferences, PreferenceKey::aiProvider, QStringLiteral("apple"));
    const std::optional<AIProvider::Case> chosen = AIProvider::fromWord(provider);
    // An exclusive group cannot have both buttons off, so exclusivity is lifted while they are set
    // and restored only when the word names a provider. A stored "Claude" matches nothing, leaves
    // both unchecked and keeps the group non-exclusive.
    m_providers->setExclusive(false);
    m_onDevice->setChecked(chosen == AIProvider::apple);
    m_claude->setChecked(chosen == AIProvider::claude);
    m_providers->setExclusive(chosen.has_value());

    // Only the exact word "apple" gets the on-device note; any other word, known or not, gets the
    // note about sending mail with the key.
    if (provider == QLatin1String("apple"))
        m_providerNote->setText(Assistant::onDeviceAvailable()
                                    ? QStringLiteral("Runs on the on-device model on this computer. Nothing is sent anywhere.")
                                    : QStringLiteral("This computer has no on-device AI model. The rest of DuzaZiver "
                                                     "works without it."));
    else
        m_providerNote->setText(QStringLiteral("When you use an AI feature, the emails involved in that request are "
                                               "sent from this computer to Anthropic with your key. Nothing passes "
                                               "through DuzaZiver, and nothing is sent until you ask."));
    m_claudeSection->setVisible(provider == QLatin1String("claude"));

    // With no stored model, the opus word is looked up. A word that no item carries makes findData
    // return -1, which leaves the picker with no current item.
    const QString model = storedText(m_preferences, PreferenceKey::claudeModel, ClaudeModel::word(ClaudeModel::opus));
    const QSignalBlocker modelBlocker(m_model);
    m_model->setCurrentIndex(m_model->findData(model));

    // An unread flag counts as no key: Remove is hidden and Test is off.
    const bool hasKey = m_hasKey.value_or(false);
    m_key->setPlaceholderText(hasKey ? QStringLiteral("A key is saved in your keyring")
                                     : QStringLiteral("Paste your Claude API key"));
    // Save needs more than spaces and tabs. A saved key never returns to the field; only the
    // placeholder hints at it.
    m_save->setEnabled(!trimmedBlanks(m_key->text()).isEmpty());
    m_remove->setVisible(hasKey);
    m_test->setText(m_testing ? QStringLiteral("Testing") : QStringLiteral("Test Key"));
    // Test needs a saved key and no test in flight, which are the same two conditions test checks
    // itself.
    m_test->setEnabled(!m_testing && hasKey);
    m_testResult->setVisible(m_result.has_value());
    m_testResult->setText(m_result.value_or(QString()));
}

void AISettings::save()
{
    // The field is emptied before the asynchronous save so the key does not stay on screen. The
    // old result belonged to the previous key, so it is cleared.
    const QString key = m_key->text().trimmed();
    m_key->clear();
    m_result.reset();
    refresh();
    readKey(KeyChange::save, key);
}

void AISettings::remove()
{
    // Shown as gone at once; readKey then sets the flag from what the keyring actually holds.
    m_hasKey = false;
    m_result.reset();
    refresh();
    readKey(KeyChange::remove);
}

QCoro::Task<> AISettings::readKey(KeyChange change, QString key)
{
    // Only the latest change counts when they overlap. A failed save is
    // dropped: the flag then shows what the keyring really holds.
    const int read = ++m_keyReads;
    // The widget may be destroyed while the keyring work runs, so this guard is checked after the
    // await, before any member is touched.
    const QPointer<AISettings> self(this);
    // Captures copies of change and key only, never this, so the background work needs nothing
    // from the widget.
    auto changing = Velk::inBackground([change, key] {
        if (change == KeyChange::remove) {
            Velk::Keychain::deletePassword(keyAccount);
        } else if (change == KeyChange::save) {
            try {
                Velk::Keychain::setPassword(key, keyAccount);
            } catch (const Velk::KeychainError &) {
            }
        }
        const std::optional<QString> saved = Velk::Keychain::password(keyAccount);
        // A stored empty password counts as no key.
        return saved && !saved->isEmpty();
    });
    const bool hasKey = co_await changing;
    // Runs even when the widget is gone or a newer read has started, because the keyring did
    // change.
    if (change != KeyChange::none)
        Assistant::refreshKey();
    // self is checked first, so m_keyReads is read only while the widget exists. Example: a quick
    // save then remove take reads 1 and 2; when read 1 finishes, m_keyReads is 2 and its result is
    // dropped.
    if (!self || read != m_keyReads)
        co_return;
    m_hasKey = hasKey;
    refresh();
}

QCoro::Task<> AISettings::test()
{
    if (m_testing || !m_hasKey.value_or(false))
        co_return;
    m_testing = true;
    m_result.reset();
    refresh();
    const QPointer<AISettings> self(this);
    // An unset model reaches fromStored as an empty string, which it maps to opus.
    const ClaudeModel::Case model =
        ClaudeModel::fromStored(storedText(m_preferences, PreferenceKey::claudeModel, QString()));
    // Kept when the request completes without throwing; the reply itself is not examined.
    QString result = QStringLiteral("The key works.");
    try {
        auto request = ClaudeClient::complete(QStringLiteral("Reply with the single word OK."),
                                              QStringLiteral("Say OK."), model, std::nullopt, 16000);
        co_await request;
    } catch (...) {
        // Errors other than AIError and AITransportError describe as empty; that case becomes the
        // generic failure text below.
        result = descriptionOf(std::current_exception());
    }
    // Called whatever the outcome, even if the widget is gone.
    Assistant::refreshKey();
    if (!self)
        co_return;
    m_testing = false;
    m_result = result.isEmpty() ? QStringLiteral("The test failed.") : result;
    refresh();
}

} // namespace DuzaZiver
