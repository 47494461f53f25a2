// ESC/POS decoder: one pass turns the stream into a transcript and a list of
// printing events; a second pass lays the events out on a picture of the paper.
#include "escpos_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "stb_image_write.h"
#include "stb_truetype.h"
#pragma GCC diagnostic pop

namespace {

constexpr int kDotsPerChar = 8;
constexpr int kLineRows = 16;
// kMaxPaperWidth caps the picture width in dots, and kMaxPaperPixels caps width times height. With
// a width of 384 dots, the height limit is 67108864 / 384 = 174762 rows.
constexpr int kMaxPaperWidth = 4096;
constexpr size_t kMaxPaperPixels = 64u * 1024 * 1024;
constexpr int kMargin = 8;

// Events are what the painter draws, in stream order. Commands that only change state, such as
// alignment or size, are folded into the glyph and raster events that follow them.
enum class ev { glyph, line_feed, feed, cut, raster };

struct event {
  ev kind;
  uint32_t cp = 0;       // glyph
  int sw = 1, sh = 1;    // glyph magnification
  bool bold = false;     // glyph
  int align = 0;         // glyph, raster: 0 left, 1 centre, 2 right
  int n = 0;             // feed lines
  int bpr = 0, rows = 0; // raster
  int mode = 0;          // raster: bit 0 double width, bit 1 double height
  // off indexes the original input, so painting needs the same data pointer. len falls short of
  // bpr*rows when the stream ended inside the image.
  size_t off = 0, len = 0;  // raster bytes present in the stream
};

// Current print mode. ESC @ resets it, and it is copied into each glyph as the glyph is read.
struct state {
  int align = 0, sw = 1, sh = 1;
  bool bold = false;
};

// Appends the bytes as a token such as {?1B 74 10}: the first byte has no leading space, the
// others each have one.
void hex_token(std::string& t, const uint8_t* p, size_t n) {
  t += "{?";
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    t += b;
  }
  t += "}";
}

// Parameter bytes of ESC/POS commands that are known but not drawn, so the
// bytes after them decode correctly. -1: not known.
int esc_params(uint8_t c) {
  switch (c) {
    case 0x20: case 0x21: case 0x25: case 0x2D: case 0x33: case 0x3D: case 0x3F: case 0x47: case 0x4A:
    case 0x4D: case 0x52: case 0x54: case 0x56: case 0x65: case 0x72: case 0x74: case 0x7B:
      return 1;
    case 0x24: case 0x5C: case 0x63:
      return 2;
    case 0x70:
      return 3;
    case 0x32: case 0x3C:
      return 0;
    default:
      return -1;
  }
}

// Same as esc_params, for the byte after GS (0x1D).
int gs_params(uint8_t c) {
  switch (c) {
    case 0x42: case 0x48: case 0x49: case 0x61: case 0x62: case 0x66: case 0x68: case 0x72: case 0x77:
      return 1;
    case 0x4C: case 0x50: case 0x57:
      return 2;
    default:
      return -1;
  }
}

// One forward pass over d[0..n). Text runs become glyph events and are copied to the transcript,
// and control bytes go through command(). command() returns at least 1 in every branch, so the
// loop always advances.
struct parser {
  const uint8_t* d;
  size_t n;
  escpos_decoded& out;
  std::vector<event>& events;
  state st;
  // Lets feeds, cuts and rasters close a pending text line first, so they never merge into it,
  // without adding a blank line right after an LF.
  bool line_has_text = false;

  void end_line() {
    events.push_back({ev::line_feed});
    line_has_text = false;
  }

  void glyph(uint32_t cp) {
    event e{ev::glyph};
    e.cp = cp;
    e.sw = st.sw;
    e.sh = st.sh;
    e.bold = st.bold;
    e.align = st.align;
    events.push_back(e);
    line_has_text = true;
  }

  // len is clipped to the bytes left, so a command cut short by the end of the stream shows only
  // the bytes that exist.
  void unknown(size_t i, size_t len) {
    hex_token(out.transcript, d + i, std::min(len, n - i));
    ++out.unknown;
  }

