// Pixel work on decoded pictures of 8-bit samples (Gray8, GrayAlpha8, Rgb8, Rgba8): turning by
// the EXIF orientation, cutting out, resampling, converting and flattening.
#pragma once

#include <cstdint>
#include <optional>

#include "friends/picture.hpp"

namespace ulvo {

bool is_8bit(Picture::Format f);
bool has_alpha(Picture::Format f);
int channels(Picture::Format f);

// The picture as meant to be seen under EXIF orientation 1 to 8 (2 to 8 turn or mirror it; any
// other value leaves it as stored).
Picture apply_orientation(Picture picture, std::uint16_t orientation);

// The w x h rectangle at (left, top), which must lie inside the picture.
Picture crop(const Picture& picture, std::uint32_t left, std::uint32_t top, std::uint32_t w,
                   std::uint32_t h);

enum class Filter {
  Triangle,  // bilinear: cheap, for previews
  Lanczos3,  // three lobes: sharp, for the saved picture
};

// The picture scaled to exactly w x h. The filter is widened by the scale factor when shrinking
// so that every source pixel counts; colour is weighted by alpha so that transparent pixels do not
// bleed their hidden colour into the edges.
Picture resize(const Picture& picture, std::uint32_t w, std::uint32_t h, Filter filter);

Picture to_rgba8(const Picture& picture);
Picture to_rgb8(const Picture& picture);

// True when some pixel's alpha is below 255 (false for a format without alpha).
bool any_translucent(const Picture& picture);

// The picture laid over opaque white with source-over blending: an Rgb8 result.
Picture flatten_on_white(const Picture& picture);

}  // namespace ulvo
