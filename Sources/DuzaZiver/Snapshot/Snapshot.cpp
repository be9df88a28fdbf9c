/*
 * Runs the screenshot script against the live model and quits the program when it ends. run()
 * checks for a model, holds the appearance and hands a shared Run to a coroutine that runs
 * script(). script() shows the main window, waits, then takes either the welcome tour or the full
 * run. Most steps change model state or the windowLayout preference, wait through wait() so the
 * event loop draws the change, and then capture the window or a sheet into m_folder; some views
 * are instead built off screen and exported. finish() quits with 1 when any write failed.
 */
#include "Snapshot/SnapshotRun.h"

#include "Assistant/Assistant.h"
#include "Kit/Look.h"
#include "MainWindow/MainWindow.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"
#include "Model/Theme.h"
#include "Notifications/MenuBarInbox.h"
#include "Notifications/NotchCard.h"
#include "Shell/App.h"
#include "Kit/DrawnViews.h"
#include "Wrapped/Wrapped.h"

#include "Store/Store.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <memory>

namespace DuzaZiver::Snapshot {

namespace {

void printLine(std::FILE *stream, const QString &line)
{
    // Flushing after each line lets a reader of the stream see each line as soon as it is written,
    // in order with the other stream.
    std::fputs(qPrintable(line + QLatin1Char('\n')), stream);
    std::fflush(stream);
}

QString word(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The newest message of the first conversation in list order whose subject
// holds the text, with case.
std::optional<Velk::ThreadSummary> firstThread(const AppModel &model, const QString &subject)
{
    for (const Velk::ThreadSummary &thread : model.threads()) {
        if (thread.message.subject.contains(subject, Qt::CaseSensitive))
            return thread;
    }
    return std::nullopt;
}

// Walks the conversation from its end, so the latest message with a non-empty invite wins; nullopt
// when the conversation is empty or has none.
std::optional<Velk::MessageRecord> lastInvitation(const AppModel &model)
{
    const QList<Velk::MessageRecord> &conversation = model.conversation();
    for (auto it = conversation.crbegin(); it != conversation.crend(); ++it) {
        if (!it->invite.isEmpty())
            return *it;
    }
    return std::nullopt;
}

QCoro::Task<> drive(std::shared_ptr<Run> run)
{
    // The run is held by the shared_ptr in this coroutine's frame, so it lives until script()
    // completes even though nobody awaits drive(). The task is named before it is awaited, as
    // everywhere here, because of the g++ 12 double destruction noted at pause().
    auto script = run->script();
    co_await script;
}

} // namespace

void run(const QString &directory, ShellHooks hooks)
{
    QDir().mkpath(directory); // a failure shows as unwritten images
    AppModel *model = App::model();
    // Without a model nothing is captured, and the exit code is 1.
    if (!model) {
        hooks.quit(1);
        return;
    }
    // Only the exact value "1" selects dark; any other value, or none, gives the light run.
    const bool dark = qgetenv("DUZAZIVER_DARK") == "1";
    hooks.holdAppearance(dark);
    // QCoro tasks start on the call, so this runs script() up to its first wait and then returns;
    // the rest resumes from the event loop.
    drive(std::make_shared<Run>(*model, directory, dark, std::move(hooks)));
}

Harness harness() { return {writeIcon, run}; }

// In dark runs every suffixed name gains "-dark", so "05-search" is written as 05-search-dark.png.
Run::Run(AppModel &model, QString folder, bool dark, ShellHooks hooks, Lines lines)
    : m_model(&model), m_folder(std::move(folder)), m_dark(dark), m_suffix(dark ? QStringLiteral("-dark") : QString()),
      m_hooks(std::move(hooks)), m_lines(std::move(lines))
{
    // Callbacks left empty fall back to the standard streams, so a caller can capture either
    // stream by passing its own.
    if (!m_lines.out)
        m_lines.out = [](const QString &line) { printLine(stdout, line); };
    if (!m_lines.error)
        m_lines.error = [](const QString &line) { printLine(stderr, line); };
}

QWidget *Run::findMainWindow()
{
    // The first top-level widget in QApplication's order wins, and the match is case-sensitive;
    // nullptr when none matches.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName().contains(QLatin1String("main")))
            return widget;
    }
    return nullptr;
}

QWidget *Run::attachedSheet(QWidget *mainWindow)
{
    auto *window = qobject_cast<MainWindow *>(mainWindow);
    if (!window)
        return nullptr;
    // The sheets are tried in this fixed order, and the first visible, window-modal dialog is
    // returned; a dialog that is shown but not window-modal is passed over.
    for (const MainWindow::Sheet sheet :
         {MainWindow::Sheet::addAccount, MainWindow::Sheet::wrapped, MainWindow::Sheet::cleanup, MainWindow::Sheet::ask}) {
        QDialog *dialog = window->sheet(sheet);
        if (dialog && dialog->isVisible() && dialog->windowModality() == Qt::WindowModal)
            return dialog;
    }
    return nullptr;
}

QCoro::Task<> Run::script()
{
    if (m_hooks.showMainWindow)
        m_hooks.showMainWindow();
    // Hides the add-account sheet so it does not cover the first screens.
    if (m_model)
        m_model->setShowAddAccount(false);
    auto settle = wait(1.2);
    co_await settle;
    // DUZAZIVER_ONBOARDING set to exactly "1" chooses the tour instead of the full run; both end
    // in finish().
    if (qgetenv("DUZAZIVER_ONBOARDING") == "1") {
        auto steps = tour();
        co_await steps;
    } else {
        auto steps = fullRun();
        co_await steps;
    }
    finish();
}

void Run::finish()
{
    // With no quit hook the run ends without quitting or reporting a code.
    if (m_hooks.quit)
        m_hooks.quit(m_failed ? 1 : 0);
}

QCoro::Task<> Run::wait(double seconds)
{
    // The scale applies to every wait: wait(1.2) at a scale of 0.5 sleeps 0.6 s, and pause()
    // treats a negative length as zero.
    auto waiting = pause(seconds * m_timeScale);
    co_await waiting;
}

QString Run::pathOf(const QString &fileName) const
{
    return QDir(m_folder).filePath(fileName);
}

// Success is silent. A failure sets m_failed, so finish() exits with 1, and names the full path on
// standard error.
void Run::written(const QString &fileName, bool ok)
{
    if (ok)
        return;
    m_failed = true;
    m_lines.error(QStringLiteral("could not write ") + pathOf(fileName));
}

void Run::writePng(const QString &fileName, const std::optional<QByteArray> &png)
{
    // A PNG that could not be encoded (nullopt) counts as a failed write, just like a failed file
    // write.
    written(fileName, png && writeFile(pathOf(fileName), *png));
}

QCoro::Task<> Run::captureWindow(QString fileName)
{
    // m_window is a QPointer and may have gone null; save() then returns false and the image
    // counts as unwritten.
    auto saving = save(m_window, pathOf(fileName));
    written(fileName, co_await saving);
}

QCoro::Task<> Run::captureSheet(QString fileName)
{
    // A sheet that did not come up gives no image, and that is no failure.
    if (QWidget *sheet = attachedSheet(m_window)) {
        auto saving = save(sheet, pathOf(fileName));
        written(fileName, co_await saving);
    }
}

QCoro::Task<> Run::open(QString subject)
{
    // When no subject matches, the selection stays as it was and the wait still runs, so the next
    // capture shows the previous conversation.
    if (m_model) {
        if (const std::optional<Velk::ThreadSummary> thread = firstThread(*m_model, subject)) {
            m_model->setSelection({thread->id()});
            m_model->selectionChanged();
        }
    }
    auto nap = wait(1.0);
    co_await nap;
}

// ---- the welcome tour

QCoro::Task<> Run::tour()
{
    m_window = findMainWindow();
    if (!m_window) {
        auto rest = fullRun(); // finds none either, and ends
        co_await rest;
        co_return;
    }
    // The tour's size and file names are fixed and never carry the dark suffix.
    m_window->resize(1180, 760);
    // Eight captures, onboarding-0.png to onboarding-7.png, each taken after its step has settled;
    // the loop stops early if the model goes away.
    for (int step = 0; step < 8 && m_model; ++step) {
        m_model->setOnboardingStep(step);
        // The AI step animates longer.
        auto nap = wait(step == 5 ? 4.6 : 3.2);
        co_await nap;
        auto shot = captureWindow(QStringLiteral("onboarding-%1.png").arg(step));
        co_await shot;
    }
}

// ---- the full run

QCoro::Task<> Run::fullRun()
{
    if (!m_model)
        co_return;
    AppModel &model = *m_model;
    // Turns onboarding off so the tour does not cover the main screens.
    model.setOnboardingActive(false);
    m_window = findMainWindow();
    if (!m_window) {
        m_failed = true;
        m_lines.error(QStringLiteral("no main window: nothing captured"));
        co_return;
    }
    // A fixed size keeps every window capture of this run the same size.
    m_window->resize(1280, 800);
    auto settle = wait(0.5);
    co_await settle;

    // Subjects and file stems in capture order; each conversation is opened and then captured.
    const QList<std::pair<QString, QString>> conversations = {
        {QStringLiteral("proofs"), QStringLiteral("01-inbox")},
        {QStringLiteral("Weekly Field"), QStringLiteral("02-newsletter")},
        {QStringLiteral("Thursday's review"), QStringLiteral("03-thread")},
        {QStringLiteral("sign-in code"), QStringLiteral("04-code")},
        {QStringLiteral("Q4 planning review"), QStringLiteral("17-invite")},
    };
    for (const auto &conversation : conversations) {
        auto opening = open(conversation.first);
        co_await opening;
        auto shot = captureWindow(conversation.second + m_suffix + QStringLiteral(".png"));
        co_await shot;
    }

    // Light runs only: the invite answer and its undo, the stacked and list layouts, and the click
    // into the list.
    if (!m_dark) {
        auto invite = acceptAndTakeBackInvite();
        co_await invite;

        setLayoutWord(QStringLiteral("stacked"));
        auto stacked = wait(1.0);
        co_await stacked;
        auto opening = open(QStringLiteral("Thursday's review"));
        co_await opening;
        auto shotStacked = captureWindow(QStringLiteral("19-layout-stacked.png"));
        co_await shotStacked;

        setLayoutWord(QStringLiteral("focus"));
        auto focus = wait(1.0);
        co_await focus;
        // With the selection cleared, the focus layout shows only the list for 20-layout-list.png.
        model.setSelection({});
        auto cleared = wait(0.4);
        co_await cleared;
        auto shotList = captureWindow(QStringLiteral("20-layout-list.png"));
        co_await shotList;

        auto click = clickIntoList();
        co_await click;

        // Back to the columns layout, so the remaining window captures show the list and reader
        // side by side.
        setLayoutWord(QStringLiteral("columns"));
        auto columns = wait(0.8);
        co_await columns;
    }

    model.setSearchText(QStringLiteral("invoice"));
    auto searching = wait(0.6);
    co_await searching;
    auto shotSearch = captureWindow(QStringLiteral("05-search") + m_suffix + QStringLiteral(".png"));
    co_await shotSearch;

    model.setSearchText(QString());
    auto ended = wait(0.4);
    co_await ended;
    auto opening = open(QStringLiteral("proofs"));
    co_await opening;
    // The archive is undone right after the capture, so the later screens show the mailbox with
    // proofs still in it.
    model.archiveSelection();
    auto archived = wait(0.5);
    co_await archived;
    auto shotUndo = captureWindow(QStringLiteral("06-undo") + m_suffix + QStringLiteral(".png"));
    co_await shotUndo;

    model.undo();
    auto undone = wait(0.3);
    co_await undone;
    model.setShowPalette(true);
    auto palette = wait(0.6);
    co_await palette;
    auto shotPalette = captureWindow(QStringLiteral("07-palette") + m_suffix + QStringLiteral(".png"));
    co_await shotPalette;

    model.setShowPalette(false);
    model.select(Velk::MailboxScope::needsReply());
    auto needsReply = wait(0.5);
    co_await needsReply;
    auto shotNeedsReply = captureWindow(QStringLiteral("08-needs-reply") + m_suffix + QStringLiteral(".png"));
    co_await shotNeedsReply;

    // Back to the inbox scope before the sheets open over it.
    model.select(Velk::MailboxScope::ofRole(Velk::FolderRole::inbox));
    auto sheetRun = sheets();
    co_await sheetRun;

    if (!m_dark)
        renderLayoutPicker();
    // Without the assistant no 15-ask image is written, and the run does not count that as a
    // failure.
    if (Assistant::isAvailable()) {
        auto asking = ask();
        co_await asking;
    }
    renderAlertCards();
    if (!m_dark) {
        renderMenuBar();
        renderCards();
    }
}

void Run::setLayoutWord(const QString &layoutWord)
{
    // Writes the preference directly rather than through a view, and clears focus reading on each
    // switch; clickIntoList later reads focusReading() to tell whether its click opened a
    // conversation.
    m_model->preferences().setValue(QString::fromLatin1(PreferenceKey::windowLayout), layoutWord);
    m_model->setFocusReading(false);
}

QCoro::Task<> Run::acceptAndTakeBackInvite()
{
    // Only reached from fullRun, after its check that the model exists.
    AppModel &model = *m_model;
    const std::optional<Velk::MessageRecord> invitation = lastInvitation(model);
    if (!invitation)
        co_return; // no answer, no picture of one, no line
    model.respondToInvite(*invitation, QStringLiteral("ACCEPTED"));
    auto answered = wait(0.6);
    co_await answered;
    auto shot = captureWindow(QStringLiteral("18-invite-accepted.png"));
    co_await shot;

    // The toast's own action serves as the take-back; with no toast nothing is undone, and the
    // printed answer then shows the acceptance.
    if (model.toast())
        model.perform(model.toast()->action);
    auto takenBack = wait(0.4);
    co_await takenBack;
    QString answer = QStringLiteral("none");
    // The conversation is read again after the take-back, and the answer prints as "none" when
    // there is no invitation or it has no recorded response.
    if (const std::optional<Velk::MessageRecord> message = lastInvitation(model)) {
        if (const std::optional<Velk::Invite> invite = message->invitation(); invite && invite->response)
            answer = *invite->response;
    }
    m_lines.out(QStringLiteral("INVITE after undo, answer is ") + answer);
}

QCoro::Task<> Run::clickIntoList()
{
    if (!m_window || !m_model)
        co_return;
    const auto inFront = [this] {
        return m_window && m_window->isActiveWindow() && QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    // A display without a window manager can leave no window focused after a
    // layout change. Ask for the focus back then, but never take it from
    // another window that holds it.
    if (!inFront() && !QApplication::activeWindow()) {
        QElapsedTimer waited;
        waited.start();
        // Retries activateWindow every 0.1 s for up to 5 s, about fifty tries, and stops as soon
        // as any window becomes active.
        while (m_window && !inFront() && !QApplication::activeWindow() && waited.elapsed() < 5000) {
            m_window->activateWindow();
            auto nap = wait(0.1);
            co_await nap;
        }
    }
    if (!m_window || !m_model)
        co_return;
    // When another window holds the focus or the wait ran out, the check is reported and skipped;
    // this does not make the run fail.
    if (!inFront()) {
        m_lines.out(QStringLiteral("LAYOUT click check skipped: the window is not in front"));
        co_return;
    }
    auto *main = qobject_cast<QMainWindow *>(m_window.data());
    QWidget *content = main ? main->centralWidget() : nullptr;
    QWindow *handle = m_window->windowHandle();
    if (!content || !handle)
        co_return;
    // 230 points below the top of the content, six tenths across.
    const QPointF point = content->mapTo(m_window, QPoint(qRound(content->width() * 0.6), 230));
    // For content 1000 points wide the click lands at (600, 230) in content coordinates, mapped to
    // the window and then to the screen.
    const QPointF global = handle->mapToGlobal(point.toPoint());
    // A press with the left button held, then a release with no buttons held, sent to the QWindow
    // so they pass through Qt's own mouse dispatch.
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        if (!m_window)
            co_return;
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
        QMouseEvent event(type, point, global, Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(handle, &event);
        auto nap = wait(0.15);
        co_await nap;
    }
    auto settle = wait(1.0);
    co_await settle;
    if (!m_model)
        co_return;
    const QList<Velk::MessageRecord> &conversation = m_model->conversation();
    // Prints true or false for focus reading, then the subject of the conversation's first message
    // or "none".
    m_lines.out(QStringLiteral("LAYOUT click opened a conversation: ") + word(m_model->focusReading()) +
                QLatin1Char(' ') + (conversation.isEmpty() ? QStringLiteral("none") : conversation.first().subject));
    auto shot = captureWindow(QStringLiteral("21-layout-list-open.png"));
    co_await shot;
}

QCoro::Task<> Run::sheets()
{
    using Setter = void (AppModel::*)(bool);
    // Each sheet's show setter is called with true and later false through a member-function
    // pointer, so all three share one loop body.
    const QList<std::pair<QString, Setter>> table = {
        {QStringLiteral("09-wrapped"), &AppModel::setShowWrapped},
        {QStringLiteral("10-cleanup"), &AppModel::setShowCleanup},
        {QStringLiteral("11-add-account"), &AppModel::setShowAddAccount},
    };
    for (const auto &row : table) {
        if (!m_model)
            co_return;
        (m_model->*row.second)(true);
        auto up = wait(0.9);
        co_await up;
        auto shot = captureSheet(row.first + m_suffix + QStringLiteral(".png"));
        co_await shot;
        // The model is checked again after each await, because the QPointer may have gone null
        // while the run was suspended.
        if (!m_model)
            co_return;
        (m_model->*row.second)(false);
        auto down = wait(0.6);
        co_await down;
    }
}

QCoro::Task<> Run::ask()
{
    // The seeded question and a 5 s wait give the sheet time to show an answer before the capture.
    m_model->setAskSeed(QStringLiteral("When does my flight to Lisbon leave?"));
    m_model->setShowAsk(true);
    auto answering = wait(5.0);
    co_await answering;
    auto shot = captureSheet(QStringLiteral("15-ask") + m_suffix + QStringLiteral(".png"));
    co_await shot;
    if (m_model)
        m_model->setShowAsk(false);
    auto down = wait(0.6);
    co_await down;
}

// ---- views rendered off screen

void Run::renderLayoutPicker()
{
    const Preferences &preferences = m_model->preferences();
    const QColor accent = Look::accent(preferences);
    // Built on the stack and never shown; CardExport::png renders it straight to PNG bytes.
    QWidget picker;
    picker.setAutoFillBackground(true);
    picker.setBackgroundRole(QPalette::Window);
    auto *row = new QHBoxLayout(&picker);
    row->setContentsMargins(18, 18, 18, 18);
    row->setSpacing(14);
    const QList<std::pair<WindowLayout::Case, QString>> layouts = {
        {WindowLayout::columns, QStringLiteral("List and reader side by side")},
        {WindowLayout::stacked, QStringLiteral("Wide list, reader underneath")},
        {WindowLayout::focus, QStringLiteral("Full-width list, Return opens")},
    };
    for (const auto &[layout, description] : layouts) {
        // Reader Below is the one marked, whatever is stored.
        const bool selected = layout == WindowLayout::stacked;
        auto *item = new QWidget(&picker);
        item->setFixedWidth(150);
        auto *column = new QVBoxLayout(item);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->addWidget(new LayoutThumbnail(layout, selected, accent, item), 0, Qt::AlignHCenter);
        auto *title = new QLabel(WindowLayout::title(layout), item);
        title->setFont(Look::font(11.5, selected ? QFont::DemiBold : QFont::Normal));
        title->setAlignment(Qt::AlignHCenter);
        column->addWidget(title);
        auto *detail = new QLabel(description, item);
        detail->setFont(Look::font(10));
        detail->setAlignment(Qt::AlignHCenter);
        QPalette dimmed = detail->palette();
        dimmed.setColor(QPalette::WindowText, Look::secondary(dimmed));
        detail->setPalette(dimmed);
        column->addWidget(detail);
        row->addWidget(item, 0, Qt::AlignVCenter);
    }
    writePng(QStringLiteral("22-layout-picker.png"), CardExport::png(picker));
}

void Run::renderAlertCards()
{
    const QColor accent = Look::accent(m_model->preferences());
    const QList<std::pair<QString, QString>> cards = {
        {QStringLiteral("12-notch-mail"), QStringLiteral("Thursday's review")},
        {QStringLiteral("13-notch-code"), QStringLiteral("sign-in code")},
    };
    for (const auto &[name, subject] : cards) {
        const std::optional<Velk::ThreadSummary> thread = firstThread(*m_model, subject);
        if (!thread)
            continue; // nothing to announce: no card, and no failure
        std::optional<QColor> accountColor;
        // The card is given an account colour only when the thread's account is found and its
        // colorHex converts to a colour.
        if (const std::optional<Velk::Account> account = m_model->account(thread->message.accountId))
            accountColor = colorFromHex(account->colorHex);
        // No-op actions, so the exported card's controls do nothing.
        NotchCardActions nothing{[] {}, [] {}, [](const QString &) {}, [] {}, [](bool) {}};
        NotchCard card(thread->message, 0, accountColor, accent, std::move(nothing));
        writePng(name + QStringLiteral(".png"), CardExport::png(card));
    }
}

void Run::renderMenuBar()
{
    MenuBarInbox inbox(*m_model, MenuBarCommands{[] {}, [] {}});
    inbox.setAutoFillBackground(true);
    inbox.setBackgroundRole(QPalette::Window);
    // refresh() fills the inbox from the model before it is exported.
    inbox.refresh();
    writePng(QStringLiteral("14-menubar.png"), CardExport::png(inbox));
}

void Run::renderCards()
{
    const Preferences &preferences = m_model->preferences();
    std::optional<Velk::InboxStats> stats;
    try {
        stats = m_model->store().stats(30, QDateTime::currentDateTime());
    } catch (const std::exception &error) {
        m_failed = true;
        m_lines.error(QStringLiteral("no statistics, so no cards: ") + QString::fromUtf8(error.what()));
        return;
    }
    // One PNG for each style, named after the style's raw value in lower case.
    for (const CardStyle style : Card::allStyles()) {
        WrappedCard card(*stats, style, preferences);
        writePng(QStringLiteral("card-") + Card::rawValue(style).toLower() + QStringLiteral(".png"),
                 CardExport::png(card));
    }
    // The receipt uses fixed figures rather than anything read from the store.
    ReceiptCard receipt(Velk::CleanupReceipt(9, 212, 1'480'000'000), QDateTime::currentDateTime(), preferences);
    writePng(QStringLiteral("card-receipt.png"), CardExport::png(receipt));
}

} // namespace DuzaZiver::Snapshot
