/*
 * Checks the ESC/POS receipt renderer. escpos_render and escpos_render_with_footer_logo build a
 * byte buffer from a cJSON layout and order, and a loaded CJK font turns non-ASCII lines into
 * raster strips. format_timestamp formats order times, while escpos_filter_job_by_categories and
 * escpos_render_filtered route a subset of items. Expected bytes are built from named command
 * constants, and body() strips the leading init and the fixed footer so each section case sees
 * only its own output. The RasterText fixture loads the font in SetUp and shuts it down in
 * TearDown, which keeps raster output inside those tests.
 */
#include "receipt/escpos.h"

#include "core/json_util.h"
#include "platform/platform.h"
#include "receipt_fixtures.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::string;

// Sequences whose last byte is zero use the (pointer, length) constructor, because a plain string
// literal would stop at the NUL and lose that byte.
const bytes kInit = "\x1B\x40";
const bytes kLeft("\x1B\x61\x00", 3);
const bytes kCenter = "\x1B\x61\x01";
const bytes kRight = "\x1B\x61\x02";
const bytes kDouble = "\x1D\x21\x11";
const bytes kNormal("\x1D\x21\x00", 3);
const bytes kBoldOn = "\x1B\x45\x01";
const bytes kBoldOff("\x1B\x45\x00", 3);
const bytes kFeed5 = "\x1B\x64\x05";
const bytes kCut("\x1D\x56\x00", 3);
const bytes kRaster("\x1D\x76\x30\x00", 4);

// Fixed tail of every receipt: a line feed, then the optional footer logo between centre and left
// alignment, then a line feed, a five-line feed and the cut. With no logo the two alignment
// commands stand back to back.
bytes footer(const bytes& logo = "") { return "\n" + kCenter + logo + kLeft + "\n" + kFeed5 + kCut; }
bytes rep(char c, size_t n) { return bytes(n, c); }

cjson_ptr parse(const char* text) {
  cjson_ptr j(cJSON_Parse(text));
  EXPECT_NE(j, nullptr) << text;
  return j;
}

// Copies exactly length bytes, so embedded zero bytes survive the comparison.
bytes to_bytes(const escpos_buf* buf) { return bytes(reinterpret_cast<const char*>(buf->data), buf->length); }

// A path that surely holds no image.
const char* kNoLogo = "/nonexistent/kestrova_print_logo.png";

// The layout may fail to parse and then goes in as null, which the renderer treats as an empty
// layout. The order must parse, since a null order makes the renderer return null.
bytes render(const char* layout, const char* order, int width, const char* footer_logo = "") {
  cjson_ptr l(cJSON_Parse(layout)), o(cJSON_Parse(order));
  EXPECT_NE(o, nullptr) << order;
  escpos_buf_ptr buf(escpos_render_with_footer_logo(l.get(), o.get(), width, footer_logo));
  EXPECT_NE(buf, nullptr);
  return buf ? to_bytes(buf.get()) : bytes();
}

// The bytes between CMD_INIT and the footer (which carries no logo here).
bytes body(const char* layout, const char* order, int width) {
  bytes all = render(layout, order, width);
  const bytes end = footer();
  // Output that does not start with the two-byte init and end with the logo-less footer is
  // returned whole after a recorded failure, so the mismatch shows in the case message.
  if (all.size() < kInit.size() + end.size() || all.compare(0, 2, kInit) != 0 ||
      all.compare(all.size() - end.size(), end.size(), end) != 0) {
    ADD_FAILURE() << "receipt does not start with CMD_INIT and end with the footer";
    return all;
  }
  return all.substr(2, all.size() - 2 - end.size());
}