  // Decodes the command at d[i]; returns its length in bytes.
  size_t command(size_t i) {
    const uint8_t c = d[i];
    const size_t left = n - i;
    std::string& t = out.transcript;
    char buf[96];
    if (c == 0x0A) {
      t += "\n";
      end_line();
      return 1;
    }
    if (c == 0x1B) {
      // A lone ESC as the last byte counts as one unknown byte.
      if (left < 2) return unknown(i, 1), 1;
      const uint8_t k = d[i + 1];
      if (k == 0x40) {
        t += "{INIT}";
        st = state{};
        return 2;
      }
      if (k == 0x61 || k == 0x45 || k == 0x64) {
        if (left < 3) return unknown(i, left), left;
        const uint8_t v = d[i + 2];
        if (k == 0x61) {
          // ESC a accepts both the values 0 to 2 and the ASCII digits '0' to '2'. Any other value
          // is shown as unknown and leaves the alignment unchanged.
          const int a = (v == 0 || v == '0') ? 0 : (v == 1 || v == '1') ? 1 : (v == 2 || v == '2') ? 2 : -1;
          if (a < 0) return unknown(i, 3), 3;
          st.align = a;
          t += a == 0 ? "{ALIGN left}" : a == 1 ? "{ALIGN center}" : "{ALIGN right}";
        } else if (k == 0x45) {
          // Only bit 0 of ESC E n counts.
          st.bold = v & 1;
          t += st.bold ? "{BOLD on}" : "{BOLD off}";
        } else {
          snprintf(buf, sizeof buf, "{FEED %d}\n", v);
          t += buf;
          // A pending text line ends first, so text followed by ESC d gives line_feed then feed.
          if (line_has_text) end_line();
          event e{ev::feed};
          e.n = v;
          events.push_back(e);
        }
        return 3;
      }
      // For ESC * the data is nL + 256*nH columns, times 3 bytes when m is 32 or more, else 1. For
      // example, m 33, nL 0x10 and nH 0 skip 5 + 16*3 = 53 bytes, clipped to what is left. Only
      // the 5 header bytes are shown.
      if (k == 0x2A && left >= 5) {  // ESC * m nL nH: bit image, skipped
        const size_t cols = d[i + 3] | (d[i + 4] << 8);
        const size_t len = std::min(left, 5 + cols * ((d[i + 2] >= 32) ? 3 : 1));
        unknown(i, 5);
        return len;
      }
      const int p = esc_params(k);
      // Unknown ESC commands skip just two bytes, so the bytes after them decode as text or as new
      // commands.
      const size_t len = p < 0 ? 2 : std::min(left, size_t(2 + p));
      unknown(i, len);
      return len;
    }
    if (c == 0x1D) {
      if (left < 2) return unknown(i, 1), 1;
      const uint8_t k = d[i + 1];
      if (k == 0x21) {
        if (left < 3) return unknown(i, left), left;
        // GS ! n: bits 4 to 6 give the width and bits 0 to 2 the height, each plus 1. So 0x11
        // gives SIZE 2x2 and 0x00 gives 1x1.
        st.sw = ((d[i + 2] >> 4) & 7) + 1;
        st.sh = (d[i + 2] & 7) + 1;
        snprintf(buf, sizeof buf, "{SIZE %dx%d}", st.sw, st.sh);
        t += buf;
        return 3;
      }
      if (k == 0x56) {
        if (left < 3) return unknown(i, left), left;
        const uint8_t m = d[i + 2];
        size_t len = 3;
        // GS V: m 0 or '0' is a full cut and 1 or '1' a partial cut, each 3 bytes long. m 65
        // (full) and 66 (partial) carry one more byte, so they take 4.
        bool partial = (m == 1 || m == '1' || m == 66);
        if (m == 65 || m == 66) {
          len = std::min<size_t>(left, 4);
        } else if (!(m == 0 || m == '0' || m == 1 || m == '1')) {
          return unknown(i, 3), 3;
        }
        t += partial ? "{CUT partial}\n" : "{CUT full}\n";
        ++out.cuts;
        if (line_has_text) end_line();
        events.push_back({ev::cut});
        return len;
      }
      if (k == 0x76 && left >= 3 && d[i + 2] == 0x30) {
        if (left < 8) return unknown(i, left), left;
        const uint8_t m = d[i + 3];
        event e{ev::raster};
        // bpr and rows are 16-bit little-endian. For example, bytes 30 00 40 00 give 48 bytes per
        // row (384 dots) by 64 rows, which is 3072 bytes.
        e.bpr = d[i + 4] | (d[i + 5] << 8);
        e.rows = d[i + 6] | (d[i + 7] << 8);
        // Accepts 0 to 3 or '0' to '3'. The low two bits choose double width and double height.
        e.mode = (m >= 48 ? m - 48 : m) & 3;
        e.align = st.align;
        const size_t want = size_t(e.bpr) * size_t(e.rows);
        e.off = i + 8;
        // When the stream ends early, only the bytes present are consumed and recorded, and the
        // transcript notes the truncation.
        e.len = std::min(want, left - 8);
        snprintf(buf, sizeof buf, "{RASTER %dx%d", e.bpr * 8, e.rows);
        t += buf;
        if (e.mode) {
          snprintf(buf, sizeof buf, " mode %d", m);
          t += buf;
        }
        if (e.len < want) {
          snprintf(buf, sizeof buf, " truncated at %zu of %zu bytes", e.len, want);
          t += buf;
        }
        t += "}\n";
        ++out.rasters;
        if (line_has_text) end_line();
        events.push_back(e);
        return 8 + e.len;
      }
      // GS ( has a 16-bit length after the function byte, so 5 + pL + 256*pH bytes are skipped. GS
      // k with m from 0 to 6 has NUL-terminated data, skipped through the NUL or to the end of the
      // stream. A higher m has a count byte, giving 4 + n bytes. At most 3 bytes are shown.
      if ((k == 0x28 || k == 0x6B) && left >= 3) {  // GS ( x pL pH ... and GS k barcodes
        size_t len = 2;
        if (k == 0x28 && left >= 5) {
          len = std::min(left, 5 + size_t(d[i + 3] | (d[i + 4] << 8)));
        } else if (k == 0x6B) {
          const uint8_t m = d[i + 2];
          if (m <= 6) {
            const void* nul = memchr(d + i + 3, 0, left - 3);
            len = nul ? size_t(static_cast<const uint8_t*>(nul) - (d + i)) + 1 : left;
          } else if (left >= 4) {
            len = std::min(left, 4 + size_t(d[i + 3]));
          }
        }
        unknown(i, std::min<size_t>(len, 3));
        return len;
      }
      const int p = gs_params(k);
      const size_t len = p < 0 ? 2 : std::min(left, size_t(2 + p));
      unknown(i, len);
      return len;
    }
    unknown(i, 1);  // any other control byte
    return 1;
  }

