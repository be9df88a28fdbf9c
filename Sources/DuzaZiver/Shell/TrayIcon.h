#pragma once
// The tray entry: an envelope with the unread count painted on it (a
// StatusNotifierItem has no text label), the count in the tooltip, a click
// that shows or hides the inbox popup at the cursor, and a menu for hosts
// that show only menus.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QColor;
class QImage;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace DuzaZiver {

struct TrayCommands {
    std::function<void()> open;
    std::function<void()> newMessage;
    std::function<void()> checkMail;
    std::function<void()> quit;
    // Makes the popup's content; the tray owns it.
    std::function<QWidget *()> makePopup;
};

class TrayIcon final : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(TrayCommands commands, QObject *parent = nullptr);
    ~TrayIcon() override;

    void setUnread(qint64 total);
    qint64 unread() const { return m_unread; }
    QSystemTrayIcon *systemTrayIcon() const { return m_icon.get(); }
    QWidget *popup() const { return m_popup; }
    void togglePopup();

    // The picture: the envelope, and the count on it when above 0.
    static QImage envelope(int size, qint64 count);
    // The envelope's two colours, the one for light panels and the one for dark.
    static QColor outlineColor();
    static QColor fillColor();

private:
    void refresh();

    TrayCommands m_commands;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    QPointer<QWidget> m_popup;
    qint64 m_unread = 0;
};

} // namespace DuzaZiver
