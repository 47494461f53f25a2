// CJK text raster: the receipt font resource, loading and its failures, the
// per-line decision, strip sizes and bit packing, wrapping into at most eight
// strips, UTF-8 walking, and the plain-text fallback.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "receipt/escpos.h"
#include "stb_truetype.h"
#include "support/sandbox.h"

namespace {

using bytes = std::vector<uint8_t>;

// Built from the KC_SOURCE_DIR macro, so the tests read the font from the source tree wherever
// they run.
const std::string kFontPath = std::string(KC_SOURCE_DIR) + "/resources/fonts/NotoSansCJK-SC-Subset.otf";

// Copies exactly length bytes, so the result is what the code under test appended.
bytes contents(const escpos_buf* b) { return bytes(b->data, b->data + b->length); }

// One GS v 0 raster as parse reads it: bpr bytes per row, rows rows, and bpr * rows bytes of dots.
struct strip {
  int bpr = 0, rows = 0;
  bytes data;
};

// Splits a line's output into its GS v 0 strips and what follows the last one.
struct parsed_line {
  // Every complete raster found from the start of the output, in order.
  std::vector<strip> strips;
  // Whatever follows the last raster, such as the closing line feed or the "..." marker.
  bytes tail;
  // False when a header declares more dot bytes than the output holds; strips and tail are then
  // incomplete.
  bool ok = true;
};

// Reads 1D 76 30 00 and two little-endian 16-bit fields per raster; for example 48 00 20 00 gives
// bpr 72 and rows 32, so 2304 dot bytes follow. It stops at the first bytes that are not such a
// header.
parsed_line parse(const bytes& out) {
  parsed_line p;
  size_t i = 0;
  // Needs all eight header bytes before it reads bpr and rows.
  while (i + 8 <= out.size() && out[i] == 0x1D && out[i + 1] == 0x76 && out[i + 2] == 0x30 && out[i + 3] == 0) {
    strip s;
    s.bpr = out[i + 4] | (out[i + 5] << 8);
    s.rows = out[i + 6] | (out[i + 7] << 8);
    size_t n = size_t(s.bpr) * size_t(s.rows);
    // Checks the declared size before copying, so a short output sets ok instead of reading past
    // its end.
    if (i + 8 + n > out.size()) {
      p.ok = false;
      return p;
    }
    s.data.assign(out.begin() + long(i + 8), out.begin() + long(i + 8 + n));
    p.strips.push_back(std::move(s));
    i += 8 + n;
  }
  p.tail.assign(out.begin() + long(i), out.end());
  return p;
}

struct line_result {
  int rc;
  bytes out;
  std::string log;
};

// Each call uses a fresh buffer and captures stderr around the render, so the returned log holds
// only this line's messages.
line_result draw(const std::string& line, int width_dots, int pixel_height = 32) {
  escpos_buf_ptr b(escpos_buf_new());
  testing::internal::CaptureStderr();
  int rc = cjk_render_text_line(b.get(), line.c_str(), width_dots, pixel_height);
  std::string log = testing::internal::GetCapturedStderr();
  return {rc, contents(b.get()), log};
}

// A nonzero byte means at least one dot is set.
bool has_ink(const strip& s) {
  for (uint8_t v : s.data)
    if (v) return true;
  return false;
}

// Each test starts with the font loaded and ends with it released, because init and shutdown
// switch state that cjk_text_needs_raster and the render read. The SetUp log stays in log_ so
// tests can check the load message.
class CjkText : public testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();
    rc_ = cjk_text_init(kFontPath.c_str());
    log_ = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc_, 0) << log_;
  }
  void TearDown() override { cjk_text_shutdown(); }
  int rc_ = -1;
  std::string log_;
};

// ---- The font resource ---------------------------------------------------

std::vector<uint32_t> decode_double_byte_rows(const char* charset, int lead_first, int lead_last) {
  std::vector<uint32_t> cps;
  iconv_t cd = iconv_open("UTF-32LE", charset);
  EXPECT_NE(cd, (iconv_t)-1) << charset;
  if (cd == (iconv_t)-1) return cps;
  for (int hi = lead_first; hi <= lead_last; ++hi) {
    for (int lo = 0xA1; lo <= 0xFE; ++lo) {
      char in[2] = {char(hi), char(lo)};
      uint32_t out = 0;
      char* inp = in;
      char* outp = reinterpret_cast<char*>(&out);
      size_t inleft = 2, outleft = 4;
      // Resets the conversion state before each pair, so one failed pair cannot change how the
      // next one converts.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &inp, &inleft, &outp, &outleft) != (size_t)-1 && outleft == 0) cps.push_back(out);
    }
  }
  iconv_close(cd);
  return cps;
}

