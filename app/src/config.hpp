// The application context: the fixed description of the program the window shell needs before
// the first window exists. Built once at start-up, read-only afterwards; nothing comes from disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded.hpp"
#include "base/error.hpp"

namespace ulvo {

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string description;
  std::string package_name;
  std::string authors;
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, rows top to bottom, straight alpha
};

// The page's own origin: the scheme the window shell serves the embedded files under.
inline constexpr std::string_view kPageScheme = "ulvo";
inline constexpr std::string_view kPageOrigin = "ulvo://localhost";
inline constexpr std::string_view kStartPage = "index.html";

// Host operations the page can ask for by name (besides the commands, which are not host
// operations). Only the ones page_permissions grants are ever carried out.
namespace host_op {
inline constexpr std::string_view kListen = "event.listen";
inline constexpr std::string_view kUnlisten = "event.unlisten";
inline constexpr std::string_view kStartDragging = "window.start_dragging";
inline constexpr std::string_view kToggleMaximize = "window.toggle_maximize";
}  // namespace host_op

class PagePermissions {
 public:
  void grant(std::string label, std::string_view op);
  bool allows(std::string_view window_label, std::string_view op) const;
  const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& grants() const { return grants_; }

 private:
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> grants_;
};

struct AppContext {
  PackageInfo package;
  std::string identifier;
  std::string csp;
  PagePermissions permissions;
  std::optional<RgbaImage> default_icon;            // the tray's icon; none when unusable
  std::span<const unsigned char> window_icon_png;   // 128 x 128, decoded by the set-up step
  std::map<std::string, std::span<const unsigned char>, std::less<>> pages;  // path -> Brotli
  // The page-side API: a function expression taking the per-process message token, run at
  // document start in the top frame of every page load.
  std::string host_script;
};

PackageInfo package_info();
std::string content_security_policy();
PagePermissions page_permissions();

// Pure: it only assembles constants and decodes the built-in default icon.
Result<AppContext> build_app_context(std::span<const embedded::PageFile> asset_table);

// PNG bytes to straight RGBA; none for anything libpng refuses or a picture over 4096 pixels a side.
std::optional<RgbaImage> decode_png_rgba(std::span<const unsigned char> png);

}  // namespace ulvo
