/*
 * The reading pane, a stack of three pages: several conversations selected, one conversation, and
 * nothing open. refresh picks among them from the model's selection and conversation. The
 * conversation page holds the header, the web view of the messages and one QuickReplyBar, which
 * placeQuickReply keeps or replaces per thread. The web view reports links, attachments and image
 * requests back to handle. Links go to a replaceable opener, and attachments are saved into the
 * cache folder by a coroutine and then shown in the file manager over D-Bus. refresh runs on model
 * signals and on the preference changes that alter the look.
 */
#include "Reading/ReaderView.h"

#include "Reading/ConversationHeader.h"
#include "Reading/QuickReplyBar.h"
#include "Reading/ReaderLook.h"

#include "Kit/Look.h"
#include "Model/AppModel.h"
#include "Model/DesktopIntegration.h"
#include "Model/Mark.h"
#include "Model/MenuKeys.h"
#include "Model/Preferences.h"
#include "Model/Symbols.h"
#include "Model/Theme.h"

#include "Analysis/Detection.h"
#include "Engine/Engine.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace DuzaZiver {

using Velk::MessageRecord;

namespace {

// Centred, and styled only when a style is given, so an empty style leaves the inherited look.
QLabel *plainLabel(const QString &text, QWidget *parent, const QString &style = QString())
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(Qt::AlignCenter);
    if (!style.isEmpty())
        label->setStyleSheet(style);
    return label;
}

// The logo mark, 56 points, outlined, at 90 %, in the accent of the moment.
class MarkView final : public QWidget {
public:
    MarkView(AppModel &model, QWidget *parent) : QWidget(parent), m_model(model) { setFixedSize(56, 56); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setOpacity(0.9);
        // Drawn outlined, and the accent is read at each paint, so a repaint picks up a changed
        // accent.
        Mark::paint(painter, QRectF(rect()), true, AccentTheme::color(AccentTheme::current(m_model.preferences())));
    }

private:
    AppModel &m_model;
};

// A page of the pane, over the text background.
QWidget *centredColumn(QWidget *parent, int spacing, QVBoxLayout **layout)
{
    // Equal stretches above and below centre the content vertically, and the inner widget is
    // centred horizontally. The content's layout is handed back through the out-parameter.
    auto *page = new QWidget(parent);
    page->setAutoFillBackground(true);
    page->setBackgroundRole(QPalette::Base);
    auto *outer = new QVBoxLayout(page);
    outer->addStretch(1);
    auto *inner = new QWidget(page);
    *layout = new QVBoxLayout(inner);
    (*layout)->setSpacing(spacing);
    (*layout)->setAlignment(Qt::AlignHCenter);
    outer->addWidget(inner, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    return page;
}

// The attachment streams into its file in the cache, which is then shown;
// ends quietly when the pane is gone.
QCoro::Task<> saveAttachment(QPointer<ReaderView> view, AppModel *model, qint64 messageId, QString section, QString name,
                             QUuid downloading, ReaderView::FileRevealer reveal)
{
    // The section is a stored one (the web view checks it); "/" is kept
    // out of the folder name all the same. The whole message has none.
    const QString folder = ReaderView::attachmentsFolder() + QLatin1Char('/') + QString::number(messageId) +
                           QLatin1Char('-') +
                           (section.isEmpty() ? QStringLiteral("message")
                                              : QString(section).replace(QLatin1Char('/'), QLatin1Char('_')));
    // The path is the cache folder, then "<id>-<section or message>", then the file name. Example:
    // id 42, section "1.2" and name "a/b.pdf" give ".../42-1.2/b.pdf".
    const QString path = folder + QLatin1Char('/') + ReaderView::attachmentFileName(name);
    QString failure;
    // Engine errors are caught and turned into text for a toast instead of leaving the coroutine.
    try {
        auto engineCall = model->engine().saveAttachment(messageId, section, path);
        co_await engineCall;
    } catch (...) {
        failure = Velk::MailEngine::userText(std::current_exception());
    }
    // Once the pane is gone, even a failure shows nothing.
    if (!view)
        co_return;
    if (!failure.isEmpty()) {
        model->show(Toast(failure, Toast::Action::none(), 5));
        co_return;
    }
    // Only our own notice goes: a newer one (an Undo, say) stays.
    if (model->toast() && model->toast()->id == downloading)
        model->perform(Toast::Action::none());
    // The model is held by QPointer because the file manager answers later. A file that could not
    // be shown is named by its path so it can still be found.
    reveal(path, [view, model = QPointer<AppModel>(model), path](bool shown) {
        if (!shown && model)
            model->show(Toast(QStringLiteral("No program on this computer can show the file. It was saved as ") + path,
                              Toast::Action::none(), 8));
        if (view)
            emit view->attachmentSaved(path);
    });
}

} // namespace