TEST(CjkFont, SubsetHoldsEveryCharacterItPromises) {
  std::string data = read_file(kFontPath);
  // A floor on the file size that a stub or truncated file falls below.
  ASSERT_GT(data.size(), 100000u);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  stbtt_fontinfo font;
  // Offset 0 for index 0, checked before stb_truetype reads the font data.
  ASSERT_EQ(stbtt_GetFontOffsetForIndex(p, 0), 0);
  ASSERT_TRUE(stbtt_InitFont(&font, p, 0));

  // An expect_count of 0 skips the count check; the kana, Latin and full-width sets are filled by
  // index below, so their order in this array matters.
  struct {
    const char* name;
    std::vector<uint32_t> cps;
    size_t expect_count;
  } sets[] = {
      {"GB2312 hanzi", decode_double_byte_rows("GB2312", 0xB0, 0xF7), 6763},
      {"KS X 1001 hangul", decode_double_byte_rows("EUC-KR", 0xB0, 0xC8), 2350},
      {"kana", {}, 0},
      // Noto Sans CJK SC itself carries only 30 of the 128 Latin Extended-A
      // letters (pinyin tones, Vietnamese and a few more); the subset keeps them.
      {"Latin-1 and the Latin Extended-A of the source face",
       {0x100, 0x101, 0x112, 0x113, 0x11A, 0x11B, 0x12A, 0x12B, 0x143, 0x144, 0x147, 0x148, 0x14C, 0x14D, 0x152,
        0x153, 0x16A, 0x16B},
       0},
      {"full-width forms", {}, 0},
      {"punctuation and currency", {0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x20AC, 0x00A5, 0x3001,
                                    0x3002, 0x300C, 0x300D, 0x3010, 0x3011},
       0},
  };
  // Hiragana 0x3041..0x3096 gives 86 code points and katakana 0x30A1..0x30FA gives 90.
  for (uint32_t c = 0x3041; c <= 0x3096; ++c) sets[2].cps.push_back(c);
  for (uint32_t c = 0x30A1; c <= 0x30FA; ++c) sets[2].cps.push_back(c);
  // Printable ASCII (95) and 0xA0..0xFF (96) go into the Latin set, next to the listed Extended-A
  // letters.
  for (uint32_t c = 0x20; c <= 0x7E; ++c) sets[3].cps.push_back(c);
  for (uint32_t c = 0xA0; c <= 0xFF; ++c) sets[3].cps.push_back(c);
  for (uint32_t c = 0xFF01; c <= 0xFF5E; ++c) sets[4].cps.push_back(c);

  for (const auto& s : sets) {
    SCOPED_TRACE(s.name);
    if (s.expect_count) {
      EXPECT_EQ(s.cps.size(), s.expect_count);
    }
    size_t missing = 0;
    for (uint32_t cp : s.cps) {
      if (stbtt_FindGlyphIndex(&font, int(cp)) == 0) {
        // Only the first five missing glyphs of a set are reported, but every one is counted and
        // the count is checked below.
        if (++missing <= 5) ADD_FAILURE() << "no glyph for U+" << std::hex << cp;
      }
    }
    EXPECT_EQ(missing, 0u);
  }
  // Outside the subset: the missing-glyph shape.
  EXPECT_EQ(stbtt_FindGlyphIndex(&font, 0x0E01), 0);  // Thai
}

