// CJK text raster: lines holding non-ASCII text are drawn with the receipt
// font into paper-wide strips and sent as GS v 0 raster images.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/log.h"
#include "receipt/escpos.h"
#include "stb_truetype.h"

namespace {

constexpr char kTag[] = "cjk_text";
// A line prints as at most this many strips; the rest is dropped after "...".
constexpr int kMaxStrips = 8;

// Closes the font file on every early return of cjk_text_init; the read path closes it sooner with
// reset.
struct file_closer {
  void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Font state: written only by cjk_text_init and cjk_text_shutdown, which run
// while nothing renders; read by every line drawn in between.
std::unique_ptr<unsigned char[]> g_font_buf;
// g_font refers to the bytes held in g_font_buf, so the buffer must outlive every use of g_font;
// cjk_text_shutdown clears g_font before freeing it.
stbtt_fontinfo g_font;
// Nonzero only after a font has passed every check in cjk_text_init; while it is 0,
// cjk_text_needs_raster answers 0 and cjk_render_text_line prints plain text.
unsigned char g_font_loaded = 0;

// Big-endian, as font tables store their numbers: bytes 00 00 01 10 give 272.
uint32_t read_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// stb_truetype trusts the table directory; a truncated file would make it
// read past the buffer. Checks that the directory and every table it lists
// lie inside the file.
bool table_directory_in_bounds(const unsigned char* data, long size, int offset) {
  // The directory header is 12 bytes; a negative offset (no font at that index) is rejected here
  // too.
  if (offset < 0 || static_cast<long>(offset) + 12 > size) return false;
  const unsigned char* dir = data + offset;
  // The table count sits in header bytes 4 and 5, big-endian, so it is at most 65535 and 16 *
  // num_tables cannot overflow a long.
  const long num_tables = (long(dir[4]) << 8) | dir[5];
  // Each table record is 16 bytes: with 10 tables the file must hold at least offset + 172 bytes.
  if (static_cast<long>(offset) + 12 + 16 * num_tables > size) return false;
  for (long i = 0; i < num_tables; ++i) {
    const unsigned char* rec = dir + 12 + 16 * i;
    // Offset and length are record bytes 8..11 and 12..15; adding them as 64-bit values keeps two
    // numbers near 4 GiB from wrapping past the check.
    const uint64_t table_off = read_be32(rec + 8);
    const uint64_t table_len = read_be32(rec + 12);
    if (table_off + table_len > static_cast<uint64_t>(size)) return false;
  }
  return true;
}

// Decodes one character at s[i] (n bytes in all): a well-formed UTF-8
// sequence of two to four bytes gives its code point; any other byte,
// including a lead byte whose continuation bytes are missing, is one
// character with the byte's own value. Never looks at s[n] or beyond.
uint32_t next_char(const unsigned char* s, size_t n, size_t* i) {
  const unsigned char c = s[*i];
  int extra = 0;
  uint32_t cp = c;
  // Lead byte 110xxxxx starts a two-byte sequence, 1110xxxx three and 11110xxx four; only the
  // lead's payload bits are kept.
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  }
  // The last continuation byte is s[*i + extra], so it must lie below n. Example: E4 B8 AD gives
  // 4, then 0x138, then 0x4E2D, and i advances by 3.
  if (extra > 0 && *i + static_cast<size_t>(extra) < n) {
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      if ((s[*i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
    }
    if (ok) {
      for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (s[*i + k] & 0x3F);
      *i += 1 + extra;
      return cp;
    }
  }
  *i += 1;
  return c;
}

}  // namespace

// Loads the font once: a later call returns 0 at once, even with another path. The whole file is
// read into memory and kept for every later render. Any failure leaves the rasterizer disabled and
// returns -1.
int cjk_text_init(const char* font_path) {
  if (g_font_loaded) return 0;
  if (!font_path || !*font_path) {
    log_write(KC_LOG_WARN, kTag, "No font path provided; CJK rasterizer disabled");
    return -1;
  }
  file_ptr f(fopen(font_path, "rb"));
  if (!f) {
    log_write(KC_LOG_WARN, kTag, "Cannot open CJK font: %s", font_path);
    return -1;
  }
  if (fseek(f.get(), 0, SEEK_END) != 0) {
    log_write(KC_LOG_WARN, kTag, "fseek failed on font file");
    return -1;
  }
  // ftell gives the size after the seek to the end; its -1 error also lands in the <= 0 branch.
  const long size = ftell(f.get());
  if (size <= 0) {
    log_write(KC_LOG_WARN, kTag, "Empty or invalid font file: %s", font_path);
    return -1;
  }
  // nothrow: a file too large to hold gives null and the logged error instead of an exception.
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[static_cast<size_t>(size)]);
  if (!bytes) {
    log_write(KC_LOG_ERROR, kTag, "Failed to allocate %ld bytes for font", size);
    return -1;
  }
  rewind(f.get());
  const size_t got = fread(bytes.get(), 1, static_cast<size_t>(size), f.get());
  // The file is closed here; from this point only the bytes in memory are needed.
  f.reset();
  if (got != static_cast<size_t>(size)) {
    log_write(KC_LOG_ERROR, kTag, "Font read short: got %zu of %ld", got, size);
    return -1;
  }
  // Index 0 is the only font of a plain font file, or the first font of a collection.
  const int offset = stbtt_GetFontOffsetForIndex(bytes.get(), 0);
  // The bounds check runs first, so stbtt_InitFont only reads tables that lie inside the buffer.
  if (!table_directory_in_bounds(bytes.get(), size, offset) || !stbtt_InitFont(&g_font, bytes.get(), offset)) {
    log_write(KC_LOG_ERROR, kTag, "stbtt_InitFont failed (corrupt or unsupported font)");
    return -1;
  }
  // Moving the unique_ptr keeps the array at the same address, so g_font still refers to valid
  // bytes.
  g_font_buf = std::move(bytes);
  g_font_loaded = 1;
  log_write(KC_LOG_INFO, kTag, "CJK font loaded: %s (%ld bytes)", font_path, size);
  return 0;
}

// The flag drops first and the buffer is freed last, so g_font never refers to freed bytes while
// rendering is enabled; a later cjk_text_init can load a font again.
void cjk_text_shutdown() {
  g_font_loaded = 0;
  g_font = stbtt_fontinfo{};
  g_font_buf.reset();
}

// Any byte of 0x80 or more (so any non-ASCII UTF-8) asks for the raster; pure ASCII, an empty line
// or no loaded font answer 0.
int cjk_text_needs_raster(const char* line) {
  if (!line || !g_font_loaded) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(line); *p; ++p) {
    if (*p >= 0x80) return 1;
  }
  return 0;
}

