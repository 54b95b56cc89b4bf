// Reading and writing PNG, JPEG and WebP pictures in memory (libpng, libjpeg-turbo, libwebp).
//
// Decoding is split so that a caller can judge a picture by its header before any pixel memory
// exists: picture_header reads only the header, decode_picture checks the limits before it
// allocates. Decoders produce 8-bit samples: Gray8, GrayAlpha8, Rgb8 or Rgba8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "friends/picture.hpp"

namespace ulvo {

// GIF is told apart and its header read (game art may be one); it is never decoded.
enum class PictureType { Png, Jpeg, Webp, Gif, Other };

// The format a file's first bytes (at most 16 are looked at) announce.
PictureType sniff_picture(std::span<const std::uint8_t> head);

struct PictureHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint16_t> orientation;  // EXIF orientation, 1 to 8, when the file tells
};

struct DecodeLimits {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint64_t max_bytes = 0;  // the decoded pixels and the decoder's own working memory
};

enum class DecodeFailure {
  Header,  // the decoder cannot read the header: not a picture of that format
  Limits,  // the picture would need more than the limits allow
  Data,    // the picture data is damaged or uses a feature we do not read
};

std::expected<PictureHeader, DecodeFailure> picture_header(PictureType type, std::span<const std::uint8_t> file);

// The whole picture as stored (no orientation applied).
std::expected<Picture, DecodeFailure> decode_picture(PictureType type, std::span<const std::uint8_t> file,
                                                           const DecodeLimits& limits);

// PNG of an Rgb8 or Rgba8 picture, with adaptive filtering per row; `level` is zlib's (1 fastest,
// 9 smallest). None when the encoder fails or the picture is of another format.
std::optional<std::vector<std::uint8_t>> encode_png_bytes(const Picture& picture, int level);

// Baseline JPEG of an Rgb8 picture at the given quality (1 to 100).
std::optional<std::vector<std::uint8_t>> encode_jpeg_bytes(const Picture& picture, int quality);

}  // namespace ulvo