// Expected body for the default layout over the sample order; separators are the width capped at
// 127 bytes. Unlike the preview, double-size text is not padded but sent after a centre command.
// Right-aligned totals at width 32 pad "Subtotal: $31.48" (16 bytes) with 16 spaces, "Tax: $2.79"
// with 22 and "TOTAL: $34.27" with 19.
bytes sample_body(int width) {
  // The worked example of the receipt: sample order, default layout.
  const bytes eq = rep('=', static_cast<size_t>(width < 127 ? width : 127));
  const bytes dash = rep('-', static_cast<size_t>(width < 127 ? width : 127));
  return kCenter + kDouble + "Phone Order\n" + kNormal + kLeft +   // 1
         eq + "\n" +                                               // 2
         "\n" +                                                    // 3
         "Order #: ST-PRINT\n" +                                   // 4
         "Date: Jan 01, 2026 12:00 PM\n" +                         // 5
         "Customer: Sample Customer\n" +                           // 6
         "Phone: 555-0123\n" +                                     // 7
         "\n" + dash + "\n" + "\n" +                               // 8
         "2x Sample Pizza" + rep(' ', 11) + "$19.98\n" +           // 9
         "   [beef: extra]" + rep(' ', 10) + "+$6.00\n" +          // 10
         "1x Iced Tea" + rep(' ', 16) + "$5.50\n" +                // 11
         "\n" + dash + "\n" +                                      // 12
         rep(' ', 16) + "Subtotal: $31.48\n" +                     // 13
         rep(' ', 22) + "Tax: $2.79\n" +                           // 14
         kBoldOn + rep(' ', 19) + "TOTAL: $34.27\n" + kBoldOff +   // 15
         "\n" + "\nNote: No onions please\n" + "\n" +              // 16
         eq + "\n";                                                // 17
}

// The logo path points into an empty sandbox folder, so the file is absent, the footer carries no
// logo and the render still succeeds.
TEST(EscposRender, WorkedExampleWithoutFooterLogo) {
  sandbox_dir dir;
  const std::string missing = dir.file("kestrova_print_logo.png");
  EXPECT_EQ(render(kDefaultLayoutJson, kSampleOrderJson, 32, missing.c_str()),
            kInit + sample_body(32) + footer());
}

// A 32 x 8 image: left half black, right half white. At 16 characters (128 dots) it
// becomes 128 x 32 dots, each row eight bytes of dots and eight blank bytes.
std::string write_half_black_png(const sandbox_dir& dir) {
  // One grey channel with a row stride of 32; pixels below x = 16 are 0, the rest 255.
  std::vector<unsigned char> px(32 * 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 32; ++x) px[static_cast<size_t>(y * 32 + x)] = x < 16 ? 0 : 255;
  const std::string path = dir.file("kestrova_print_logo.png");
  EXPECT_NE(stbi_write_png(path.c_str(), 32, 8, 1, px.data(), 32), 0);
  return path;
}

TEST(EscposRender, WorkedExampleWithFooterLogo) {
  sandbox_dir dir;
  const std::string logo = write_half_black_png(dir);
  bytes rows;
  // Each of the 32 rows is eight 0xFF bytes of dots from the black half followed by eight zero
  // bytes. The header gives 16 bytes per row and 32 rows, each as a low byte then a zero high
  // byte.
  for (int y = 0; y < 32; ++y) rows += rep('\xFF', 8) + rep('\0', 8);
  const bytes raster = kCenter + kRaster + bytes("\x10\x00\x20\x00", 4) + rows + kLeft;
  EXPECT_EQ(render(kDefaultLayoutJson, kSampleOrderJson, 32, logo.c_str()),
            kInit + sample_body(32) + footer(raster));
}

TEST(EscposRender, DefaultFooterPathIsBesideTheExecutable) {
  // escpos_render reads the footer logo from <exe dir>/../Resources; whatever is there,
  // the receipt equals the one rendered with that path given explicitly.
  cjson_ptr layout = parse(kDefaultLayoutJson), order = parse(kSampleOrderJson);
  // Comparing the two renders holds whether or not a logo file exists in that folder.
  const std::string path = std::string(platform_get_exe_dir()) + "/../Resources/kestrova_print_logo.png";
  escpos_buf_ptr a(escpos_render(layout.get(), order.get(), 48));
  escpos_buf_ptr b(escpos_render_with_footer_logo(layout.get(), order.get(), 48, path.c_str()));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(to_bytes(a.get()), to_bytes(b.get()));
}

TEST(EscposRender, EmptyOrNonArrayLayoutGivesOnlyStartAndFooter) {
  // Only a JSON array is read as a layout: an object, null, a number, a string and an empty array
  // all yield just the init and the footer.
  for (const char* layout : {"[]", "{\"type\":\"text\",\"content\":\"x\"}", "null", "42", "\"text\""}) {
    EXPECT_EQ(render(layout, kSampleOrderJson, 32, kNoLogo), kInit + footer()) << layout;
  }
  cjson_ptr order = parse(kSampleOrderJson);
  // A null layout pointer behaves the same as an empty one.
  escpos_buf_ptr buf(escpos_render_with_footer_logo(nullptr, order.get(), 32, kNoLogo));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(to_bytes(buf.get()), kInit + footer());
  // Spells the same receipt out as a literal string to cross-check the helper constants.
  EXPECT_EQ(bytes(to_bytes(buf.get())), "\x1B\x40\x0A\x1B\x61\x01" + kLeft + "\x0A\x1B\x64\x05" + kCut);
}

