/*
 * Walks the segments of a JPEG or the chunks of a PNG to its EXIF block, then reads the
 * orientation tag out of that block. The finders return views into the caller's bytes, so the file
 * must outlive them. An empty view is a valid input to exif_orientation and gives none, which lets
 * callers chain the two without a check between.
 */
#include "friends/exif.hpp"

#include <cstring>

namespace ulvo {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Needs four readable bytes at p. Each byte is widened before its shift, so the top one is not
// shifted as a signed int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::optional<std::uint16_t> exif_orientation(Bytes block) {
  static constexpr std::uint8_t kMarker[] = {'E', 'x', 'i', 'f', 0, 0};
  if (block.size() >= sizeof kMarker && std::memcmp(block.data(), kMarker, sizeof kMarker) == 0) {
    block = block.subspan(sizeof kMarker);
  }
  // The fixed TIFF header is 8 bytes: byte order, the number 42 and the offset of the first
  // directory. Past this check u32(4) is in range.
  if (block.size() < 8) return std::nullopt;
  bool little;
  if (block[0] == 'I' && block[1] == 'I' && block[2] == 42 && block[3] == 0) {
    little = true;
  } else if (block[0] == 'M' && block[1] == 'M' && block[2] == 0 && block[3] == 42) {
    little = false;
  } else {
    return std::nullopt;
  }
  // These two readers check nothing themselves; each use below first proves that its bytes lie
  // inside the block.
  auto u16 = [&](std::size_t at) -> std::uint16_t {
    return little ? static_cast<std::uint16_t>(block[at] | (block[at + 1] << 8))
                  : static_cast<std::uint16_t>((block[at] << 8) | block[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? (std::uint32_t{block[at]} | (std::uint32_t{block[at + 1]} << 8) |
                     (std::uint32_t{block[at + 2]} << 16) | (std::uint32_t{block[at + 3]} << 24))
                  : be32(block.data() + at);
  };

  // Held in 64 bits so that the sum cannot wrap: an offset of 4294967295 plus 2 would be 1 in 32
  // bits and pass the check.
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > block.size()) return std::nullopt;
  const std::uint16_t count = u16(ifd);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Entries of 12 bytes follow the 2-byte count. With the directory at 8, entry 1 starts at 22
    // and needs a block of at least 34 bytes.
    const std::uint64_t entry = ifd + 2 + i * 12;
    if (entry + 12 > block.size()) return std::nullopt;
    if (u16(entry) != 0x0112) continue;
    // A SHORT, one of it, kept in the entry itself.
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return std::nullopt;
    const std::uint16_t value = u16(entry + 8);
    if (value < 1 || value > 8) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

Bytes jpeg_exif_block(Bytes file) {
  if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) return {};
  std::size_t at = 2;
  while (at + 4 <= file.size()) {
    if (file[at] != 0xFF) return {};
    const std::uint8_t marker = file[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // The picture data begins, or the file ends: no EXIF before it.
    if (marker == 0xDA || marker == 0xD9) return {};
    const std::size_t length = (std::size_t{file[at + 2]} << 8) | file[at + 3];
    // The length counts its own two bytes, so less than 2 would make length - 2 wrap. A segment at
    // 2 with length 10 has its 8 body bytes at 6 to 13, and the next marker is at 14.
    if (length < 2 || at + 2 + length > file.size()) return {};
    const Bytes body = file.subspan(at + 4, length - 2);
    // Other data can sit in an APP1 segment too, so the text decides. The marker stays in the
    // returned view; exif_orientation strips it.
    if (marker == 0xE1 && body.size() >= 6 && std::memcmp(body.data(), "Exif\0\0", 6) == 0) return body;
    at += 2 + length;
  }
  return {};
}

Bytes png_exif_block(Bytes file) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return {};
  std::size_t at = 8;
  // A chunk takes 12 bytes besides its data: length, type and checksum, 4 each.
  while (at + 12 <= file.size()) {
    const std::uint64_t length = be32(file.data() + at);
    const char* type = reinterpret_cast<const char*>(file.data() + at + 4);
    if (at + 12 + length > file.size()) return {};
    if (std::memcmp(type, "eXIf", 4) == 0) return file.subspan(at + 8, length);
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return {};
    at += 12 + length;
  }
  return {};
}

}  // namespace ulvo
