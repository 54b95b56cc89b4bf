#include "friends/picture_codec.hpp"

// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <cstring>
#include <csetjmp>
#include <new>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "friends/exif.hpp"

namespace ulvo {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Format = Picture::Format;

// A progressive JPEG may hold any number of scans, each a pass over the whole picture; real
// encoders write about ten. A file with hundreds is built to keep the decoder busy.
constexpr int kMaxJpegScans = 100;

// Also the bytes per pixel, since the decoders here yield only 8-bit formats. The default stands
// for Rgba8 and would be wrong for the 16-bit and float ones.
std::uint64_t channels_of(Format f) {
  switch (f) {
    case Format::Gray8: return 1;
    case Format::GrayAlpha8: return 2;
    case Format::Rgb8: return 3;
    default: return 4;
  }
}

bool fits(std::uint32_t w, std::uint32_t h, std::uint64_t channels, const DecodeLimits& limits) {
  // The product is taken in 64 bits: 65,536 by 65,536 pixels would come to 0 in 32 bits and pass
  // for a tiny picture.
  return w <= limits.max_width && h <= limits.max_height &&
         std::uint64_t{w} * h * channels <= limits.max_bytes;
}

// --- JPEG -------------------------------------------------------------------------------------
// libjpeg reports errors by calling error_exit, which must not return: it jumps back to the
// setjmp of the call below. Nothing with a destructor lives between the setjmp and a jump.

struct JpegError {
  jpeg_error_mgr mgr;  // first, so that the library's pointer to it is a pointer to this
  std::jmp_buf jump;
  // Set by jpeg_note during decoding and read by run_jpeg once the last row is out.
  bool cut_short = false;
};

// The function that called setjmp on this JpegError must still be running when this is called. The
// 1 makes that setjmp return a second time, now as a failure.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
// Replaces the library's default, which prints messages to stderr.
void jpeg_quiet(j_common_ptr) {}

// libjpeg pads a file that ends early with grey and only warns; that warning means damage.
// Other warnings (stray bytes between markers, say) are common in real photos and harmless.
void jpeg_note(j_common_ptr cinfo, int level) {
  // Level -1 marks a warning; levels from 0 up are trace messages.
  if (level == -1 && cinfo->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegError*>(cinfo->err)->cut_short = true;
}

// Carries the hook that libjpeg calls as it works. The decompressor keeps a pointer to it, so it
// has to live as long as the decompressor does.
struct JpegScanGuard {
  jpeg_progress_mgr mgr;
};

void jpeg_count_scans(j_common_ptr cinfo) {
  // The common struct stands for compressors and decompressors alike, and the cast below is valid
  // only for the latter.
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  // The scan number starts at 1, so 100 scans pass and the 101st ends the decoding through the
  // same jump as any libjpeg error.
  if (d->input_scan_number > kMaxJpegScans) jpeg_fail(cinfo);
}

enum class JpegStep { HeaderOnly, Decode };

// run_jpeg returns 0 on success, 1 when the header could not be read, 2 over the limits (or out
// of memory), 3 for damaged data. The pixels are allocated through `alloc` once the sides have
// passed the limits; it gives null when there is no memory for them, and never throws, so that
// nothing leaves between the library's frames and its clean-up.
struct JpegJob {
  Bytes file;
  DecodeLimits limits;
  JpegStep step;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool gray = false;
  std::uint8_t* pixels = nullptr;  // set by `alloc` once the sides are known
  // Handed back to `alloc` unchanged, because a plain function pointer cannot carry captures.
  void* alloc_ctx = nullptr;
  std::uint8_t* (*alloc)(void* ctx, std::uint32_t w, std::uint32_t h, bool gray) = nullptr;
};

int run_jpeg(JpegJob& job) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  JpegScanGuard progress;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  err.mgr.emit_message = jpeg_note;
  volatile int stage = 1;  // what a failure at this point means
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return stage;
  }
  jpeg_create_decompress(&cinfo);
  if (job.limits.max_bytes) cinfo.mem->max_memory_to_use = static_cast<long>(job.limits.max_bytes);
  progress.mgr.progress_monitor = jpeg_count_scans;
  cinfo.progress = &progress.mgr;
  jpeg_mem_src(&cinfo, job.file.data(), static_cast<unsigned long>(job.file.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  job.width = cinfo.image_width;
  job.height = cinfo.image_height;
  if (job.step == JpegStep::HeaderOnly) {
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  job.gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  if (!job.gray && cinfo.jpeg_color_space != JCS_YCbCr && cinfo.jpeg_color_space != JCS_RGB) {
    jpeg_destroy_decompress(&cinfo);
    return 3;  // CMYK and YCCK: we have no colour management to show them right
  }
  if (!fits(job.width, job.height, job.gray ? 1 : 3, job.limits)) {
    jpeg_destroy_decompress(&cinfo);
    return 2;
  }
  cinfo.out_color_space = job.gray ? JCS_GRAYSCALE : JCS_RGB;
  stage = 3;
  jpeg_start_decompress(&cinfo);
  job.pixels = job.alloc(job.alloc_ctx, job.width, job.height, job.gray);
  if (!job.pixels) {
    // Out of memory: the library's own buffers (a progressive picture keeps all its
    // coefficients, hundreds of megabytes at the largest sides) go with the decoder.
    jpeg_destroy_decompress(&cinfo);
    return 2;
  }
  const std::size_t stride = std::size_t{job.width} * (job.gray ? 1 : 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = job.pixels + std::size_t{cinfo.output_scanline} * stride;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      jpeg_destroy_decompress(&cinfo);
      return 3;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return err.cut_short ? 3 : 0;
}

// --- PNG --------------------------------------------------------------------------------------

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// libpng refuses a side over a million pixels as if the file were no PNG at all. Such a header
// is still a PNG header, only a huge one: its sides, read from the header chunk itself.
std::optional<PictureHeader> huge_png_header(Bytes file) {
  constexpr std::uint32_t kLibpngSideLimit = 1'000'000;
  if (file.size() < 8 + 8 + 13 || be32(file.data() + 8) != 13 || std::memcmp(file.data() + 12, "IHDR", 4) != 0)
    return std::nullopt;
  const std::uint32_t w = be32(file.data() + 16);
  const std::uint32_t h = be32(file.data() + 20);
  // The format's own bound on a side is 2^31 - 1.
  if ((w <= kLibpngSideLimit && h <= kLibpngSideLimit) || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return std::nullopt;
  return PictureHeader{.width = w, .height = h, .orientation = {}};
}

std::expected<PictureHeader, DecodeFailure> png_header(Bytes file, png_image& image) {
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    png_image_free(&image);
    if (auto huge = huge_png_header(file)) return *huge;
    return std::unexpected(DecodeFailure::Header);
  }
  return PictureHeader{.width = image.width, .height = image.height, .orientation = {}};
}

std::expected<Picture, DecodeFailure> png_decode(Bytes file, const DecodeLimits& limits) {
  png_image image;
  auto header = png_header(file, image);
  if (!header) return std::unexpected(header.error());
  if (!image.opaque) return std::unexpected(DecodeFailure::Limits);  // a side libpng does not read
  const bool color = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  Picture out;
  out.format = color ? (alpha ? Format::Rgba8 : Format::Rgb8) : (alpha ? Format::GrayAlpha8 : Format::Gray8);
  out.width = image.width;
  out.height = image.height;
  if (!fits(out.width, out.height, channels_of(out.format), limits)) {
    png_image_free(&image);
    return std::unexpected(DecodeFailure::Limits);
  }
  image.format = color ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  // 16-bit samples without a colour chunk are sRGB like any others; libpng would take them for
  // linear light and make mid-grey 0x8080 into 186 instead of 128.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  try {
    out.pixels.resize(PNG_IMAGE_SIZE(image));
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    return std::unexpected(DecodeFailure::Limits);
  }
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::unexpected(DecodeFailure::Data);
  }
  png_image_free(&image);
  return out;
}

struct PngSink {
  std::vector<std::uint8_t>* out;
  // Never reset, so a later append that succeeds cannot hide a gap left by one that failed.
  bool failed = false;
};

// No exception may cross libpng's frames: a failed growth is remembered and judged at the end.
void png_put(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->out->insert(sink->out->end(), data, data + n);
  } catch (...) {
    sink->failed = true;
  }
}
void png_flush_none(png_structp) {}
// libpng does not allow its error handler to return; this goes back to the setjmp in
// run_png_write.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warn_none(png_structp, png_const_charp) {}

// Expects a packed Rgb8 or Rgba8 picture with both sides above 0, which encode_png_bytes checks.
// `out` belongs to the caller, so a jump does not skip its destructor.
bool run_png_write(const Picture& p, int level, std::vector<std::uint8_t>& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn_none);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  PngSink sink{&out};
  // png and info do not change between this point and a jump, so both can still be destroyed
  // afterwards.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, png_put, png_flush_none);
  png_set_compression_level(png, level);
  // Lets libpng choose a filter for each row, which costs time but tends to give smaller files.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  const bool rgba = p.format == Format::Rgba8;
  png_set_IHDR(png, info, p.width, p.height, 8, rgba ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{p.width} * (rgba ? 4 : 3);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(p.pixels.data() + y * stride));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return !sink.failed;
}