TEST(EscposRender, NullOrderGivesNull) {
  cjson_ptr layout = parse(kDefaultLayoutJson);
  // Both entry points return null when there is no order.
  EXPECT_EQ(escpos_render(layout.get(), nullptr, 32), nullptr);
  EXPECT_EQ(escpos_render_with_footer_logo(layout.get(), nullptr, 32, ""), nullptr);
}

struct section_case {
  const char* name;
  const char* layout;
  const char* order;
  int width;
  bytes expected;
};

// One item with no quantity, which reads as 1: a 10-byte name and a unit price of 5.
const char* kItemOrder = R"({"items":[{"item_name":"ABCDEFGHIJ","unit_price":5}]})";

// The item left part "1x ABCDEFGHIJ" is 13 bytes and "$5.00" is 5, so pad = W - 18. W 19 gives 1
// space on one line. At W 18 the price moves to a second line, right-aligned behind W - 5 spaces
// (13), and W 10 gives 5. At W 3 or below there is no pad. Quantity 2.9 truncates to 2, so 2 x
// 1.25 = $2.50. With quantity 3, modifier c's 0.5 shows as +$1.50 on its own line (9 + 5 + 6 = 20
// bytes). a's 0.01 and b's text price add nothing, and b's numeric value prints empty.
std::vector<section_case> section_cases() {
  // Totals right-align each label in W columns: TOTAL: $1.01 at W 16 gets 4 spaces. A pad of zero
  // or less puts a line feed before the label, as TOTAL: $0.00 at W 12 shows. A tax of 0.01 leaves
  // out subtotal and tax, and is_partial hides totals only when it is a boolean true. Text keeps
  // its alignment and style commands and goes out unwrapped. empty_line counts truncate toward
  // zero, and a non-number counts as 1. Customer fields are hidden only by a boolean false.
  return {
      // Two-column layout: a pad of 1 stays on one line, 0 or less moves the price down.
      {"item pad 1", R"([{"type":"items"}])", kItemOrder, 19, "1x ABCDEFGHIJ $5.00\n"},
      {"item pad 0 wraps", R"([{"type":"items"}])", kItemOrder, 18, "1x ABCDEFGHIJ\n" + rep(' ', 13) + "$5.00\n"},
      {"item pad negative wraps", R"([{"type":"items"}])", kItemOrder, 10, "1x ABCDEFGHIJ\n" + rep(' ', 5) + "$5.00\n"},
      {"price longer than width", R"([{"type":"items"}])", kItemOrder, 3, "1x ABCDEFGHIJ\n$5.00\n"},
      {"item at width 0", R"([{"type":"items"}])", kItemOrder, 0, "1x ABCDEFGHIJ\n$5.00\n"},
      {"item at negative width", R"([{"type":"items"}])", kItemOrder, -40, "1x ABCDEFGHIJ\n$5.00\n"},
      {"quantity truncated", R"([{"type":"items"}])",
       R"({"items":[{"item_name":"X","quantity":2.9,"unit_price":1.25}]})", 12, "2x X   $2.50\n"},
      {"non-object item reads as defaults", R"([{"type":"items"}])", R"({"items":[7]})", 10, "1x   $0.00\n"},
      {"variation and modifiers", R"([{"type":"items"}])",
       R"({"items":[{"item_name":"P","quantity":3,"unit_price":1,"variation":"Large",
           "modifiers":{"a":"x","b":5,"c":"z"},"modifier_prices":{"a":0.01,"b":"2","c":0.5}}]})",
       20,
       "3x P" + rep(' ', 11) + "$3.00\n   Large\n   [a: x]\n   [b: ]\n   [c: z]" + rep(' ', 5) + "+$1.50\n"},
      {"modifiers as array print nothing", R"([{"type":"items"}])",
       R"({"items":[{"item_name":"P","unit_price":1,"modifiers":["a"]}]})", 10, "1x P $1.00\n"},
      {"items not an array", R"([{"type":"items"}])", R"({"items":{"item_name":"P"}})", 10, ""},
      // Separators.
      {"separator at 200 is 127", R"([{"type":"separator"}])", "{}", 200, rep('=', 127) + "\n"},
      {"dash separator", R"([{"type":"separator","style":"dash"}])", "{}", 5, "-----\n"},
      {"separator other style", R"([{"type":"separator","style":"DASH"}])", "{}", 3, "===\n"},
      {"separator at width 0", R"([{"type":"separator"}])", "{}", 0, "\n"},
      {"separator at negative width", R"([{"type":"separator"}])", "{}", -7, "\n"},
      // Totals.
      {"tax 0.01 leaves out subtotal and tax", R"([{"type":"total"}])",
       R"({"subtotal":1,"tax":0.01,"total":1.01})", 16, kBoldOn + rep(' ', 4) + "TOTAL: $1.01\n" + kBoldOff},
      {"is_partial true prints nothing", R"([{"type":"total"}])", R"({"tax":1,"total":2,"is_partial":true})", 16, ""},
      {"is_partial as text is not true", R"([{"type":"total"}])", R"({"total":2,"is_partial":"true"})", 14,
       kBoldOn + rep(' ', 2) + "TOTAL: $2.00\n" + kBoldOff},
      {"total label wider than the line", R"([{"type":"total"}])", R"({"tax":0.5,"subtotal":1,"total":1.5})", 8,
       "\nSubtotal: $1.00\n\nTax: $0.50\n" + kBoldOn + "\nTOTAL: $1.50\n" + kBoldOff},
      {"missing totals are zero", R"([{"type":"total"}])", "{}", 12, kBoldOn + "\nTOTAL: $0.00\n" + kBoldOff},
      // Text sections.
      {"text with line feed prints two lines", R"([{"type":"text","content":"A\nB","align":"right","style":"bold"}])",
       "{}", 32, kRight + kBoldOn + "A\nB\n" + kBoldOff + kLeft},
      {"text ending in line feed adds an empty line", R"([{"type":"text","content":"A\n"}])", "{}", 32,
       kLeft + "A\n\n" + kLeft},
      {"empty text prints one empty line", R"([{"type":"text","align":"middle","style":"Bold"}])", "{}", 32,
       kLeft + "\n" + kLeft},
      {"long text is sent whole", R"([{"type":"text","content":"abcdefghij","align":"center","style":"double"}])",
       "{}", 4, kCenter + kDouble + "abcdefghij\n" + kNormal + kLeft},
      {"cafe without the font is raw UTF-8", R"([{"type":"text","content":"caf\u00e9"}])", "{}", 32,
       kLeft + "caf\xC3\xA9\n" + kLeft},
      // Empty lines.
      {"empty_line count 3", R"([{"type":"empty_line","count":3}])", "{}", 8, "\n\n\n"},
      {"empty_line count 0", R"([{"type":"empty_line","count":0}])", "{}", 8, ""},
      {"empty_line count negative", R"([{"type":"empty_line","count":-2}])", "{}", 8, ""},
      {"empty_line count not a number", R"([{"type":"empty_line","count":"4"}])", "{}", 8, "\n"},
      {"empty_line count 2.9", R"([{"type":"empty_line","count":2.9}])", "{}", 8, "\n\n"},
      {"empty_line count 200", R"([{"type":"empty_line","count":200}])", "{}", 8, rep('\n', 200)},
      // Order and customer lines.
      {"order id of 10 bytes shows last 8", R"([{"type":"order_info"}])",
       R"({"order_id":"0123456789","timestamp":"2026-03-05T00:07:00Z"})", 32,
       "Order #: 23456789\nDate: Mar 05, 2026 12:07 AM\n"},
      {"order id of 8 bytes shows whole", R"([{"type":"order_info"}])", R"({"order_id":"ABCDEFGH"})", 32,
       "Order #: ABCDEFGH\nDate: \n"},
      {"missing order id and odd timestamp", R"([{"type":"order_info"}])", R"({"order_id":5,"timestamp":"garbage"})",
       32, "Order #: \nDate: garbage\n"},
      {"customer name hidden only by false", R"([{"type":"customer_info","show_name":"no","show_phone":false}])",
       R"({"customer_info":{"name":"Ann","phone":"1"}})", 32, "Customer: Ann\n"},
      {"empty customer fields left out", R"([{"type":"customer_info"}])",
       R"({"customer_info":{"name":"","phone":7}})", 32, ""},
      {"no customer_info prints no customer or note", R"([{"type":"customer_info"},{"type":"note"}])",
       R"({"customer_info":"Ann","note":"top-level note"})", 32, ""},
      {"note", R"([{"type":"note"}])", R"({"customer_info":{"note":"Ring\ntwice"}})", 32, "\nNote: Ring\ntwice\n"},
      // Sections that are skipped.
      {"type names are case-sensitive", R"([{"type":"Text","content":"x"},{"type":"SEPARATOR"}])", "{}", 8, ""},
      {"non-object sections skipped", R"([1,"text",null,[{"type":"separator"}],{"type":5}])", "{}", 8, ""},
      {"logo with empty path adds nothing", R"([{"type":"logo","image_path":""},{"type":"logo"}])", "{}", 8, ""},
      {"logo that cannot be loaded adds nothing", R"([{"type":"logo","image_path":"/nonexistent/x.png"}])", "{}", 8,
       ""},
  };
}

