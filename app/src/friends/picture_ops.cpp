/*
 * Makes new pictures from decoded ones by turning, cutting, scaling, converting or blending their
 * samples. Each result is sized by one helper, and pixels are reached by stepping through a packed
 * array, top row first, by the format's sample count. Scaling builds one weight table per axis,
 * then makes a pass across and a pass down in floats, rounding to bytes only at the end.
 * Flattening goes through the conversion to four samples first. No state is shared between calls.
 */
#include "friends/picture_ops.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace ulvo {
namespace {

using Format = Picture::Format;

// Starts every sample at 0, one element per sample. The width is widened to size_t before
// multiplying because the product can pass 32 bits: 40000 x 40000 in Rgba8 is 6400000000 samples.
Picture blank(Format f, std::uint32_t w, std::uint32_t h) {
  Picture p;
  p.format = f;
  p.width = w;
  p.height = h;
  p.pixels.assign(std::size_t{w} * h * static_cast<std::size_t>(channels(f)), 0);
  return p;
}

// Weight at distance x from the centre, the same on both sides. The Lanczos branch returns 1 near
// zero to avoid dividing 0 by 0, and 0 from the third lobe's end on. Between whole distances it
// can go negative, about -0.135 at x = 1.5, so sums built from it can leave the byte range.
double kernel(Filter f, double x) {
  x = std::fabs(x);
  if (f == Filter::Triangle) return x < 1.0 ? 1.0 - x : 0.0;
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For each output position, the first source position it reads and the weights from there.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `width` per output position
  // Slots reserved per output position; readers stop after `count`, which is smaller where the
  // window is cut off at an edge.
  std::size_t width = 0;
};

// Positions are measured at pixel centres, hence the halves. Shrinking 4 to 2 with Triangle gives
// scale 0.5, widen 2 and radius 2. Output 0 then has its centre at 1.0 and reads sources 0 to 2
// with raw weights 0.75, 0.75 and 0.25, which become about 0.43, 0.43 and 0.14 after division by
// their sum.
Taps make_taps(std::uint32_t src, std::uint32_t dst, Filter f) {
  const double scale = double(dst) / double(src);
  const double widen = scale < 1.0 ? 1.0 / scale : 1.0;
  const double radius = (f == Filter::Triangle ? 1.0 : 3.0) * widen;
  Taps t;
  // Rounding both window ends outwards can add a source position beyond the rounded-up diameter,
  // so the spare slots keep the whole window within its row of weights.
  t.width = static_cast<std::size_t>(std::ceil(radius * 2.0)) + 2;
  t.first.resize(dst);
  t.count.resize(dst);
  t.weights.assign(t.width * dst, 0.0f);
  std::vector<double> w(t.width);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) / scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - radius)));
    const auto hi = static_cast<std::int64_t>(std::min(double(src), std::ceil(center + radius)));
    std::size_t n = 0;
    double sum = 0.0;
    for (std::int64_t j = lo; j < hi && n < t.width; ++j, ++n) {
      w[n] = kernel(f, (double(j) + 0.5 - center) / widen);
      sum += w[n];
    }
    // A picture shrunk to a tiny size can leave a window of only zero weights: take the nearest.
    if (n == 0 || std::fabs(sum) < 1e-12) {
      t.first[i] = static_cast<std::uint32_t>(std::min<double>(src - 1, std::floor(center)));
      t.count[i] = 1;
      t.weights[i * t.width] = 1.0f;
      continue;
    }
    t.first[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = static_cast<std::uint32_t>(n);
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its value even where
    // the picture's edge cuts the window short.
    for (std::size_t k = 0; k < n; ++k) t.weights[i * t.width + k] = static_cast<float>(w[k] / sum);
  }
  return t;
}

// Clamps after rounding, since negative filter weights can push a sum below 0 or above 255 and a
// plain cast would wrap it.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

bool is_8bit(Format f) {
  return f == Format::Gray8 || f == Format::GrayAlpha8 || f == Format::Rgb8 || f == Format::Rgba8;
}