TEST_F(CjkText, ChineseJapaneseAndKoreanLinesDrawTheirOwnGlyphs) {
  EXPECT_NE(log_.find("[cjk_text] INFO: CJK font loaded: " + kFontPath), std::string::npos) << log_;
  // U+E000 is not in the font, so it draws glyph 0; a real glyph looks different.
  const auto missing = draw("\xee\x80\x80", 576);
  ASSERT_EQ(parse(missing.out).strips.size(), 1u);
  const bytes missing_glyph = parse(missing.out).strips[0].data;

  for (const char* text : {"\xe5\xae\xab\xe4\xbf\x9d\xe9\xb8\xa1\xe4\xb8\x81",  // 宫保鸡丁
                           "\xe3\x81\x8b\xe3\x82\x89\xe3\x81\x82\xe3\x81\x92",  // からあげ
                           "\xeb\xb6\x88\xea\xb3\xa0\xea\xb8\xb0"}) {           // 불고기
    SCOPED_TRACE(text);
    ASSERT_EQ(cjk_text_needs_raster(text), 1);
    auto r = draw(text, 576);
    EXPECT_EQ(r.rc, 0);
    auto p = parse(r.out);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.strips.size(), 1u);
    // After its one raster, a line ends with just a line feed.
    EXPECT_EQ(p.tail, bytes{0x0A});
    EXPECT_TRUE(has_ink(p.strips[0]));
    // Each character alone differs from the missing-glyph shape.
    std::string s = text;
    // Steps three bytes because every character in these three strings is three bytes in UTF-8.
    for (size_t i = 0; i < s.size(); i += 3) {
      auto one = parse(draw(s.substr(i, 3), 576).out);
      ASSERT_EQ(one.strips.size(), 1u);
      EXPECT_NE(one.strips[0].data, missing_glyph) << "character at byte " << i;
    }
  }
}

// ---- Deciding ------------------------------------------------------------

TEST_F(CjkText, OnlyLinesWithANonAsciiByteNeedARaster) {
  struct {
    const char* line;
    int expect;
  } cases[] = {{"2x Sample Pizza     $19.98", 0}, {"", 0}, {nullptr, 0}, {"caf\xc3\xa9", 1},
               {"\xe5\xae\xab", 1},             {"\x7f", 0}, {"a\x80", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "(null)");
    EXPECT_EQ(cjk_text_needs_raster(c.line), c.expect);
  }
  // With the font released even a non-ASCII line gives 0, so the decision also depends on a font
  // being loaded.
  cjk_text_shutdown();
  EXPECT_EQ(cjk_text_needs_raster("caf\xc3\xa9"), 0);
}

// ---- Strips --------------------------------------------------------------

TEST_F(CjkText, StripIsPaperWideAndPixelHeightTall) {
  struct {
    int width_dots, pixel_height, expect_bpr;
  } cases[] = {{576, 32, 72}, {384, 32, 48}, {100, 32, 13}, {576, 24, 72}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width_dots);
    auto r = draw("caf\xc3\xa9", c.width_dots, c.pixel_height);
    EXPECT_EQ(r.rc, 0);
    auto p = parse(r.out);
    ASSERT_EQ(p.strips.size(), 1u);
    EXPECT_EQ(p.strips[0].bpr, c.expect_bpr);
    EXPECT_EQ(p.strips[0].rows, c.pixel_height);
    EXPECT_EQ(p.tail, bytes{0x0A});
    // Header 8 + bpr × rows + one line feed: 576 dots at 32 rows gives 8 + 2304 + 1 = 2313 bytes.
    EXPECT_EQ(r.out.size(), 8 + size_t(c.expect_bpr) * c.pixel_height + 1);
  }
}

// A canvas byte of 128 or more sets its dot, with the leftmost dot in bit 7. Row 0 gives 0x80 |
// 0x01 = 0x81 and 0x80 | 0x10 = 0x90, and row 1 gives 0x10 and 0x00.
TEST(CjkStrip, FlushPacksDotsAtHalfCoverageAndClearsTheCanvas) {
  // Stride 12 in 2 bytes per row: dots 12 to 15 lie outside the canvas row.
  const int stride = 12, bpr = 2, rows = 2;
  std::vector<uint8_t> canvas(size_t(stride) * rows, 0);
  canvas[0] = 128;   // row 0 dot 0  -> bit 7 of byte 0
  canvas[1] = 127;   // below half: white
  canvas[7] = 255;   // row 0 dot 7  -> bit 0 of byte 0
  canvas[8] = 200;   // row 0 dot 8  -> bit 7 of byte 1
  canvas[11] = 130;  // row 0 dot 11 -> bit 4 of byte 1
  canvas[12 + 3] = 128;  // row 1 dot 3 -> bit 4 of byte 0
  escpos_buf_ptr b(escpos_buf_new());
  ASSERT_EQ(flush_strip(b.get(), canvas.data(), canvas.size(), stride, bpr, rows), 0);
  EXPECT_EQ(contents(b.get()), (bytes{0x1D, 0x76, 0x30, 0x00, 2, 0, 2, 0, 0x81, 0x90, 0x10, 0x00}));
  // flush_strip zeroes the canvas, so the next strip starts blank.
  EXPECT_EQ(canvas, std::vector<uint8_t>(canvas.size(), 0));

  // Empties the buffer by hand so the next call's output can be compared on its own.
  b->length = 0;
  // bpr 0 still writes a header, with no dot bytes.
  ASSERT_EQ(flush_strip(b.get(), canvas.data(), canvas.size(), 8, 0, 2), 0);
  EXPECT_EQ(contents(b.get()), (bytes{0x1D, 0x76, 0x30, 0x00, 0, 0, 2, 0}));
}

