// The art of ulvo-fake-service's games, drawn at build time (draw_art.cpp) and embedded.
#pragma once

#include <span>

namespace ulvo::embedded {

std::span<const unsigned char> demo_cover_png();
std::span<const unsigned char> demo_hero_jpg();
std::span<const unsigned char> demo_logo_webp();
std::span<const unsigned char> locked_cover_png();
std::span<const unsigned char> locked_hero_jpg();
std::span<const unsigned char> locked_logo_webp();

}  // namespace ulvo::embedded