bool has_alpha(Format f) {
  return f == Format::GrayAlpha8 || f == Format::GrayAlpha16 || f == Format::Rgba8 || f == Format::Rgba16 ||
         f == Format::RgbaF32;
}

int channels(Format f) {
  switch (f) {
    case Format::Gray8:
    case Format::Gray16: return 1;
    case Format::GrayAlpha8:
    case Format::GrayAlpha16: return 2;
    case Format::Rgb8:
    case Format::Rgb16:
    case Format::RgbF32: return 3;
    default: return 4;
  }
}

// Walks the output and looks up the source pixel for each place, so every output pixel is written
// exactly once. Orientations 5 to 8 exchange the axes, so the result is H wide and W high. For a 4
// x 2 picture with orientation 6 the result is 2 x 4, and its top left pixel comes from source (0,
// 1), the bottom left.
Picture apply_orientation(Picture p, std::uint16_t orientation) {
  if (orientation < 2 || orientation > 8) return p;
  const std::uint32_t W = p.width;
  const std::uint32_t H = p.height;
  const bool swap = orientation >= 5;
  Picture out = blank(p.format, swap ? H : W, swap ? W : H);
  const std::size_t c = static_cast<std::size_t>(channels(p.format));
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = x;
      std::uint32_t sy = y;
      switch (orientation) {
        case 2: sx = W - 1 - x; break;
        case 3: sx = W - 1 - x; sy = H - 1 - y; break;
        case 4: sy = H - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = H - 1 - x; break;
        case 7: sx = W - 1 - y; sy = H - 1 - x; break;
        case 8: sx = W - 1 - y; sy = x; break;
      }
      const auto* from = p.pixels.data() + (std::size_t{sy} * W + sx) * c;
      std::copy(from, from + c, out.pixels.data() + (std::size_t{y} * out.width + x) * c);
    }
  }
  return out;
}

Picture crop(const Picture& p, std::uint32_t left, std::uint32_t top, std::uint32_t w, std::uint32_t h) {
  Picture out = blank(p.format, w, h);
  const std::size_t c = static_cast<std::size_t>(channels(p.format));
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows are copied whole, so a rectangle reaching past the right edge would pick up the start
    // of the next row instead of stopping.
    const auto* from = p.pixels.data() + ((std::size_t{top} + y) * p.width + left) * c;
    std::copy(from, from + std::size_t{w} * c, out.pixels.data() + std::size_t{y} * w * c);
  }
  return out;
}

Picture resize(const Picture& p, std::uint32_t w, std::uint32_t h, Filter filter) {
  const int c = channels(p.format);
  const bool alpha = has_alpha(p.format);
  const int a = c - 1;  // the alpha sample, when there is one
  const Taps tx = make_taps(p.width, w, filter);
  const Taps ty = make_taps(p.height, h, filter);

  // Across first, into floats with colour weighted by alpha.
  std::vector<float> across(std::size_t{p.height} * w * c);
  std::vector<float> row(std::size_t{p.width} * c);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const auto* src = p.pixels.data() + std::size_t{y} * p.width * c;
    for (std::size_t i = 0; i < std::size_t{p.width}; ++i) {
      const float weight = alpha ? src[i * c + a] / 255.0f : 1.0f;
      // Colour 200 with alpha 128 enters the sums as about 100.4, while alpha itself goes in
      // unweighted so that it can undo this later.
      for (int k = 0; k < c; ++k) row[i * c + k] = (alpha && k != a) ? src[i * c + k] * weight : src[i * c + k];
    }
    float* out = across.data() + std::size_t{y} * w * c;
    for (std::uint32_t x = 0; x < w; ++x) {
      const float* wt = tx.weights.data() + std::size_t{x} * tx.width;
      for (int k = 0; k < c; ++k) {
        float sum = 0.0f;
        for (std::uint32_t n = 0; n < tx.count[x]; ++n) sum += wt[n] * row[(std::size_t{tx.first[x]} + n) * c + k];
        out[std::size_t{x} * c + k] = sum;
      }
    }
  }

  // Then down, back to bytes with the alpha weighting undone.
  Picture out = blank(p.format, w, h);
  std::vector<float> px(static_cast<std::size_t>(c));
  for (std::uint32_t y = 0; y < h; ++y) {
    const float* wt = ty.weights.data() + std::size_t{y} * ty.width;
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int k = 0; k < c; ++k) {
        float sum = 0.0f;
        for (std::uint32_t n = 0; n < ty.count[y]; ++n) {
          // `across` already has the new width but still the old height, so the row step is w
          // while the row index comes from the vertical table.
          sum += wt[n] * across[((std::size_t{ty.first[y]} + n) * w + x) * c + k];
        }
        px[k] = sum;
      }
      auto* dst = out.pixels.data() + (std::size_t{y} * w + x) * c;
      if (alpha) {
        // Colour is divided by the clamped but unrounded alpha, which keeps precision for faint
        // pixels. At zero alpha there is no colour to recover, so it becomes 0 and the division is
        // skipped.
        const float al = std::clamp(px[a], 0.0f, 255.0f);
        dst[a] = to_byte(al);
        for (int k = 0; k < a; ++k) dst[k] = al > 0.0f ? to_byte(px[k] * 255.0f / al) : 0;
      } else {
        for (int k = 0; k < c; ++k) dst[k] = to_byte(px[k]);
      }
    }
  }
  return out;
}