// The defaults open links with the desktop and show files through revealFile. setUrlOpener and the
// FileRevealer type allow other handlers.
ReaderView::ReaderView(AppModel &model, AssistantService &assistant, QWidget *parent)
    : QWidget(parent), m_model(model), m_assistant(assistant), m_openUrl([](const QUrl &url) { QDesktopServices::openUrl(url); }),
      m_reveal([this](const QString &path, std::function<void(bool)> done) { revealFile(this, path, std::move(done)); })
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack);

    // Several conversations selected.
    QVBoxLayout *multi = nullptr;
    // Pages are added as multi-selection, conversation, then empty. pane() and refresh treat Pane
    // values as stack indices, so this order must match the enum.
    QWidget *multiPage = centredColumn(m_stack, 14, &multi);
    auto *stack = new QLabel(multiPage);
    stack->setObjectName(QStringLiteral("selectionSymbol"));
    stack->setPixmap(Symbols::icon(QStringLiteral("square.stack.3d.up"), QColor(ReaderLook::quietColor()), 40).pixmap(40, 40));
    stack->setAlignment(Qt::AlignCenter);
    multi->addWidget(stack);
    m_selectionCount = plainLabel(QString(), multiPage, QStringLiteral("font-size: 16px; font-weight: 600;"));
    m_selectionCount->setObjectName(QStringLiteral("selectionCount"));
    multi->addWidget(m_selectionCount);
    auto *buttons = new QWidget(multiPage);
    auto *buttonRow = new QHBoxLayout(buttons);
    buttonRow->setSpacing(10);
    // Each button calls its AppModel member through a member-function pointer.
    const struct {
        const char *title;
        void (AppModel::*action)();
    } actions[] = {{"Archive", &AppModel::archiveSelection},
                   {"Mark Read or Unread", &AppModel::toggleRead},
                   {"Move to Trash", &AppModel::trashSelection}};
    for (const auto &entry : actions) {
        auto *button = new QPushButton(QString::fromLatin1(entry.title), buttons);
        // The pointer is captured by value for each button.
        connect(button, &QPushButton::clicked, this, [this, action = entry.action] { (m_model.*action)(); });
        buttonRow->addWidget(button);
    }
    multi->addWidget(buttons);
    m_stack->addWidget(multiPage);

    // One conversation.
    auto *conversation = new QWidget(m_stack);
    auto *column = new QVBoxLayout(conversation);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_header = new ConversationHeader(model, assistant, conversation);
    column->addWidget(m_header);
    column->addWidget(new Divider(conversation));
    m_web = new MailWebView(conversation);
    column->addWidget(m_web, 1);
    column->addWidget(new Divider(conversation));
    m_conversationPage = conversation;
    m_stack->addWidget(conversation);
    // The model is held by QPointer because the web view may ask for images after it is gone; it
    // then gets an empty map.
    m_web->setInlineImageLoader([model = QPointer<AppModel>(&m_model)](qint64 id) -> QCoro::Task<QHash<QString, QString>> {
        if (!model)
            co_return {};
        auto engineCall = model->engine().inlineImages(id);
        co_return co_await engineCall;
    });
    // Links, attachment clicks and image requests from the page all arrive in handle.
    connect(m_web, &MailWebView::pageEvent, this, &ReaderView::handle);

    // Nothing open.
    QVBoxLayout *empty = nullptr;
    QWidget *emptyPage = centredColumn(m_stack, 12, &empty);
    auto *mark = new MarkView(m_model, emptyPage);
    empty->addWidget(mark, 0, Qt::AlignHCenter);
    m_emptyTitle = plainLabel(QString(), emptyPage, QStringLiteral("font-size: 16px; font-weight: 600;"));
    m_emptyTitle->setObjectName(QStringLiteral("emptyTitle"));
    empty->addWidget(m_emptyTitle);
    m_welcome = new QWidget(emptyPage);
    m_welcome->setObjectName(QStringLiteral("welcome"));
    // The column's own 12 points, and 4 more above the button.
    auto *welcome = new QVBoxLayout(m_welcome);
    welcome->setContentsMargins(0, 0, 0, 0);
    welcome->setSpacing(0);
    QLabel *explanation = plainLabel(
        QStringLiteral("Add a mail account to get started. Your mail goes straight from your provider to this computer."),
        m_welcome, QStringLiteral("font-size: 13px; color: %1;").arg(ReaderLook::quietColor()));
    explanation->setObjectName(QStringLiteral("welcomeText"));
    explanation->setWordWrap(true);
    // Wrapped at 340 points and as tall as its lines: the centred column
    // gives a wrapped label only its guessed size, which cut the lines off.
    explanation->ensurePolished();
    explanation->setFixedSize(340, explanation->heightForWidth(340));
    welcome->addWidget(explanation, 0, Qt::AlignHCenter);
    auto *add = new QPushButton(QStringLiteral("Add Account"), m_welcome);
    add->setObjectName(QStringLiteral("addAccount"));
    m_addAccount = add;
    welcome->addSpacing(12 + 4);
    connect(add, &QPushButton::clicked, this, [this] { m_model.setShowAddAccount(true); });
    welcome->addWidget(add, 0, Qt::AlignHCenter);
    empty->addWidget(m_welcome);
    m_hints = new QWidget(emptyPage);
    m_hints->setObjectName(QStringLiteral("hints"));
    auto *grid = new QGridLayout(m_hints);
    grid->setContentsMargins(0, 6, 0, 0);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(6);
    // The palette shortcut's text comes from MenuKeys, so the hint matches the menu.
    const QString palette = MenuKeys::text(MenuKeys::palette);
    const QList<QPair<QString, QString>> hints = {{QStringLiteral("J  K"), QStringLiteral("Next and previous conversation")},
                                                  {QStringLiteral("E"), QStringLiteral("Done: archive")},
                                                  {QStringLiteral("H"), QStringLiteral("Remind me later: snooze")},
                                                  {QStringLiteral("R"), QStringLiteral("Reply")},
                                                  {palette, QStringLiteral("Every command, and search")}};
    // Row i holds the key, right-aligned in column 0, and its meaning in column 1.
    for (int i = 0; i < hints.size(); ++i) {
        QLabel *key = plainLabel(hints[i].first, m_hints,
                                 QStringLiteral("font-size: 11px; font-weight: 600; padding: 2px 7px; border-radius: 5px;"
                                                " background: rgba(128,128,128,0.14);"));
        grid->addWidget(key, i, 0, Qt::AlignRight);
        QLabel *meaning = plainLabel(hints[i].second, m_hints, QStringLiteral("font-size: 12px; color: %1;").arg(ReaderLook::quietColor()));
        meaning->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        grid->addWidget(meaning, i, 1);
    }
    empty->addWidget(m_hints);
    m_stack->addWidget(emptyPage);

    // The selection, the open conversation, the accounts and the threads with images allowed all
    // redraw the pane.
    for (auto signal : {&AppModel::selectionAssigned, &AppModel::conversationChanged, &AppModel::accountsChanged,
                        &AppModel::imagesAllowedThreadsChanged})
        connect(&m_model, signal, this, &ReaderView::refresh);
    connect(&m_model.preferences(), &Preferences::changed, this, [this](const QString &key) {
        // Accent and appearance change the web view's look, and the image preference changes what
        // it loads.
        if (key == QLatin1String(PreferenceKey::themeAccent) || key == QLatin1String(PreferenceKey::themeAppearance) ||
            key == QLatin1String(PreferenceKey::alwaysLoadImages))
            refresh();
    });
    refresh();
}

