// The page's font stacks begin with Windows fonts ("Segoe UI Variable Text", "Segoe UI",
// "Bahnschrift"), which WebView2 always finds. This build's webview asks fontconfig for each of
// them again at every size and weight the page sets before it falls back, about 13 ms of the
// first frame on a system without them. Where none of them is there, the window hands the page
// a user style sheet naming the stacks' own fallbacks at once: the same fonts, found first time.
#pragma once

#include <array>
#include <string_view>

namespace ulvo::platform {

inline constexpr std::array<std::string_view, 3> kWindowsPageFonts = {"Segoe UI Variable Text", "Segoe UI",
                                                                      "Bahnschrift"};

// What app.css's --ui and --display stacks come to without the Windows fonts (a page test holds
// the two to each other). User-level !important outranks the page's own declarations.
inline constexpr std::string_view kPageFontFallback =
    ":root { --ui: system-ui, sans-serif !important; --display: sans-serif !important; }";

// Whether fontconfig has the family, installed or as a strong alias of an installed one (the
// only substitutes the webview takes for a named family).
bool font_family_available(std::string_view family);

}  // namespace ulvo::platform
