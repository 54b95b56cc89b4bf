// Feeds arbitrary bytes to the picture decoders and the EXIF reader as a picked file would reach
// them, and what decodes on to the preview and the crop. Properties: the EXIF orientation is 1 to
// 8 or none and the same with or without its marker; a block found in a file lies inside it; a
// picture decodes only when its header reads, with the header's sides, never past the limits,
// into exactly sides x channels bytes; turning and scaling keep those sizes; its preview reads
// back with its sides; the square cut from it reads back as 256 x 256, or is refused as too
// detailed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "friends/exif.hpp"
#include "friends/picture.hpp"
#include "friends/picture_codec.hpp"
#include "friends/picture_ops.hpp"
#include "fuzz_check.hpp"

using namespace ulvo;

namespace {

// The sides of the picture a data URL holds.
std::optional<std::pair<std::uint32_t, std::uint32_t>> encoded_sides(const std::string& url) {
  const auto bytes = base64_decode(url.substr(url.find(',') + 1));
  if (!bytes) return std::nullopt;
  const auto header = picture_header(sniff_picture(*bytes), *bytes);
  if (!header) return std::nullopt;
  return std::pair{header->width, header->height};
}

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_exif(std::span<const std::uint8_t> in) {
  const auto o = exif_orientation(in);
  FUZZ_CHECK(!o || (*o >= 1 && *o <= 8));
  std::vector<std::uint8_t> marked = {'E', 'x', 'i', 'f', 0, 0};
  marked.insert(marked.end(), in.begin(), in.end());
  if (in.size() < 6 || std::memcmp(in.data(), "Exif\0\0", 6) != 0) FUZZ_CHECK(exif_orientation(marked) == o);
  FUZZ_CHECK(inside(jpeg_exif_block(in), in));
  FUZZ_CHECK(inside(png_exif_block(in), in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_exif(in);

  const PictureType type = sniff_picture(in);
  const auto header = picture_header(type, in);
  if (type == PictureType::Other) FUZZ_CHECK(!header);
  if (type == PictureType::Gif) FUZZ_CHECK(!header || (header->width <= 0xFFFF && header->height <= 0xFFFF));
  // Small limits keep each run fast; the checks are the same at any size.
  const DecodeLimits limits{256, 256, 1u << 20};
  const auto picture = decode_picture(type, in, limits);
  if (!picture) return 0;
  FUZZ_CHECK(header);
  FUZZ_CHECK(picture->width == header->width && picture->height == header->height);
  FUZZ_CHECK(picture->width >= 1 && picture->width <= limits.max_width);
  FUZZ_CHECK(picture->height >= 1 && picture->height <= limits.max_height);
  FUZZ_CHECK(is_8bit(picture->format));
  FUZZ_CHECK(picture->pixels.size() == std::size_t{picture->width} * picture->height * channels(picture->format));

  for (std::uint16_t o = 1; o <= 8; ++o) {
    const Picture turned = apply_orientation(*picture, o);
    FUZZ_CHECK(turned.pixels.size() == picture->pixels.size());
    FUZZ_CHECK(o >= 5 ? turned.width == picture->height : turned.width == picture->width);
  }
  const Picture small = resize(*picture, 7, 3, Filter::Lanczos3);
  FUZZ_CHECK(small.pixels.size() == std::size_t{7} * 3 * channels(picture->format));

  const auto preview = make_preview(*picture);
  FUZZ_CHECK(preview);
  const auto sides = encoded_sides(*preview);
  FUZZ_CHECK(sides && sides->first == picture->width && sides->second == picture->height);
  const double side = std::min(picture->width, picture->height);
  const auto png = crop_avatar(*picture, (picture->width - side) / 2, 0, side);
  if (png) {
    const auto cut = decode_picture(PictureType::Png, *png, {kAvatarSide, kAvatarSide, 1u << 20});
    FUZZ_CHECK(cut && cut->width == kAvatarSide && cut->height == kAvatarSide);
  } else {
    FUZZ_CHECK(png.error().message == "That picture is too detailed to save. Try another one.");
  }
  return 0;
}