ReaderView::Pane ReaderView::pane() const
{
    // The stack's index read back as a Pane, given the page order set in the constructor.
    return Pane(m_stack->currentIndex());
}

void ReaderView::setUrlOpener(std::function<void(const QUrl &)> open)
{
    // The header gets the same opener, so its links and the web view's go to one place.
    m_openUrl = open;
    m_header->setUrlOpener(std::move(open));
}

ThreadHTML::Look ReaderView::look() const
{
    // The palette carries the app's appearance, whichever mode chose it.
    const bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
    return {AccentTheme::word(AccentTheme::current(m_model.preferences())), dark};
}

bool ReaderView::imagesAllowed() const
{
    const QList<MessageRecord> &conversation = m_model.conversation();
    // Allowed for the thread of the conversation's first message, or everywhere by preference.
    return (!conversation.isEmpty() && m_model.imagesAllowedThreads().contains(conversation.first().threadId)) ||
           m_model.preferences().alwaysLoadImages();
}

void ReaderView::refresh()
{
    const QList<MessageRecord> &conversation = m_model.conversation();
    // A multiple selection wins even when a conversation is loaded.
    if (m_model.selection().size() > 1) {
        m_selectionCount->setText(QStringLiteral("%1 conversations selected").arg(m_model.selection().size()));
        m_stack->setCurrentIndex(int(Pane::multiSelection));
    } else if (!conversation.isEmpty()) {
        m_header->setMessages(conversation);
        m_web->setConversation(conversation, m_model.accounts(), imagesAllowed(), look(), m_model.bodyFailures(),
                               m_model.bodiesFetching());
        // The newest message, the list's last, is the one the bar replies to.
        placeQuickReply(conversation.last());
        m_stack->setCurrentIndex(int(Pane::conversation));
    } else {
        const bool noAccounts = m_model.accounts().isEmpty();
        // The prominent button, in the accent of the moment.
        m_addAccount->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                           " font-size: 14px; font-weight: 600; padding: 7px 18px; }")
                .arg(AccentTheme::hex(AccentTheme::current(m_model.preferences()))));
        // With no accounts the page welcomes and offers Add Account. Otherwise it shows the key
        // hints.
        m_emptyTitle->setText(noAccounts ? QStringLiteral("Welcome to DuzaZiver") : QStringLiteral("No conversation selected"));
        m_welcome->setVisible(noAccounts);
        m_hints->setVisible(!noAccounts);
        m_stack->setCurrentIndex(int(Pane::empty));
    }
}

