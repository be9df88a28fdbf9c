#include "Shell/StandInViews.h"

#include "Model/AppModel.h"

#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

namespace DuzaZiver {

QWidget *makeInboxPopup(AppModel &model)
{
    auto *popup = new QLabel;
    popup->setMargin(12);
    const auto show = [popup, &model] { popup->setText(QStringLiteral("%1 unread").arg(model.unreadTotal())); };
    show();
    QObject::connect(&model, &AppModel::unreadTotalChanged, popup, show);
    return popup;
}

} // namespace DuzaZiver
