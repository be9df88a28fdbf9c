// Times the conversation page offscreen: building the document on the main
// thread, and render to painted (the load, then two animation frames) for
// small and large conversations, against the same HTML loaded bare in a
// plain web view in the same run; the longest main-thread stall while a
// 3 MB conversation renders; and the first conversation after start.

#include "Reading/MailWebView.h"
#include "Reading/ThreadHTML.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

using namespace DuzaZiver;
using Velk::Account;
using Velk::MessageRecord;

namespace {

// Warm renders per figure; the first argument may lower it for a quick look.
int runs = 20;
// Those of a 3 MB conversation, seconds each: their median is as steady
// over fewer, and twenty of each were a third of a first `make bench`.
int heavyRuns() { return std::min(runs, 7); }

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

MessageRecord message(qint64 id, const QString &thread)
{
    MessageRecord m(QStringLiteral("acc"), 1, id);
    m.id = id;
    m.threadId = thread;
    m.fromName = QStringLiteral("Grace Hopper");
    m.fromAddress = QStringLiteral("grace@example.com");
    m.toList = MessageRecord::encodeAddresses({{QStringLiteral("Me"), QStringLiteral("me@example.org")}});
    m.date = 1'700'000'000 + double(id);
    m.bodyState = 1;
    m.snippet = QStringLiteral("About the meeting tomorrow");
    return m;
}

QString newsletter(qsizetype size)
{
    QString html = QStringLiteral("<table width=\"600\" style=\"font-family:Arial\">");
    int row = 0;
    while (html.size() < size)
        html += QStringLiteral("<tr><td style=\"padding:8px;border-bottom:1px solid #eee\"><b>Story %1</b><br>"
                               "A paragraph of the newsletter with some words in it, enough to wrap once or twice "
                               "in a column of six hundred pixels.</td><td width=\"80\">%1 min</td></tr>\n")
                    .arg(++row);
    return html + QStringLiteral("</table>");
}

// Serves one document for the bare comparison.
class BareHandler : public QWebEngineUrlSchemeHandler {
public:
    QByteArray document;
    void requestStarted(QWebEngineUrlRequestJob *job) override
    {
        auto *buffer = new QBuffer(job);
        buffer->setData(document);
        buffer->open(QIODevice::ReadOnly);
        job->reply("text/html", buffer);
    }
};

// Runs an event loop until `done` is called or a minute has passed. Not
// QTest::qWaitFor: it sleeps 10 ms between passes.
bool waitUntil(const std::function<void(const std::function<void()> &done)> &arm)
{
    QEventLoop loop;
    bool finished = false;
    arm([&] {
        finished = true;
        loop.quit();
    });
    if (!finished) {
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return finished;
}

// Waits for the load of `page` to finish, then for two animation frames.
bool waitPainted(QWebEnginePage *page, const std::function<bool()> &isTarget)
{
    QMetaObject::Connection connection;
    const bool loaded = waitUntil([&](const std::function<void()> &done) {
        connection = QObject::connect(page, &QWebEnginePage::loadFinished, page, [&, done](bool) {
            if (isTarget())
                done();
        });
    });
    QObject::disconnect(connection);
    if (!loaded)
        return false;
    static int serial = 0;
    const QString mark = QStringLiteral("painted-%1").arg(++serial);
    const bool painted = waitUntil([&](const std::function<void()> &done) {
        connection = QObject::connect(page, &QWebEnginePage::titleChanged, page, [&, done](const QString &title) {
            if (title == mark)
                done();
        });
        page->runJavaScript(
            QStringLiteral("requestAnimationFrame(() => requestAnimationFrame(() => { document.title = '%1'; }))").arg(mark),
            QWebEngineScript::MainWorld);
    });
    QObject::disconnect(connection);
    return painted;
}

struct Reader {
    MailWebView view;
    QList<Account> accounts;
    int serial = 0;
    double lastCall = 0; // ms the main thread spent in setConversation

    Reader()
    {
        Account account;
        account.id = QStringLiteral("acc");
        account.email = QStringLiteral("me@example.org");
        accounts = {account};
        view.resize(1000, 800);
        view.show();
    }

    // Milliseconds from asking to painted. Ids change every time so the
    // signature does.
    double render(QList<MessageRecord> messages)
    {
        ++serial;
        for (MessageRecord &m : messages) {
            m.id = *m.id + 1000 * serial;
            m.threadId = QStringLiteral("t%1").arg(serial);
        }
        QElapsedTimer timer;
        timer.start();
        view.setConversation(messages, accounts, false, {});
        lastCall = double(timer.nsecsElapsed()) / 1e6;
        if (!waitPainted(view.page(), [this] { return view.page()->url() == view.pageUrl(); }))
            return -1;
        return double(timer.nsecsElapsed()) / 1e6;
    }
};

struct Bare {
    QWebEngineProfile profile;
    BareHandler handler;
    QWebEngineView view;
    QWebEnginePage *page;
    int serial = 0;

    Bare() : page(new QWebEnginePage(&profile, &view))
    {
        profile.installUrlSchemeHandler("velk-bare", &handler);
        view.setPage(page);
        view.resize(1000, 800);
        view.show();
    }
    ~Bare() { delete page; }

    double render(const QString &html)
    {
        handler.document = (QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>") + html +
                            QStringLiteral("</body></html>"))
                               .toUtf8();
        const QUrl url(QStringLiteral("velk-bare://page/%1").arg(++serial));
        QElapsedTimer timer;
        timer.start();
        page->load(url);
        if (!waitPainted(page, [&] { return page->url() == url; }))
            return -1;
        return double(timer.nsecsElapsed()) / 1e6;
    }
};

std::vector<double> repeat(int count, const std::function<double()> &body)
{
    body(); // warm
    std::vector<double> times;
    for (int i = 0; i < count; ++i)
        times.push_back(body());
    return times;
}

// The longest gap between ticks of a 1 ms timer during each of `count`
// runs of `body`.
std::vector<double> stalls(int count, const std::function<void()> &body)
{
    std::vector<double> longest;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer since;
        double gap = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            gap = std::max(gap, double(since.nsecsElapsed()) / 1e6);
            since.restart();
        });
        since.start();
        ticker.start();
        body();
        ticker.stop();
        longest.push_back(gap);
    }
    return longest;
}