// Each case is compared without init and footer, and its name is printed on a mismatch.
TEST(EscposRender, Sections) {
  for (const section_case& c : section_cases()) {
    EXPECT_EQ(body(c.layout, c.order, c.width), c.expected) << c.name;
  }
}

TEST(EscposRender, OddWidthsNeverFail) {
  // Full sample receipt at widths callers never pass: it still renders, start to end.
  for (int width : {0, -1, -100, 1, 2, 127, 128, 1000, 1 << 30, -(1 << 30), INT_MAX, INT_MIN}) {
    bytes all = render(kDefaultLayoutJson, kSampleOrderJson, width, kNoLogo);
    ASSERT_GE(all.size(), 2u) << width;
    EXPECT_EQ(all.substr(0, 2), kInit) << width;
    EXPECT_EQ(all.substr(all.size() - footer().size()), footer()) << width;
    EXPECT_NE(all.find("Order #: ST-PRINT\n"), bytes::npos) << width;
  }
}

TEST(EscposRender, LongPiecesAreCutToTheirFields) {
  // Item left part at 127 bytes, composed line at 255; name and phone lines at 127.
  const std::string name(300, 'n');
  std::string order = R"({"customer_info":{"name":")" + name + R"("},"items":[{"item_name":")" + name +
                      R"(","unit_price":1}]})";
  bytes b = body(R"([{"type":"customer_info"},{"type":"items"}])", order.c_str(), 300);
  const bytes customer = ("Customer: " + name).substr(0, 127) + "\n";
  const bytes left = ("1x " + name).substr(0, 127);
  // At width 300 the pad is 300 - 127 - 5 = 168 spaces, so the 300-byte line is cut to 255 bytes
  // and the price is lost.
  const bytes item = (left + rep(' ', 300 - 127 - 5) + "$1.00").substr(0, 255) + "\n";
  EXPECT_EQ(b, customer + item);
}