  void run() {
    size_t i = 0;
    while (i < n) {
      const uint8_t c = d[i];
      // Bytes 0x20 and above, other than DEL, count as text. That includes every UTF-8 lead and
      // continuation byte, so a multibyte character stays inside one run.
      if (c >= 0x20 && c != 0x7F) {
        // Text: copied to the transcript as it is, one glyph per character.
        size_t j = i;
        while (j < n && d[j] >= 0x20 && d[j] != 0x7F) ++j;
        out.transcript.append(reinterpret_cast<const char*>(d + i), j - i);
        for (size_t k = i; k < j;) glyph(next_utf8(k, j));
        i = j;
        continue;
      }
      i += command(i);
    }
  }

  // Decodes one UTF-8 sequence that starts at d[i] and must end before end. A stray continuation
  // byte, a cut-off sequence or a bad continuation byte gives U+FFFD and advances one byte. For
  // example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  uint32_t next_utf8(size_t& i, size_t end) {
    const uint8_t c = d[i];
    int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    uint32_t cp = extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    if (extra && i + extra < end) {
      bool ok = true;
      for (int k = 1; k <= extra; ++k) ok = ok && (d[i + k] & 0xC0) == 0x80;
      if (ok) {
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (d[i + k] & 0x3F);
        i += 1 + extra;
        return cp;
      }
    }
    ++i;
    return c < 0x80 ? c : 0xFFFD;
  }
};

