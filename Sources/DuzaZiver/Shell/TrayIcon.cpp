#include "Shell/TrayIcon.h"

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

namespace DuzaZiver {

TrayIcon::TrayIcon(TrayCommands commands, QObject *parent)
    : QObject(parent), m_commands(std::move(commands)), m_menu(std::make_unique<QMenu>()),
      m_icon(std::make_unique<QSystemTrayIcon>())
{
    m_menu->addAction(QStringLiteral("Open"), this, [this] { m_commands.open(); });
    m_menu->addAction(QStringLiteral("New Message"), this, [this] { m_commands.newMessage(); });
    m_menu->addAction(QStringLiteral("Check for New Mail"), this, [this] { m_commands.checkMail(); });
    m_menu->addSeparator();
    m_menu->addAction(QStringLiteral("Quit"), this, [this] { m_commands.quit(); });
    m_icon->setContextMenu(m_menu.get());
    connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            togglePopup();
    });
    refresh();
    m_icon->show();
}

TrayIcon::~TrayIcon()
{
    delete m_popup;
}

void TrayIcon::setUnread(qint64 total)
{
    total = std::max<qint64>(total, 0);
    if (total == m_unread)
        return;
    m_unread = total;
    refresh();
}

void TrayIcon::refresh()
{
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(envelope(size, m_unread)));
    m_icon->setIcon(icon);
    m_icon->setToolTip(m_unread > 0 ? QStringLiteral("DuzaZiver: %1 unread").arg(m_unread) : QStringLiteral("DuzaZiver"));
}

void TrayIcon::togglePopup()
{
    if (m_popup && m_popup->isVisible()) {
        m_popup->hide();
        return;
    }
    if (!m_popup) {
        m_popup = m_commands.makePopup();
        m_popup->setWindowFlags(Qt::Popup);
        m_popup->adjustSize();
    }
    // StatusNotifierItem hosts report no geometry for the icon: the popup
    // opens where the click was, kept on the screen.
    QPoint at = QCursor::pos();
    if (const QScreen *screen = QGuiApplication::screenAt(at)) {
        const QRect area = screen->availableGeometry();
        at.setX(std::clamp(at.x() - m_popup->width() / 2, area.left(), std::max(area.left(), area.right() - m_popup->width())));
        at.setY(at.y() + m_popup->height() > area.bottom() ? std::max(area.top(), at.y() - m_popup->height()) : at.y());
    }
    m_popup->move(at);
    m_popup->show();
}

QImage TrayIcon::envelope(int size, qint64 count)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette palette = QApplication::palette();
    const qreal line = std::max(1.0, size / 14.0);
    const QRectF body(line, size * 0.2, size - 2 * line, size * 0.6);
    p.setPen(QPen(palette.color(QPalette::WindowText), line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(body, size * 0.08, size * 0.08);
    QPainterPath flap;
    flap.moveTo(body.topLeft() + QPointF(line, line));
    flap.lineTo(body.center().x(), body.top() + body.height() * 0.55);
    flap.lineTo(body.topRight() + QPointF(-line, line));
    p.drawPath(flap);
    if (count <= 0)
        return image;

    // The count on a pill in the lower right, over the envelope.
    const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
    QFont font = QApplication::font();
    font.setWeight(QFont::DemiBold);
    font.setPixelSize(std::max(6, int(size * 0.5)));
    p.setFont(font);
    const QFontMetricsF metrics(font);
    const qreal height = size * 0.58;
    const qreal width = std::min<qreal>(size, std::max(height, metrics.horizontalAdvance(text) + size * 0.2));
    const QRectF pill(size - width, size - height, width, height);
    p.setPen(Qt::NoPen);
    p.setBrush(palette.color(QPalette::Highlight));
    p.drawRoundedRect(pill, height / 2, height / 2);
    p.setPen(palette.color(QPalette::HighlightedText));
    p.drawText(pill, Qt::AlignCenter, text);
    return image;
}

} // namespace DuzaZiver
