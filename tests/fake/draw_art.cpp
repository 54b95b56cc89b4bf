// Build-time tool: draws the art of the fake service's games, each game a landscape of its own
// under a sky, in the three shapes the library shows: a cover (a PNG, twice the 208 x 278 of a
// library tile), a hero picture (a JPEG for the 440-pixel band of the home page) and a logo (the
// game's name, light on a dark outline over transparency, a WebP).
//
//   draw_art OUT_DIR    writes {game}-cover.png, {game}-hero.jpg and {game}-logo.webp
// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace {

struct Rgb {
  double r, g, b;
};

Rgb mix(const Rgb& a, const Rgb& b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }
double smooth(double x) {
  x = clamp01(x);
  return x * x * (3 - 2 * x);
}

struct Ridge {
  double base, height;    // fractions of the picture's height from the top
  double freq, phase;     // of the main slope; two finer ones ride on it
  Rgb colour;
};

struct Scene {
  const char* game;
  const char* name;  // upper-case letters the logo font knows
  Rgb sky_top, sky_low;
  Rgb light;               // the sun or the moon
  double light_x, light_y, light_r;  // light_x: of the width; light_y, light_r: of the height
  bool stars;
  std::vector<Ridge> ridges;  // far to near
};

const std::vector<Scene> kScenes = {
    {"demo", "DEMO", {0x1D, 0x2B, 0x53}, {0xFF, 0x9E, 0x64}, {0xFF, 0xE0, 0xA8}, 0.68, 0.42, 0.09, false,
     {{0.52, 0.16, 2.1, 0.4, {0x8A, 0x5A, 0x86}},
      {0.63, 0.14, 3.3, 1.9, {0x4E, 0x36, 0x68}},
      {0.76, 0.12, 4.6, 4.2, {0x22, 0x1A, 0x38}}}},
    {"locked", "LOCKED", {0x04, 0x08, 0x18}, {0x1E, 0x3C, 0x6E}, {0xE6, 0xEE, 0xFF}, 0.30, 0.27, 0.06, true,
     {{0.55, 0.18, 1.7, 2.6, {0x24, 0x36, 0x5E}},
      {0.67, 0.15, 2.9, 0.7, {0x15, 0x22, 0x42}},
      {0.80, 0.12, 4.1, 3.3, {0x08, 0x0E, 0x1E}}}},
};

// The ridge's top at x (in heights from the left edge), as a fraction of the height.
double ridge_top(const Ridge& r, double x) {
  double peaks = 1 - std::fabs(std::sin(x * r.freq + r.phase));
  double roll = 0.5 + 0.5 * std::sin(x * r.freq * 2.7 + r.phase * 1.3);
  double fine = 0.5 + 0.5 * std::sin(x * r.freq * 7.1 + r.phase * 0.7);
  return r.base - r.height * (0.6 * peaks * peaks + 0.3 * roll + 0.1 * fine);
}

// A few stars: one per grid cell at most, placed by a hash of the cell.
double star(int px, int py) {
  constexpr int kCell = 14;
  auto cx = static_cast<std::uint32_t>(px / kCell), cy = static_cast<std::uint32_t>(py / kCell);
  std::uint32_t h = cx * 0x9E3779B1u ^ cy * 0x85EBCA77u;
  h ^= h >> 15, h *= 0x2C1B3C6Du, h ^= h >> 12;
  if (h % 5 != 0) return 0;
  double sx = cx * kCell + (h >> 8) % kCell, sy = cy * kCell + (h >> 16) % kCell;
  double d = std::hypot(px + 0.5 - sx, py + 0.5 - sy);
  return clamp01(1.2 - d) * (0.4 + 0.6 * ((h >> 24) % 100) / 100.0);
}

