#pragma once
// Helpers for tests that drive a real MailWebView offscreen.

#include "Reading/MailWebView.h"

#include <QSignalSpy>
#include <QTest>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <memory>

namespace ReaderTest {

// One account, "acc", whose address is me@example.org.
inline QList<Velk::Account> accounts()
{
    Velk::Account account;
    account.id = QStringLiteral("acc");
    account.email = QStringLiteral("me@example.org");
    return {account};
}

// The value of a script run in the page's own world. The page may answer
// after the wait gave up: its callback then writes into state it shares
// with this call and finds the loop gone, never a dead stack frame.
inline QVariant evaluate(QWebEngineView &view, const QString &code)
{
    struct Answer {
        QVariant value;
        bool given = false;
        QPointer<QEventLoop> loop;
    };
    const auto answer = std::make_shared<Answer>();
    QEventLoop loop;
    answer->loop = &loop;
    view.page()->runJavaScript(code, QWebEngineScript::MainWorld, [answer](const QVariant &value) {
        answer->value = value;
        answer->given = true;
        if (answer->loop)
            answer->loop->quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!answer->given)
        qWarning("The page gave no answer within 60 s to: %s", qPrintable(code));
    return answer->value;
}

// Renders and waits for the page's load to finish; false when nothing
// rendered or the load did not end well.
inline bool render(DuzaZiver::MailWebView &view, const QList<Velk::MessageRecord> &messages,
                   const QList<Velk::Account> &accounts, bool allowImages = false,
                   const DuzaZiver::ThreadHTML::Look &look = {})
{
    // An event loop, not QTest::qWaitFor: that sleeps 10 ms between
    // passes, and a page load takes many passes.
    bool ok = false;
    QEventLoop loop;
    const QMetaObject::Connection connection =
        QObject::connect(view.page(), &QWebEnginePage::loadFinished, &loop, [&](bool success) {
            // A load cut short by the next one ends false: wait for ours.
            if (success && view.page()->url() == view.pageUrl()) {
                ok = true;
                loop.quit();
            }
        });
    const bool rendered = view.setConversation(messages, accounts, allowImages, look);
    if (rendered) {
        // A page of megabytes is built and laid out in minutes on a busy
        // machine under the sanitizers.
        QTimer::singleShot(180000, &loop, &QEventLoop::quit);
        loop.exec();
        if (!ok)
            qWarning("The page's load did not end well within 180 s");
    }
    QObject::disconnect(connection);
    return rendered && ok;
}

} // namespace ReaderTest
