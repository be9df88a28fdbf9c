/*
 * Builds the tray's inbox in two forms from one list of rows: MenuBarInbox is a fixed-width popup
 * widget, and MenuBarMenu fills a QMenu for hosts that show only menus. Both read their rows
 * through MenuBarInboxRows::unread, label the count with header, and send a chosen conversation to
 * MenuBarInboxRows::show, so the two forms act alike. Each one rebuilds its content from scratch
 * when it opens, and again on AppModel::reloaded while it is visible; nothing is patched in place.
 * The shell is reached only through the MenuBarCommands callbacks, and each of these is checked
 * for being empty before it is called.
 */
#include "Notifications/MenuBarInbox.h"

#include "Kit/Look.h"
#include "Model/AppModel.h"
#include "Model/Format.h"
#include "Kit/DrawnViews.h"

#include "Store/Store.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace DuzaZiver {

namespace {

QString shownName(const Velk::MessageRecord &message)
{
    // A sender with no display name is shown by address, so a row never has a blank name.
    return message.fromName.isEmpty() ? message.fromAddress : message.fromName;
}

QLabel *plainLabel(const QString &text, const QFont &font)
{
    auto *label = new QLabel(text);
    // Plain text keeps sender-supplied names and subjects from being read as rich text when they
    // look like markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    return label;
}

// A label that elides its one line to the width it gets.
class LineLabel final : public QLabel {
public:
    LineLabel(const QString &text, const QFont &font) : m_full(text)
    {
        setTextFormat(Qt::PlainText);
        setFont(font);
        // An ignored horizontal policy stops the full text's width from widening the layout, so
        // the label takes only the width the row gives it.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setText(text);
    }
    const QString &fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        // Elision always starts from m_full rather than the shown text, so a label that grows
        // again gets back the characters it lost.
        setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
    }

private:
    QString m_full;
};

// One conversation: the whole rectangle is the button.
class InboxRow final : public QWidget {
public:
    InboxRow(const Velk::ThreadSummary &thread, const QDateTime &now, const QColor &deep, std::function<void()> chosen)
        : m_chosen(std::move(chosen))
    {
        const Velk::MessageRecord &message = thread.message;
        setObjectName(QStringLiteral("row"));
        setCursor(Qt::PointingHandCursor);
        // With WA_Hover, Qt repaints the row when the pointer enters or leaves, which is what
        // makes the hover fill below appear and disappear.
        setAttribute(Qt::WA_Hover);
        auto *row = new QHBoxLayout(this);
        // These margins match the header and footer's 14 px sides, so names line up with the
        // title.
        row->setContentsMargins(14, 6, 14, 6);
        row->setSpacing(9);
        auto *avatar = new AvatarView(message.fromName, message.fromAddress, 26);
        avatar->setFixedSize(26, 26);
        row->addWidget(avatar, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto *top = new QHBoxLayout;
        auto *name = new LineLabel(shownName(message), Look::font(12, QFont::DemiBold));
        name->setObjectName(QStringLiteral("sender"));
        top->addWidget(name, 1);
        auto *date = plainLabel(Format::listDate(message.sentDate(), now), Look::font(10));
        date->setForegroundRole(QPalette::PlaceholderText);
        top->addWidget(date);
        texts->addLayout(top);
        auto *subject = new LineLabel(message.subject, Look::font(11.5));
        subject->setObjectName(QStringLiteral("subject"));
        texts->addWidget(subject);
        // The code line appears only for messages with a sign-in code, so rows differ in height.
        if (!message.otpCode.isEmpty()) {
            auto *code = plainLabel(QStringLiteral("Code ") + message.otpCode, Look::codeFont(11, QFont::DemiBold));
            code->setObjectName(QStringLiteral("code"));
            QPalette palette = code->palette();
            palette.setColor(QPalette::WindowText, deep);
            code->setPalette(palette);
            texts->addWidget(code);
        }
        row->addLayout(texts, 1);
    }

    void choose()
    {
        // An empty callback makes the row inert instead of throwing std::bad_function_call.
        if (m_chosen)
            m_chosen();
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The click counts only if the left button is released inside the row, so pressing and
        // then dragging off cancels it.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            choose();
    }
    void paintEvent(QPaintEvent *) override
    {
        // Nothing is painted unless the pointer is over the row; the hover state is a 15% tint of
        // the palette highlight.
        if (!underMouse())
            return;
        QPainter p(this);
        p.fillRect(rect(), Look::withAlpha(palette().color(QPalette::Highlight), 0.15));
    }

private:
    std::function<void()> m_chosen;
};

QPushButton *linkButton(const QString &title)
{
    auto *button = new QPushButton(title);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(Look::font(12));
    // The style sheet drops the button frame and padding and takes the palette's link colour, so
    // the button reads as a text link.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: palette(link); }"));
    return button;
}

} // namespace

