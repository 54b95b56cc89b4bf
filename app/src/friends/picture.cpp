/*
 * Turns a picked file into a decoded image with a preview, and later cuts the avatar PNG out of
 * that image. prepare_picture goes from cheap checks to costly ones: file size, type, sides from
 * the header, then decoding under limits. The orientation is applied before the image is returned,
 * so the preview and the crop coordinates refer to the same turned picture. For a save,
 * crop_avatar has avatar_square fit the requested square to whole pixels, then scales and encodes
 * it. No state is kept here between calls.
 */
#include "friends/picture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/base64.hpp"
#include "friends/picture_codec.hpp"
#include "friends/picture_ops.hpp"

namespace ulvo {
namespace {

constexpr std::string_view kTooBig = "That picture is too big. Pick one under 10 MB.";
constexpr std::string_view kCannotRead = "ULVO could not read that file.";

// The whole file, never more than one byte past the limit, so a file that grows while it is
// read cannot make the read unbounded.
Result<std::vector<std::uint8_t>> read_capped(const std::filesystem::path& path) {
  // Without blocking: a FIFO named like a picture must not hang the pick.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(bad_image_error(std::string(kCannotRead)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(bad_image_error(std::string(kCannotRead)));
  }
  // One byte more than the reported size lets an unchanged file end without filling the buffer:
  // 1,000 bytes read into 1,001, then a read of 0 stops the loop. A full buffer means the file has
  // grown.
  std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kPictureFileLimit) + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Unlike the end of the file, an error refuses the picture, so a partly read file never
    // reaches the decoder.
    if (n < 0) {
      ::close(fd);
      return fail(bad_image_error(std::string(kCannotRead)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A file that grew past its size: read on, up to the cap, to learn whether it is too big.
    if (got == bytes.size() && bytes.size() <= kPictureFileLimit) bytes.resize(kPictureFileLimit + 1);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

std::string data_url(std::string_view media, const std::vector<std::uint8_t>& bytes) {
  return "data:" + std::string(media) + ";base64," + base64_encode(bytes);
}

// Rounds to nearest with halves away from zero; a negative result counts as 0.
std::uint32_t round_side(double v) {
  // 2.5 gives 3 and -0.4 gives 0. The cap comes before the cast because converting a double
  // outside the range of uint32_t is undefined.
  const double r = std::round(v);
  return r <= 0.0 ? 0u : static_cast<std::uint32_t>(std::min(r, 4294967295.0));
}

}  // namespace

AppError bad_image_error(std::string message) { return app_error("bad_image", std::move(message)); }

Result<PickedPicture> prepare_picture(const std::filesystem::path& path) {
  struct stat st {};
  // Checked by path first so that each cause gets its own message. The file may change before it
  // is opened, so read_capped checks the type again and the size is tested once more after
  // reading.
  if (::stat(path.c_str(), &st) != 0) return fail(bad_image_error("ULVO could not open that file."));
  if (!S_ISREG(st.st_mode)) return fail(bad_image_error("That is not a file."));
  if (static_cast<std::uint64_t>(st.st_size) > kPictureFileLimit) return fail(bad_image_error(std::string(kTooBig)));
  auto bytes = read_capped(path);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kPictureFileLimit) return fail(bad_image_error(std::string(kTooBig)));

  // The content decides, not the extension: a JPEG named photo.png is decoded as a JPEG.
  const PictureType type = sniff_picture(*bytes);
  if (type != PictureType::Png && type != PictureType::Jpeg && type != PictureType::Webp) {
    return fail(bad_image_error("That file is not a picture ULVO can use. Pick a PNG, JPEG or WebP."));
  }
  auto header = picture_header(type, *bytes);
  if (!header) return fail(bad_image_error("That file is not a picture ULVO can use."));
  // Judged from the header, before any pixels are allocated: a small file can claim huge sides,
  // and even 8000 by 8000 at four bytes a pixel takes 256,000,000 bytes.
  if (header->width == 0 || header->height == 0 || header->width > kPictureSideLimit ||
      header->height > kPictureSideLimit) {
    return fail(bad_image_error("That picture is too large. The most is 8000 by 8000 pixels."));
  }
  const DecodeLimits limits{kPictureSideLimit, kPictureSideLimit, kPictureMemoryLimit};
  auto decoded = decode_picture(type, *bytes, limits);
  if (!decoded) {
    if (decoded.error() == DecodeFailure::Limits) return fail(bad_image_error("That picture is too large."));
    return fail(bad_image_error("That picture is damaged or not supported."));
  }
  // The compressed bytes are no longer needed, and turning and previewing allocate more pictures.
  // clear() alone would keep the capacity.
  bytes->clear();
  bytes->shrink_to_fit();
  // A quarter turn swaps the sides, so callers take width and height from the returned image, not
  // from the header.
  Picture image = header->orientation ? apply_orientation(std::move(*decoded), *header->orientation)
                                      : std::move(*decoded);
  auto preview = make_preview(image);
  if (!preview) return fail(preview.error());
  return PickedPicture{.image = std::move(image), .preview = std::move(*preview)};
}

Result<std::string> make_preview(const Picture& image) {
  Picture preview;
  const std::uint32_t longer = std::max(image.width, image.height);
  if (longer > kPreviewSide) {
    // The smaller factor makes both sides fit. With a limit of 1000, a 4000 by 3000 picture has
    // factors 0.25 and 0.333 and becomes 1000 by 750. A very thin picture could round to 0 on its
    // short side, hence the minimum of 1.
    const double factor = std::min(double(kPreviewSide) / image.width, double(kPreviewSide) / image.height);
    const auto w = std::max<std::uint32_t>(1, round_side(image.width * factor));
    const auto h = std::max<std::uint32_t>(1, round_side(image.height * factor));
    preview = resize(image, w, h, Filter::Triangle);
  } else {
    preview = image;
  }

  std::optional<std::vector<std::uint8_t>> encoded;
  std::string_view media;
  // JPEG has no alpha channel, so PNG is used when some pixel really is translucent. A picture
  // whose alpha is opaque throughout still goes out as JPEG.
  if (has_alpha(preview.format) && any_translucent(preview)) {
    encoded = encode_png_bytes(to_rgba8(preview), 1);
    media = "image/png";
  } else {
    encoded = encode_jpeg_bytes(to_rgb8(preview), kPreviewJpegQuality);
    media = "image/jpeg";
  }
  if (!encoded) return fail(bad_image_error("Could not show that picture."));
  return data_url(media, *encoded);
}

// Without keep_alpha the picture goes through to_rgb8, so a caller with translucent pixels
// flattens them first, as crop_avatar does.
Result<std::vector<std::uint8_t>> encode_png(const Picture& picture, bool keep_alpha) {
  auto png = encode_png_bytes(keep_alpha ? to_rgba8(picture) : to_rgb8(picture), 9);
  if (!png) return fail(bad_image_error("Could not prepare that picture."));
  return std::move(*png);
}

// Allows fractional coordinates slightly over the edge, then clamps them. For a 100 by 80 picture
// with x 20.6, y -0.4 and size 80.3, the checks pass; the side becomes 80, left rounds to 21 but
// is held to 100 - 80 = 20, and top is 0.
Result<CropSquare> avatar_square(std::uint32_t w, std::uint32_t h, double x, double y, double size) {
  const double W = w;
  const double H = h;
  const double M = std::min(W, H);
  // NaN compares false with everything and would slip through the range tests, so finiteness is
  // tested explicitly.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(size) || x < -0.5 || y < -0.5 || size < 1.0) {
    return fail(bad_image_error("The crop is not valid."));
  }
  if (size > M + 1.0) return fail(bad_image_error("The crop is bigger than the picture."));
  if (x + size > W + 1.0 || y + size > H + 1.0) return fail(bad_image_error("The crop is outside the picture."));
  // Never more than the shorter side, so w - s and h - s below cannot wrap around.
  const std::uint32_t s = std::min(round_side(size), std::min(w, h));
  return CropSquare{.left = std::min(round_side(std::max(x, 0.0)), w - s),
                    .top = std::min(round_side(std::max(y, 0.0)), h - s),
                    .side = s};
}

Result<std::vector<std::uint8_t>> crop_avatar(const Picture& picture, double x, double y, double size) {
  const auto sq = avatar_square(picture.width, picture.height, x, y, size);
  if (!sq) return fail(sq.error());
  // Cropped before scaling, so the filter does not blend in pixels from outside the square. A
  // square smaller than kAvatarSide is enlarged.
  const Picture scaled = resize(crop(picture, sq->left, sq->top, sq->side, sq->side), kAvatarSide, kAvatarSide, Filter::Lanczos3);

  const bool keep_alpha = has_alpha(scaled.format) && any_translucent(scaled);
  auto png = encode_png(scaled, keep_alpha);
  if (!png) return png;
  if (png->size() <= kAvatarPngLimit) return png;
  // The second and last try gives up transparency to save bytes; a result still over the limit is
  // refused, not returned.
  png = encode_png(flatten_on_white(scaled), false);
  if (!png) return png;
  if (png->size() <= kAvatarPngLimit) return png;
  return fail(bad_image_error("That picture is too detailed to save. Try another one."));
}

}  // namespace ulvo
