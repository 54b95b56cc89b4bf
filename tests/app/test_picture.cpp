// The picture stack: preparing a picked file and cutting the square to upload. Fixtures are made
// here, at test time, with the same encoders or byte by byte where the fault needs it.
#include "friends/picture.hpp"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string_view>

#include <png.h>
#include <webp/encode.h>

#include "base/base64.hpp"
#include "friends/exif.hpp"
#include "friends/picture_codec.hpp"
#include "friends/picture_ops.hpp"
#include "grey_jpeg.hpp"
#include "temp_dir.hpp"

namespace ulvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Format = Picture::Format;
using test::TempDir;

// `px` must hold exactly one pixel in format `f`, for example four values for Rgba8; otherwise the
// buffer no longer matches the width and height.
Picture solid(Format f, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
  Picture p{.format = f, .width = w, .height = h, .pixels = {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) p.pixels.insert(p.pixels.end(), px.begin(), px.end());
  return p;
}

// A fixed seed gives the same bytes on each run, since the standard defines the output of mt19937.
// Noise hardly compresses, which makes it useful for testing size limits.
Picture noise(Format f, std::uint32_t w, std::uint32_t h, unsigned seed) {
  Picture p{.format = f, .width = w, .height = h, .pixels = std::vector<std::uint8_t>(std::size_t{w} * h * channels(f))};
  std::mt19937 rng(seed);
  for (auto& b : p.pixels) b = static_cast<std::uint8_t>(rng());
  return p;
}

// The CRC that PNG chunks carry, worked bit by bit with the polynomial reversed. The value is
// inverted on entry and on exit, so an earlier result can be passed as `crc` to continue over more
// bytes.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied only when a one is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its numbers with the high byte first.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// One PNG chunk with its CRC.
Bytes chunk(std::string_view type, const Bytes& data) {
  Bytes c;
  put32(c, static_cast<std::uint32_t>(data.size()));
  c.insert(c.end(), type.begin(), type.end());
  c.insert(c.end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length field, hence the skip of four bytes.
  // The length itself counts the data alone.
  put32(c, crc32(c.data() + 4, c.size() - 4));
  return c;
}

// A PNG with `chunk` laid in just after its header chunk.
Bytes png_with(const Bytes& png, const Bytes& extra) {
  // The signature is 8 bytes and the header chunk 25: length 4, type 4, data 13, CRC 4. The header
  // chunk must stay first, so the extra one goes in at byte 33.
  Bytes out(png.begin(), png.begin() + 33);  // signature + IHDR
  out.insert(out.end(), extra.begin(), extra.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

// An EXIF block (behind the JPEG marker) saying `orientation`, in either byte order.
Bytes exif_block(std::uint16_t orientation, bool little) {
  Bytes b = {'E', 'x', 'i', 'f', 0, 0};
  auto u16 = [&](std::uint16_t v) {
    if (little) { b.push_back(v & 0xFF); b.push_back(v >> 8); } else { b.push_back(v >> 8); b.push_back(v & 0xFF); }
  };
  // The order of the two halves follows the byte order as well, so 8 becomes 08 00 00 00 in
  // little-endian and 00 00 00 08 in big-endian.
  auto u32 = [&](std::uint32_t v) { u16(little ? v & 0xFFFF : v >> 16); u16(little ? v >> 16 : v & 0xFFFF); };
  if (little) b.insert(b.end(), {'I', 'I', 42, 0}); else b.insert(b.end(), {'M', 'M', 0, 42});
  // Offsets count from the byte-order mark, not from "Exif". The header is 8 bytes long, so the
  // directory follows directly.
  u32(8);                                        // first directory
  u16(2);                                        // two entries: another tag, then orientation
  u16(0x010F); u16(2); u32(4); u32(0x41424300);  // Make "ABC"
  // Type 3 is a 16-bit value. It sits at the start of the four-byte value field, and the extra
  // zero fills the rest to keep the entry at 12 bytes.
  u16(0x0112); u16(3); u32(1); u16(orientation); u16(0);
  // A next-directory offset of zero ends the chain.
  u32(0);
  return b;
}

// Even orientations are written little-endian and odd ones big-endian, so a loop over 1 to 8
// exercises both byte orders.
Bytes jpeg_with_exif(const Picture& rgb, std::uint16_t orientation) {
  Bytes jpeg = *encode_jpeg_bytes(rgb, 95);
  const Bytes block = exif_block(orientation, orientation % 2 == 0);
  // The segment length counts its own two bytes but not the marker. The block is 44 bytes, so the
  // field holds 46.
  Bytes app1 = {0xFF, 0xE1, static_cast<std::uint8_t>((block.size() + 2) >> 8), static_cast<std::uint8_t>(block.size() + 2)};
  app1.insert(app1.end(), block.begin(), block.end());
  // The segment goes right behind the two-byte start-of-image marker.
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  return jpeg;
}

// A PNG of 16-bit samples (grey, or RGB when three are given per pixel) and no colour chunk.
Bytes png16(std::uint32_t w, std::uint32_t h, const std::vector<std::uint16_t>& pixel) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here. The result is then an empty file, which the
  // caller checks for before decoding.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  // libpng passes its output to this callback piece by piece; the io pointer carries the vector to
  // append to. Nothing is buffered, so the flush callback is empty.
  png_set_write_fn(png, &out, [](png_structp p, png_bytep d, png_size_t n) {
    auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
    o->insert(o->end(), d, d + n);
  }, [](png_structp) {});
  png_set_IHDR(png, info, w, h, 16, pixel.size() == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // One row serves for the whole height because all pixels are equal. Samples go in high byte
  // first, as PNG stores them.
  Bytes row;
  for (std::uint32_t x = 0; x < w; ++x)
    for (std::uint16_t v : pixel) row.insert(row.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A progressive grey JPEG of `scans` scans: the DC scan, one first scan for each of the 63 AC
// coefficients, and a refinement scan for the first `scans` - 64 of them.
Bytes progressive_jpeg(const Picture& grey, int scans) {
  // `scans` must lie between 64 and 127, as there are only 63 coefficients to refine. For 100
  // scans, 36 are refined: 1 + 63 + 36 = 100.
  const int refined = scans - 64;
  std::vector<jpeg_scan_info> script;
  script.push_back({1, {0}, 0, 0, 0, 0});
  // The last two numbers of a scan are the bit positions before and after it. A coefficient to be
  // refined later is first sent without its lowest bit (0, 1); the loop below sends that bit (1,
  // 0).
  for (int k = 1; k <= 63; ++k) script.push_back({1, {0}, k, k, 0, k <= refined ? 1 : 0});
  for (int k = 1; k <= refined; ++k) script.push_back({1, {0}, k, k, 1, 0});
  return test::grey_jpeg(grey, [&](jpeg_compress_struct& c) {
    // The encoder keeps a pointer to the script rather than a copy, so the vector has to outlive
    // the whole encoding.
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  });
}

// Pictures go through real files in a temporary directory, so opening the file and checking its
// size are tested together with the decoding.
class PictureFiles : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }
  Result<PickedPicture> prepare(const std::string& name, const Bytes& bytes) { return prepare_picture(write(name, bytes)); }

  TempDir dir;
};

// Takes what stands between "data:" (five characters) and the first semicolon.
std::string media_of(const std::string& url) { return url.substr(5, url.find(';') - 5); }

// A preview that does not decode is recorded as a failure and comes back as an empty picture, so
// the caller's size checks fail too instead of reading a missing value.
Picture decode_url(const std::string& url) {
  const auto bytes = *base64_decode(url.substr(url.find(',') + 1));
  auto p = decode_picture(sniff_picture(bytes), bytes, {100000, 100000, 1u << 30});
  EXPECT_TRUE(p);
  return p ? *p : Picture{};
}

TEST_F(PictureFiles, RefusalsEachWithItsMessage) {
  const Bytes png = *encode_png_bytes(solid(Format::Rgb8, 4, 4, {1, 2, 3}), 1);
  // The closing IEND chunk takes 12 of these 20 bytes and the CRC before it 4, so the last 4 bytes
  // of compressed data are lost as well.
  Bytes cut(png.begin(), png.end() - 20);  // into the picture data
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x2C, 0, 0};
  Bytes huge = png;  // a header that claims 100000 x 100000 pixels
  // 0x000186A0 is 100000, given for width and height; 8 and 2 mean eight-bit RGB.
  const Bytes ihdr = {0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 2, 0, 0, 0};
  const Bytes ihdr_chunk = chunk("IHDR", ihdr);
  // The new header chunk is as long as the old one, so it replaces it in place from byte 8. It
  // brings a matching CRC, which leaves the claimed size as the only thing to object to.
  std::copy(ihdr_chunk.begin(), ihdr_chunk.end(), huge.begin() + 8);
  Bytes wide = huge;  // 8001 x 10
  // 0x1F41 is 8001, one past the limit on a side, while the height stays small. This shows that
  // the sides are checked and not just the area.
  const Bytes wide_chunk = chunk("IHDR", {0, 0, 0x1F, 0x41, 0, 0, 0, 10, 8, 2, 0, 0, 0});
  std::copy(wide_chunk.begin(), wide_chunk.end(), wide.begin() + 8);
  // libpng refuses widths above 1,000,000 by default. The user must still be told that the picture
  // is too large, not that it is damaged.
  Bytes past_libpng = huge;  // 1,000,001 x 10: more than libpng itself reads
  const Bytes past_chunk = chunk("IHDR", {0, 0x0F, 0x42, 0x41, 0, 0, 0, 10, 8, 2, 0, 0, 0});
  std::copy(past_chunk.begin(), past_chunk.end(), past_libpng.begin() + 8);

  // The message tells how far reading got. Unknown content gets the hint about formats whatever
  // the file name says, a bare PNG signature gets the short form without it, and a valid header
  // with broken data counts as damaged.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"a.png", gif, "That file is not a picture ULVO can use. Pick a PNG, JPEG or WebP."},
      {"b.png", {'h', 'e', 'l', 'l', 'o', '\n'}, "That file is not a picture ULVO can use. Pick a PNG, JPEG or WebP."},
      {"c.png", Bytes(png.begin(), png.begin() + 8), "That file is not a picture ULVO can use."},
      {"d.png", cut, "That picture is damaged or not supported."},
      {"e.png", huge, "That picture is too large. The most is 8000 by 8000 pixels."},
      {"f.png", wide, "That picture is too large. The most is 8000 by 8000 pixels."},
      {"h.png", past_libpng, "That picture is too large. The most is 8000 by 8000 pixels."},
      {"g.png", {}, "That file is not a picture ULVO can use. Pick a PNG, JPEG or WebP."},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.name, c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), bad_image_error(c.message)) << c.name;
  }
  // A missing path and a directory are told apart, each with its own message.
  EXPECT_EQ(prepare_picture(dir / "missing.png").error().message, "ULVO could not open that file.");
  EXPECT_EQ(prepare_picture(dir.path()).error().message, "That is not a file.");
}