// One bar per conversation: another thread starts a fresh one, a newer
// message in the same thread keeps what was typed.
void ReaderView::placeQuickReply(const MessageRecord &newest)
{
    // Same thread: the bar keeps its typed text and gets the newer message.
    if (m_quickReply && m_quickReply->message().threadId == newest.threadId) {
        m_quickReply->setMessage(newest);
        return;
    }
    // A new thread gets a fresh bar. The first time there is none yet and the delete does nothing.
    delete m_quickReply;
    m_quickReply = new QuickReplyBar(m_model, m_assistant, newest, m_conversationPage);
    // Added at the bottom of the column, under the second divider.
    static_cast<QVBoxLayout *>(m_conversationPage->layout())->addWidget(m_quickReply);
}

void ReaderView::handle(const MailWebView::Event &event)
{
    switch (event.kind) {
    case MailWebView::Event::Kind::link:
        // The link is cleaned by Detection before it is opened.
        m_openUrl(Velk::Detection::cleanedLink(event.url));
        break;
    case MailWebView::Event::Kind::attachment:
        openAttachment(event.messageId, event.section, event.name);
        break;
    case MailWebView::Event::Kind::loadImages:
        if (!m_model.conversation().isEmpty()) {
            // The set is copied, extended by this thread and handed back through the model's
            // setter. refresh is tied to the model's imagesAllowedThreadsChanged signal.
            ThreadIdSet allowed = m_model.imagesAllowedThreads();
            allowed.insert(m_model.conversation().first().threadId);
            m_model.setImagesAllowedThreads(allowed);
        }
        break;
    }
}

void ReaderView::openAttachment(qint64 messageId, const QString &section, const QString &name)
{
    // The notice's id goes with the task, so only this notice is taken down when the file is
    // saved.
    const Toast downloading(QStringLiteral("Downloading ") + name, Toast::Action::none(), 30);
    m_model.show(downloading);
    // Started and not awaited: the coroutine runs on and reports through toasts and
    // attachmentSaved.
    saveAttachment(this, &m_model, messageId, section, name, downloading.id, m_reveal);
}

QString ReaderView::attachmentsFolder()
{
    // Under the platform's generic cache location.
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/DuzaZiver/Attachments");
}

QString ReaderView::attachmentFileName(const QString &name)
{
    // Only the last path segment, with NUL characters then removed. Examples: "../x" becomes "x",
    // and "dir/" becomes empty and so "attachment".
    QString last = name.section(QLatin1Char('/'), -1);
    last.replace(QLatin1Char('/'), QLatin1Char('_'));
    last.remove(QChar(0));
    // "." and ".." would name the folder or its parent, not a file.
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return QStringLiteral("attachment");
    return last;
}

void ReaderView::revealFile(QObject *owner, const QString &path, std::function<void(bool)> done)
{
    // Asks a file manager over the session bus to show the file in its folder, using the ShowItems
    // method of the FileManager1 interface.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // A list of file URLs and an empty startup id.
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // A 5 second timeout. The watcher is parented to owner and deletes itself when it finishes.
    auto *shown = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000), owner);
    QObject::connect(shown, &QDBusPendingCallWatcher::finished, owner, [owner, shown, path, done] {
        shown->deleteLater();
        // A reply without error counts as shown.
        if (!shown->isError()) {
            done(true);
            return;
        }
        const QString folder = QFileInfo(path).absolutePath();
        // Otherwise the folder is opened with the default program for directories. done gets true
        // only when one exists and the open succeeds.
        askDefaultApplication(owner, QStringLiteral("inode/directory"), [folder, done](bool found) {
            done(found && QDesktopServices::openUrl(QUrl::fromLocalFile(folder)));
        });
    });
}

} // namespace DuzaZiver
