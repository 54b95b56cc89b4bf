// The profile picture picked by the user, kept until it is cropped and saved or dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ulvo {

// A decoded picture with its orientation applied, in the decoder's pixel format.
struct PickedPicture {
  enum class Format { Gray8, Gray16, GrayAlpha8, GrayAlpha16, Rgb8, Rgba8, Rgb16, Rgba16, RgbF32, RgbaF32 };
  Format format = Format::Rgba8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

}  // namespace ulvo