// `met` is the verdict of a line with a target; none for a reference.
void report(const char *name, double value, const char *target, std::optional<bool> met = std::nullopt)
{
    std::printf("%-52s %9.1f ms   (%s%s)\n", name, value, target, !met ? "" : *met ? " \u2713" : " \u2717");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    MailWebView::prepareEngine();
    QWebEngineUrlScheme bare("velk-bare");
    bare.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    QWebEngineUrlScheme::registerScheme(bare);
    QApplication app(argc, argv);
    if (argc > 1 && std::atoi(argv[1]) > 0)
        runs = std::atoi(argv[1]);

    const QList<MessageRecord> three = [] {
        QList<MessageRecord> list;
        for (int i = 1; i <= 3; ++i) {
            MessageRecord m = message(i, QStringLiteral("t"));
            m.bodyText = QStringLiteral("Hi,\n\nshall we meet at ten tomorrow? I will bring the figures.\n\nGrace");
            list += m;
        }
        return list;
    }();

    // The first conversation after start: the view is made with the window,
    // the user picks a conversation a moment later.
    Reader reader;
    QTest::qWait(1500);
    const double first = reader.render(three);

    std::printf("median of %d warm renders, offscreen\n", runs);
    const QString megabyte = newsletter(1024 * 1024);
    MessageRecord big = message(1, QStringLiteral("t"));
    big.bodyHTML = megabyte;
    std::vector<double> pageTimes;
    for (int i = 0; i < runs + 1; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QString page = ThreadHTML::page({big}, reader.accounts, false, false, {});
        if (i > 0)
            pageTimes.push_back(double(timer.nsecsElapsed()) / 1e6);
        Q_UNUSED(page);
    }
    report("ThreadHTML::page, 1 MB message", median(pageTimes), "reference: built off the main thread");
    std::vector<double> calls;
    for (int i = 0; i < runs + 1; ++i) {
        reader.render({big});
        if (i > 0)
            calls.push_back(reader.lastCall);
    }
    report("main thread in setConversation, 1 MB message", median(calls), "target <= 16 ms", median(calls) <= 16);

    const double plain = median(repeat(runs, [&] { return reader.render(three); }));
    report("render to painted: three plain messages", plain, "target <= 100 ms", plain <= 100);
    report("first conversation after start", first, "target: warm figure +- 50 ms", std::abs(first - plain) <= 50);

    MessageRecord letter = message(1, QStringLiteral("t"));
    letter.bodyHTML = newsletter(100 * 1024);
    const double newsletterMs = median(repeat(runs, [&] { return reader.render({letter}); }));
    report("render to painted: 100 KB newsletter", newsletterMs, "target <= 300 ms", newsletterMs <= 300);

    Bare bareView;
    for (const int megabytes : {1, 3}) {
        MessageRecord large = message(1, QStringLiteral("t"));
        large.bodyHTML = megabytes == 1 ? megabyte : newsletter(3 * 1024 * 1024);
        const int n = megabytes == 1 ? runs : heavyRuns();
        const double ours = median(repeat(n, [&] { return reader.render({large}); }));
        const double alone = median(repeat(n, [&] { return bareView.render(large.bodyHTML); }));
        char name[80];
        std::snprintf(name, sizeof name, "render to painted: %d MB of tables", megabytes);
        report(name, ours, "target <= 1.3x bare", ours <= 1.3 * alone);
        std::snprintf(name, sizeof name, "  the same HTML loaded bare");
        report(name, alone, "reference");
        std::printf("  ratio to bare %.2f (target <= 1.30)\n", alone > 0 ? ours / alone : 0.0);
    }

    // The longest gap between ticks of a 1 ms timer while a 3 MB
    // conversation renders, against the same HTML bare and a small render.
    MessageRecord huge = message(1, QStringLiteral("t"));
    huge.bodyHTML = newsletter(3 * 1024 * 1024);
    const double stall = median(stalls(heavyRuns(), [&] { reader.render({huge}); }));
    report("longest main-thread stall, 3 MB render", stall, "target <= 16 ms", stall <= 16);
    report("  the same HTML loaded bare", median(stalls(heavyRuns(), [&] { bareView.render(huge.bodyHTML); })),
           "reference");
    report("  three plain messages", median(stalls(runs, [&] { reader.render(three); })), "reference: the machine");
    return 0;
}
