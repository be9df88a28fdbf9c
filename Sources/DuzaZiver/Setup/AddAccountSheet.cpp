/*
 * Runs the add-account dialog. Typing an address calls emailChanged, which picks a provider
 * preset, copies its servers into the fields through apply and, for the generic preset, starts
 * lookUp, a coroutine that pauses, asks for the domain's MX hosts and may apply a preset it finds.
 * Every state change ends in refresh, which shows and hides sections, sets texts, enables Connect
 * and refits the height at the fixed width. connectAccount copies the fields into CheckArguments
 * and starts check, which awaits the engine's addAccount and then either shows the error banner or
 * reloads the model and accepts. Both coroutines hold a QPointer to the sheet and a cancel token,
 * so they stop quietly when the sheet is gone, the address changes or Cancel is pressed.
 */
#include "Setup/AddAccountSheet.h"

#include "Model/AppModel.h"
#include "Model/Preferences.h"
#include "Model/Theme.h"
#include "Kit/Points.h"

#include "Engine/Engine.h"

#include <QCoroFuture>
#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <pwd.h>
#include <unistd.h>

#include <vector>

using namespace Velk;

namespace DuzaZiver {

namespace {

// Symbol fills: green marks a supported provider, orange marks the address hint and an unsupported
// provider, and red marks the error banner.
const QColor green(0x22, 0xA5, 0x59);
const QColor orange(0xF2, 0x91, 0x00);
const QColor red(0xE5, 0x3E, 0x3E);

// A label in the palette's placeholder colour, used for muted help text at the given pixel size.
QLabel *secondaryLabel(const QString &text, qreal pixels, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    Points::setFont(label, pixels);
    return label;
}

// A fixed 16-pixel square that setSymbol fills; the 14-pixel glyph leaves a small margin.
QLabel *symbolLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFixedSize(16, 16);
    return label;
}

void setSymbol(QLabel *label, QColor fill, QChar glyph)
{
    // The glyph is drawn at the label's device pixel ratio, so it is not scaled up later.
    label->setPixmap(Points::symbol(fill, glyph, 14, label->devicePixelRatioF()));
}

// A small busy bar in place of a spinner.
QProgressBar *busy(QWidget *parent)
{
    auto *bar = new QProgressBar(parent);
    // A range of 0 to 0 makes QProgressBar show its indeterminate busy animation instead of a
    // value.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(24, 8);
    return bar;
}

// A caption over a control.
QWidget *labeled(QLabel *caption, QWidget *control, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    // The caption and control are reparented into the box, so callers can create them with no
    // parent. The caption's colour and font are overridden here.
    caption->setParent(box);
    caption->setForegroundRole(QPalette::PlaceholderText);
    Points::setFont(caption, 11.5, QFont::Medium);
    column->addWidget(caption);
    control->setParent(box);
    column->addWidget(control);
    return box;
}

QLineEdit *field(QWidget *parent, qreal pixels = 0)
{
    auto *edit = new QLineEdit(parent);
    // A size of zero or less keeps the default font.
    if (pixels > 0)
        Points::setFont(edit, pixels);
    return edit;
}

QList<QString> addressPieces(const QString &email)
{
    return email.split(QLatin1Char('@'), Qt::SkipEmptyParts);
}

} // namespace

// A snapshot of the form taken when Connect is pressed. It is moved into check, so later edits do
// not reach the running check.
struct AddAccountSheet::CheckArguments {
    QString email;
    QString label;
    QString displayName;
    QString password;
    ProviderPreset preset;
    QString imapHost;
    qint64 imapPort;
    QString smtpHost;
    qint64 smtpPort;
    QString username;
};

// Seeds the display-name field with the system account's full name.
AddAccountSheet::AddAccountSheet(AppModel &model, QWidget *parent, Options options)
    : AddAccountSheet(model, parent, std::move(options), fullUserName())
{
}

