#pragma once
// The contrast of two colours as the Web Content Accessibility Guidelines
// measure it: from 1 (the same) to 21 (black on white). Text needs 4.5,
// controls and their states 3.

#include <QColor>

#include <algorithm>
#include <cmath>

namespace Velk::Test {

inline double relativeLuminance(const QColor &color)
{
    const auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

inline double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace Velk::Test