// Lines that hold non-ASCII bytes go out as raster strips while the CJK font is loaded.
class RasterText : public ::testing::Test {
 protected:
  void SetUp() override {
    // KC_SOURCE_DIR comes from the build; if the font does not load the test stops before any
    // rendering.
    const std::string font = std::string(KC_SOURCE_DIR) + "/resources/fonts/NotoSansCJK-SC-Subset.otf";
    ASSERT_EQ(cjk_text_init(font.c_str()), 0) << font;
  }
  void TearDown() override { cjk_text_shutdown(); }

  // Checks one strip of bytes_per_row x 32 rows at pos with at least one dot; returns the position after it.
  static size_t expect_strip(const bytes& b, size_t pos, int bytes_per_row) {
    // After the raster command come the bytes per row and then 32 rows, each as a low byte and a
    // zero high byte, so bytes_per_row must stay below 256 for this header to match.
    const bytes header = kRaster + bytes{static_cast<char>(bytes_per_row), 0, 32, 0};
    EXPECT_EQ(b.substr(pos, header.size()), header);
    const size_t n = static_cast<size_t>(bytes_per_row) * 32;
    const bytes rows = b.substr(pos + header.size(), n);
    EXPECT_EQ(rows.size(), n);
    // An all-zero strip would mean the glyphs were never drawn.
    EXPECT_NE(rows.find_first_not_of('\0'), bytes::npos) << "no glyph was drawn";
    return pos + header.size() + n;
  }
};