AddAccountSheet::AddAccountSheet(AppModel &model, QWidget *parent, Options options, QString displayName)
    : QDialog(parent), m_model(model), m_options(std::move(options)), m_preset(ProviderPreset::preset(QStringLiteral("imap")))
{
    setWindowTitle(tr("Add Account"));
    // Window-modal: only the parent window is blocked.
    setWindowModality(Qt::WindowModal);
    // build must come first, because it creates every widget that the next lines fill.
    build();
    m_displayName->setText(displayName);
    // These are the same fallbacks that connectAccount passes when a port field does not parse.
    m_imapPort->setText(QStringLiteral("993"));
    m_smtpPort->setText(QStringLiteral("465"));
    // Sets visibility, texts and height for the empty address.
    refresh();
}

AddAccountSheet::~AddAccountSheet()
{
    // A waiting look-up ends at once; its answer has nowhere to go.
    if (m_lookup)
        m_lookup->cancel();
    // A running check is told to stop as well. check then returns on its cancelled token without
    // touching the sheet.
    if (m_adding)
        m_adding->cancel();
}

void AddAccountSheet::done(int result)
{
    // Only Rejected cancels. Accepted comes from check itself, after the engine has finished.
    if (result == QDialog::Rejected && m_adding)
        m_adding->cancel();
    QDialog::done(result);
}

AddAccountSheet *AddAccountSheet::present(AppModel &model, QWidget *window, Options options)
{
    // The main window only hides on close: it comes back first.
    window->show();
    window->raise();
    window->activateWindow();
    // The sheet is parented to the window, so it is deleted with the window if nothing else
    // deletes it first.
    return new AddAccountSheet(model, window, std::move(options));
}

void AddAccountSheet::follow(AppModel &model, QWidget *window, Options options)
{
    // A QPointer, so the handler sees null instead of a deleted window.
    QPointer<QWidget> owner(window);
    // Shared by every run of the handler. It holds the open sheet and becomes null when that sheet
    // is deleted, so a later true flag can open a new one.
    auto open = std::make_shared<QPointer<AddAccountSheet>>();
    // The window is the connection's context, so the connection ends with the window. The model is
    // captured by reference and must outlive the window.
    QObject::connect(&model, &AppModel::showAddAccountChanged, window, [&model, owner, open, options] {
        // Acts only when the flag is true, the window is alive and no sheet is already open.
        if (!model.showAddAccount() || !owner || *open)
            return;
        auto *sheet = present(model, owner, options);
        // Deleted on close, which also nulls the pointer held in open.
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        *open = sheet;
        // open() shows the sheet window-modal and returns at once, unlike exec().
        sheet->open();
    });
}

// ---- rules

bool AddAccountSheet::emailLooksValid(const QString &email)
{
    const QList<QString> pieces = addressPieces(email);
    return pieces.size() == 2 && pieces.at(1).contains(QLatin1Char('.')) && !email.contains(QLatin1Char(' '));
}

std::optional<QString> AddAccountSheet::suggestedAddress(const QString &email)
{
    const QList<QString> pieces = addressPieces(email);
    // Only an address in exactly two pieces can get a suggestion.
    if (pieces.size() != 2)
        return std::nullopt;
    const std::optional<QString> domain = ProviderPreset::typoSuggestion(pieces.at(1));
    if (!domain)
        return std::nullopt;
    // The local part is kept as typed, and the domain comes from typoSuggestion.
    return pieces.at(0) + QLatin1Char('@') + *domain;
}