// The scene at one pixel of a w x h picture; x_shift moves the view sideways (in heights).
Rgb scene_pixel(const Scene& s, int px, int py, int w, int h, double x_shift) {
  const double v = (py + 0.5) / h;
  const double x = (px + 0.5) / h + x_shift;
  const double horizon = s.ridges.front().base;
  Rgb c = mix(s.sky_top, s.sky_low, std::pow(clamp01(v / horizon), 1.4));
  if (s.stars) c = mix(c, {0xFF, 0xFF, 0xFF}, star(px, py) * (1 - smooth(v / horizon)));
  // The light: a soft glow and a disk with a smooth edge.
  const double lx = s.light_x * w / h + x_shift, ly = s.light_y;
  const double d = std::hypot(x - lx, v - ly);
  c = mix(c, s.light, 0.55 * std::exp(-(d * d) / (s.light_r * s.light_r * 9)));
  c = mix(c, s.light, clamp01((s.light_r - d) * h + 0.5));
  for (std::size_t i = 0; i < s.ridges.size(); ++i) {
    const Ridge& r = s.ridges[i];
    const double top = ridge_top(r, x);
    const double cover = clamp01((v - top) * h + 0.5);
    if (cover <= 0) continue;
    // Lit at the crest, darker below; the far ridges fade into the sky.
    Rgb body = mix(r.colour, mix(r.colour, {0, 0, 0}, 0.35), smooth((v - top) / 0.35));
    body = mix(body, s.sky_low, 0.18 / (i + 1));
    c = mix(c, body, cover);
  }
  return c;
}

std::vector<std::uint8_t> draw_scene(const Scene& s, int w, int h, double x_shift, bool vignette) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int py = 0; py < h; ++py)
    for (int px = 0; px < w; ++px) {
      Rgb c = scene_pixel(s, px, py, w, h, x_shift);
      if (vignette) {
        double dx = (px + 0.5) / w - 0.5, dy = (py + 0.5) / h - 0.45;
        c = mix(c, {0, 0, 0}, 0.35 * smooth((dx * dx + dy * dy) * 3));
      }
      std::uint8_t* o = &rgb[(static_cast<std::size_t>(py) * w + px) * 3];
      o[0] = static_cast<std::uint8_t>(std::lround(c.r));
      o[1] = static_cast<std::uint8_t>(std::lround(c.g));
      o[2] = static_cast<std::uint8_t>(std::lround(c.b));
    }
  return rgb;
}

// The logo's letters: strokes on a box one unit high (y down), each glyph a list of segments
// and arcs (angles in degrees, 90 pointing down).
struct Stroke {
  bool arc;
  double x0, y0, x1, y1;  // a segment's ends; an arc's centre (x0, y0) and radius (x1)
  double a0 = 0, a1 = 0;  // an arc's angles, a0 < a1
};
struct Glyph {
  char letter;
  double width;
  std::vector<Stroke> strokes;
};

Stroke seg(double x0, double y0, double x1, double y1) { return {false, x0, y0, x1, y1}; }
Stroke arc(double cx, double cy, double r, double a0, double a1) { return {true, cx, cy, r, 0, a0, a1}; }

const std::vector<Glyph> kFont = {
    {'C', 0.86, {arc(0.5, 0.5, 0.5, 45, 315)}},
    {'D', 0.75, {seg(0, 0, 0, 1), seg(0, 0, 0.25, 0), seg(0, 1, 0.25, 1), arc(0.25, 0.5, 0.5, -90, 90)}},
    {'E', 0.6, {seg(0, 0, 0, 1), seg(0, 0, 0.6, 0), seg(0, 0.5, 0.48, 0.5), seg(0, 1, 0.6, 1)}},
    {'K', 0.66, {seg(0, 0, 0, 1), seg(0.66, 0, 0, 0.62), seg(0.24, 0.44, 0.66, 1)}},
    {'L', 0.55, {seg(0, 0, 0, 1), seg(0, 1, 0.55, 1)}},
    {'M', 0.86, {seg(0, 1, 0, 0), seg(0, 0, 0.43, 0.62), seg(0.43, 0.62, 0.86, 0), seg(0.86, 0, 0.86, 1)}},
    {'O', 1.0, {arc(0.5, 0.5, 0.5, 0, 360)}},
};

const Glyph* glyph(char c) {
  for (const auto& g : kFont)
    if (g.letter == c) return &g;
  return nullptr;
}