// What the decoders make of samples and scans as they are stored: 16-bit samples are sRGB like
// 8-bit ones, and a progressive JPEG may hold 100 scans but no more.
TEST(PictureDecoding, SamplesAndScansAsStored) {
  // The 16-bit value 0x8080 must come out as 128. Were the samples taken as linear light, the
  // conversion to sRGB would give about 188.
  const Picture grey = solid(Format::Gray8, 16, 16, {77});
  struct Case {
    const char* name;
    Bytes file;
    std::optional<std::vector<std::uint8_t>> pixel;  // the first decoded pixel; none: refused as damaged
  } cases[] = {
      {"16-bit mid-grey", png16(3, 2, {0x8080}), std::vector<std::uint8_t>{128}},
      {"16-bit white and black", png16(1, 1, {0xFFFF}), std::vector<std::uint8_t>{255}},
      {"16-bit black", png16(1, 1, {0x0000}), std::vector<std::uint8_t>{0}},
      {"16-bit colour", png16(2, 2, {0x8080, 0x4040, 0xC0C0}), std::vector<std::uint8_t>{128, 64, 192}},
      {"progressive JPEG of 100 scans", progressive_jpeg(grey, 100), std::vector<std::uint8_t>{77}},
      {"progressive JPEG of 101 scans", progressive_jpeg(grey, 101), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const auto got = decode_picture(sniff_picture(c.file), c.file, {8000, 8000, 1u << 30});
    if (!c.pixel) {
      ASSERT_FALSE(got);
      // Too many scans is reported as bad data, the same as damage.
      EXPECT_EQ(got.error(), DecodeFailure::Data);
      continue;
    }
    ASSERT_TRUE(got);
    const std::size_t n = c.pixel->size();
    ASSERT_GE(got->pixels.size(), n);
    const std::vector<std::uint8_t> first(got->pixels.begin(), got->pixels.begin() + static_cast<long>(n));
    // JPEG is lossy, so its grey may be off by one; the PNG samples must match exactly.
    if (std::string_view(c.name).starts_with("progressive")) {
      EXPECT_NEAR(first[0], (*c.pixel)[0], 1) << "a flat picture stays flat through the scans";
    } else {
      EXPECT_EQ(first, *c.pixel);
    }
  }
}

TEST_F(PictureFiles, TheSizeLimitIsExactlyTenMebibytes) {
  const Bytes png = *encode_png_bytes(solid(Format::Rgb8, 2, 2, {9, 9, 9}), 1);
  // A private ancillary chunk pads the file to the size wanted; decoders skip it.
  auto padded = [&](std::size_t total) { return png_with(png, chunk("ulVo", Bytes(total - png.size() - 12, 0))); };
  // The padding chunk adds 12 bytes of its own for length, type and CRC, which `padded` subtracts
  // so that the file has exactly the wanted length. The limit itself is still accepted; one byte
  // more is not.
  auto ok = prepare("exact.png", padded(kPictureFileLimit));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->image.width, 2u);
  auto over = prepare("over.png", padded(kPictureFileLimit + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "That picture is too big. Pick one under 10 MB.");
}

TEST_F(PictureFiles, TheContentDecidesTheFormatAndThePreviewItsEncoding) {
  Picture opaque = solid(Format::Rgba8, 100, 100, {10, 200, 30, 255});
  Picture one_translucent = opaque;
  // This is the alpha byte of pixel 57. A single value of 254 is enough to make the preview a PNG,
  // because JPEG cannot carry transparency.
  one_translucent.pixels[4 * 57 + 3] = 254;
  // The RGBA picture is encoded losslessly so that its one alpha value of 254 survives. libwebp
  // allocates the output, so it is copied and then released with WebPFree.
  auto webp = [](const Picture& p) {
    std::uint8_t* out = nullptr;
    const std::size_t n = p.format == Format::Rgba8
                              ? WebPEncodeLosslessRGBA(p.pixels.data(), int(p.width), int(p.height), int(p.width * 4), &out)
                              : WebPEncodeRGB(p.pixels.data(), int(p.width), int(p.height), int(p.width * 3), 90, &out);
    Bytes b(out, out + n);
    WebPFree(out);
    return b;
  };
  // Several names contradict their content: a PNG is called .jpg, a JPEG .webp and a WebP .png.
  // The preview's type depends only on whether a pixel is translucent.
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t w, h;
    const char* media;
  } cases[] = {
      {"png-named.jpg", *encode_png_bytes(opaque, 1), 100, 100, "image/jpeg"},
      {"translucent.png", *encode_png_bytes(one_translucent, 1), 100, 100, "image/png"},
      {"photo.webp", *encode_jpeg_bytes(solid(Format::Rgb8, 30, 20, {1, 2, 3}), 80), 30, 20, "image/jpeg"},
      {"lossy.webp", webp(solid(Format::Rgb8, 17, 5, {1, 2, 3})), 17, 5, "image/jpeg"},
      {"clear.png", webp(one_translucent), 100, 100, "image/png"},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.name, c.bytes);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->image.width, c.w) << c.name;
    EXPECT_EQ(r->image.height, c.h) << c.name;
    EXPECT_EQ(media_of(r->preview), c.media) << c.name;
    const Picture preview = decode_url(r->preview);
    EXPECT_EQ(preview.width, c.w) << c.name;
  }
}

