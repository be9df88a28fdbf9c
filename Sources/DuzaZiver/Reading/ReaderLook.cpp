#include "Reading/ReaderLook.h"

#include "Model/Symbols.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>

namespace DuzaZiver::ReaderLook {

namespace {

QColor quiet()
{
    QColor color = QApplication::palette().color(QPalette::WindowText);
    color.setAlphaF(0.55);
    return color;
}

} // namespace

QString quietColor()
{
    const QColor color = quiet();
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

QLabel *symbolLabel(const QString &symbol, int points, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(symbol);
    label->setPixmap(Symbols::icon(symbol, quiet(), points).pixmap(points, points));
    label->setFixedSize(points, points);
    return label;
}

} // namespace DuzaZiver::ReaderLook