// ---- Fonts ---------------------------------------------------------------

struct font {
  // bytes must outlive info, which stb_truetype reads from directly. advance is the width of 'M'
  // in font units, and ascent minus descent is the full font height.
  std::vector<unsigned char> bytes;
  stbtt_fontinfo info{};
  int advance = 0, ascent = 0, descent = 0;
};

// Fonts are read once per process and only read afterwards, so connections
// decoded on several threads share them.
std::shared_ptr<const font> load_font(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const font>> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(path);
  if (it != cache.end()) return it->second;
  std::shared_ptr<font> f;
  if (FILE* fp = fopen(path.c_str(), "rb")) {
    auto tmp = std::make_shared<font>();
    unsigned char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, fp)) > 0) tmp->bytes.insert(tmp->bytes.end(), chunk, chunk + got);
    fclose(fp);
    // Files of 12 bytes or less are not probed. A font is kept only if it parses, 'M' has a
    // positive advance and ascent exceeds descent; otherwise f stays null.
    const int off = tmp->bytes.size() > 12 ? stbtt_GetFontOffsetForIndex(tmp->bytes.data(), 0) : -1;
    if (off >= 0 && stbtt_InitFont(&tmp->info, tmp->bytes.data(), off)) {
      int lsb = 0, gap = 0;
      stbtt_GetCodepointHMetrics(&tmp->info, 'M', &tmp->advance, &lsb);
      stbtt_GetFontVMetrics(&tmp->info, &tmp->ascent, &tmp->descent, &gap);
      if (tmp->advance > 0 && tmp->ascent > tmp->descent) f = tmp;
    }
  }
  // Failures are cached as null too, so a missing font file is tried once and later decodes draw
  // boxes instead.
  cache[path] = f;
  return f;
}

// ---- Paper ---------------------------------------------------------------

struct painter {
  escpos_paper& p;
  escpos_decoded& out;
  // max_rows is the row limit that the pixel budget allows. y is the next free row and starts
  // below the top margin.
  size_t max_rows;
  int y = kMargin;

  // Ensures rows up to y + rows exist, extending the picture with white (255) pixels. If that
  // would pass max_rows, it marks the paper clipped and returns false, and callers then neither
  // draw nor advance y.
  bool grow(int rows) {
    const size_t need = size_t(y) + size_t(std::max(rows, 0));
    if (need > max_rows) {
      out.paper_clipped = true;
      return false;
    }
    if (int(need) > p.height) {
      p.pixels.resize(need * size_t(p.width), 255);
      p.height = int(need);
    }
    return true;
  }

  // Pixels only ever darken: the darker of the current value and 255 - coverage wins, so
  // overlapping strokes add up. Points outside the picture are ignored.
  void ink(int x, int yy, uint8_t coverage) {
    if (x < 0 || x >= p.width || yy < 0 || yy >= p.height) return;
    uint8_t& px = p.pixels[size_t(yy) * p.width + x];
    px = std::min<uint8_t>(px, uint8_t(255 - coverage));
  }