namespace MenuBarInboxRows {

QList<Velk::ThreadSummary> unread(AppModel &model)
{
    QList<Velk::ThreadSummary> threads;
    try {
        // Any exception from the store ends the read with no rows, so the popup and the menu show
        // "all caught up" instead of failing.
        threads = model.store().threads(Velk::MailboxScope::ofRole(Velk::FolderRole::inbox), std::nullopt, 60, 0);
    } catch (const std::exception &) {
        return {};
    }
    QList<Velk::ThreadSummary> rows;
    // Only the 60 threads read above are examined. For example, if 3 of them are unread, 3 rows
    // come back, and an unread thread older than those 60 is never shown.
    for (const Velk::ThreadSummary &thread : threads) {
        if (thread.unread > 0)
            rows.append(thread);
        // The check comes after the append, so the loop stops as soon as the sixth unread thread
        // is added.
        if (rows.size() == 6)
            break;
    }
    return rows;
}

QString header(qint64 unreadTotal)
{
    if (unreadTotal == 0)
        return QStringLiteral("No unread mail");
    // QLocale() uses the default locale, so group separators follow the user's settings.
    return QLocale().toString(unreadTotal) + QStringLiteral(" unread");
}

void show(AppModel &model, const Velk::MessageRecord &message, const MenuBarCommands &commands)
{
    // The code goes to the clipboard before any window changes, so it is already there when the
    // conversation appears.
    if (!message.otpCode.isEmpty())
        model.copyCode(message.otpCode);
    if (commands.showMain)
        commands.showMain();
    // The inbox-role scope is chosen first, then the thread is selected, and selectionChanged is
    // raised directly because setSelection alone is followed by it here.
    model.select(Velk::MailboxScope::ofRole(Velk::FolderRole::inbox));
    model.setSelection({message.threadId});
    model.selectionChanged();
}

void newMessage(AppModel &model, const MenuBarCommands &commands)
{
    if (commands.showMain)
        commands.showMain();
    ComposeSeed seed;
    // A new message always starts from the default account; nothing else in the seed is set.
    seed.accountId = model.defaultAccountId();
    model.openCompose(seed);
}

} // namespace MenuBarInboxRows

MenuBarInbox::MenuBarInbox(AppModel &model, MenuBarCommands commands, QWidget *parent)
    : QWidget(parent), m_model(model), m_commands(std::move(commands))
{
    setObjectName(QStringLiteral("menuBarInbox"));
    // Each LineLabel elides to whatever this fixed width leaves after avatar, margins and date.
    setFixedWidth(340);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(14, 10, 14, 10);
    header->addWidget(plainLabel(QStringLiteral("DuzaZiver"), Look::font(13, QFont::Bold)));
    header->addStretch(1);
    m_count = plainLabel(QString(), Look::font(11));
    m_count->setObjectName(QStringLiteral("unreadCount"));
    m_count->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(m_count);
    column->addLayout(header);
    column->addWidget(new Divider);

    // m_body holds only the rows or the empty label; refresh empties and refills it, while the
    // header and footer stay.
    m_body = new QVBoxLayout;
    m_body->setSpacing(0);
    column->addLayout(m_body);
    column->addSpacing(4);
    column->addWidget(new Divider);

    // Every footer command closes the popup first, through the shell's close callback when one is
    // given.
    const auto done = [this] {
        if (m_commands.close)
            m_commands.close();
    };
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(14, 10, 14, 10);
    footer->setSpacing(14);
    auto *open = linkButton(QStringLiteral("Open DuzaZiver"));
    open->setObjectName(QStringLiteral("openMain"));
    connect(open, &QPushButton::clicked, this, [this, done] {
        done();
        if (m_commands.showMain)
            m_commands.showMain();
    });
    auto *compose = linkButton(QStringLiteral("New Message"));
    compose->setObjectName(QStringLiteral("newMessage"));
    connect(compose, &QPushButton::clicked, this, [this, done] {
        done();
        MenuBarInboxRows::newMessage(m_model, m_commands);
    });
    auto *check = new QToolButton;
    check->setObjectName(QStringLiteral("checkMail"));
    check->setText(QStringLiteral("\u21BB"));
    check->setIcon(QIcon::fromTheme(QStringLiteral("view-refresh")));
    check->setAutoRaise(true);
    check->setToolTip(QStringLiteral("Check for new mail"));
    connect(check, &QToolButton::clicked, this, [this, done] {
        done();
        // The refresh button only starts a sync of all accounts; the rows change later through the
        // model's reload.
        m_model.engine().syncAll();
    });
    footer->addWidget(open);
    footer->addWidget(compose);
    footer->addStretch(1);
    footer->addWidget(check);
    column->addLayout(footer);

    // Reloads while hidden are skipped, because showEvent rebuilds the rows on the next opening
    // anyway.
    connect(&m_model, &AppModel::reloaded, this, [this] {
        if (isVisible())
            refresh();
    });
    // Only the count label is updated here; the rows wait for the next reload or opening.
    connect(&m_model, &AppModel::unreadTotalChanged, this, [this] {
        if (isVisible())
            m_count->setText(MenuBarInboxRows::header(m_model.unreadTotal()));
    });
    // The initial build gives the widget its size before it is ever shown.
    refresh();
}

