// Build-time tool: draws the brand mark, the initial "U" dark on an off-white panel whose
// lower-right corner is cut off diagonally, and writes it as an RGBA PNG.
//
//   draw_brand OUT.png WIDTH HEIGHT
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// Coverage of one sample: 0 outside the panel, 1 panel, 2 ink.
int sample(double x, double y, double w, double h) {
  // Panel: the whole picture less the corner triangle below the line x + y = w + h - cut.
  double cut = 0.30 * std::min(w, h);
  if (x < 0 || y < 0 || x >= w || y >= h || x + y > w + h - cut) return 0;
  // The "U": two upright strokes joined by a half ring, centred in the panel.
  double s = std::min(w, h);
  double stroke = 0.15 * s;
  double half = 0.22 * s;            // from the centre line to each stroke's axis
  double cx = w / 2, top = h / 2 - 0.26 * s, bend = h / 2 + 0.06 * s;
  double d = std::min(seg_dist(x, y, cx - half, top, bend), seg_dist(x, y, cx + half, top, bend));
  if (y > bend) d = std::min(d, std::fabs(std::hypot(x - cx, y - bend) - half));
  // Square stroke ends at the top.
  if (y < top) d = 1e9;
  return d <= stroke / 2 ? 2 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: draw_brand OUT.png WIDTH HEIGHT\n");
    return 2;
  }
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  if (w < 8 || h < 8 || w > 4096 || h > 4096) return 2;
  constexpr int kSub = 5;  // 5 x 5 samples per pixel for smooth edges
  std::vector<unsigned char> rgba(static_cast<std::size_t>(w) * h * 4);
  for (int py = 0; py < h; ++py) {
    for (int px = 0; px < w; ++px) {
      int panel = 0, ink = 0;
      for (int sy = 0; sy < kSub; ++sy)
        for (int sx = 0; sx < kSub; ++sx) {
          int c = sample(px + (sx + 0.5) / kSub, py + (sy + 0.5) / kSub, w, h);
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
