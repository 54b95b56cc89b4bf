// Build-time tool: draws the brand mark, the initial "U" dark on an off-white panel whose
// lower-right corner is cut off diagonally, and writes it as an RGBA PNG, or as an SVG of the
// same shapes (the scalable icon).
//
//   draw_brand OUT.png WIDTH HEIGHT
//   draw_brand OUT.svg WIDTH HEIGHT
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Colour {
  double r, g, b;
};
constexpr Colour kPanel{0xF3, 0xF0, 0xE8};  // off-white
constexpr Colour kInk{0x17, 0x17, 0x1C};    // near-black

double seg_dist(double px, double py, double x, double y0, double y1) {
  double cy = std::clamp(py, y0, y1);
  return std::hypot(px - x, py - cy);
}

// The mark's shapes for a picture of w x h.
struct Mark {
  double w, h;
  double cut;     // the panel less the corner triangle below the line x + y = w + h - cut
  double stroke;  // the "U": two upright strokes joined by a half ring, centred in the panel
  double half;    // from the centre line to each stroke's axis
  double cx, top, bend;
};

Mark mark(double w, double h) {
  double s = std::min(w, h);
  return {w, h, 0.30 * s, 0.15 * s, 0.22 * s, w / 2, h / 2 - 0.26 * s, h / 2 + 0.06 * s};
}

// Coverage of one sample: 0 outside the panel, 1 panel, 2 ink.
int sample(double x, double y, const Mark& m) {
  if (x < 0 || y < 0 || x >= m.w || y >= m.h || x + y > m.w + m.h - m.cut) return 0;
  double d = std::min(seg_dist(x, y, m.cx - m.half, m.top, m.bend), seg_dist(x, y, m.cx + m.half, m.top, m.bend));
  if (y > m.bend) d = std::min(d, std::fabs(std::hypot(x - m.cx, y - m.bend) - m.half));
  // Square stroke ends at the top.
  if (y < m.top) d = 1e9;
  return d <= m.stroke / 2 ? 2 : 1;
}

std::string hex(const Colour& c) {
  char out[8];
  std::snprintf(out, sizeof out, "#%02X%02X%02X", int(c.r), int(c.g), int(c.b));
  return out;
}

// The same shapes as paths: butt ends are the square tops, and the strokes meet the half ring
// on its tangents.
int write_svg(const char* path, int w, int h) {
  const Mark m = mark(w, h);
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::fprintf(f,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n"
               "  <path fill=\"%s\" d=\"M0 0H%g V%g L%g %g H0Z\"/>\n"
               "  <path fill=\"none\" stroke=\"%s\" stroke-width=\"%g\" d=\"M%g %g V%g A%g %g 0 0 0 %g %g V%g\"/>\n"
               "</svg>\n",
               w, h, w, h, hex(kPanel).c_str(), m.w, m.h - m.cut, m.w - m.cut, m.h, hex(kInk).c_str(), m.stroke,
               m.cx - m.half, m.top, m.bend, m.half, m.half, m.cx + m.half, m.bend, m.top);
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: draw_brand OUT.png|OUT.svg WIDTH HEIGHT\n");
    return 2;
  }
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  if (w < 8 || h < 8 || w > 4096 || h > 4096) return 2;
  if (std::string_view(argv[1]).ends_with(".svg")) return write_svg(argv[1], w, h);
  const Mark m = mark(w, h);
  constexpr int kSub = 5;  // 5 x 5 samples per pixel for smooth edges
  std::vector<unsigned char> rgba(static_cast<std::size_t>(w) * h * 4);
  for (int py = 0; py < h; ++py) {
    for (int px = 0; px < w; ++px) {
      int panel = 0, ink = 0;
      for (int sy = 0; sy < kSub; ++sy)
        for (int sx = 0; sx < kSub; ++sx) {
          int c = sample(px + (sx + 0.5) / kSub, py + (sy + 0.5) / kSub, m);
          panel += c >= 1;
          ink += c == 2;
        }
      unsigned char* o = &rgba[(static_cast<std::size_t>(py) * w + px) * 4];
      double a = panel / double(kSub * kSub);
      double t = panel ? ink / double(panel) : 0.0;
      o[0] = static_cast<unsigned char>(std::lround(kPanel.r + (kInk.r - kPanel.r) * t));
      o[1] = static_cast<unsigned char>(std::lround(kPanel.g + (kInk.g - kPanel.g) * t));
      o[2] = static_cast<unsigned char>(std::lround(kPanel.b + (kInk.b - kPanel.b) * t));
      o[3] = static_cast<unsigned char>(std::lround(255 * a));
    }
  }
  FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    std::fclose(f);
    return 1;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) png_write_row(png, &rgba[static_cast<std::size_t>(y) * w * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0 ? 0 : 1;
}