double dist(const Stroke& s, double x, double y) {
  if (!s.arc) {
    double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    double t = clamp01(((x - s.x0) * dx + (y - s.y0) * dy) / (dx * dx + dy * dy));
    return std::hypot(x - s.x0 - t * dx, y - s.y0 - t * dy);
  }
  const double cx = s.x0, cy = s.y0, r = s.x1;
  double a = std::atan2(y - cy, x - cx) * 180 / std::numbers::pi;
  while (a < s.a0) a += 360;
  if (a <= s.a1) return std::fabs(std::hypot(x - cx, y - cy) - r);
  auto end = [&](double deg) {
    double rad = deg * std::numbers::pi / 180;
    return std::hypot(x - cx - r * std::cos(rad), y - cy - r * std::sin(rad));
  };
  return std::min(end(s.a0), end(s.a1));
}

// RGBA, straight alpha: the name centred, light strokes inside a dark outline.
std::vector<std::uint8_t> draw_logo(const std::string& name, int w, int h) {
  constexpr double kGap = 0.4, kStroke = 0.17, kOutline = 0.07;
  double text_w = 0;
  for (char c : name) text_w += glyph(c)->width + kGap;
  text_w -= kGap;
  const double pad = kStroke / 2 + kOutline;
  const double em = std::min(h * 0.8 / (1 + 2 * pad), w * 0.92 / (text_w + 2 * pad));  // pixels per unit
  const double left = (w - text_w * em) / 2, top = (h - em) / 2;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  const Rgb ink{0xF6, 0xF1, 0xE7}, edge{0x14, 0x12, 0x1C};
  for (int py = 0; py < h; ++py)
    for (int px = 0; px < w; ++px) {
      double d = 1e9, pen = 0;
      for (char c : name) {
        const Glyph* g = glyph(c);
        double gx = (px + 0.5 - left) / em - pen, gy = (py + 0.5 - top) / em;
        for (const auto& s : g->strokes) d = std::min(d, dist(s, gx, gy));
        pen += g->width + kGap;
      }
      const double dp = d * em;  // in pixels
      const double inner = clamp01(kStroke / 2 * em - dp + 0.5);
      const double outer = clamp01((kStroke / 2 + kOutline) * em - dp + 0.5);
      Rgb c = outer > 0 ? mix(edge, ink, inner / outer) : edge;
      std::uint8_t* o = &rgba[(static_cast<std::size_t>(py) * w + px) * 4];
      o[0] = static_cast<std::uint8_t>(std::lround(c.r));
      o[1] = static_cast<std::uint8_t>(std::lround(c.g));
      o[2] = static_cast<std::uint8_t>(std::lround(c.b));
      o[3] = static_cast<std::uint8_t>(std::lround(255 * outer));
    }
  return rgba;
}

bool write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

bool write_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgb, int w, int h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) png_write_row(png, &rgb[static_cast<std::size_t>(y) * w * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

bool write_jpeg(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgb, int w, int h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);  // its default handler ends the tool, which fails the build
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 88, TRUE);
  cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<std::size_t>(cinfo.next_scanline) * w * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(f) == 0;
}

bool write_webp(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgba, int w, int h) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
  bool ok = size > 0 && write_file(path, out, size);
  WebPFree(out);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_art OUT_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const Scene& s : kScenes) {
    const std::string g = s.game;
    for (char c : std::string(s.name))
      if (!glyph(c)) {
        std::fprintf(stderr, "draw_art: no letter %c in the logo font\n", c);
        return 1;
      }
    // The cover looks at the middle of the hero's landscape.
    constexpr int kCoverW = 416, kCoverH = 556, kHeroW = 1600, kHeroH = 560;
    const double cover_shift = (kHeroW / double(kHeroH) - kCoverW / double(kCoverH)) / 2;
    if (!write_png(dir / (g + "-cover.png"), draw_scene(s, kCoverW, kCoverH, cover_shift, true), kCoverW, kCoverH) ||
        !write_jpeg(dir / (g + "-hero.jpg"), draw_scene(s, kHeroW, kHeroH, 0, false), kHeroW, kHeroH) ||
        !write_webp(dir / (g + "-logo.webp"), draw_logo(s.name, 600, 200), 600, 200)) {
      std::fprintf(stderr, "draw_art: cannot write the art of %s in %s\n", s.game, argv[1]);
      return 1;
    }
  }
  return 0;
}
