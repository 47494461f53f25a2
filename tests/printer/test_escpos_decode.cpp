// ESC/POS decoder of the virtual printer: the transcript of each command,
// unknown and cut-off commands, rasters drawn dot for dot, text at 8 dots per
// character, the PNG, and the transcript of a receipt the renderer made.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "escpos_decode.h"
#include "receipt/escpos.h"
#include "stb_image.h"
#include "support/sandbox.h"
#include "../receipt/receipt_fixtures.h"

namespace {

// Decodes with draw_paper turned off and keeps only the transcript, for tests that compare command
// text and not the picture.
std::string decode_text(const std::string& stream) {
  escpos_decode_options o;
  o.draw_paper = false;
  return escpos_decode(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), o).transcript;
}

// Decodes with the paper drawn. With width_chars 0 the tests expect the paper to be as wide as the
// widest text line or raster; a given count means 8 dots per character, so 10 gives 80.
escpos_decoded decode(const std::string& stream, int width_chars = 0) {
  escpos_decode_options o;
  o.width_chars = width_chars;
  return escpos_decode(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), o);
}

// Builds a byte stream from listed values, one char each, so that zero bytes such as the 0 in ESC
// a 0 stay in the string; a string literal would end at them.
std::string S(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(char(v));
  return s;
}

// ESC a also takes the character '1' as centre, GS ! 0x10 reads as 2x1 so the high nibble gives
// the first factor, and GS V 65 consumes one more byte. A raster of 2 bytes by 3 rows is 16x3 dots
// and needs 6 data bytes. Cut-off or unrecognised sequences show as hex inside {?...}.
TEST(EscposDecode, TranscriptShowsEachCommand) {
  struct {
    const char* name;
    std::string stream;
    std::string expect;
  } cases[] = {
      {"init", S({0x1B, 0x40}), "{INIT}"},
      {"align", S({0x1B, 0x61, 0, 0x1B, 0x61, 1, 0x1B, 0x61, 2, 0x1B, 0x61, '1'}),
       "{ALIGN left}{ALIGN center}{ALIGN right}{ALIGN center}"},
      {"size", S({0x1D, 0x21, 0x11, 0x1D, 0x21, 0x00, 0x1D, 0x21, 0x10}), "{SIZE 2x2}{SIZE 1x1}{SIZE 2x1}"},
      {"bold", S({0x1B, 0x45, 1, 0x1B, 0x45, 0}), "{BOLD on}{BOLD off}"},
      {"text and line feeds", "A\n\nB\n", "A\n\nB\n"},
      {"utf-8 passes through", "caf\xc3\xa9 \xe5\xae\xab\n", "caf\xc3\xa9 \xe5\xae\xab\n"},
      {"feed", S({0x1B, 0x64, 5}), "{FEED 5}\n"},
      {"cuts", S({0x1D, 0x56, 0, 0x1D, 0x56, 1, 0x1D, 0x56, 65, 3}), "{CUT full}\n{CUT partial}\n{CUT full}\n"},
      {"raster", S({0x1D, 0x76, 0x30, 0, 2, 0, 3, 0, 1, 2, 3, 4, 5, 6}) + "x", "{RASTER 16x3}\nx"},
      {"raster with no rows", S({0x1D, 0x76, 0x30, 0, 16, 0, 0, 0}) + "x", "{RASTER 128x0}\nx"},
      {"raster cut short", S({0x1D, 0x76, 0x30, 0, 2, 0, 3, 0, 1, 2, 3}),
       "{RASTER 16x3 truncated at 3 of 6 bytes}\n"},
      {"known command with a parameter", S({0x1B, 0x74, 0x10}) + "a", "{?1B 74 10}a"},
      {"unknown ESC command", S({0x1B, 0x7A}) + "a", "{?1B 7A}a"},
      {"control bytes", S({0x0D, 0x07, 0x7F}) + "a", "{?0D}{?07}{?7F}a"},
      {"GS ( skips its length", S({0x1D, 0x28, 0x6B, 3, 0, 0x31, 0x43, 5}) + "a", "{?1D 28 6B}a"},
      {"lone ESC at the end", "a" + S({0x1B}), "a{?1B}"},
      {"ESC a cut off", S({0x1B, 0x61}), "{?1B 61}"},
      {"GS v header cut off", S({0x1D, 0x76, 0x30, 0, 2}), "{?1D 76 30 00 02}"},
      {"unknown alignment value", S({0x1B, 0x61, 7}) + "a", "{?1B 61 07}a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(c.stream), c.expect);
  }
}

// The stream holds INIT, one 8x1 raster, ESC z, a carriage return and a full cut; ESC z and 0x0D
// both count as unknown, giving 2.
TEST(EscposDecode, CountsRastersCutsAndUnknownCommands) {
  auto d = decode(S({0x1B, 0x40, 0x1D, 0x76, 0x30, 0, 1, 0, 1, 0, 0xFF, 0x1B, 0x7A, 0x0D, 0x1D, 0x56, 0}));
  EXPECT_EQ(d.rasters, 1);
  EXPECT_EQ(d.cuts, 1);
  EXPECT_EQ(d.unknown, 2);
}

// The fixed seed makes every run decode the same 150 streams of 0 to 399 bytes, and about two
// thirds of the bytes come from the alphabet. Whatever the bytes, the paper must be 1 to 4096 dots
// wide with width times height pixels, and the transcript must be empty exactly when the input is.
TEST(EscposDecode, ArbitraryBytesNeverStopTheDecoder) {
  std::mt19937 rng(1234);
  // Command bytes are common so that headers and parameters get cut off anywhere.
  const uint8_t alphabet[] = {0x1B, 0x1D, 0x0A, 0x40, 0x61, 0x76, 0x30, 0x56, 0x21, 0x64, 0x45, 0xFF, 0x00, 'A', 0xC3};
  for (int run = 0; run < 150; ++run) {
    std::string s(rng() % 400, '\0');
    for (auto& ch : s) ch = char(rng() % 3 ? alphabet[rng() % sizeof alphabet] : rng() % 256);
    auto d = decode(s);
    ASSERT_GT(d.paper.width, 0);
    ASSERT_LE(d.paper.width, 4096);
    ASSERT_EQ(d.paper.pixels.size(), size_t(d.paper.width) * d.paper.height);
    EXPECT_EQ(d.transcript.empty(), s.empty());
  }
}

// Ink (pixels darker than paper) inside a rectangle of the picture.
int ink_in(const escpos_paper& p, int x0, int y0, int x1, int y1) {
  // Counts pixels below 255 in the half-open rectangle [x0, x1) by [y0, y1), clipped to the paper
  // so callers may pass bounds past its edges.
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, p.height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, p.width); ++x)
      if (p.pixels[size_t(y) * p.width + x] < 255) ++n;
  return n;
}

