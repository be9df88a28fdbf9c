// Writing mail, offscreen, p95 of 200 keystrokes each: a key in the body of
// a reply with a 50 KB quotation up to its repaint; a key in To up to the
// suggestions shown, on synthetic mailboxes of 100,000 and 1,000,000 rows
// (arguments to change them; the look-up is synchronous); the opener's call
// up to a painted compose window for that reply; and the quick reply's
// Ctrl+Return up to the "Sending" toast: the main thread's time, and the wall
// clock that includes the outbox write on a pool thread.
// On the shared cached mailboxes (BenchCache.h), on copies in a scratch
// folder (BENCH_MODEL_DIR chooses where).

#include "BenchCache.h"
#include "WindowBench.h"

#include "Compose/AddressField.h"
#include "Compose/ComposeView.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"
#include "Reading/AssistantService.h"
#include "Reading/QuickReplyBar.h"

#include "Engine/Engine.h"
#include "Sessions/SessionInterface.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

using namespace Velk;
using namespace DuzaZiver;

namespace {

using WindowBench::percentile;

void report(const QString &name, const std::vector<double> &ms, double target)
{
    const double p50 = percentile(ms, 0.5), p95 = percentile(ms, 0.95);
    std::printf("  %-52s p50 %7.2f ms  p95 %7.2f ms  (n=%zu)  target p95 <= %.0f ms %s\n", qPrintable(name), p50, p95,
                ms.size(), target, p95 <= target ? "\u2713" : "\u2717");
    std::fflush(stdout);
}

void expose(QWidget &widget)
{
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget))
        std::fprintf(stderr, "a window never came on screen\n");
    widget.activateWindow();
}