TEST_F(RasterText, DoubleCentredTextIsANormalSizePaperWideRaster) {
  // W = 32 gives 384 dots, 48 bytes per row; the size and alignment commands stay around it.
  bytes b = body(R"([{"type":"text","content":"caf\u00e9","align":"center","style":"double"}])", "{}", 32);
  const bytes start = kCenter + kDouble;
  ASSERT_EQ(b.substr(0, start.size()), start);
  size_t pos = expect_strip(b, start.size(), 48);
  // The strip ends with a line feed, and the size and alignment resets follow it as they would for
  // text.
  EXPECT_EQ(b.substr(pos), "\n" + kNormal + kLeft);
}

TEST_F(RasterText, EachPieceOfAWrappedItemIsDecidedAlone) {
  // "1x " + one hanzi is 6 bytes: with the price it wraps at W = 10; the name goes
  // out as a raster of 120 dots (15 bytes per row), the ASCII price line as text.
  bytes b = body(R"([{"type":"items"},{"type":"separator"}])",
                 R"({"items":[{"item_name":"\u725b","unit_price":5}]})", 10);
  // "1x " plus a three-byte hanzi is 6 bytes, and 6 + 5 = 11 exceeds 10, so the pad is negative
  // and the name strip comes first on its own.
  size_t pos = expect_strip(b, 0, 15);
  // The ASCII price line stays text, and the separator after it shows that later sections are
  // unaffected.
  EXPECT_EQ(b.substr(pos), "\n" + rep(' ', 5) + "$5.00\n" + rep('=', 10) + "\n");
}

struct ts_case {
  const char* in;
  const char* out;
};

TEST(FormatTimestamp, Forms) {
  const std::string long_text(100, 'x');
  const ts_case cases[] = {
      {"2026-01-01T12:00:00Z", "Jan 01, 2026 12:00 PM"},
      {"2026-03-05T00:07:00Z", "Mar 05, 2026 12:07 AM"},
      {"2026-12-31T23:59:59Z", "Dec 31, 2026 11:59 PM"},
      {"2026-07-04T11:30:00Z", "Jul 04, 2026 11:30 AM"},
      {"2026-13-01T09:05:00Z", "??? 01, 2026 9:05 AM"},
      {"2026-00-01T09:05:00Z", "??? 01, 2026 9:05 AM"},
      {"2026-02-03T04:05", "Feb 03, 2026 4:05 AM"},  // five fields are enough
      {"2026-02-03T04", "2026-02-03T04"},            // four are not
      {"garbage", "garbage"},
      {"", ""},
      {long_text.c_str(), nullptr},
  };
  for (const ts_case& c : cases) {
    char out[64];
    std::memset(out, '#', sizeof out);
    format_timestamp(c.in, out);
    const std::string expected = c.out ? c.out : long_text.substr(0, 63);
    EXPECT_EQ(std::string(out), expected) << c.in;
  }
}

// ---- Category filter ----

constexpr int kStride = 128;

// Builds the flat table the filter reads: one kStride-byte slot per name. At most kStride - 1
// bytes are copied, so every slot ends in a zero byte.
std::vector<char> table(std::initializer_list<const char*> names) {
  std::vector<char> t(names.size() * kStride, '\0');
  size_t i = 0;
  for (const char* n : names) std::strncpy(&t[i++ * kStride], n, kStride - 1);
  return t;
}

// Collects item names in order so tests can see which items survived the filter.
std::vector<std::string> item_names(const cJSON* order) {
  std::vector<std::string> out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(order, "items")) {
    out.push_back(cJSON_GetObjectItemCaseSensitive(item, "item_name")->valuestring);
  }
  return out;
}

// Holds two is_partial members, and cJSON keeps both, to check that the filtered copy ends up with
// exactly one.
const char* kMixedOrder = R"({"order_id":"A","is_partial":false,"items":[
  {"item_name":"p","category":"pizza"},
  {"item_name":"none"},
  {"item_name":"b","category":"Beverages"},
  {"item_name":"empty","category":""},
  {"item_name":"num","category":3}],"is_partial":false})";