int emit_raw_fallback(escpos_buf* buf, const char* line) {
  if (!buf || !line) return -1;
  // If the line fits but the line feed does not, length goes back to mark, so the buffer is left
  // as it was.
  const size_t mark = buf->length;
  static const uint8_t lf = 0x0A;
  if (buf_append_raw(buf, line, strlen(line)) != 0 || buf_append_raw(buf, &lf, 1) != 0) {
    buf->length = mark;
    return -1;
  }
  return 0;
}

int flush_strip(escpos_buf* buf, uint8_t* canvas, size_t canvas_size, int stride, int bytes_per_row, int rows) {
  // Non-positive sizes yield an 8-byte header with no image data.
  const size_t packed =
      bytes_per_row > 0 && rows > 0 ? static_cast<size_t>(bytes_per_row) * static_cast<size_t>(rows) : 0;
  // The strip is packed in one piece of its own; when that cannot be had the
  // strip is not written, like a buffer that cannot grow.
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[8 + packed]);
  if (!out) {
    if (canvas && canvas_size > 0) memset(canvas, 0, canvas_size);
    return -1;
  }
  // The GS v 0 header is followed by the width in bytes and the height in dots, each low byte
  // first: 72 bytes by 24 rows gives 48 00 18 00.
  memcpy(out.get(), CMD_RASTER, 4);
  out[4] = static_cast<uint8_t>(bytes_per_row & 0xFF);
  out[5] = static_cast<uint8_t>((bytes_per_row >> 8) & 0xFF);
  out[6] = static_cast<uint8_t>(rows & 0xFF);
  out[7] = static_cast<uint8_t>((rows >> 8) & 0xFF);
  if (packed > 0) {
    uint8_t* dst = out.get() + 8;
    for (int y = 0; y < rows; ++y) {
      const size_t row_start = static_cast<size_t>(y) * static_cast<size_t>(stride > 0 ? stride : 0);
      for (int b = 0; b < bytes_per_row; ++b) {
        uint8_t byte = 0;
        // Dots are packed leftmost first into the high bit: dark dots at x 0 and 7 give 0x81.
        for (int k = 0; k < 8; ++k) {
          const int x = 8 * b + k;
          const size_t at = row_start + static_cast<size_t>(x);
          // Dots beyond the stride or the canvas read as white instead of reading outside the
          // array.
          if (x < stride && at < canvas_size && canvas[at] >= 128) byte |= static_cast<uint8_t>(0x80 >> k);
        }
        *dst++ = byte;
      }
    }
  }
  const int rc = buf_append_raw(buf, out.get(), 8 + packed);
  // The canvas is cleared on success and on failure alike, so the next strip starts blank.
  if (canvas && canvas_size > 0) memset(canvas, 0, canvas_size);
  return rc;
}

