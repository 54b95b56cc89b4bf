// Profile pictures: the picture a user picked, prepared for the cropper, and the square cut from
// it for upload. Everything here blocks; callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ulvo {

// A decoded picture with its orientation applied. Decoders here give 8-bit samples; the wider
// formats are named so that the record can carry whatever a decoder yields.
struct Picture {
  enum class Format { Gray8, Gray16, GrayAlpha8, GrayAlpha16, Rgb8, Rgba8, Rgb16, Rgba16, RgbF32, RgbaF32 };
  Format format = Format::Rgba8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, samples interleaved, no padding
};

// What picking a file gives: the whole picture, kept for the crop, and a small preview for the
// page as a data URL.
struct PickedPicture {
  Picture image;
  std::string preview;  // "data:{};base64,{}"
};

inline constexpr std::uint64_t kPictureFileLimit = 10'485'760;  // 10 MiB
inline constexpr std::uint32_t kPictureSideLimit = 8000;
inline constexpr std::uint64_t kPictureMemoryLimit = 629'145'600;  // 600 MiB
inline constexpr std::uint32_t kPreviewSide = 1024;
inline constexpr int kPreviewJpegQuality = 88;
inline constexpr std::uint32_t kAvatarSide = 256;
inline constexpr std::size_t kAvatarPngLimit = 204'800;

// Code "bad_image" with the message.
AppError bad_image_error(std::string message);

// Reads, checks and decodes the file at `path` (the content decides the format: PNG, JPEG or
// WebP), applies its EXIF orientation and makes the preview. Every error is "bad_image".
Result<PickedPicture> prepare_picture(const std::filesystem::path& path);

// The cropper's preview of a whole picture, as a data URL: scaled into 1024 x 1024 when larger,
// a PNG when some pixel is translucent, else a JPEG at quality 88.
Result<std::string> make_preview(const Picture& image);

// The picture as an 8-bit RGBA (keep_alpha) or RGB PNG at the best compression.
Result<std::vector<std::uint8_t>> encode_png(const Picture& picture, bool keep_alpha);

// The whole-pixel square that a crop (x, y, size) of a w x h picture takes, or the crop's
// refusal. The refusals judge the values as given; the rounding and clamping after them keep
// every square that passed inside the picture.
struct CropSquare {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t side = 0;
  bool operator==(const CropSquare&) const = default;
};
Result<CropSquare> avatar_square(std::uint32_t w, std::uint32_t h, double x, double y, double size);

// The square (x, y, size) in pixels of the whole picture, scaled to 256 x 256 and encoded as a
// PNG of at most 204,800 bytes (flattened on white when the transparent form is larger).
Result<std::vector<std::uint8_t>> crop_avatar(const Picture& picture, double x, double y, double size);

}  // namespace ulvo
