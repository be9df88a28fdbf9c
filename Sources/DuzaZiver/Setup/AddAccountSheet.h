#pragma once
// The sheet that adds a mail account: the address picks the provider's
// servers (a preset, or the domain's MX hosts after a pause), the engine
// checks the sign-in and stores the account. Window-modal over the main
// window; every way of closing it clears AppModel::showAddAccount.

#include "Analysis/MailDiscovery.h"
#include "Analysis/Providers.h"
#include "Engine/EngineClock.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>

#include <exception>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace DuzaZiver {

class AppModel;

// The MX look-up's resolver (none: the system's), its pause after the last
// edit and its time limit, in seconds.
struct AddAccountOptions {
    std::shared_ptr<Velk::MxResolver> resolver;
    double lookupDelay = 0.45;
    double lookupLimit = 4;
};

class AddAccountSheet final : public QDialog {
    Q_OBJECT
public:
    using Options = AddAccountOptions;

    AddAccountSheet(AppModel &model, QWidget *parent = nullptr, Options options = {});
    AddAccountSheet(AppModel &model, QWidget *parent, Options options, QString displayName);
    ~AddAccountSheet() override;

    // A fresh sheet over `window`, not yet open; the window (hidden on
    // close) shows and comes up first.
    static AddAccountSheet *present(AppModel &model, QWidget *window, Options options = {});
    // Presents one each time the model's flag goes true.
    static void follow(AppModel &model, QWidget *window, Options options = {});

    // ---- the address and the fields, as pure rules
    static bool emailLooksValid(const QString &email);
    static std::optional<QString> suggestedAddress(const QString &email);
    // A port text: an optional sign and ASCII digits only, fitting 64 bits;
    // anything else gives the fallback.
    static qint64 portNumber(const QString &text, qint64 fallback);
    // Blanks and tabs (white space that is not a line break) off both ends.
    static QString trimmed(const QString &text);
    // The first comma-separated field of a passwd comment.
    static QString nameFromGecos(const QByteArray &gecos);
    // The logged-in user's full name, or empty.
    static QString fullUserName();

    // ---- state, read by the views' tests
    const Velk::ProviderPreset &preset() const { return m_preset; }
    bool working() const { return m_working; }
    // The keyring has been asked to save the password and has not answered.
    bool waitingForKeyring() const { return m_waitingForKeyring; }
    bool looking() const { return m_looking; }
    std::optional<QString> error() const { return m_error; }
    bool showServers() const { return m_showServers; }
    QString email() const;

    // Copies a preset into the fields.
    void apply(const Velk::ProviderPreset &preset);
    // Starts the sign-in check; does nothing while one runs.
    void connectAccount();

    // Cancel (or Escape) also stops a check under way: nothing is kept.
    void done(int result) override;

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    struct CheckArguments;
    void build();
    void emailChanged();
    void refresh();
    void fitHeight();
    void setError(std::optional<QString> error);
    bool connectAllowed() const;
    // The banner's text for a failed check.
    static QString failureText(const std::exception_ptr &failure);
    static QCoro::Task<void> lookUp(QPointer<AddAccountSheet> sheet, Velk::EngineClock &clock, Options options,
                                    QString domain, QString address, Velk::CancelToken token);
    static QCoro::Task<void> check(QPointer<AddAccountSheet> sheet, AppModel *model, CheckArguments arguments,
                                   Velk::CancelToken token);

    AppModel &m_model;
    Options m_options;
    QString m_label; // no control edits it; handed over as it is
    Velk::ProviderPreset m_preset;
    bool m_showServers = false;
    bool m_working = false;
    bool m_waitingForKeyring = false;
    Velk::CancelToken m_adding; // the check under way
    std::optional<QString> m_error;
    bool m_looking = false;
    Velk::CancelToken m_lookup;

    QLabel *m_title = nullptr;
    QLineEdit *m_email = nullptr;
    QWidget *m_hint = nullptr;
    QLabel *m_hintText = nullptr;
    QPushButton *m_useIt = nullptr;
    QWidget *m_provider = nullptr;
    QLabel *m_providerSymbol = nullptr;
    QLabel *m_providerName = nullptr;
    QWidget *m_lookingRow = nullptr;
    QWidget *m_supported = nullptr;
    QLabel *m_passwordCaption = nullptr;
    QLineEdit *m_password = nullptr;
    QLabel *m_passwordHelp = nullptr;
    QPushButton *m_appPasswordPage = nullptr;
    QLineEdit *m_displayName = nullptr;
    QToolButton *m_serversToggle = nullptr;
    QWidget *m_servers = nullptr;
    QLineEdit *m_imapHost = nullptr;
    QLineEdit *m_imapPort = nullptr;
    QLineEdit *m_smtpHost = nullptr;
    QLineEdit *m_smtpPort = nullptr;
    QLineEdit *m_username = nullptr;
    QLabel *m_unsupportedHelp = nullptr;
    QWidget *m_banner = nullptr;
    QLabel *m_bannerText = nullptr;
    QWidget *m_checking = nullptr;
    QLabel *m_checkingText = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_connect = nullptr;
};

} // namespace DuzaZiver
