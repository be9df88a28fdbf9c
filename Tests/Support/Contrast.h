#pragma once
// The contrast of two colours as the Web Content Accessibility Guidelines
// measure it: from 1 (the same) to 21 (black on white). Text needs 4.5,
// controls and their states 3.

#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>

#include <algorithm>
#include <cmath>
#include <utility>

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

// The colour most of the image has: what lies behind a text or a line.
inline QColor dominant(const QImage &image)
{
    QHash<QRgb, qsizetype> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    qsizetype most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most)
            most = it.value(), best = it.key();
    return QColor::fromRgba(best);
}

// A text as its own pixels show it: the dominant colour is the background,
// every other pixel is the text's. Its colour is the one that a tenth of
// those pixels reach: the cores of the strokes, not their anti-aliased
// edges, and not one stray pixel, the strongest.
struct TextColours {
    QColor text;
    QColor background;
    double ratio() const { return contrastRatio(text, background); }
};

inline TextColours textColours(const QImage &image)
{
    const QColor behind = dominant(image);
    QList<std::pair<double, QRgb>> ink; // contrast, colour
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QRgb pixel = image.pixel(x, y); pixel != behind.rgba())
                ink.append({contrastRatio(QColor::fromRgba(pixel), behind), pixel});
    if (ink.isEmpty())
        return {behind, behind};
    std::sort(ink.begin(), ink.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    return {QColor::fromRgba(ink.at(ink.size() / 10).second), behind};
}

} // namespace Velk::Test
