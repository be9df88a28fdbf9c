/*
 * Builds two placeholder widgets. One is a compose form whose line edits and body are filled from
 * a ComposeSeed. The other is a label showing the model's unread total, redrawn whenever the model
 * signals a change.
 */
#include "Shell/StandInViews.h"

#include "Model/AppModel.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QVBoxLayout>

namespace DuzaZiver {

QWidget *makeComposeWindow(const ComposeSeed &seed)
{
    auto *window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(QStringLiteral("compose"));
    window->setWindowTitle(QStringLiteral("New Message"));
    auto *form = new QFormLayout(window);
    // Each call adds one named line edit as a form row, so the window ends up owning every field
    // through its layout.
    const auto field = [&](const char *name, const QString &label, const QString &text) {
        auto *edit = new QLineEdit(text);
        edit->setObjectName(QString::fromLatin1(name));
        form->addRow(label, edit);
    };
    field("to", QStringLiteral("To:"), seed.to);
    field("cc", QStringLiteral("Cc:"), seed.cc);
    field("subject", QStringLiteral("Subject:"), seed.subject);
    auto *body = new QPlainTextEdit(seed.body);
    body->setObjectName(QStringLiteral("body"));
    form->addRow(body);
    window->resize(640, 560);
    return window;
}

QWidget *makeInboxPopup(AppModel &model)
{
    auto *popup = new QLabel;
    popup->setMargin(12);
    // The popup is given its text once here. After that, the connection keeps it current; its
    // context is the popup, so it ends when the popup is deleted.
    const auto show = [popup, &model] { popup->setText(QStringLiteral("%1 unread").arg(model.unreadTotal())); };
    show();
    QObject::connect(&model, &AppModel::unreadTotalChanged, popup, show);
    return popup;
}

} // namespace DuzaZiver