// Characters of one hanzi that fit on one strip of the given width.
size_t hanzi_per_strip(int width_dots) {
  std::string line;
  for (size_t n = 1; n < 100; ++n) {
    line += "\xe4\xb8\x80";  // 一
    if (parse(draw(line, width_dots).out).strips.size() > 1) return n - 1;
  }
  return 0;
}

std::string repeat_hanzi(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xe4\xb8\x80";
  return s;
}

TEST_F(CjkText, LongLinesWrapIntoAtMostEightStripsThenDots) {
  const int width = 96;
  const size_t k = hanzi_per_strip(width);
  ASSERT_GE(k, 2u);
  // Width 96 gives 12 bytes per row, so each strip at height 32 is 8 + 384 = 392 bytes.
  const size_t strip_bytes = 8 + 12 * 32;

  struct {
    size_t chars;
    size_t expect_strips;
    bytes expect_tail;
  } cases[] = {
      {k + 1, 2, {0x0A}},
      {8 * k, 8, {0x0A}},
      {8 * k + 1, 8, {'.', '.', '.', 0x0A}},
      {40 * k, 8, {'.', '.', '.', 0x0A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chars);
    auto r = draw(repeat_hanzi(c.chars), width);
    EXPECT_EQ(r.rc, 0);
    auto p = parse(r.out);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.strips.size(), c.expect_strips);
    EXPECT_EQ(p.tail, c.expect_tail);
    EXPECT_EQ(r.out.size(), c.expect_strips * strip_bytes + c.expect_tail.size());
    for (const auto& s : p.strips) EXPECT_TRUE(has_ink(s));
  }
}

