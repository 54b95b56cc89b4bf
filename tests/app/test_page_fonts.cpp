// The window's test for the page's Windows fonts: fontconfig's own answer for a family, against
// a family no system has and the one it falls back to for sans-serif.
#include "platform/page_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>

namespace ulvo::platform {
namespace {

std::string sans_serif_family() {
  FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  FcConfigSubstitute(nullptr, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult r;
  FcPattern* m = FcFontMatch(nullptr, p, &r);
  FcChar8* family = nullptr;
  std::string out;
  if (m && FcPatternGetString(m, FC_FAMILY, 0, &family) == FcResultMatch) out = reinterpret_cast<const char*>(family);
  if (m) FcPatternDestroy(m);
  FcPatternDestroy(p);
  return out;
}

TEST(PageFonts, AFamilyCountsOnlyWhenFontconfigHasIt) {
  const std::string installed = sans_serif_family();
  ASSERT_FALSE(installed.empty()) << "fontconfig matches no font at all";
  EXPECT_TRUE(font_family_available(installed));
  // Any family at all matches some font: only its own name (or a strong alias) counts.
  EXPECT_FALSE(font_family_available("No Such Family 8c1f"));
  EXPECT_FALSE(font_family_available(""));
}

}  // namespace
}  // namespace ulvo::platform