void MenuBarInbox::showEvent(QShowEvent *event)
{
    // The refresh runs before the base show handling, so the popup opens with current rows and the
    // size adjustSize gave it.
    refresh();
    QWidget::showEvent(event);
}

void MenuBarInbox::refresh()
{
    m_count->setText(MenuBarInboxRows::header(m_model.unreadTotal()));
    while (QLayoutItem *item = m_body->takeAt(0)) {
        // A click on a row can end here (opening the message reloads the
        // model): that row goes once its click has returned.
        if (QWidget *widget = item->widget()) {
            // Detaching hides the widget from the popup at once, while deleteLater keeps the
            // object alive until control returns to the event loop.
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    // m_rows held pointers to the widgets just detached, so it is cleared before new rows are
    // added.
    m_rows.clear();
    const QList<Velk::ThreadSummary> threads = MenuBarInboxRows::unread(m_model);
    if (threads.isEmpty()) {
        auto *empty = plainLabel(QStringLiteral("You are all caught up."), Look::font(12));
        empty->setObjectName(QStringLiteral("caughtUp"));
        empty->setForegroundRole(QPalette::PlaceholderText);
        empty->setAlignment(Qt::AlignCenter);
        empty->setContentsMargins(0, 22, 0, 22);
        m_body->addWidget(empty);
    }
    const QDateTime now = m_model.now();
    const QColor deep = Look::accentDeep(m_model.preferences());
    for (const Velk::ThreadSummary &thread : threads) {
        // The message is captured by value because threads is a local list that is gone when the
        // row is clicked.
        auto *row = new InboxRow(thread, now, deep, [this, message = thread.message] {
            if (m_commands.close)
                m_commands.close();
            MenuBarInboxRows::show(m_model, message, m_commands);
        });
        m_body->addWidget(row);
        m_rows.append(row);
    }
    // adjustSize lets the popup's height follow the number of rows: one empty label, or up to six
    // rows.
    adjustSize();
}

MenuBarMenu::MenuBarMenu(QMenu &menu, AppModel &model, MenuBarCommands commands, QObject *parent)
    : QObject(parent), m_menu(menu), m_model(model), m_commands(std::move(commands))
{
    // The menu is rebuilt on every aboutToShow, so it never shows rows from an earlier opening.
    connect(&m_menu, &QMenu::aboutToShow, this, &MenuBarMenu::fill);
    connect(&m_model, &AppModel::reloaded, this, [this] {
        if (m_menu.isVisible())
            fill();
    });
}

void MenuBarMenu::fill()
{
    // The previous items have the menu as parent; deleting them removes them from the menu, and
    // the shell's own actions stay.
    qDeleteAll(m_items);
    m_items.clear();
    // Once the old items are gone, the first action left is the shell's first command. New items
    // go before it, so the inbox part stays on top; with an empty menu, value(0) is null and
    // insertAction appends.
    QAction *before = m_menu.actions().value(0);
    const auto add = [&](QAction *action) {
        m_menu.insertAction(before, action);
        m_items.append(action);
    };
    // The header is disabled so it shows as a title line and cannot be triggered.
    auto *header = new QAction(QStringLiteral("DuzaZiver \u2014 ") + MenuBarInboxRows::header(m_model.unreadTotal()), &m_menu);
    header->setEnabled(false);
    add(header);
    const QList<Velk::ThreadSummary> threads = MenuBarInboxRows::unread(m_model);
    if (threads.isEmpty()) {
        auto *empty = new QAction(QStringLiteral("You are all caught up."), &m_menu);
        empty->setEnabled(false);
        add(empty);
    }
    for (const Velk::ThreadSummary &thread : threads) {
        const Velk::MessageRecord &message = thread.message;
        QString text = shownName(message) + QStringLiteral(": ") + message.subject;
        if (!message.otpCode.isEmpty())
            text += QStringLiteral(" (Code ") + message.otpCode + QLatin1Char(')');
        // A lone "&" would mark a shortcut and vanish.
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        auto *item = new QAction(text, &m_menu);
        // Menu items do not close anything themselves; the menu closes on its own after a trigger,
        // so only show is called.
        connect(item, &QAction::triggered, this, [this, message] { MenuBarInboxRows::show(m_model, message, m_commands); });
        add(item);
    }
    // The separator is the last inserted item, so it sits between the inbox part and the shell's
    // commands.
    auto *separator = new QAction(&m_menu);
    separator->setSeparator(true);
    add(separator);
}

} // namespace DuzaZiver
