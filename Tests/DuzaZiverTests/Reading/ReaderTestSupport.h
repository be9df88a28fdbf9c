#pragma once
// Helpers for tests that drive a real MailWebView offscreen.

#include "Reading/MailWebView.h"

#include <QSignalSpy>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>

namespace ReaderTest {

// The value of a script run in the page's own world.
inline QVariant evaluate(QWebEngineView &view, const QString &code)
{
    QVariant result;
    bool done = false;
    view.page()->runJavaScript(code, QWebEngineScript::MainWorld, [&](const QVariant &value) {
        result = value;
        done = true;
    });
    (void)QTest::qWaitFor([&] { return done; }, 10000);
    return result;
}

// Renders and waits for the page's load to finish; false when nothing
// rendered or the load did not end well.
inline bool render(DuzaZiver::MailWebView &view, const QList<Velk::MessageRecord> &messages,
                   const QList<Velk::Account> &accounts, bool allowImages = false,
                   const DuzaZiver::ThreadHTML::Look &look = {})
{
    bool ok = false;
    bool finished = false;
    const QMetaObject::Connection connection =
        QObject::connect(view.page(), &QWebEnginePage::loadFinished, &view, [&](bool success) {
            if (view.page()->url() == view.pageUrl()) {
                ok = success;
                finished = true;
            }
        });
    const bool rendered = view.setConversation(messages, accounts, allowImages, look);
    if (rendered)
        (void)QTest::qWaitFor([&] { return finished; }, 20000);
    QObject::disconnect(connection);
    return rendered && ok;
}

} // namespace ReaderTest
