#pragma once
// The setup views' tests: the model rig over the demo mailbox, a resolver
// the test answers, and screenshots written into the build folder.

#include "../Model/ModelRig.h"

#include "Setup/AddAccountSheet.h"

#include "Analysis/MailDiscovery.h"

#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QMutex>
#include <QSemaphore>
#include <QWidget>

namespace DuzaZiver::Testing {

// Answers MX queries from a table; can hold each query until released.
struct FakeResolver final : Velk::MxResolver {
    QMutex mutex;
    QHash<QString, QList<Velk::MxRecord>> answers;
    QStringList asked;
    bool holding = false;
    QSemaphore gate;

    QList<Velk::MxRecord> query(const QString &domain, std::chrono::milliseconds) override
    {
        bool hold = false;
        {
            QMutexLocker lock(&mutex);
            asked.append(domain);
            hold = holding;
        }
        if (hold)
            gate.acquire();
        QMutexLocker lock(&mutex);
        return answers.value(domain);
    }
    QStringList askedSoFar()
    {
        QMutexLocker lock(&mutex);
        return asked;
    }
};

// Writes the widget's picture as <build>/screenshots/<name>.png.
inline QString screenshot(QWidget &widget, const QString &name)
{
    const QString folder = QStringLiteral(SCREENSHOT_DIR);
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    // Nested layouts pass a hidden section up one level per request.
    for (int level = 0; level < 6; ++level)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    widget.grab().save(path);
    return path;
}

// An add-account sheet filled in for servers on 127.0.0.1 (SMTP on port
// 2525, user "alice"), shown.
inline std::unique_ptr<AddAccountSheet> filledSheet(AppModel &model, std::shared_ptr<FakeResolver> resolver,
                                                    const QString &email, quint16 imapPort, const QString &secret)
{
    auto sheet = std::make_unique<AddAccountSheet>(model, nullptr, AddAccountOptions{std::move(resolver), 0, 0},
                                                   QStringLiteral("Alice"));
    const auto set = [&](const char *name, const QString &text) {
        sheet->findChild<QLineEdit *>(QString::fromLatin1(name))->setText(text);
    };
    set("email", email);
    set("imapHost", QStringLiteral("127.0.0.1"));
    set("imapPort", QString::number(imapPort));
    set("smtpHost", QStringLiteral("127.0.0.1"));
    set("smtpPort", QStringLiteral("2525"));
    set("username", QStringLiteral("alice"));
    set("password", secret);
    sheet->show();
    return sheet;
}

} // namespace DuzaZiver::Testing