double elapsedMs(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// The calling thread's CPU time.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// One mailbox with its engine and model.
struct Mailbox {
    QTemporaryDir scratch;
    std::shared_ptr<Store> store;
    std::unique_ptr<MailEngine> engine;
    std::unique_ptr<Preferences> preferences;
    std::unique_ptr<AppModel> model;

    explicit Mailbox(int count)
        : scratch(WindowBench::scratchTemplate(QStringLiteral("bench-compose")))
    {
        std::printf("bench_compose: %d synthetic rows\n", count);
        store = WindowBench::openStore(scratch, BenchCache::inbox(count).path);
        engine = std::make_unique<MailEngine>(
            store, true,
            [](const Account &, std::shared_ptr<Store>, PasswordProvider) { return std::shared_ptr<SessionInterface>(); },
            KeychainAccess{[](const QString &) { return std::optional<QString>(); },
                           [](const QString &, const QString &) {}, [](const QString &) {}});
        preferences = std::make_unique<Preferences>(scratch.filePath(QStringLiteral("DuzaZiver.conf")));
        model = std::make_unique<AppModel>(store, *engine, false, *preferences);
    }
};

// The reply seed to a message with a 50 KB quotation.
ComposeSeed longReply()
{
    ComposeSeed seed;
    seed.to = QStringLiteral("ann@example.com");
    seed.subject = QStringLiteral("Re: the long thread");
    QString quote = QStringLiteral("\n\nOn Monday, Ann wrote:\n");
    while (quote.size() < 50'000)
        quote += QStringLiteral("> A line of the quoted message, long enough to wrap in the window now and then.\n");
    seed.body = quote;
    return seed;
}

// Two- and three-letter starts of the senders in the store.
QStringList tokens(const Store &store)
{
    QStringList starts;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        for (const MailAddress &contact : store.contacts(QString(QLatin1Char(letter)), 6)) {
            const QString name = (contact.name.isEmpty() ? contact.address : contact.name).toLower();
            if (name.size() >= 3 && !starts.contains(name.left(3)))
                starts.append(name.left(3));
        }
    }
    return starts;
}

void typeInTo(int count)
{
    Mailbox mailbox(count);
    ComposeView view(*mailbox.model, ComposeSeed());
    expose(view);
    AddressField *to = view.toField();
    to->setFocus();
    const QStringList starts = tokens(*mailbox.store);
    std::vector<double> keys;
    for (int i = 0; keys.size() < 200 && !starts.isEmpty(); ++i) {
        to->clear();
        const QString token = starts.at(i % starts.size());
        for (QChar c : token) {
            QElapsedTimer t;
            t.start();
            QTest::keyClick(to, c.toLatin1());
            if (to->suggestionList()->isVisible())
                to->suggestionList()->repaint();
            keys.push_back(elapsedMs(t));
        }
    }
    report(QStringLiteral("To: key to suggestions, %1 rows").arg(count), keys, count > 100'000 ? 40 : 16);
}

class Unavailable final : public AssistantService {
public:
    bool isAvailable() const override { return false; }
    std::optional<Provider> activeProvider() const override { return std::nullopt; }
    QCoro::Task<std::optional<QString>> summarize(QList<MessageRecord>, QList<Account>) override
    {
        co_return std::nullopt;
    }
    std::optional<QString> lastError() const override { return std::nullopt; }
};

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::max(1, QString::fromLocal8Bit(argv[i]).toInt()));
    if (counts.empty())
        counts = {100'000, 1'000'000};

    {
        Mailbox mailbox(1'000);
        std::vector<double> opened;
        for (int i = 0; i < 20; ++i) {
            QElapsedTimer t;
            t.start();
            auto *view = new ComposeView(*mailbox.model, longReply());
            view->show();
            view->repaint();
            opened.push_back(elapsedMs(t));
            delete view;
        }
        report(QStringLiteral("opener to a painted reply, 50 KB quotation"), opened, 100);

        {
            // Gone before the quick reply: its own Ctrl+Return would take the
            // key while it is the active window.
            ComposeView view(*mailbox.model, longReply());
            expose(view);
            view.body()->setFocus();
            view.body()->moveCursor(QTextCursor::Start);
            std::vector<double> keys;
            for (int i = 0; i < 200; ++i) {
                QElapsedTimer t;
                t.start();
                QTest::keyClick(view.body(), char('a' + i % 26));
                view.body()->viewport()->repaint();
                keys.push_back(elapsedMs(t));
            }
            report(QStringLiteral("body: key to repaint, 50 KB quotation"), keys, 16);
        }

        Unavailable assistant;
        MessageRecord message;
        message.id = 1;
        message.accountId = QStringLiteral("bench");
        message.threadId = QStringLiteral("t1");
        message.messageId = QStringLiteral("<m1@bench.velk.test>");
        message.subject = QStringLiteral("Question");
        message.fromName = QStringLiteral("Ann");
        message.fromAddress = QStringLiteral("ann@example.com");
        message.bodyText = longReply().body;
        QuickReplyBar bar(*mailbox.model, assistant, message);
        expose(bar);
        // The outbox write runs on a pool thread and the toast comes when it
        // is reported: the main thread's own time is its CPU time from the key
        // to the toast, the wait in the event loop left out.
        int toasts = 0;
        QObject::connect(mailbox.model.get(), &AppModel::toastChanged, [&toasts] { ++toasts; });
        std::vector<double> sends, walls;
        for (int i = 0; i < 50; ++i) {
            bar.editor()->setPlainText(QStringLiteral("Thanks, that works."));
            bar.editor()->setFocus();
            const int before = toasts;
            QElapsedTimer t;
            t.start();
            const double cpu = threadCpuMs();
            QTest::keyClick(bar.editor(), Qt::Key_Return, Qt::ControlModifier);
            QEventLoop loop;
            const auto quit = QObject::connect(mailbox.model.get(), &AppModel::toastChanged, &loop, &QEventLoop::quit);
            if (toasts == before)
                loop.exec();
            QObject::disconnect(quit);
            sends.push_back(threadCpuMs() - cpu);
            walls.push_back(elapsedMs(t));
            if (!mailbox.model->toast() || mailbox.model->toast()->text != QLatin1String("Sending"))
                std::fprintf(stderr, "no \"Sending\" toast\n");
        }
        if (mailbox.store->outbox(QStringLiteral("pending")).size() != qsizetype(sends.size()))
            std::fprintf(stderr, "not every quick reply was queued\n");
        report(QStringLiteral("quick reply: Ctrl+Return to the toast, main thread"), sends, 16);
        std::printf("  %-52s p50 %7.2f ms  p95 %7.2f ms  (n=%zu)  with the write on the pool\n",
                    "quick reply: Ctrl+Return to the toast, wall clock", percentile(walls, 0.5),
                    percentile(walls, 0.95), walls.size());
    }
    for (int count : counts)
        typeInTo(count);
    return 0;
}