// Draws the line strip by strip, each strip paper-wide and one font line high, and ends it with a
// line feed. It returns 0 only when the raster was written; on every -1 path the line has already
// been written as plain text, if the buffer could grow.
int cjk_render_text_line(escpos_buf* buf, const char* line, int width_dots, int pixel_height) {
  if (!buf || !line) return -1;
  if (!*line || !g_font_loaded || width_dots <= 0 || pixel_height <= 0) {
    emit_raw_fallback(buf, line);
    return -1;
  }

  int ascent = 0, descent = 0, line_gap = 0;
  stbtt_GetFontVMetrics(&g_font, &ascent, &descent, &line_gap);
  const float scale = stbtt_ScaleForPixelHeight(&g_font, static_cast<float>(pixel_height));
  // descent is negative, so ascent - descent is the full height: ascent 880, descent -120 and
  // pixel_height 24 give a scale of 0.024 and 24 rows.
  const int rows = static_cast<int>(static_cast<float>(ascent - descent) * scale + 0.5f);
  if (rows <= 0) {
    emit_raw_fallback(buf, line);
    return -1;
  }

  // Rounded up to whole bytes in 64-bit so a width_dots near INT_MAX cannot overflow: 570 dots
  // give 72 bytes and a 576-dot stride.
  const int bytes_per_row = static_cast<int>((static_cast<int64_t>(width_dots) + 7) / 8);
  const int64_t stride64 = static_cast<int64_t>(bytes_per_row) * 8;
  // A stride past INT_MAX becomes 0, which leaves canvas null and takes the fallback below.
  const int stride = stride64 > INT_MAX ? 0 : static_cast<int>(stride64);
  const size_t canvas_size = static_cast<size_t>(rows) * static_cast<size_t>(stride64);
  // The trailing () zero-fills the canvas, so the first strip starts white.
  std::unique_ptr<uint8_t[]> canvas(stride > 0 ? new (std::nothrow) uint8_t[canvas_size]() : nullptr);
  if (!canvas) {
    log_write(KC_LOG_ERROR, kTag, "Failed to allocate %zu-byte canvas", canvas_size);
    emit_raw_fallback(buf, line);
    return -1;
  }

  // Rows from the top of the strip down to the baseline: 880 * 0.024 = 21.12 rounds to 21.
  const int baseline = static_cast<int>(static_cast<float>(ascent) * scale + 0.5f);
  // Everything appended after this point is removed again if any append fails.
  const size_t mark = buf->length;
  const auto* s = reinterpret_cast<const unsigned char*>(line);
  const size_t n = strlen(line);
  int pen = 0;
  int strips_flushed = 0;
  bool ok = true;
  bool cut = false;

  for (size_t i = 0; ok && i < n;) {
    const uint32_t cp = next_char(s, n, &i);
    const int glyph = stbtt_FindGlyphIndex(&g_font, static_cast<int>(cp));
    int advance = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&g_font, glyph, &advance, &lsb);
    const int adv = static_cast<int>(static_cast<float>(advance) * scale + 0.5f);

    // pen > 0 keeps a glyph wider than the strip from flushing an empty strip; such a glyph is
    // drawn clipped instead.
    if (pen > 0 && pen + adv > stride) {
      // With kMaxStrips 8 and seven strips already out, the full eighth strip is flushed, "...\n"
      // ends the line and the rest of the text is dropped.
      if (strips_flushed >= kMaxStrips - 1) {
        ok = flush_strip(buf, canvas.get(), canvas_size, stride, bytes_per_row, rows) == 0 &&
             buf_append_raw(buf, "...\n", 4) == 0;
        cut = true;
        break;
      }
      ++strips_flushed;
      // flush_strip clears the canvas, so the glyph that did not fit starts the next strip at pen
      // 0.
      ok = flush_strip(buf, canvas.get(), canvas_size, stride, bytes_per_row, rows) == 0;
      pen = 0;
    }

    int ix0 = 0, iy0 = 0, ix1 = 0, iy1 = 0;
    stbtt_GetGlyphBitmapBox(&g_font, glyph, scale, scale, &ix0, &iy0, &ix1, &iy1);
    if (ix1 > ix0 && iy1 > iy0) {
      // Both corners are clamped at 0 and the size is trimmed to the canvas, so
      // stbtt_MakeGlyphBitmap writes only inside it, using stride as its row pitch.
      int x = pen + ix0 + static_cast<int>(static_cast<float>(lsb) * scale + 0.5f);
      if (x <= 0) x = 0;
      int y = baseline + iy0;
      if (y <= 0) y = 0;
      int gw = ix1 - ix0;
      int gh = iy1 - iy0;
      if (x + gw > stride) gw = stride - x;
      if (y + gh > rows) gh = rows - y;
      if (gw > 0 && gh > 0) {
        stbtt_MakeGlyphBitmap(&g_font, canvas.get() + static_cast<size_t>(y) * stride + x, gw, gh, stride, scale,
                              scale, glyph);
      }
    }
    // Glyphs with an empty box, such as spaces, still move the pen.
    pen += adv;
  }

  // A cut line has already ended with "...\n", so no line feed is added for it.
  if (ok && !cut) {
    if (pen > 0) ok = flush_strip(buf, canvas.get(), canvas_size, stride, bytes_per_row, rows) == 0;
    static const uint8_t lf = 0x0A;
    ok = ok && buf_append_raw(buf, &lf, 1) == 0;
  }
  // Any failed append drops every strip of this line, so no partial image is left, and the line is
  // printed as text instead.
  if (!ok) {
    buf->length = mark;
    log_write(KC_LOG_ERROR, kTag, "Out of memory adding a text raster; printing the line as text");
    emit_raw_fallback(buf, line);
    return -1;
  }
  return 0;
}
