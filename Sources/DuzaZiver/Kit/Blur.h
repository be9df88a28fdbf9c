#pragma once
// The soft shadows and glows of the tour and the statistics cards.

class QImage;

namespace DuzaZiver {

// Three box passes of half-width k, close to a Gaussian, over a 32-bit
// premultiplied (or opaque) image.
void boxBlur(QImage &image, int k);

} // namespace DuzaZiver