// Each byte that does not begin a complete sequence is drawn as the code point of its own value;
// same_as holds those code points in proper UTF-8.
TEST_F(CjkText, BrokenUtf8DrawsEachByteAsItsOwnCharacter) {
  struct {
    const char* name;
    std::string broken, same_as;
  } cases[] = {
      {"lone C3 at the end is U+00C3", "abc\xc3", "abc\xc3\x83"},
      {"truncated three-byte sequence", "\xe4\xbd", "\xc3\xa4\xc2\xbd"},
      {"lead byte before ASCII", "\xe4x", "\xc3\xa4x"},
      {"stray continuation byte", "\x80!", "\xc2\x80!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line sits in an allocation of exactly its own size.
    std::vector<char> exact(c.broken.begin(), c.broken.end());
    exact.push_back('\0');
    escpos_buf_ptr b(escpos_buf_new());
    EXPECT_EQ(cjk_render_text_line(b.get(), exact.data(), 576, 32), 0);
    EXPECT_EQ(contents(b.get()), draw(c.same_as, 576).out);
  }
}

// Each case returns -1 and writes the line as raw bytes plus a line feed, so an empty line gives a
// single 0x0A.
TEST_F(CjkText, UnusableArgumentsFallBackToPlainText) {
  struct {
    const char* name;
    std::string line;
    int width, height;
    int expect_rc;
    bytes expect;
  } cases[] = {
      {"empty line", "", 576, 32, -1, {0x0A}},
      {"width 0", "caf\xc3\xa9", 0, 32, -1, {'c', 'a', 'f', 0xC3, 0xA9, 0x0A}},
      {"negative height", "caf\xc3\xa9", 576, -1, -1, {'c', 'a', 'f', 0xC3, 0xA9, 0x0A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = draw(c.line, c.width, c.height);
    EXPECT_EQ(r.rc, c.expect_rc);
    EXPECT_EQ(r.out, c.expect);
  }
  escpos_buf_ptr b(escpos_buf_new());
  // A null line or a null buffer returns -1 and appends nothing at all.
  EXPECT_EQ(cjk_render_text_line(b.get(), nullptr, 576, 32), -1);
  EXPECT_EQ(cjk_render_text_line(nullptr, "x", 576, 32), -1);
  EXPECT_EQ(b->length, 0u);
}

TEST_F(CjkText, InitTwiceKeepsTheLoadedFont) {
  // With a font already loaded, a second init returns 0 without opening the new path, and
  // non-ASCII lines still need a raster.
  EXPECT_EQ(cjk_text_init("/nonexistent/font.otf"), 0);
  EXPECT_EQ(cjk_text_needs_raster("\xc3\xa9"), 1);
}

// ---- Without the font ----------------------------------------------------

TEST(CjkTextWithoutFont, LoadFailuresLeaveNonAsciiLinesAsPlainText) {
  sandbox_dir dir;
  write_file(dir.file("empty.otf"), "");
  write_file(dir.file("junk.otf"), std::string(64, 'x'));
  // The real font cut short: its table directory points past the end.
  write_file(dir.file("cut.otf"), read_file(kFontPath).substr(0, 4096));
  struct {
    const char* name;
    const char* path;
    std::string expect_log;
  } cases[] = {
      {"no path", nullptr, "[cjk_text] WARN: No font path provided; CJK rasterizer disabled"},
      {"empty path", "", "[cjk_text] WARN: No font path provided; CJK rasterizer disabled"},
      {"missing file", "/nonexistent/NotoSansCJK-SC-Subset.otf",
       "[cjk_text] WARN: Cannot open CJK font: /nonexistent/NotoSansCJK-SC-Subset.otf"},
      {"empty file", nullptr, "[cjk_text] WARN: Empty or invalid font file: " + dir.file("empty.otf")},
      {"not a font", nullptr, "[cjk_text] ERROR: stbtt_InitFont failed (corrupt or unsupported font)"},
      {"truncated font", nullptr, "[cjk_text] ERROR: stbtt_InitFont failed (corrupt or unsupported font)"},
  };
  // Runs in parallel with cases by index; a case without its own path takes this entry, and an
  // empty entry stands for nullptr.
  const std::string paths[] = {"", "", "", dir.file("empty.otf"), dir.file("junk.otf"), dir.file("cut.otf")};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* path = c.path ? c.path : (paths[i].empty() ? nullptr : paths[i].c_str());
    ++i;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cjk_text_init(path), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.expect_log), std::string::npos) << log;

    EXPECT_EQ(cjk_text_needs_raster("caf\xc3\xa9"), 0);
    auto r = draw("caf\xc3\xa9", 576);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, (bytes{0x63, 0x61, 0x66, 0xC3, 0xA9, 0x0A}));
  }
}

TEST(CjkTextWithoutFont, ShutdownReleasesTheFont) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(cjk_text_init(kFontPath.c_str()), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(cjk_text_needs_raster("\xc3\xa9"), 1);
  cjk_text_shutdown();
  EXPECT_EQ(cjk_text_needs_raster("\xc3\xa9"), 0);
  // With no font, the line goes out unchanged with a line feed.
  EXPECT_EQ(draw("\xc3\xa9", 576).out, (bytes{0xC3, 0xA9, 0x0A}));
  cjk_text_shutdown();  // twice is harmless
}

// emit_raw_fallback appends after what the buffer holds, and an empty line adds only a line feed.
TEST(CjkTextWithoutFont, EmitRawFallbackAppendsLineAndFeed) {
  escpos_buf_ptr b(escpos_buf_new());
  ASSERT_EQ(buf_append_raw(b.get(), "X", 1), 0);
  EXPECT_EQ(emit_raw_fallback(b.get(), "caf\xc3\xa9"), 0);
  EXPECT_EQ(emit_raw_fallback(b.get(), ""), 0);
  EXPECT_EQ(contents(b.get()), (bytes{'X', 0x63, 0x61, 0x66, 0xC3, 0xA9, 0x0A, 0x0A}));
}

}  // namespace