// The longer side is brought down to 1024 and the other follows in proportion: 1500 x 2000 becomes
// 768 x 1024. For 5000 x 2 the height would be 0.4, so it is held at 1. A picture that already
// fits keeps its size.
TEST_F(PictureFiles, ThePreviewFitsInto1024Square) {
  struct Case {
    std::uint32_t w, h, pw, ph;
  } cases[] = {{1024, 300, 1024, 300}, {2048, 1024, 1024, 512}, {1500, 2000, 768, 1024}, {5000, 2, 1024, 1}};
  for (const auto& c : cases) {
    auto r = prepare("p.png", *encode_png_bytes(solid(Format::Rgb8, c.w, c.h, {50, 60, 70}), 1));
    ASSERT_TRUE(r) << c.w;
    const Picture preview = decode_url(r->preview);
    EXPECT_EQ(preview.width, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(preview.height, c.ph) << c.w << "x" << c.h;
    // Only the preview shrinks; the picture kept for cropping has its full width.
    EXPECT_EQ(r->image.width, c.w);
  }
}

// A 2 x 3 picture whose pixels are told apart by their grey value: 1 2 / 3 4 / 5 6.
Picture numbered() {
  return Picture{.format = Format::Gray8, .width = 2, .height = 3, .pixels = {1, 2, 3, 4, 5, 6}};
}

// Orientations 5 to 8 swap the sides. For 6 the left column 1 3 5, read from the bottom, becomes
// the top row 5 3 1, and the right column gives 6 4 2. Values outside 1 to 8 leave the picture as
// it is.
TEST(PictureOrientation, EachOfTheEightTurnsShowsThePictureAsMeant) {
  struct Case {
    std::uint16_t orientation;
    std::uint32_t w, h;
    std::vector<std::uint8_t> pixels;
  } cases[] = {
      {1, 2, 3, {1, 2, 3, 4, 5, 6}},      {2, 2, 3, {2, 1, 4, 3, 6, 5}},  // mirrored
      {3, 2, 3, {6, 5, 4, 3, 2, 1}},      {4, 2, 3, {5, 6, 3, 4, 1, 2}},  // turned half, flipped
      {5, 3, 2, {1, 3, 5, 2, 4, 6}},      {6, 3, 2, {5, 3, 1, 6, 4, 2}},  // transposed, quarter right
      {7, 3, 2, {6, 4, 2, 5, 3, 1}},      {8, 3, 2, {2, 4, 6, 1, 3, 5}},  // transverse, quarter left
      {0, 2, 3, {1, 2, 3, 4, 5, 6}},      {9, 2, 3, {1, 2, 3, 4, 5, 6}},  // not an orientation
  };
  for (const auto& c : cases) {
    const Picture p = apply_orientation(numbered(), c.orientation);
    EXPECT_EQ(p.width, c.w) << c.orientation;
    EXPECT_EQ(p.height, c.h) << c.orientation;
    EXPECT_EQ(p.pixels, c.pixels) << c.orientation;
  }
}

TEST_F(PictureFiles, TheFilesOrientationIsApplied) {
  // Left half red, right half blue; quarter turned right, red ends on top.
  Picture rgb = solid(Format::Rgb8, 64, 32, {0, 0, 255});
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      rgb.pixels[(y * 64 + x) * 3 + 0] = 255;
      rgb.pixels[(y * 64 + x) * 3 + 2] = 0;
    }
  }
  for (std::uint16_t o = 1; o <= 8; ++o) {
    auto r = prepare("o.jpg", jpeg_with_exif(rgb, o));
    ASSERT_TRUE(r) << o << ": " << r.error().message;
    // Orientations from 5 up include a quarter turn, so 64 x 32 comes out as 32 x 64.
    const bool swap = o >= 5;
    EXPECT_EQ(r->image.width, swap ? 32u : 64u) << o;
    EXPECT_EQ(r->image.height, swap ? 64u : 32u) << o;
    if (o == 6) {
      // The turned picture is 32 wide, so these are column 16 of rows 8 and 56, well away from the
      // seam at row 32. The bound of 200 leaves room for JPEG loss.
      EXPECT_GT(r->image.pixels[(8 * 32 + 16) * 3 + 0], 200) << "top is red";
      EXPECT_GT(r->image.pixels[(56 * 32 + 16) * 3 + 2], 200) << "bottom is blue";
    }
  }
  // The same orientation from a PNG's eXIf chunk.
  Bytes tiff = exif_block(8, false);
  // A PNG's eXIf chunk starts at the byte-order mark, so the six bytes of "Exif" and its two zeros
  // must go.
  tiff.erase(tiff.begin(), tiff.begin() + 6);
  auto r = prepare("o.png", png_with(*encode_png_bytes(rgb, 1), chunk("eXIf", tiff)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->image.width, 32u);
}