  void draw_glyph(const font* f, const event& g, int x, int baseline) {
    const int cell_w = kDotsPerChar * g.sw;
    // Without a font, each character is a hollow rectangle 10*sh rows tall, inset one dot from
    // each side of its cell.
    if (!f) {  // no font: a box per character
      for (int yy = baseline - 10 * g.sh; yy < baseline; ++yy)
        for (int xx = x + 1; xx < x + cell_w - 1; ++xx)
          if (yy == baseline - 10 * g.sh || yy == baseline - 1 || xx == x + 1 || xx == x + cell_w - 2) ink(xx, yy, 255);
      return;
    }
    // x and y are scaled separately, so that 'M' fills the cell width and ascent to descent fills
    // 16*sh rows. For example, sw 2 gives a 16-dot cell.
    const float sx = float(cell_w) / float(f->advance);
    const float sy = float(kLineRows * g.sh) / float(f->ascent - f->descent);
    int x0, y0, x1, y1;
    stbtt_GetCodepointBitmapBox(&f->info, int(g.cp), sx, sy, &x0, &y0, &x1, &y1);
    const int w = x1 - x0, h = y1 - y0;
    // Empty glyphs, and boxes more than four cells across or tall, are not drawn.
    if (w <= 0 || h <= 0 || w > 4 * cell_w || h > 4 * kLineRows * g.sh) return;
    std::vector<unsigned char> bm(size_t(w) * h);
    stbtt_MakeCodepointBitmap(&f->info, bm.data(), w, h, w, sx, sy, int(g.cp));
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        if (bm[size_t(r) * w + c]) ink(x + x0 + c, baseline + y0 + r, bm[size_t(r) * w + c]);
  }

  // The line is as tall as its tallest glyph and as wide as the sum of its cells. Its alignment
  // comes from the first glyph, and a line wider than the paper starts at x 0. An empty line still
  // adds 16 blank rows, which is how consecutive LFs become blank lines.
  void print_line(const std::vector<event>& line, const font* regular, const font* bold) {
    int height = kLineRows, width = 0;
    for (const auto& g : line) {
      height = std::max(height, kLineRows * g.sh);
      width += kDotsPerChar * g.sw;
    }
    if (!grow(height)) return;
    const int align = line.empty() ? 0 : line.front().align;
    int x = align == 1 ? (p.width - width) / 2 : align == 2 ? p.width - width : 0;
    x = std::max(x, 0);
    for (const auto& g : line) {
      const font* f = g.bold && bold ? bold : regular;
      const float sy = f ? float(kLineRows * g.sh) / float(f->ascent - f->descent) : 1.0f;
      // The baseline sits at the bottom of the line less the scaled descent, so glyphs of
      // different sizes on one line share it. Without a font, 3*sh rows are left below.
      const int baseline = y + height - (f ? int(-f->descent * sy + 0.5f) : 3 * g.sh);
      draw_glyph(f, g, x, baseline);
      // With no bold font, bold is imitated by drawing the glyph a second time one dot to the
      // right.
      if (g.bold && !bold) draw_glyph(f, g, x + 1, baseline);
      x += kDotsPerChar * g.sw;
    }
    y += height;
  }

  // Each bit of a bpr-byte row is one dot, top bit leftmost, drawn xs by ys pixels. Room for all
  // declared rows is reserved, but only whole rows present in the stream are drawn, so a truncated
  // image leaves white at its bottom.
  void raster(const uint8_t* data, const event& r) {
    const int xs = (r.mode & 1) ? 2 : 1, ys = (r.mode & 2) ? 2 : 1;
    const int w = r.bpr * 8 * xs;
    const int rows_present = r.bpr ? int(r.len / size_t(r.bpr)) : 0;
    const int h = r.rows * ys;
    if (!grow(h)) return;
    int x0 = r.align == 1 ? (p.width - w) / 2 : r.align == 2 ? p.width - w : 0;
    x0 = std::max(x0, 0);
    for (int row = 0; row < rows_present; ++row) {
      for (int b = 0; b < r.bpr; ++b) {
        const uint8_t v = data[r.off + size_t(row) * r.bpr + b];
        if (!v) continue;
        for (int k = 0; k < 8; ++k) {
          if (!(v & (0x80 >> k))) continue;
          for (int dy = 0; dy < ys; ++dy)
            for (int dx = 0; dx < xs; ++dx) ink(x0 + (8 * b + k) * xs + dx, y + row * ys + dy, 255);
        }
      }
    }
    y += h;
  }

