// The EXIF orientation of a picture: which of the eight turns and mirrorings shows it as meant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ulvo {

// The orientation tag (0x0112) of the first image directory of an EXIF block, 1 to 8, or none
// when the block does not tell. `block` is a TIFF structure ("II*\0" or "MM\0*" first), optionally
// behind the "Exif\0\0" marker that JPEG and WebP files put before it. Every offset is checked
// against the block: a damaged or hostile block gives none, never a read outside it.
std::optional<std::uint16_t> exif_orientation(std::span<const std::uint8_t> block);

// The EXIF block carried by a JPEG (an APP1 segment before the picture data), or empty.
std::span<const std::uint8_t> jpeg_exif_block(std::span<const std::uint8_t> file);

// The EXIF block carried by a PNG (its eXIf chunk, before the picture data), or empty.
std::span<const std::uint8_t> png_exif_block(std::span<const std::uint8_t> file);

}  // namespace ulvo