TEST(PictureExif, DamagedBlocksTellNothing) {
  const Bytes good = exif_block(6, true);
  EXPECT_EQ(exif_orientation(good), 6);
  EXPECT_EQ(exif_orientation(exif_block(3, false)), 3);
  // Cut anywhere before the end of the orientation's entry (marker, header, count, two entries
  // of 12 bytes), the block tells nothing; from there on it tells 6.
  constexpr std::size_t kEntryEnd = 6 + 8 + 2 + 12 + 12;
  // The whole block is 44 bytes and the orientation's entry ends at 40. The last four, the offset
  // of the next directory, are not needed for an answer.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_EQ(exif_orientation(cut), n < kEntryEnd ? std::nullopt : std::optional<std::uint16_t>(6)) << n;
  }
  Bytes far = good;
  // Byte 10 is the low byte of the little-endian directory offset, which changes from 8 to 255 in
  // a block of 44 bytes.
  far[6 + 4] = 0xFF;  // the first directory far outside the block
  EXPECT_EQ(exif_orientation(far), std::nullopt);
  Bytes many = good;  // 65535 entries claimed, none of them the orientation: the reader stops at the end
  // Bytes 14 and 15 hold the entry count. Byte 28 is the low byte of the second tag, turned from
  // 0x0112 into 0x0113 so that the search finds no match and runs on to the end of the data.
  many[6 + 8] = 0xFF;
  many[6 + 9] = 0xFF;
  many[6 + 8 + 2 + 12] = 0x13;
  EXPECT_EQ(exif_orientation(many), std::nullopt);
  // The segment claims 65535 bytes, but the input ends right after the length field.
  EXPECT_TRUE(jpeg_exif_block(Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF}).empty());  // length past the end
}

