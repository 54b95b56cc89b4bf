#include "platform/page_fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <string>
#include <vector>

namespace ulvo::platform {

// The webview's own test: the font fontconfig matches for the family must carry its name or one
// of the family's strong (or same) aliases; a weak one is only a default.
bool font_family_available(std::string_view family) {
  const std::string name(family);
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return false;
  bool found = false;
  if (FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str())) &&
      FcConfigSubstitute(nullptr, pattern, FcMatchPattern)) {
    FcDefaultSubstitute(pattern);
    std::vector<std::string> accepted;
    FcValue v;
    FcValueBinding binding;
    for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &v, &binding) == FcResultMatch; ++i)
      if (v.type == FcTypeString && binding != FcValueBindingWeak)
        accepted.emplace_back(reinterpret_cast<const char*>(v.u.s));
    FcResult result;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
      FcChar8* got = nullptr;
      for (int i = 0; !found && FcPatternGetString(match, FC_FAMILY, i, &got) == FcResultMatch; ++i)
        for (const auto& a : accepted)
          if (FcStrCmpIgnoreCase(got, reinterpret_cast<const FcChar8*>(a.c_str())) == 0) found = true;
      FcPatternDestroy(match);
    }
  }
  FcPatternDestroy(pattern);
  return found;
}

}  // namespace ulvo::platform