// On 10 columns the paper is 80 dots, so centring the 16-dot raster puts it at (80 - 16) / 2 = 32
// and right alignment at 80 - 16 = 64.
TEST(EscposPaper, RastersAreDrawnDotForDot) {
  // 16 x 3 dots: row 0 = 0x80 0x01, row 1 = 0xFF 0x00, row 2 = 0x00 0xAA.
  const std::string raster = S({0x1D, 0x76, 0x30, 0, 2, 0, 3, 0, 0x80, 0x01, 0xFF, 0x00, 0x00, 0xAA});
  struct {
    const char* name;
    std::string align;
    int width_chars;
    int expect_x0;
  } cases[] = {{"alone", "", 0, 0},
               {"centred on 10 columns", S({0x1B, 0x61, 1}), 10, 32},
               {"right on 10 columns", S({0x1B, 0x61, 2}), 10, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode(c.align + raster, c.width_chars);
    const auto& p = d.paper;
    ASSERT_EQ(p.width, c.width_chars ? c.width_chars * 8 : 16);
    // The first row holding any ink is taken as the raster's top, since the paper may start with
    // blank margin rows.
    int top = -1;
    for (int y = 0; y < p.height && top < 0; ++y)
      if (ink_in(p, 0, y, p.width, y + 1)) top = y;
    ASSERT_GE(top, 0);
    const uint8_t rows[3][2] = {{0x80, 0x01}, {0xFF, 0x00}, {0x00, 0xAA}};
    for (int r = 0; r < 3; ++r) {
      for (int x = 0; x < p.width; ++x) {
        const int rx = x - c.expect_x0;
        // Bits are read most significant first: at rx 15 in row 0, byte 1 is 0x01 and 0x80 >> 7 is
        // 0x01, so that pixel is ink.
        const bool dot = rx >= 0 && rx < 16 && (rows[r][rx / 8] & (0x80 >> (rx % 8)));
        EXPECT_EQ(p.pixels[size_t(top + r) * p.width + x], dot ? 0 : 255) << "row " << r << " x " << x;
      }
    }
    EXPECT_EQ(ink_in(p, 0, top + 3, p.width, p.height), 0);
  }
}

// Three lines are drawn: ten M left-aligned, MM right-aligned, then MM centred at double size;
// each check looks in one line's row band for ink where its cells should be and blank where they
// should not.
TEST(EscposPaper, TextTakesEightDotsPerCharacterAndFollowsAlignmentAndSize) {
  // The paper is as wide as the longest line: 10 characters, 80 dots.
  auto d = decode(std::string(10, 'M') + "\n" + S({0x1B, 0x61, 2}) + "MM\n" + S({0x1B, 0x61, 1, 0x1D, 0x21, 0x11}) +
                  "MM\n");
  const auto& p = d.paper;
  ASSERT_EQ(p.width, 80);
  // Line rows: 8 (margin) + 16 + 16 + 32.
  EXPECT_GT(ink_in(p, 0, 8, 8, 24), 0);    // first M
  EXPECT_GT(ink_in(p, 72, 8, 80, 24), 0);  // tenth M
  EXPECT_EQ(ink_in(p, 0, 24, 64, 40), 0);  // right-aligned line: nothing left of its two cells
  EXPECT_GT(ink_in(p, 64, 24, 80, 40), 0);
  EXPECT_EQ(ink_in(p, 0, 40, 24, 72), 0);  // centred double-size line: cells 24..56
  EXPECT_EQ(ink_in(p, 56, 40, 80, 72), 0);
  // Each double-size M covers 16 dots, so the two cells are 24..40 and 40..56 and both must hold
  // ink.
  EXPECT_GT(ink_in(p, 24, 40, 40, 72), 0);
  EXPECT_GT(ink_in(p, 40, 40, 56, 72), 0);

  // A given width wraps longer lines onto the next row.
  auto w = decode(std::string(12, 'M') + "\n", 10);
  ASSERT_EQ(w.paper.width, 80);
  EXPECT_GT(ink_in(w.paper, 0, 24, 16, 40), 0);
  EXPECT_EQ(ink_in(w.paper, 16, 24, 80, 40), 0);

  // A raster wider than the text widens the paper.
  auto r = decode("MM\n" + S({0x1D, 0x76, 0x30, 0, 4, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(r.paper.width, 32);
}

// A feed of 5 adds exactly 5 x 16 = 80 rows, one text line height per unit; the cut check looks
// from 8 rows above the uncut paper's end down to the bottom.
TEST(EscposPaper, FeedsAndCutsAdvanceThePaper) {
  auto plain = decode("A\n");
  auto fed = decode("A\n" + S({0x1B, 0x64, 5}));
  auto cut = decode("A\n" + S({0x1D, 0x56, 0}));
  EXPECT_EQ(fed.paper.height, plain.paper.height + 5 * 16);
  EXPECT_GT(cut.paper.height, plain.paper.height);
  EXPECT_GT(ink_in(cut.paper, 0, plain.paper.height - 8, cut.paper.width, cut.paper.height), 0);  // the cut line
}

// stb_image is asked for one channel, while n reports the file's own channel count, so 1 shows the
// file itself is greyscale; the pixels must then equal the paper byte for byte.
TEST(EscposPaper, WritesAGreyscalePng) {
  sandbox_dir dir;
  auto d = decode("Hello\n" + S({0x1D, 0x76, 0x30, 0, 1, 0, 2, 0, 0xF0, 0x0F}));
  ASSERT_EQ(escpos_write_png(d.paper, dir.file("paper.png")), 0);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(dir.file("paper.png").c_str(), &w, &h, &n, 1);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(w, d.paper.width);
  ASSERT_EQ(h, d.paper.height);
  EXPECT_TRUE(std::equal(px, px + size_t(w) * h, d.paper.pixels.begin()));
  stbi_image_free(px);

  EXPECT_EQ(escpos_write_png(escpos_paper{}, dir.file("empty.png")), -1);
  EXPECT_EQ(escpos_write_png(d.paper, dir.file("no/such/folder/p.png")), -1);
}

// ---- A receipt from the renderer --------------------------------------------

struct cjson_deleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// Parses the sample order and the given layout, renders them at width characters with the footer
// logo from the source tree, and returns the ESC/POS bytes. The renderer's stderr is captured and
// dropped; a null buffer fails the test yet still returns an empty stream.
std::string render_sample(int width, const char* layout_json) {
  std::unique_ptr<cJSON, cjson_deleter> order(cJSON_Parse(kSampleOrderJson));
  std::unique_ptr<cJSON, cjson_deleter> layout(cJSON_Parse(layout_json));
  const std::string logo = std::string(KC_SOURCE_DIR) + "/resources/kestrova_print_logo.png";
  testing::internal::CaptureStderr();
  escpos_buf_ptr b(escpos_render_with_footer_logo(layout.get(), order.get(), width, logo.c_str()));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(b);
  return b ? std::string(reinterpret_cast<char*>(b->data), b->length) : std::string();
}

// Order lines and totals are padded to 48 columns, and the footer sets centre alignment before the
// logo sets its own, so ALIGN center and ALIGN left each appear twice. The paper is 48 x 8 = 384
// dots wide.
TEST(EscposDecodeReceipt, SampleReceiptAtWidth48) {
  const std::string stream = render_sample(48, kDefaultLayoutJson);
  const std::string eq(48, '='), dash(48, '-');
  const std::string expect =
      "{INIT}{ALIGN center}{SIZE 2x2}Phone Order\n"
      "{SIZE 1x1}{ALIGN left}" + eq + "\n"
      "\n"
      "Order #: ST-PRINT\n"
      "Date: Jan 01, 2026 12:00 PM\n"
      "Customer: Sample Customer\n"
      "Phone: 555-0123\n"
      "\n" + dash + "\n"
      "\n"
      "2x Sample Pizza                           $19.98\n"
      "   [beef: extra]                          +$6.00\n"
      "1x Iced Tea                                $5.50\n"
      "\n" + dash + "\n"
      "                                Subtotal: $31.48\n"
      "                                      Tax: $2.79\n"
      "{BOLD on}                                   TOTAL: $34.27\n"
      "{BOLD off}\n"
      "\n"
      "Note: No onions please\n"
      "\n" + eq + "\n"
      "\n"
      "{ALIGN center}{ALIGN center}{RASTER 192x64}\n"  // the footer's alignment, then the logo's own
      "{ALIGN left}{ALIGN left}\n"
      "{FEED 5}\n"
      "{CUT full}\n";
  EXPECT_EQ(decode_text(stream), expect);

  auto d = decode(stream);
  EXPECT_EQ(d.paper.width, 48 * 8);
  EXPECT_EQ(d.rasters, 1);
  EXPECT_EQ(d.unknown, 0);
}

// The font must be loaded before rendering and is shut down once the bytes exist, before decoding.
// The CJK line arrives as a 576x32 raster, wider than the 384 dots of 48 characters, so the paper
// becomes 576 wide.
TEST(EscposDecodeReceipt, CjkLinesArriveAsPaperWideRasters) {
  ASSERT_EQ(cjk_text_init((std::string(KC_SOURCE_DIR) + "/resources/fonts/NotoSansCJK-SC-Subset.otf").c_str()), 0);
  const std::string stream =
      render_sample(48, R"([{"type": "text", "content": "\u5bab\u4fdd\u9e21\u4e01 / \u304b\u3089\u3042\u3052"},
                            {"type": "text", "content": "plain"}])");
  cjk_text_shutdown();
  const std::string transcript = decode_text(stream);
  // rfind with start position 0 can only match at the front, so this checks that the transcript
  // begins with the prefix.
  EXPECT_EQ(transcript.rfind("{INIT}{ALIGN left}{RASTER 576x32}\n\n{ALIGN left}{ALIGN left}plain\n{ALIGN left}", 0), 0u)
      << transcript;
  auto d = decode(stream);
  EXPECT_EQ(d.paper.width, 576);
}

// The picture of the sample receipt at 48 characters, with the CJK font loaded
// and the footer logo, against the committed reference. Set
// KC_UPDATE_REFERENCE=1 to write a new reference after a deliberate change.
TEST(EscposDecodeReceipt, SamplePictureMatchesTheReference) {
  // If KC_UPDATE_REFERENCE starts with '1', the reference is rewritten from this run before the
  // comparison. The sizes are asserted before the pixel loop because that loop indexes both
  // buffers by the reference size.
  const std::string ref = std::string(KC_SOURCE_DIR) + "/tests/printer/reference/sample_receipt_w48.png";
  ASSERT_EQ(cjk_text_init((std::string(KC_SOURCE_DIR) + "/resources/fonts/NotoSansCJK-SC-Subset.otf").c_str()), 0);
  const std::string stream = render_sample(48, kDefaultLayoutJson);
  cjk_text_shutdown();
  auto d = decode(stream);
  if (const char* u = getenv("KC_UPDATE_REFERENCE"); u && *u == '1') {
    ASSERT_EQ(escpos_write_png(d.paper, ref), 0);
  }
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(ref.c_str(), &w, &h, &n, 1);
  ASSERT_NE(px, nullptr) << ref;
  std::vector<uint8_t> expect(px, px + size_t(w) * h);
  stbi_image_free(px);
  ASSERT_EQ(w, d.paper.width);
  ASSERT_EQ(h, d.paper.height);
  size_t differ = 0;
  for (size_t i = 0; i < expect.size(); ++i) differ += expect[i] != d.paper.pixels[i];
  if (differ) escpos_write_png(d.paper, std::string(KC_BUILD_DIR) + "/sample_receipt_w48.actual.png");
  EXPECT_EQ(differ, 0u) << "see " << KC_BUILD_DIR << "/sample_receipt_w48.actual.png";
}

}  // namespace