// Positions down to -0.5 are accepted, and a square may overshoot the picture by up to one pixel
// before it is refused. Position and size are then rounded and pulled inside: x 999.5 with size
// 1.5 ends at 1001, becomes size 2, and moves back to 998.
TEST(AvatarSquare, RefusalsAndRoundingOn1000By600) {
  struct Case {
    double x, y, size;
    std::optional<CropSquare> square;
    const char* message;
  } cases[] = {
      {-0.5, 0, 600, CropSquare{0, 0, 600}, nullptr},
      {-0.6, 0, 600, std::nullopt, "The crop is not valid."},
      {0, -0.6, 600, std::nullopt, "The crop is not valid."},
      {0, 0, 0.9, std::nullopt, "The crop is not valid."},
      {std::nan(""), 0, 10, std::nullopt, "The crop is not valid."},
      {0, 0, INFINITY, std::nullopt, "The crop is not valid."},
      {0, 0, 601, CropSquare{0, 0, 600}, nullptr},
      {0, 0, 601.5, std::nullopt, "The crop is bigger than the picture."},
      {400.5, 0.4, 600.4, CropSquare{400, 0, 600}, nullptr},
      {401, 0, 600.5, std::nullopt, "The crop is outside the picture."},
      {0, 0.6, 600, std::nullopt, nullptr},  // 600.6 <= 601: passes, clamped to the top
      {999, 599, 1, CropSquare{999, 599, 1}, nullptr},
      {999.5, 0, 1.5, CropSquare{998, 0, 2}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = avatar_square(1000, 600, c.x, c.y, c.size);
    // A case without a message must be accepted. If it names no square either, only the acceptance
    // is checked.
    if (c.message) {
      ASSERT_FALSE(r) << c.x << " " << c.y << " " << c.size;
      EXPECT_EQ(r.error(), bad_image_error(c.message));
    } else {
      ASSERT_TRUE(r) << c.x << " " << c.y << " " << c.size << ": " << r.error().message;
      if (c.square) {
        EXPECT_EQ(*r, *c.square) << c.x << " " << c.y << " " << c.size;
      }
    }
  }
}

// The colour type follows the signature (8), chunk length (4), type (4), width (4), height (4) and
// bit depth (1), which puts it at byte 25. 2 is RGB and 6 is RGBA.
std::uint8_t png_colour_type(const Bytes& png) { return png.at(25); }

TEST(CropAvatar, TheSavedPictureIs256SquareInTheSmallestFormThatFits) {
  // One pixel blown up to the whole picture keeps its colour.
  Picture dots = noise(Format::Rgb8, 40, 30, 1);
  auto one = crop_avatar(dots, 7, 9, 1);
  ASSERT_TRUE(one);
  const auto big = *decode_picture(PictureType::Png, *one, {1000, 1000, 1u << 24});
  ASSERT_EQ(big.width, 256u);
  ASSERT_EQ(big.height, 256u);
  // The source pixel in column 7 of row 9, at (9 * 40 + 7) * 3 = 1101.
  const std::uint8_t* want = &dots.pixels[(9 * 40 + 7) * 3];
  for (std::size_t i = 0; i < big.pixels.size(); i += 3) {
    ASSERT_EQ(Bytes(big.pixels.begin() + long(i), big.pixels.begin() + long(i) + 3), Bytes(want, want + 3)) << i;
  }
  EXPECT_EQ(png_colour_type(*one), 2) << "opaque: RGB";

  Picture cornered = solid(Format::Rgba8, 300, 300, {200, 100, 50, 255});
  // Clears the alpha of the top-left pixel only. Its share must survive the shrink from 300 to 256
  // for the result to stay RGBA.
  cornered.pixels[3] = 0;
  auto clear = crop_avatar(cornered, 0, 0, 300);
  ASSERT_TRUE(clear);
  EXPECT_EQ(png_colour_type(*clear), 6) << "a transparent corner: RGBA";

  // Translucent noise does not fit as RGBA; on white it does.
  Picture busy = noise(Format::Rgba8, 256, 256, 2);
  auto flat = crop_avatar(busy, 0, 0, 256);
  ASSERT_TRUE(flat) << flat.error().message;
  EXPECT_LE(flat->size(), kAvatarPngLimit);
  EXPECT_EQ(png_colour_type(*flat), 2);
}

// Alpha 0 gives plain white and alpha 255 keeps the colour. Black at alpha 128 leaves 255 - 128 =
// 127 of the white.
TEST(PictureOps, FlatteningBlendsOverWhite) {
  Picture p{.format = Format::Rgba8, .width = 3, .height = 1, .pixels = {10, 20, 30, 0, 10, 20, 30, 255, 0, 0, 0, 128}};
  const Picture f = flatten_on_white(p);
  EXPECT_EQ(f.format, Format::Rgb8);
  EXPECT_EQ(f.pixels, (Bytes{255, 255, 255, 10, 20, 30, 127, 127, 127}));
}

TEST(PictureOps, ShrinkingKeepsHiddenColourOutOfTheEdges) {
  // Half opaque red, half fully transparent green: the blend at the seam stays red.
  Picture p = solid(Format::Rgba8, 8, 1, {0, 255, 0, 0});
  for (int x = 0; x < 4; ++x) {
    p.pixels[x * 4] = 255;
    p.pixels[x * 4 + 1] = 0;
    p.pixels[x * 4 + 3] = 255;
  }
  // Each output pixel draws on source pixels from both halves. Colours have to be weighted by
  // their alpha, or the green of the invisible half would tint the red. The checks read the green
  // and the alpha of the first output pixel.
  const Picture s = resize(p, 2, 1, Filter::Lanczos3);
  EXPECT_EQ(s.pixels[1], 0) << "no green leaks in";
  EXPECT_GT(s.pixels[3], 200);
}

// In a child with a small allocation ceiling: a header claiming a huge picture is refused before
// any pixel memory exists. Run by the test below.
TEST(PictureHugeHeader, Child) {
  // The variable is set only by the parent test's command line, so a normal run of the suite skips
  // this test.
  const char* file = std::getenv("ULVO_PICTURE_CHILD");
  if (!file) GTEST_SKIP() << "run by PictureFilesHuge";
  auto r = prepare_picture(file);
  ASSERT_FALSE(r);
  std::printf("refused: %s\n", r.error().message.c_str());
}

// The picture is read in a separate process because the allocation ceiling comes from that
// process's environment and going over it ends the process.
TEST_F(PictureFiles, AHugeHeaderIsRefusedWithoutAllocating) {
  const Bytes png = *encode_png_bytes(solid(Format::Rgb8, 4, 4, {1, 2, 3}), 1);
  struct Case {
    Bytes ihdr;
    const char* message;
  } cases[] = {
      {{0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 6, 0, 0, 0}, "That picture is too large. The most is 8000 by 8000 pixels."},
      // Within the sides: decoding allocates the pixels (64 MiB here) and then finds the data short.
      {{0, 0, 0x10, 0, 0, 0, 0x10, 0, 8, 6, 0, 0, 0}, "That picture is damaged or not supported."},
  };
  for (const auto& c : cases) {
    Bytes huge = png;
    const Bytes ihdr = chunk("IHDR", c.ihdr);
    std::copy(ihdr.begin(), ihdr.end(), huge.begin() + 8);
    const auto path = write("huge.png", huge);
    // The path in /proc names this test binary by the parent's process id; /proc/self would mean
    // the shell or the child. In an AddressSanitizer build a single allocation above 80 MB aborts:
    // the 64 MiB of the second case fit, while the first would need about 40 GB. Other builds
    // ignore the option.
    const std::string cmd = "ULVO_PICTURE_CHILD='" + path.string() +
                            "' ASAN_OPTIONS=max_allocation_size_mb=80:allocator_may_return_null=0:detect_leaks=0 "
                            "/proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=PictureHugeHeader.Child 2>&1";
    FILE* child = ::popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, child)) out += buf;
    // A skipped test also exits with 0, so the exit status alone does not show that the picture
    // was refused. The printed message has to be found as well.
    EXPECT_EQ(::pclose(child), 0) << out;
    EXPECT_NE(out.find(std::string("refused: ") + c.message), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace ulvo