qint64 AddAccountSheet::portNumber(const QString &text, qint64 fallback)
{
    // ASCII digits only: \d would take other scripts' digits.
    static const QRegularExpression number(QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
    // The pattern rejects empty text, blanks and trailing letters, so " 993" and "993a" give the
    // fallback. "-5" passes and comes back as -5.
    if (!number.match(text).hasMatch())
        return fallback;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // toLongLong fails on values past 64 bits, such as twenty nines, which the pattern alone lets
    // through.
    return ok ? value : fallback;
}

QString AddAccountSheet::trimmed(const QString &text)
{
    // Tab and every Unicode space separator, such as the no-break space, count as blank. Newlines
    // are kept.
    const auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype start = 0;
    qsizetype end = text.size();
    // start and end move inward and never cross, so an all-blank text gives an empty string.
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

QString AddAccountSheet::nameFromGecos(const QByteArray &gecos)
{
    // With no comma, indexOf is negative and the whole comment is taken. "Full Name,Room 1,,"
    // gives "Full Name".
    return QString::fromUtf8(gecos.left(gecos.indexOf(',') < 0 ? gecos.size() : gecos.indexOf(',')));
}

QString AddAccountSheet::fullUserName()
{
    // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    // A lookup error, no entry for the user id or a null comment field all give an empty name.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_gecos)
        return QString();
    // The entry's strings point into buffer, so the comment is copied into a QByteArray before
    // buffer is freed.
    return nameFromGecos(QByteArray(found->pw_gecos));
}

QString AddAccountSheet::email() const
{
    return m_email->text();
}

// ---- layout

void AddAccountSheet::build()
{
    // The size is set in refresh(): a layout constraint would let a wide
    // row widen the sheet past its 460.
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->setSizeConstraint(QLayout::SetNoConstraint);

    // Header
    auto *header = new QVBoxLayout;
    header->setContentsMargins(0, 26, 0, 18);
    header->setSpacing(6);
    auto *mark = new QLabel(this);
    // Drawn at the dialog's device pixel ratio.
    mark->setPixmap(Points::mark(44, devicePixelRatioF()));
    header->addWidget(mark, 0, Qt::AlignHCenter);
    // Its text is set in refresh, because it depends on whether any account exists yet.
    m_title = new QLabel(this);
    Points::setFont(m_title, 18, QFont::Bold);
    header->addWidget(m_title, 0, Qt::AlignHCenter);
    auto *promise = secondaryLabel(tr("Your mail goes straight from your provider to this computer. Your password is "
                                      "kept in the keyring and never sent to us."),
                                   12, this);
    promise->setWordWrap(true);
    promise->setAlignment(Qt::AlignHCenter);
    // Narrower than the sheet, so the wrapped promise keeps side margins and stays centred.
    promise->setFixedWidth(380);
    header->addWidget(promise, 0, Qt::AlignHCenter);
    stack->addLayout(header);

    // Form
    auto *form = new QVBoxLayout;
    form->setContentsMargins(28, 0, 28, 0);
    form->setSpacing(12);

    m_email = field(this);
    m_email->setObjectName(QStringLiteral("email"));
    m_email->setPlaceholderText(QStringLiteral("you@example.com"));
    // The filter takes Return in this field; see eventFilter.
    m_email->installEventFilter(this);
    form->addWidget(labeled(new QLabel(tr("Email address")), m_email, this));

    // The typo hint row. refresh shows it only when suggestedAddress gives an answer, so its fixed
    // symbol is drawn once here.
    m_hint = new QWidget(this);
    auto *hintRow = new QHBoxLayout(m_hint);
    hintRow->setContentsMargins(0, 0, 0, 0);
    hintRow->setSpacing(6);
    auto *hintSymbol = symbolLabel(m_hint);
    setSymbol(hintSymbol, orange, QLatin1Char('?'));
    // Stretches on both sides centre the row.
    hintRow->addStretch();
    hintRow->addWidget(hintSymbol);
    m_hintText = new QLabel(m_hint);
    Points::setFont(m_hintText, 12, QFont::Medium);
    hintRow->addWidget(m_hintText);
    m_useIt = new QPushButton(tr("Use It"), m_hint);
    // Not auto-default, so it never becomes the default button when focused, and Return still
    // reaches Connect.
    m_useIt->setAutoDefault(false);
    Points::setFont(m_useIt, 11);
    hintRow->addWidget(m_useIt);
    hintRow->addStretch();
    // The suggestion is computed again from the current text. setText then fires textChanged,
    // which runs emailChanged.
    connect(m_useIt, &QPushButton::clicked, this, [this] {
        if (const auto address = suggestedAddress(m_email->text()))
            m_email->setText(*address);
    });
    form->addWidget(m_hint);

    // The provider block
    m_provider = new QWidget(this);
    auto *block = new QVBoxLayout(m_provider);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(12);
    auto *providerRow = new QHBoxLayout;
    providerRow->setSpacing(6);
    providerRow->addStretch();
    m_providerSymbol = symbolLabel(m_provider);
    providerRow->addWidget(m_providerSymbol);
    m_providerName = new QLabel(m_provider);
    m_providerName->setObjectName(QStringLiteral("providerName"));
    Points::setFont(m_providerName, 12, QFont::Medium);
    providerRow->addWidget(m_providerName);
    // The busy row beside the provider name, visible while m_looking is set.
    m_lookingRow = new QWidget(m_provider);
    auto *lookingLayout = new QHBoxLayout(m_lookingRow);
    lookingLayout->setContentsMargins(0, 0, 0, 0);
    lookingLayout->setSpacing(6);
    lookingLayout->addWidget(busy(m_lookingRow));
    lookingLayout->addWidget(secondaryLabel(tr("Finding this domain's mail servers"), 11, m_lookingRow));
    providerRow->addWidget(m_lookingRow);
    providerRow->addStretch();
    block->addLayout(providerRow);

    // Shown for a supported preset. Otherwise m_unsupportedHelp takes its place, showing the
    // preset's help text.
    m_supported = new QWidget(m_provider);
    auto *supported = new QVBoxLayout(m_supported);
    supported->setContentsMargins(0, 0, 0, 0);
    supported->setSpacing(12);
    m_password = field(m_supported);
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->installEventFilter(this);
    // No parent yet: labeled reparents it, and refresh sets its text to "App password" or
    // "Password".
    m_passwordCaption = new QLabel;
    supported->addWidget(labeled(m_passwordCaption, m_password, m_supported));
    m_passwordHelp = secondaryLabel(QString(), 11.5, m_supported);
    m_passwordHelp->setWordWrap(true);
    m_passwordHelp->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    supported->addWidget(m_passwordHelp);
    // A flat button styled as a link. refresh sets its text and visibility.
    m_appPasswordPage = new QPushButton(m_supported);
    m_appPasswordPage->setFlat(true);
    m_appPasswordPage->setAutoDefault(false);
    m_appPasswordPage->setCursor(Qt::PointingHandCursor);
    m_appPasswordPage->setForegroundRole(QPalette::Link);
    m_appPasswordPage->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; color: palette(link); }"));
    Points::setFont(m_appPasswordPage, 12);
    supported->addWidget(m_appPasswordPage, 0, Qt::AlignLeft);
    connect(m_appPasswordPage, &QPushButton::clicked, this, [this] {
        // StrictMode rejects malformed URLs, and a URL without a scheme is not opened. This is the
        // same test refresh uses for visibility.
        const QUrl url(m_preset.appPasswordURL.value_or(QString()), QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty())
            QDesktopServices::openUrl(url);
    });
    m_displayName = field(m_supported);
    m_displayName->setObjectName(QStringLiteral("displayName"));
    supported->addWidget(labeled(new QLabel(tr("Your name, as recipients see it")), m_displayName, m_supported));

    // Flips m_showServers. apply also sets that flag: open for the generic preset, closed for a
    // known provider.
    m_serversToggle = new QToolButton(m_supported);
    m_serversToggle->setText(tr("Server settings"));
    m_serversToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_serversToggle->setAutoRaise(true);
    Points::setFont(m_serversToggle, 12);
    connect(m_serversToggle, &QToolButton::clicked, this, [this] {
        m_showServers = !m_showServers;
        refresh();
    });
    supported->addWidget(m_serversToggle, 0, Qt::AlignLeft);
    m_servers = new QWidget(m_supported);
    auto *servers = new QVBoxLayout(m_servers);
    servers->setContentsMargins(0, 0, 0, 0);
    servers->setSpacing(8);
    // Builds one host-and-port row and writes the new fields back through the pointer references,
    // with object names such as "imapHost" and "imapPort".
    const auto serverRow = [this, servers](const QString &caption, QLineEdit *&host, QLineEdit *&port, const char *name) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        host = field(m_servers, 12);
        host->setObjectName(QString::fromLatin1(name) + QStringLiteral("Host"));
        row->addWidget(labeled(new QLabel(caption), host, m_servers), 1);
        port = field(m_servers, 12);
        port->setObjectName(QString::fromLatin1(name) + QStringLiteral("Port"));
        // The port column stays narrow while the host takes the row's stretch of 1.
        port->setFixedWidth(64);
        row->addWidget(labeled(new QLabel(tr("Port")), port, m_servers));
        servers->addLayout(row);
    };
    serverRow(tr("Incoming (IMAP)"), m_imapHost, m_imapPort, "imap");
    serverRow(tr("Outgoing (SMTP)"), m_smtpHost, m_smtpPort, "smtp");
    m_username = field(m_servers, 12);
    m_username->setObjectName(QStringLiteral("username"));
    servers->addWidget(labeled(new QLabel(tr("User name")), m_username, m_servers));
    supported->addWidget(m_servers);
    block->addWidget(m_supported);

    m_unsupportedHelp = secondaryLabel(QString(), 12, m_provider);
    m_unsupportedHelp->setWordWrap(true);
    block->addWidget(m_unsupportedHelp);
    form->addWidget(m_provider);

    // The error banner
    m_banner = new QFrame(this);
    m_banner->setObjectName(QStringLiteral("banner"));
    m_banner->setStyleSheet(QStringLiteral("#banner { background: rgba(229, 62, 62, 20); border-radius: 8px; }"));
    auto *bannerRow = new QHBoxLayout(m_banner);
    bannerRow->setContentsMargins(10, 10, 10, 10);
    bannerRow->setSpacing(8);
    auto *bannerSymbol = symbolLabel(m_banner);
    setSymbol(bannerSymbol, red, QChar(0x2715));
    bannerRow->addWidget(bannerSymbol, 0, Qt::AlignTop);
    m_bannerText = new QLabel(m_banner);
    m_bannerText->setObjectName(QStringLiteral("bannerText"));
    m_bannerText->setWordWrap(true);
    m_bannerText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Points::setFont(m_bannerText, 12);
    bannerRow->addWidget(m_bannerText, 1);
    form->addWidget(m_banner);
    stack->addLayout(form);

    // Any edit runs refresh, so Connect's enabled state follows the fields. The address field goes
    // through emailChanged instead, which also picks a preset.
    for (QLineEdit *edit : {m_password, m_displayName, m_imapHost, m_imapPort, m_smtpHost, m_smtpPort, m_username})
        connect(edit, &QLineEdit::textChanged, this, &AddAccountSheet::refresh);
    connect(m_email, &QLineEdit::textChanged, this, &AddAccountSheet::emailChanged);

    stack->addSpacing(16);
    stack->addStretch(1); // the sheet's spare height goes here, never into the form
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    stack->addWidget(divider);

    // Buttons
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 16, 16, 16);
    m_cancel = new QPushButton(tr("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_cancel->setAutoDefault(false);
    // reject leads to done(Rejected), which cancels a running check.
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_cancel);
    buttons->addStretch();
    // Beside Connect, and given the room between the buttons: a sentence
    // longer than that wraps rather than running under Connect.
    m_checking = new QWidget(this);
    auto *checking = new QHBoxLayout(m_checking);
    checking->setContentsMargins(0, 0, 8, 0);
    checking->setSpacing(6);
    checking->addStretch();
    checking->addWidget(busy(m_checking));
    m_checkingText = secondaryLabel(tr("Checking with the mail server"), 12, m_checking);
    m_checkingText->setObjectName(QStringLiteral("checkingText"));
    m_checkingText->setWordWrap(true);
    checking->addWidget(m_checkingText);
    buttons->addWidget(m_checking, 1);
    m_connect = new QPushButton(tr("Connect"), this);
    m_connect->setObjectName(QStringLiteral("connect"));
    // The default button: Return in a field that the filter does not take presses Connect.
    m_connect->setDefault(true);
    // The accent is read once, when the sheet is built.
    const QColor accent = AccentTheme::color(AccentTheme::current(m_model.preferences()));
    m_connect->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px;"
                                            " padding: 5px 16px; font-weight: 600; }"
                                            " QPushButton:disabled { background: %2; color: rgba(255,255,255,170); }")
                                 .arg(accent.name(), accent.lighter(140).name()));
    connect(m_connect, &QPushButton::clicked, this, &AddAccountSheet::connectAccount);
    buttons->addWidget(m_connect);
    stack->addLayout(buttons);

    // finished fires on accept and reject alike, so every close clears the flag. The connection
    // ends when either the sheet or the model is destroyed.
    connect(this, &QDialog::finished, &m_model, [model = &m_model] { model->setShowAddAccount(false); });
}

void AddAccountSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The address field takes focus each time the sheet is shown.
    m_email->setFocus(Qt::OtherFocusReason);
}

bool AddAccountSheet::eventFilter(QObject *watched, QEvent *event)
{
    // Return would click the default button; here it moves on or connects.
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // In the address field, Return moves to the password only if the provider block shows
            // it. The key is consumed either way, so the default button does not fire.
            if (watched == m_email) {
                if (m_password->isVisible())
                    m_password->setFocus(Qt::TabFocusReason);
                return true;
            }
            if (watched == m_password) {
                // In the password field, Return calls connectAccount directly instead of going
                // through the Connect button.
                connectAccount();
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

// ---- state

QString AddAccountSheet::failureText(const std::exception_ptr &failure)
{
    try {
        // Rethrows the stored exception so its type can be tested. A KeychainError gets its own
        // text, and any other type falls through to the engine's wording.
        std::rethrow_exception(failure);
    } catch (const KeychainError &error) {
        // The sign-in worked; only the password could not be kept.
        return error.description() + tr(" The account was not added. Press Connect to try again.");
    } catch (...) {
    }
    return MailEngine::userText(failure);
}

void AddAccountSheet::refresh()
{
    const QString address = m_email->text();
    const bool valid = emailLooksValid(address);
    // The title depends on whether the model already has accounts.
    m_title->setText(m_model.accounts().isEmpty() ? tr("Add your first account") : tr("Add an account"));

    // A suggestion is looked for only when the address is valid.
    const std::optional<QString> suggestion = valid ? suggestedAddress(address) : std::nullopt;
    m_hint->setVisible(suggestion.has_value());
    if (suggestion)
        m_hintText->setText(tr("Did you mean ") + *suggestion + QLatin1Char('?'));

    m_provider->setVisible(valid);
    // The fallback preset has no provider name of its own to show.
    const bool generic = m_preset.id == QLatin1String("imap");
    if (m_preset.supported)
        setSymbol(m_providerSymbol, green, QChar(0x2713));
    else
        setSymbol(m_providerSymbol, orange, QLatin1Char('!'));
    m_providerName->setText(generic ? tr("Other mail service (IMAP)") : m_preset.name);
    m_lookingRow->setVisible(m_looking);
    m_supported->setVisible(m_preset.supported);
    m_unsupportedHelp->setVisible(!m_preset.supported);
    m_unsupportedHelp->setText(m_preset.passwordHelp);
    // A preset with an app-password page asks for an app password.
    m_passwordCaption->setText(m_preset.appPasswordURL ? tr("App password") : tr("Password"));
    m_passwordHelp->setText(m_preset.passwordHelp);
    const QUrl page(m_preset.appPasswordURL.value_or(QString()), QUrl::StrictMode);
    // Shown only when the page is a well-formed URL with a scheme, the same test the click handler
    // makes.
    m_appPasswordPage->setVisible(m_preset.appPasswordURL && page.isValid() && !page.scheme().isEmpty());
    m_appPasswordPage->setText(tr("Open the ") + m_preset.name + tr(" app password page"));
    m_serversToggle->setArrowType(m_showServers ? Qt::DownArrow : Qt::RightArrow);
    m_servers->setVisible(m_showServers);

    m_banner->setVisible(m_error.has_value());
    m_bannerText->setText(m_error.value_or(QString()));
    m_checking->setVisible(m_working);
    // The keyring text replaces the checking text once the engine reports that it is waiting on
    // the keyring.
    m_checkingText->setText(m_waitingForKeyring ? tr("Waiting for the keyring: unlock it to save the password")
                                                : tr("Checking with the mail server"));
    m_connect->setEnabled(connectAllowed());
    // Runs last, after every visibility change above.
    fitHeight();
}

// Sections come and go: the sheet takes the height its content needs at
// its fixed width. The inner layouts learn of a hidden section only when
// their layout requests are handled, so the sheet measures again after.
void AddAccountSheet::fitHeight()
{
    QLayout *stack = layout();
    // activate applies pending layout changes, so the measurement below includes sections just
    // shown or hidden.
    stack->activate();
    // Wrapped labels make the height depend on the width, so the height for the fixed 460 is asked
    // for. The sheet is never shorter than 420.
    const int content = stack->hasHeightForWidth() ? stack->totalHeightForWidth(460) : stack->totalSizeHint().height();
    const QSize size(460, std::max(420, content));
    // The size is set only when it differs, so calls from event after a layout request do not
    // resize an already fitted sheet.
    if (minimumSize() != size || maximumSize() != size)
        setFixedSize(size);
}

bool AddAccountSheet::event(QEvent *event)
{
    // The base class handles the request first, so the inner layouts are updated before fitHeight
    // measures them.
    const bool handled = QDialog::event(event);
    if (event->type() == QEvent::LayoutRequest)
        fitHeight();
    return handled;
}

bool AddAccountSheet::connectAllowed() const
{
    // Example: a valid address, a supported preset, a password and both hosts enable Connect, but
    // only while neither a look-up nor a check runs.
    return !m_working && !m_looking && emailLooksValid(m_email->text()) && m_preset.supported
        && !m_password->text().isEmpty() && !m_imapHost->text().isEmpty() && !m_smtpHost->text().isEmpty();
}

void AddAccountSheet::setError(std::optional<QString> error)
{
    // Only stores the text; callers run refresh to show it.
    m_error = std::move(error);
}

void AddAccountSheet::emailChanged()
{
    // A new address clears the old error and stops any look-up for the previous text.
    m_error.reset();
    if (m_lookup)
        m_lookup->cancel();
    m_looking = false;
    const QString address = m_email->text();
    if (!emailLooksValid(address)) {
        refresh();
        return;
    }
    // apply overwrites the server fields, including any earlier manual edits.
    apply(ProviderPreset::guess(address));
    // Only the generic preset starts an MX look-up.
    if (m_preset.id == QLatin1String("imap")) {
        const QString domain = address.mid(address.lastIndexOf(QLatin1Char('@')) + 1);
        m_looking = true;
        // A fresh token for each look-up, so the next edit cancels only this one.
        m_lookup = std::make_shared<TaskToken>();
        lookUp(QPointer<AddAccountSheet>(this), m_model.engine().clock(), m_options, domain, address, m_lookup);
    }
    refresh();
}

QCoro::Task<void> AddAccountSheet::lookUp(QPointer<AddAccountSheet> sheet, EngineClock &clock, Options options,
                                          QString domain, QString address, CancelToken token)
{
    // The pause comes first. Each edit cancels the previous token, and the test after the pause
    // then ends that task, so a burst of keystrokes leads to one query.
    auto sleepCall = clock.sleep(options.lookupDelay, token);
    co_await sleepCall;
    // The QPointer is null if the sheet was deleted during the pause.
    if (token->isCancelled() || !sheet)
        co_return;
    QFuture<QStringList> asking = MailDiscovery::mxHosts(domain, options.lookupLimit, options.resolver);
    const QStringList hosts = co_await asking;
    // The address is compared as well, so an answer for an earlier text is dropped.
    if (token->isCancelled() || !sheet || sheet->email() != address)
        co_return;
    sheet->m_looking = false;
    // If no preset is found, the generic preset and its fields stay as they are.
    if (const std::optional<ProviderPreset> found = MailDiscovery::preset(hosts, domain))
        sheet->apply(*found);
    sheet->refresh();
}

void AddAccountSheet::apply(const ProviderPreset &preset)
{
    m_preset = preset;
    // The blockers keep the five writes below from each running refresh; refresh runs once at the
    // end.
    const QSignalBlocker blockers[] = {QSignalBlocker(m_imapHost), QSignalBlocker(m_imapPort),
                                       QSignalBlocker(m_smtpHost), QSignalBlocker(m_smtpPort),
                                       QSignalBlocker(m_username)};
    m_imapHost->setText(preset.imapHost);
    m_imapPort->setText(QString::number(preset.imapPort));
    m_smtpHost->setText(preset.smtpHost);
    m_smtpPort->setText(QString::number(preset.smtpPort));
    // The user name defaults to the address.
    m_username->setText(m_email->text());
    m_showServers = preset.id == QLatin1String("imap");
    refresh();
}

void AddAccountSheet::connectAccount()
{
    // Guards against a second check from Return while one is running.
    if (m_working)
        return;
    m_error.reset();
    m_working = true;
    QString password = m_password->text();
    // Spaces are removed only for presets with an app-password page, so "abcd efgh" becomes
    // "abcdefgh".
    if (m_preset.appPasswordURL)
        password.remove(QLatin1Char(' '));
    // Values are in the order CheckArguments declares them. A port field holding "abc" becomes 993
    // or 465.
    CheckArguments arguments{
        trimmed(m_email->text()),
        m_label,
        m_displayName->text(),
        password,
        m_preset,
        trimmed(m_imapHost->text()),
        portNumber(m_imapPort->text(), 993),
        trimmed(m_smtpHost->text()),
        portNumber(m_smtpPort->text(), 465),
        m_username->text().isEmpty() ? m_email->text() : m_username->text(),
    };
    // The token is kept so that done and the destructor can cancel this check.
    m_adding = std::make_shared<TaskToken>();
    // Runs before the check starts, so Connect greys out and the busy row shows at once.
    refresh();
    check(QPointer<AddAccountSheet>(this), &m_model, std::move(arguments), m_adding);
}

// Holds the model, not the sheet: the engine is told of a Cancel through
// the token, and keeps nothing of a check cancelled.
QCoro::Task<void> AddAccountSheet::check(QPointer<AddAccountSheet> sheet, AppModel *model, CheckArguments arguments,
                                         CancelToken token)
{
    std::exception_ptr failure;
    // The engine calls this when it starts waiting on the keyring. It switches the busy text until
    // the check ends.
    MailEngine::AddingAccount following{token, [sheet] {
                                            if (!sheet)
                                                return;
                                            sheet->m_waitingForKeyring = true;
                                            sheet->refresh();
                                        }};
    try {
        auto adding = model->engine().addAccount(arguments.email, arguments.label, arguments.displayName,
                                                 arguments.password, arguments.preset, arguments.imapHost,
                                                 arguments.imapPort, arguments.smtpHost, arguments.smtpPort,
                                                 arguments.username, std::move(following));
        co_await adding;
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled check leaves the sheet alone, whether or not the sheet still exists.
    if (token->isCancelled())
        co_return;
    // Both flags are cleared before the outcome is shown, which re-enables Connect after a
    // failure.
    if (sheet) {
        sheet->m_working = false;
        sheet->m_waitingForKeyring = false;
    }
    if (failure) {
        if (sheet) {
            // refresh shows the banner with this text and re-enables Connect.
            sheet->setError(failureText(failure));
            sheet->refresh();
        }
        co_return;
    }
    // The model reloads even if the sheet is gone, because the engine finished without an error.
    model->reload();
    if (sheet)
        sheet->accept();
}

} // namespace DuzaZiver