Picture to_rgba8(const Picture& p) {
  if (p.format == Format::Rgba8) return p;
  Picture out = blank(Format::Rgba8, p.width, p.height);
  const int c = channels(p.format);
  const std::size_t n = std::size_t{p.width} * p.height;
  for (std::size_t i = 0; i < n; ++i) {
    const auto* s = p.pixels.data() + i * c;
    auto* d = out.pixels.data() + i * 4;
    switch (p.format) {
      case Format::Gray8: d[0] = d[1] = d[2] = s[0]; d[3] = 255; break;
      case Format::GrayAlpha8: d[0] = d[1] = d[2] = s[0]; d[3] = s[1]; break;
      default: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; break;  // Rgb8
    }
  }
  return out;
}

// Alpha is dropped without blending, so a transparent pixel shows its stored colour;
// flatten_on_white is the one that mixes it with white.
Picture to_rgb8(const Picture& p) {
  if (p.format == Format::Rgb8) return p;
  Picture out = blank(Format::Rgb8, p.width, p.height);
  const int c = channels(p.format);
  const std::size_t n = std::size_t{p.width} * p.height;
  for (std::size_t i = 0; i < n; ++i) {
    const auto* s = p.pixels.data() + i * c;
    auto* d = out.pixels.data() + i * 3;
    if (c <= 2) {
      d[0] = d[1] = d[2] = s[0];
    } else {
      d[0] = s[0]; d[1] = s[1]; d[2] = s[2];
    }
  }
  return out;
}

bool any_translucent(const Picture& p) {
  if (!has_alpha(p.format)) return false;
  const int c = channels(p.format);
  // Begins at the first pixel's alpha, which is the last sample of each pixel, and steps a whole
  // pixel at a time: 1, 3, 5 for GrayAlpha8.
  for (std::size_t i = static_cast<std::size_t>(c - 1); i < p.pixels.size(); i += c) {
    if (p.pixels[i] < 255) return true;
  }
  return false;
}

// Converting first lets one loop serve gray and colour alike, with opaque formats getting alpha
// 255 and so keeping their colour. Black at alpha 128 comes out as 127.
Picture flatten_on_white(const Picture& p) {
  const Picture rgba = to_rgba8(p);
  Picture out = blank(Format::Rgb8, p.width, p.height);
  const std::size_t n = std::size_t{p.width} * p.height;
  for (std::size_t i = 0; i < n; ++i) {
    const auto* s = rgba.pixels.data() + i * 4;
    const float al = s[3] / 255.0f;
    for (int k = 0; k < 3; ++k) out.pixels[i * 3 + k] = to_byte(s[k] * al + 255.0f * (1.0f - al));
  }
  return out;
}

}  // namespace ulvo