TEST(CategoryFilter, KeepsMatchesCaseInsensitivelyAndMarksPartial) {
  cjson_ptr order = parse(kMixedOrder);
  auto t = table({"Pizza"});
  cjson_ptr copy(escpos_filter_job_by_categories(order.get(), t.data(), 1, kStride));
  ASSERT_NE(copy, nullptr);
  // Items with no category, an empty one or a non-string one pass through. Beverages is dropped
  // because only Pizza is listed, matched regardless of case.
  EXPECT_EQ(item_names(copy.get()), (std::vector<std::string>{"p", "none", "empty", "num"}));
  // Every earlier "is_partial" is gone and one true remains.
  int partials = 0;
  const cJSON* member = nullptr;
  // Walking every member instead of a lookup that finds only the first catches a leftover
  // duplicate key.
  cJSON_ArrayForEach(member, copy.get()) {
    if (std::string(member->string) == "is_partial") {
      ++partials;
      EXPECT_TRUE(cJSON_IsTrue(member));
    }
  }
  EXPECT_EQ(partials, 1);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(copy.get(), "order_id")->valuestring, "A");
  // The original is not touched.
  EXPECT_EQ(item_names(order.get()).size(), 5u);
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(order.get(), "is_partial")));
}

TEST(CategoryFilter, PartialEvenWhenEverythingMatches) {
  cjson_ptr order = parse(kSampleOrderJson);
  // Every item matches, yet the copy is still marked partial.
  auto t = table({"drinks", "BEVERAGES", "pizza"});
  cjson_ptr copy(escpos_filter_job_by_categories(order.get(), t.data(), 3, kStride));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(item_names(copy.get()).size(), 2u);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(copy.get(), "is_partial")));
}

TEST(CategoryFilter, NullResults) {
  cjson_ptr order = parse(kSampleOrderJson);
  auto none = table({"Desserts"});
  auto pizza = table({"Pizza"});
  // Null comes back for no match, a zero count, a null order, a null table, items given as an
  // object and an empty items array.
  EXPECT_EQ(escpos_filter_job_by_categories(order.get(), none.data(), 1, kStride), nullptr);
  EXPECT_EQ(escpos_filter_job_by_categories(order.get(), pizza.data(), 0, kStride), nullptr);
  EXPECT_EQ(escpos_filter_job_by_categories(nullptr, pizza.data(), 1, kStride), nullptr);
  EXPECT_EQ(escpos_filter_job_by_categories(order.get(), nullptr, 1, kStride), nullptr);
  cjson_ptr no_items = parse(R"({"items":{"a":{"item_name":"x"}}})");
  EXPECT_EQ(escpos_filter_job_by_categories(no_items.get(), pizza.data(), 1, kStride), nullptr);
  cjson_ptr empty_items = parse(R"({"items":[]})");
  EXPECT_EQ(escpos_filter_job_by_categories(empty_items.get(), pizza.data(), 1, kStride), nullptr);
}

TEST(CategoryFilter, ComparesAtMostStrideMinusOneBytes) {
  cjson_ptr order = parse(R"({"items":[{"item_name":"a","category":"PIZZERIA"},{"item_name":"b","category":"Pi"}]})");
  char slots[2][4] = {"piz", "xyz"};
  // With stride 4 at most 3 bytes are compared. PIZZERIA's first three match piz; Pi ends before
  // the slot's third byte and does not match.
  cjson_ptr copy(escpos_filter_job_by_categories(order.get(), &slots[0][0], 2, 4));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(item_names(copy.get()), std::vector<std::string>{"a"});
}

TEST(RenderFiltered, RoutedReceiptHasNoTotalAndNullWhenNothingMatches) {
  cjson_ptr layout = parse(kDefaultLayoutJson), order = parse(kSampleOrderJson);
  auto pizza = table({"pizza"});
  // The filtered copy is marked partial, so the total section prints nothing. A table that matches
  // nothing yields null, not an empty receipt.
  escpos_buf_ptr buf(escpos_render_filtered(layout.get(), order.get(), 32, pizza.data(), 1, kStride));
  ASSERT_NE(buf, nullptr);
  const bytes b = to_bytes(buf.get());
  EXPECT_NE(b.find("2x Sample Pizza"), bytes::npos);
  EXPECT_EQ(b.find("Iced Tea"), bytes::npos);
  EXPECT_EQ(b.find("TOTAL"), bytes::npos);
  EXPECT_EQ(b.find("Subtotal"), bytes::npos);
  auto desserts = table({"Desserts"});
  EXPECT_EQ(escpos_render_filtered(layout.get(), order.get(), 32, desserts.data(), 1, kStride), nullptr);
}

}  // namespace
