// Logo raster: decodes an image file to grey levels, scales it to the receipt
// width by nearest neighbour, thresholds it and appends it as centred
// GS v 0 raster images.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/log.h"
#include "receipt/escpos.h"
#include "stb_image.h"

namespace {

constexpr char kTag[] = "image";

// GS v 0 carries the row count in 16 bits; taller images go out as several
// images of at most this many rows, one after another.
constexpr int64_t kMaxRowsPerRaster = 65535;
// Largest packed raster (bytes per row x rows) that one logo may produce.
constexpr int64_t kMaxRasterBytes = 16 * 1024 * 1024;
// The bytes-per-row field is 16 bits as well.
constexpr int64_t kMaxBytesPerRow = 65535;

struct stbi_pixels_deleter {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};
using stbi_pixels_ptr = std::unique_ptr<unsigned char, stbi_pixels_deleter>;

// Appends a GS v 0 header for bytes_per_row x rows (low 16 bits of each).
int append_raster_header(escpos_buf* buf, int64_t bytes_per_row, int64_t rows) {
  uint8_t hdr[8];
  memcpy(hdr, CMD_RASTER, 4);
  hdr[4] = static_cast<uint8_t>(bytes_per_row & 0xFF);
  hdr[5] = static_cast<uint8_t>((bytes_per_row >> 8) & 0xFF);
  hdr[6] = static_cast<uint8_t>(rows & 0xFF);
  hdr[7] = static_cast<uint8_t>((rows >> 8) & 0xFF);
  return buf_append_raw(buf, hdr, sizeof hdr);
}

// Packs the source into rows of bytes_per_row bytes: target pixel (x, y) takes
// source pixel ((x * w) / wd, (h * y) / rows); a grey level below 128 is a dot,
// the leftmost pixel of a byte is bit 7.
void pack_rows(const unsigned char* src, int w, int h, int64_t wd, int64_t rows, int64_t bytes_per_row,
               uint8_t* out) {
  std::vector<int64_t> src_col(static_cast<size_t>(wd));
  for (int64_t x = 0; x < wd; ++x) src_col[static_cast<size_t>(x)] = (x * w) / wd;
  int64_t prev_src_row = -1;
  for (int64_t y = 0; y < rows; ++y) {
    uint8_t* row = out + y * bytes_per_row;
    const int64_t sy = (static_cast<int64_t>(h) * y) / rows;
    if (sy == prev_src_row) {  // upscaled: same source row as the row above
      memcpy(row, row - bytes_per_row, static_cast<size_t>(bytes_per_row));
      continue;
    }
    prev_src_row = sy;
    const unsigned char* srow = src + sy * w;
    for (int64_t b = 0; b < bytes_per_row; ++b) {
      uint8_t byte = 0;
      for (int k = 0; k < 8; ++k) {
        const int64_t x = 8 * b + k;
        if (x < wd && srow[src_col[static_cast<size_t>(x)]] < 128) byte |= static_cast<uint8_t>(0x80 >> k);
      }
      row[b] = byte;
    }
  }
}

}  // namespace

int image_render_logo(escpos_buf* buf, const char* path, int width_chars) {
  if (!buf || !path || !*path) return -1;

  int w = 0, h = 0, channels = 0;
  stbi_pixels_ptr src(stbi_load(path, &w, &h, &channels, 1));
  if (!src || w <= 0 || h <= 0) {
    log_write(KC_LOG_WARN, kTag, "Cannot load image: %s", path);
    return -1;
  }

  const int64_t wd = static_cast<int64_t>(width_chars) * 8;
  const double scaled_h = static_cast<double>(wd) * h / w;
  // A width below 1 gives a raster header with no rows (and no bytes per row).
  const int64_t bytes_per_row = width_chars >= 1 ? (wd + 7) / 8 : 0;
  if (width_chars >= 1 &&
      (bytes_per_row > kMaxBytesPerRow || scaled_h * static_cast<double>(bytes_per_row) > kMaxRasterBytes)) {
    log_write(KC_LOG_ERROR, kTag, "Image too large to print: %s (%lld x %.0f dots, limit %lld raster bytes)", path,
              static_cast<long long>(wd), scaled_h, static_cast<long long>(kMaxRasterBytes));
    return -1;
  }
  const int64_t rows = width_chars >= 1 ? static_cast<int64_t>(scaled_h) : 0;
  const int64_t raster_bytes = bytes_per_row * rows;

  std::unique_ptr<uint8_t[]> packed;
  if (raster_bytes > 0) {
    packed.reset(new (std::nothrow) uint8_t[static_cast<size_t>(raster_bytes)]);
    if (!packed) {
      log_write(KC_LOG_ERROR, kTag, "Failed to resize image");
      return -1;
    }
    pack_rows(src.get(), w, h, wd, rows, bytes_per_row, packed.get());
  }
  src.reset();

  // Either the whole logo goes into the buffer or none of it does.
  const size_t mark = buf->length;
  bool ok = buf_append_raw(buf, CMD_ALIGN_CENTER, sizeof CMD_ALIGN_CENTER) == 0;
  if (rows == 0) {
    ok = ok && append_raster_header(buf, bytes_per_row, 0) == 0;
  }
  for (int64_t first = 0; ok && first < rows; first += kMaxRowsPerRaster) {
    const int64_t n = std::min(kMaxRowsPerRaster, rows - first);
    ok = append_raster_header(buf, bytes_per_row, n) == 0 &&
         buf_append_raw(buf, packed.get() + first * bytes_per_row, static_cast<size_t>(n * bytes_per_row)) == 0;
  }
  ok = ok && buf_append_raw(buf, CMD_ALIGN_LEFT, sizeof CMD_ALIGN_LEFT) == 0;
  if (!ok) {
    buf->length = mark;
    log_write(KC_LOG_ERROR, kTag, "Out of memory adding image to receipt: %s", path);
    return -1;
  }

  log_write(KC_LOG_INFO, kTag, "Logo rendered: %s (%dx%d -> %dx%d, %d bytes)", path, w, h,
            static_cast<int>(std::clamp<int64_t>(wd, INT_MIN, INT_MAX)), static_cast<int>(rows),
            static_cast<int>(raster_bytes));
  return 0;
}
