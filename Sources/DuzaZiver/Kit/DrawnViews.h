#pragma once
// The small pictures every view shares, drawn with QPainter in the palette's
// colours: the round avatar with initials, the miniature of a window layout,
// and the logo mark. Each widget paints through a static function, so a
// picture can also be drawn into an image.

#include "Model/Theme.h"

#include <QColor>
#include <QWidget>

class QPainter;

namespace DuzaZiver {

class AvatarView final : public QWidget {
    Q_OBJECT
public:
    AvatarView(QString name, QString address, int size, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_size, m_size}; }
    // A circle in the sender's colour, lighter on top, with white initials.
    static void paint(QPainter &painter, const QRectF &box, const QString &name, const QString &address);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_name;
    QString m_address;
    int m_size;
};

class LayoutThumbnail final : public QWidget {
    Q_OBJECT
public:
    LayoutThumbnail(WindowLayout::Case layout, bool selected, QColor accent, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {92, 60}; }
    void setSelected(bool selected);
    // 92 by 60: sidebar, list bars and reader as the layout places them.
    static void paint(QPainter &painter, const QPalette &palette, WindowLayout::Case layout, bool selected,
                      const QColor &accent);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    WindowLayout::Case m_layout;
    bool m_selected;
    QColor m_accent;
};

class VelkMark final : public QWidget {
    Q_OBJECT
public:
    VelkMark(int size, bool outlined, QColor accent, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_size, m_size}; }
    // A dark rounded square with an accent disc in the middle.
    static void paint(QPainter &painter, const QRectF &box, bool outlined, const QColor &accent);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    int m_size;
    bool m_outlined;
    QColor m_accent;
};

} // namespace DuzaZiver
