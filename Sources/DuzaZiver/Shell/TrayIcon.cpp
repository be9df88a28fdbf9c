/*
 * Shows a tray icon with an Open, New Message, Check Mail and Quit menu and an inbox popup.
 * setUnread clamps the count, and the icon is repainted only when the count changes. refresh
 * paints the envelope at six sizes and updates the tooltip. togglePopup builds the popup from
 * makePopup on first use and places it at the cursor. The menu and icon are held by unique_ptr;
 * the popup is held by a QPointer and deleted with the tray.
 */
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
    // QSystemTrayIcon does not take ownership of its context menu, which is why m_menu keeps it
    // alive.
    m_icon->setContextMenu(m_menu.get());
    connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click toggles the popup; a context click opens the menu instead.
        if (reason == QSystemTrayIcon::Trigger)
            togglePopup();
    });
    refresh();
    m_icon->show();
}

TrayIcon::~TrayIcon()
{
    // If the popup was already destroyed, the QPointer is null and this delete does nothing.
    delete m_popup;
}

void TrayIcon::setUnread(qint64 total)
{
    // A negative total counts as 0, so for example -3 paints no badge and shows the bare tooltip.
    total = std::max<qint64>(total, 0);
    if (total == m_unread)
        return;
    m_unread = total;
    refresh();
}

void TrayIcon::refresh()
{
    QIcon icon;
    // One pixmap per size lets the host pick the closest match instead of scaling a single image.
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
        // The Qt::Popup flag closes the popup when the user clicks outside it.
        m_popup->setWindowFlags(Qt::Popup);
        m_popup->adjustSize();
    }
    // StatusNotifierItem hosts report no geometry for the icon: the popup
    // opens where the click was, kept on the screen.
    QPoint at = QCursor::pos();
    if (const QScreen *screen = QGuiApplication::screenAt(at)) {
        const QRect area = screen->availableGeometry();
        // The popup is centred on the cursor horizontally. For example, with x 1000, width 300 and
        // an area from 0 to 1919, x becomes 850, and the highest x allowed is 1619. The max keeps
        // the clamp bounds ordered when the popup is wider than the screen.
        at.setX(std::clamp(at.x() - m_popup->width() / 2, area.left(), std::max(area.left(), area.right() - m_popup->width())));
        // If the popup would run past the bottom it opens above the cursor instead. For example,
        // with y 1050, height 200 and bottom 1079, y becomes 850, but never less than the area's
        // top.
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
    // The panel's colour is not ours to know (the window's palette says
    // nothing about it): a light envelope with a dark outline reads on both.
    const qreal line = std::max(1.0, size / 14.0);
    // The stroke width grows with the size. At size 28, line is 2 and the body is 24 by 16.8 at
    // (2, 5.6).
    const QRectF body(line, size * 0.2, size - 2 * line, size * 0.6);
    p.setPen(QPen(outlineColor(), line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fillColor());
    p.drawRoundedRect(body, size * 0.08, size * 0.08);
    QPainterPath flap;
    flap.moveTo(body.topLeft() + QPointF(line, line));
    // The flap's point sits 55% of the way down the body.
    flap.lineTo(body.center().x(), body.top() + body.height() * 0.55);
    flap.lineTo(body.topRight() + QPointF(-line, line));
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
    if (count <= 0)
        return image;

    // The count on a pill in the lower right corner, never wider than the
    // corner: a longer count takes a smaller type, and where no type would
    // be legible the pill alone says there is unread mail (the tooltip has
    // the number).
    const QPalette palette = QApplication::palette();
    // Any count above 99 is drawn as "99+".
    const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
    const qreal height = size * 0.5;
    const qreal widest = size * 0.625;
    QFont font = QApplication::font();
    font.setWeight(QFont::DemiBold);
    int pixels = std::max(1, int(height * 0.8));
    font.setPixelSize(pixels);
    // The type shrinks one pixel at a time until the text plus padding fits, but never below 6 px.
    // At size 16 it starts at 6 px, so the loop never runs.
    while (pixels > 6 && QFontMetricsF(font).horizontalAdvance(text) + size * 0.12 > widest)
        font.setPixelSize(--pixels);
    const qreal advance = QFontMetricsF(font).horizontalAdvance(text);
    const bool legible = advance + size * 0.12 <= widest;
    // The width is at least the height, so a single digit gives a circle rather than a narrow
    // oval.
    const qreal width = legible ? std::clamp(advance + size * 0.12, height, widest) : height;
    const QRectF pill(size - width, size - height, width, height);
    p.setPen(QPen(fillColor(), std::max(1.0, size / 24.0)));
    p.setBrush(palette.color(QPalette::Highlight));
    // Inset by half a pixel so the border stroke is not clipped at the image edge.
    p.drawRoundedRect(pill.adjusted(0.5, 0.5, -0.5, -0.5), height / 2, height / 2);
    if (legible) {
        p.setFont(font);
        p.setPen(palette.color(QPalette::HighlightedText));
        p.drawText(pill, Qt::AlignCenter, text);
    }
    return image;
}

QColor TrayIcon::outlineColor()
{
    return QColor(0x1F, 0x1F, 0x23);
}

QColor TrayIcon::fillColor()
{
    return QColor(0xFA, 0xFA, 0xFA);
}

} // namespace DuzaZiver