// --- WebP -------------------------------------------------------------------------------------

std::optional<std::uint16_t> webp_orientation(Bytes file) {
  // Only a view of the file. The demuxer and the chunk point into it.
  WebPData data{file.data(), file.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (!demux) return std::nullopt;
  std::optional<std::uint16_t> result;
  WebPChunkIterator it;
  // Chunk numbers start at 1, so this asks for the first EXIF chunk. The result is a plain number,
  // and nothing refers to the chunk once the iterator is released.
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
    result = exif_orientation({it.chunk.bytes, it.chunk.size});
    WebPDemuxReleaseChunkIterator(&it);
  }
  WebPDemuxDelete(demux);
  return result;
}

}  // namespace

PictureType sniff_picture(Bytes head) {
  head = head.first(std::min<std::size_t>(head.size(), 16));
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (head.size() >= 8 && std::memcmp(head.data(), kPng, 8) == 0) return PictureType::Png;
  if (head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return PictureType::Jpeg;
  if (head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0) {
    return PictureType::Webp;
  }
  if (head.size() >= 6 && (std::memcmp(head.data(), "GIF87a", 6) == 0 || std::memcmp(head.data(), "GIF89a", 6) == 0)) {
    return PictureType::Gif;
  }
  return PictureType::Other;
}

std::expected<PictureHeader, DecodeFailure> picture_header(PictureType type, Bytes file) {
  switch (type) {
    case PictureType::Png: {
      png_image image;
      auto h = png_header(file, image);
      if (!h) return h;
      png_image_free(&image);
      h->orientation = exif_orientation(png_exif_block(file));
      return h;
    }
    case PictureType::Jpeg: {
      JpegJob job{.file = file, .limits = {}, .step = JpegStep::HeaderOnly};
      if (run_jpeg(job) != 0) return std::unexpected(DecodeFailure::Header);
      return PictureHeader{.width = job.width, .height = job.height,
                           .orientation = exif_orientation(jpeg_exif_block(file))};
    }
    case PictureType::Webp: {
      WebPBitstreamFeatures f;
      if (WebPGetFeatures(file.data(), file.size(), &f) != VP8_STATUS_OK) return std::unexpected(DecodeFailure::Header);
      return PictureHeader{.width = static_cast<std::uint32_t>(f.width), .height = static_cast<std::uint32_t>(f.height),
                           .orientation = webp_orientation(file)};
    }
    case PictureType::Gif: {
      // The logical screen: every frame is drawn inside it.
      if (file.size() < 13) return std::unexpected(DecodeFailure::Header);
      return PictureHeader{.width = file[6] | std::uint32_t{file[7]} << 8, .height = file[8] | std::uint32_t{file[9]} << 8,
                           .orientation = {}};
    }
    case PictureType::Other: break;
  }
  return std::unexpected(DecodeFailure::Header);
}

std::expected<Picture, DecodeFailure> decode_picture(PictureType type, Bytes file, const DecodeLimits& limits) {
  switch (type) {
    case PictureType::Png: return png_decode(file, limits);
    case PictureType::Jpeg: {
      Picture out;
      JpegJob job{.file = file, .limits = limits, .step = JpegStep::Decode};
      job.alloc_ctx = &out;
      job.alloc = [](void* ctx, std::uint32_t w, std::uint32_t h, bool gray) noexcept -> std::uint8_t* {
        auto* p = static_cast<Picture*>(ctx);
        p->format = gray ? Format::Gray8 : Format::Rgb8;
        p->width = w;
        p->height = h;
        try {
          p->pixels.assign(std::size_t{w} * h * (gray ? 1 : 3), 0);
        } catch (const std::bad_alloc&) {
          return nullptr;
        }
        return p->pixels.data();
      };
      switch (run_jpeg(job)) {
        case 0: return out;
        case 1: return std::unexpected(DecodeFailure::Header);
        case 2: return std::unexpected(DecodeFailure::Limits);
        default: return std::unexpected(DecodeFailure::Data);
      }
    }
    case PictureType::Webp: {
      WebPBitstreamFeatures f;
      if (WebPGetFeatures(file.data(), file.size(), &f) != VP8_STATUS_OK) return std::unexpected(DecodeFailure::Header);
      if (f.has_animation) return std::unexpected(DecodeFailure::Data);
      Picture out;
      out.format = f.has_alpha ? Format::Rgba8 : Format::Rgb8;
      out.width = static_cast<std::uint32_t>(f.width);
      out.height = static_cast<std::uint32_t>(f.height);
      if (!fits(out.width, out.height, channels_of(out.format), limits)) return std::unexpected(DecodeFailure::Limits);
      const int stride = f.width * (f.has_alpha ? 4 : 3);
      out.pixels.resize(std::size_t(stride) * out.height);
      const auto* ok = f.has_alpha ? WebPDecodeRGBAInto(file.data(), file.size(), out.pixels.data(), out.pixels.size(), stride)
                                   : WebPDecodeRGBInto(file.data(), file.size(), out.pixels.data(), out.pixels.size(), stride);
      if (!ok) return std::unexpected(DecodeFailure::Data);
      return out;
    }
    case PictureType::Gif:
    case PictureType::Other: break;
  }
  return std::unexpected(DecodeFailure::Header);
}

std::optional<std::vector<std::uint8_t>> encode_png_bytes(const Picture& picture, int level) {
  // Other formats are refused rather than converted, so callers go through to_rgb8 or to_rgba8
  // first.
  if (picture.format != Format::Rgb8 && picture.format != Format::Rgba8) return std::nullopt;
  if (picture.width == 0 || picture.height == 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (!run_png_write(picture, level, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_jpeg_bytes(const Picture& picture, int quality) {
  if (picture.format != Format::Rgb8 || picture.width == 0 || picture.height == 0) return std::nullopt;
  jpeg_compress_struct cinfo;
  JpegError err;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return std::nullopt;
  }
  jpeg_create_compress(&cinfo);
  // Starting from a null buffer, the library allocates one and enlarges it as needed. It belongs
  // to this function afterwards and is released with free.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = picture.width;
  cinfo.image_height = picture.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set before. They also set a quality
  // of their own, so the wanted one comes after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{picture.width} * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(picture.pixels.data() + std::size_t{cinfo.next_scanline} * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Flushes the last bytes; only after this do buffer and size describe the whole file.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Created after the last libjpeg call, so no jump can skip the vector's destructor.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace ulvo