  // A cut is a 16-row band with a dashed grey line through its middle: 6 dots inked, then 6
  // skipped.
  void cut() {
    if (!grow(kLineRows)) return;
    const int mid = y + kLineRows / 2;
    for (int x = 0; x < p.width; ++x)
      if ((x / 6) % 2 == 0) ink(x, mid, 160);
    y += kLineRows;
  }
};

// Longest run of glyphs between non-glyph events, counted in size-1 columns. For example, 10
// characters at double width count as 20.
int text_columns(const std::vector<event>& events) {
  int best = 0, cur = 0;
  for (const auto& e : events) {
    if (e.kind == ev::glyph) {
      cur += e.sw;
      best = std::max(best, cur);
    } else {
      cur = 0;
    }
  }
  return best;
}

}  // namespace

escpos_decoded escpos_decode(const uint8_t* data, size_t size, const escpos_decode_options& options) {
  escpos_decoded out;
  std::vector<event> events;
  // Null or empty input gives an empty transcript, and the paper is still drawn at the default
  // width.
  if (data && size) {
    parser ps{data, size, out, events, state{}, false};
    ps.run();
  }
  if (!options.draw_paper) return out;

  // Width in dots is the larger of the text columns times 8 and the widest raster after doubling.
  // For example, 32 columns and a 512-dot raster give 512. With neither, 48 columns (384 dots) is
  // used.
  int widest_raster = 0;
  for (const auto& e : events)
    if (e.kind == ev::raster) widest_raster = std::max(widest_raster, e.bpr * 8 * ((e.mode & 1) ? 2 : 1));
  const int cols = options.width_chars > 0 ? options.width_chars : text_columns(events);
  int width = std::max(cols * kDotsPerChar, widest_raster);
  if (width <= 0) width = 48 * kDotsPerChar;
  if (width > kMaxPaperWidth) {
    width = kMaxPaperWidth;
    out.paper_clipped = true;
  }
  out.paper.width = width;

  auto regular = load_font(options.font_path);
  auto bold = load_font(options.bold_font_path);
  painter pt{out.paper, out, kMaxPaperPixels / size_t(width)};
  // Creates the white top margin before anything is drawn.
  pt.grow(0);

  // Lines wrap where the paper ends, as a printer's do.
  std::vector<event> line;
  int line_dots = 0;
  auto flush = [&] {
    pt.print_line(line, regular.get(), bold.get());
    line.clear();
    line_dots = 0;
  };
  for (const auto& e : events) {
    switch (e.kind) {
      case ev::glyph:
        // Wraps before a glyph that would cross the paper edge, but never leaves a line empty, so
        // a glyph wider than the paper sits alone on its line.
        if (line_dots > 0 && line_dots + kDotsPerChar * e.sw > width) flush();
        line.push_back(e);
        line_dots += kDotsPerChar * e.sw;
        break;
      case ev::line_feed:
        flush();
        break;
      case ev::feed:
        // A feed moves y down n blank lines. If that would pass the limit, y does not move.
        if (pt.grow(kLineRows * e.n)) pt.y += kLineRows * e.n;
        break;
      case ev::cut:
        pt.cut();
        break;
      case ev::raster:
        pt.raster(data, e);
        break;
    }
  }
  // A last text line without a final LF is still printed.
  if (!line.empty()) flush();
  // Adds the bottom margin when there is room.
  if (pt.grow(kMargin)) pt.y += kMargin;
  pt.grow(0);
  return out;
}

// Rejects an empty picture or a pixel buffer smaller than width times height. The stride equals
// the width because each pixel is one byte.
int escpos_write_png(const escpos_paper& paper, const std::string& path) {
  if (paper.width <= 0 || paper.height <= 0 ||
      paper.pixels.size() < size_t(paper.width) * size_t(paper.height))
    return -1;
  return stbi_write_png(path.c_str(), paper.width, paper.height, 1, paper.pixels.data(), paper.width) ? 0 : -1;
}
