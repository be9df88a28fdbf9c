#pragma once
// The application icon: the logo mark, 824 points across and not outlined,
// centred on a clear 1024-point canvas, with a soft shadow falling below
// it. Drawn from the same mark the interface shows.

#include <QColor>
#include <QImage>

namespace DuzaZiver::AppIconArt {

inline constexpr int canvas = 1024;
inline constexpr int mark = 824;

// At one pixel per point, on transparency.
QImage render(const QColor &accent);

} // namespace DuzaZiver::AppIconArt
