/*
 * Blurs a 32-bit image in place by unpacking each pixel's four bytes into floats, running the
 * passes over this float buffer, then rounding and clamping each channel back into the pixel.
 */
#include "Kit/Blur.h"

#include <QImage>

#include <algorithm>
#include <vector>

namespace DuzaZiver {

// Three passes of a box blur of half-width k over the rows, then the
// columns, of a premultiplied image, in floating point: whole-number sums
// lose enough to the truncation to leave streaks.
void boxBlur(QImage &image, int k)
{
    const int w = image.width(), h = image.height();
    // Four floats per pixel in byte order: channel c is byte c of the 32-bit word, with byte 3 the
    // alpha.
    std::vector<float> px(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                px[(size_t(y) * w + x) * 4 + c] = float((line[x] >> (8 * c)) & 0xFF);
    }
    // Each row or column is copied into this scratch line first, so the sliding sum reads
    // unblurred values while `base` is overwritten in place.
    std::vector<float> line(size_t(std::max(w, h)) * 4);
    const auto pass = [&](int count, int length, size_t stride, size_t step) {
        const float span = float(2 * k + 1);
        for (int n = 0; n < count; ++n) {
            float *base = px.data() + size_t(n) * stride;
            for (int i = 0; i < length; ++i)
                for (int c = 0; c < 4; ++c)
                    line[size_t(i) * 4 + c] = base[size_t(i) * step + c];
            float sum[4] = {0, 0, 0, 0};
            // Indices past either end read the edge pixel, so the borders do not darken toward
            // transparent.
            const auto at = [&](int i, int c) { return line[size_t(std::clamp(i, 0, length - 1)) * 4 + c]; };
            for (int c = 0; c < 4; ++c)
                for (int i = -k; i <= k; ++i)
                    sum[c] += at(i, c);
            for (int i = 0; i < length; ++i)
                for (int c = 0; c < 4; ++c) {
                    base[size_t(i) * step + c] = sum[c] / span;
                    // Slides the window by one: adds the entry coming in on the right and drops
                    // the one leaving on the left, so each step costs the same whatever k is.
                    sum[c] += at(i + k + 1, c) - at(i - k, c);
                }
        }
    };
    for (int round = 0; round < 3; ++round) {
        // Rows: h lines of w pixels, a row apart, a pixel per step. Columns: w lines of h pixels,
        // a pixel apart, a row per step.
        pass(h, w, size_t(w) * 4, 4);
        pass(w, h, 4, size_t(w) * 4);
    }
    for (int y = 0; y < h; ++y) {
        auto *out = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const float *p = &px[(size_t(y) * w + x) * 4];
            // Premultiplied: no channel above the alpha (byte 3).
            const int alpha = std::clamp(int(p[3] + 0.5f), 0, 255);
            quint32 value = quint32(alpha) << 24;
            for (int c = 0; c < 3; ++c)
                value |= quint32(std::clamp(int(p[c] + 0.5f), 0, alpha)) << (8 * c);
            out[x] = value;
        }
    }
}

} // namespace DuzaZiver
