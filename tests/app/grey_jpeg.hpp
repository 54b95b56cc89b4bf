// A grey JPEG written for a test, with the encoder's settings open to the caller (a progressive
// scan script, say), which the product's own baseline encoder never needs.
#pragma once

#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "friends/picture.hpp"

namespace ulvo::test {

// `grey` is a Gray8 picture; `set_up` runs after the encoder's defaults are set.
template <class SetUp>
std::vector<std::uint8_t> grey_jpeg(const Picture& grey, SetUp set_up) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = grey.width;
  cinfo.image_height = grey.height;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  set_up(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(grey.pixels.data() + std::size_t{cinfo.next_scanline} * grey.width);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace ulvo::test
