/*
 * Checks escpos_render_preview, which turns a cJSON layout and order into HTML with one block span
 * per printed line. Expected HTML is built with the same span helpers. sections() strips the fixed
 * ending (empty line, footer logo, empty line, centred cut line), so each case compares only what
 * its layout produced. Table-driven cases pin escaping, double-size halving, the 510-byte text
 * cap, order and total rules, and skipped sections, and a separate test feeds extreme widths.
 */
#include "receipt/escpos.h"

#include "core/json_util.h"
#include "receipt_fixtures.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// An empty line renders as a non-breaking space so the span keeps its height. Its 57-byte size is
// pinned below, so a million empty lines come to 57 million bytes.
const std::string kEmpty = "<span class=\"rp-line\" style=\"display:block\">&nbsp;</span>";
const std::string kFooterLogo =
    "<span class=\"rp-line\" style=\"display:block;text-align:center\"><img src=\"kestrova_print_logo.png\" "
    "style=\"max-width:30%;height:auto\" alt=\"Kestrova\"></span>";

// Builds one line as the preview emits it; classes can add rp-double or rp-bold after rp-line.
std::string span(const std::string& text, const std::string& classes = "rp-line") {
  return "<span class=\"" + classes + "\" style=\"display:block\">" + text + "</span>";
}
std::string sp(size_t n) { return std::string(n, ' '); }
// Expected tail of every preview at a given width. The cut text is centred with the odd space on
// the right: width 32 gives pad 21, so 10 spaces before and 11 after. Below 11 the text is cut to
// the width, and zero or negative widths give an empty span.
std::string ending(int width) {
  const std::string cut = "--- CUT ---";
  if (width < 11) return kEmpty + kFooterLogo + kEmpty + span(cut.substr(0, width > 0 ? width : 0));
  const size_t pad = static_cast<size_t>(width) - cut.size();
  return kEmpty + kFooterLogo + kEmpty + span(sp(pad / 2) + cut + sp(pad - pad / 2));
}

// A JSON parse failure passes null through to the renderer. A null result records a failure and
// yields an empty string.
std::string preview(const char* layout, const char* order, int width) {
  cjson_ptr l(cJSON_Parse(layout)), o(cJSON_Parse(order));
  cstr_ptr html(escpos_render_preview(l.get(), o.get(), width));
  EXPECT_NE(html, nullptr);
  return html ? std::string(html.get()) : std::string();
}

// The preview without its fixed ending.
std::string sections(const char* layout, const char* order, int width) {
  std::string all = preview(layout, order, width);
  const std::string end = ending(width);
  // The size check comes first so the subtraction in the offset cannot wrap.
  if (all.size() < end.size() || all.compare(all.size() - end.size(), end.size(), end) != 0) {
    ADD_FAILURE() << "preview does not end with the footer and the cut line: " << all;
    return all;
  }
  return all.substr(0, all.size() - end.size());
}

TEST(Preview, EmptyLineSpanIs57Bytes) { EXPECT_EQ(kEmpty.size(), 57u); }

// An empty array, an object and null all render no sections but still get the ending.
TEST(Preview, EmptyLayoutIsOnlyTheEnding) {
  for (const char* layout : {"[]", "{}", "null"}) {
    EXPECT_EQ(preview(layout, kSampleOrderJson, 32),
              kEmpty + kFooterLogo + kEmpty + span(sp(10) + "--- CUT ---" + sp(11)))
        << layout;
  }
}

// Double-size lines centre on half the width: "Phone Order" is 11 bytes in 16 columns, so 2 spaces
// before and 3 after. Item rows push the price to the right edge: 15 + 11 + 6 = 32 and 11 + 16 + 5
// = 32.
TEST(Preview, SampleOrderWithDefaultLayout) {
  const std::string eq(32, '='), dash(32, '-');
  const std::string expected =
      span(sp(13) + "[LOGO]" + sp(13)) + span(sp(2) + "Phone Order" + sp(3), "rp-line rp-double") + span(eq) +
      kEmpty + span("Order #: ST-PRINT") + span("Date: Jan 01, 2026 12:00 PM") + span("Customer: Sample Customer") +
      span("Phone: 555-0123") + kEmpty + span(dash) + kEmpty + span("2x Sample Pizza" + sp(11) + "$19.98") +
      span("   [beef: extra]" + sp(10) + "+$6.00") + span("1x Iced Tea" + sp(16) + "$5.50") + kEmpty + span(dash) +
      span(sp(16) + "Subtotal: $31.48") + span(sp(22) + "Tax: $2.79") +
      span(sp(19) + "TOTAL: $34.27", "rp-line rp-bold") + kEmpty + span("Note: No onions please") + kEmpty +
      span(eq) + ending(32);
  EXPECT_EQ(preview(kDefaultLayoutJson, kSampleOrderJson, 32), expected);
}

struct preview_case {
  const char* name;
  const char* layout;
  const char* order;
  int width;
  std::string expected;
};

// amp_layout is static because each case keeps only its c_str() pointer, which must stay valid
// after this function returns. 200 ampersands would escape to 1000 bytes. The expected text is 102
// entities of 5 bytes, exactly 510, so escaping stops at the last whole entity that fits.
std::vector<preview_case> cases() {
  std::string amps(200, '&');
  std::string amp_entities;
  for (int i = 0; i < 102; ++i) amp_entities += "&amp;";
  static std::string amp_layout = R"([{"type":"text","content":")" + amps + R"("}])";
  // Double style halves the width, so 32 columns cut the alphabet to 16, and width 9 right-aligns
  // ab in 4 columns with 2 spaces. Text escapes <, > and & but leaves quotes, while the style word
  // also escapes quotes inside the class. A line feed counts as one byte of width. Order ids keep
  // their last 8 bytes, and TOTAL: $1.00 at width 16 gets 4 spaces. Separators stop at 127, an
  // empty_line count that is not a number counts once, and the note gets no blank line before it.
  return {
      {"content is escaped", R"([{"type":"text","content":"<b>Hi</b> \"q\" 'a'"}])", "{}", 40,
       span("&lt;b&gt;Hi&lt;/b&gt; \"q\" 'a'")},
      {"double centred cut to half the width", R"([{"type":"text","content":"ABCDEFGHIJKLMNOPQRSTUVWXYZ",
       "align":"center","style":"double"}])", "{}", 32, span("ABCDEFGHIJKLMNOP", "rp-line rp-double")},
      {"double at odd width", R"([{"type":"text","content":"ab","align":"right","style":"double"}])", "{}", 9,
       span("  ab", "rp-line rp-double")},
      {"style word is escaped inside the class attribute",
       R"([{"type":"text","content":"x","style":"a\" onclick=\"x()\"><script>&"}])", "{}", 8,
       span("x", "rp-line rp-a&quot; onclick=&quot;x()&quot;&gt;&lt;script&gt;&amp;")},
      {"style normal and empty add no class", R"([{"type":"text","content":"n","style":"normal"},
       {"type":"text","content":"e","style":""}])", "{}", 8, span("n") + span("e")},
      {"200 ampersands stop at 510 bytes", amp_layout.c_str(), "{}", 300, span(amp_entities)},
      {"line feed is not split", R"([{"type":"text","content":"A\nB","align":"right"}])", "{}", 5,
       span("  A\nB")},
      {"missing order id shows SAMPLE", R"([{"type":"order_info"}])", "{}", 32,
       span("Order #: SAMPLE") + span("Date: ")},
      {"order id of 10 bytes shows last 8", R"([{"type":"order_info"}])", R"({"order_id":"0123456789"})", 32,
       span("Order #: 23456789") + span("Date: ")},
      {"is_partial shows no total", R"([{"type":"total"}])", R"({"tax":5,"total":9,"is_partial":true})", 32, ""},
      {"tax 0.01 shows only TOTAL", R"([{"type":"total"}])", R"({"tax":0.01,"total":1})", 16,
       span(sp(4) + "TOTAL: $1.00", "rp-line rp-bold")},
      {"total label longer than the line is cut", R"([{"type":"total"}])", R"({"total":1234.5})", 8,
       span("TOTAL: $", "rp-line rp-bold")},
      {"wrapped item shows its first W bytes", R"([{"type":"items"}])",
       R"({"items":[{"item_name":"ABCDEFGHIJ","unit_price":5}]})", 10, span("1x ABCDEFG")},
      {"separator at 200 is 127", R"([{"type":"separator","style":"dash"}])", "{}", 200,
       span(std::string(127, '-'))},
      {"empty lines", R"([{"type":"empty_line","count":2},{"type":"empty_line","count":0},
       {"type":"empty_line","count":"9"}])", "{}", 8, kEmpty + kEmpty + kEmpty},
      {"note has no empty line before it", R"([{"type":"note"}])", R"({"customer_info":{"note":"<hot>"}})", 32,
       span("Note: &lt;hot&gt;")},
      {"customer lines", R"([{"type":"customer_info","show_phone":false}])",
       R"({"customer_info":{"name":"Ann","phone":"1"}})", 32, span("Customer: Ann")},
      {"logo is a placeholder whatever the path", R"([{"type":"logo","image_path":"/x.png"},{"type":"logo"}])", "{}",
       8, span(" [LOGO] ") + span(" [LOGO] ")},
      {"unknown and non-object sections", R"([{"type":"Text","content":"x"},3,"text"])", "{}", 8, ""},
  };
}

// The case name is printed on a mismatch so the failing row can be found.
TEST(Preview, Sections) {
  for (const preview_case& c : cases()) {
    EXPECT_EQ(sections(c.layout, c.order, c.width), c.expected) << c.name;
  }
}

TEST(Preview, OddWidthsNeverFail) {
  // Widths include zero, negatives and both int limits; each must still give non-null HTML that
  // holds the footer logo.
  for (int width : {0, -1, -33, 1, 511, 512, 100000, INT_MAX, INT_MIN}) {
    cjson_ptr l(cJSON_Parse(kDefaultLayoutJson)), o(cJSON_Parse(kSampleOrderJson));
    cstr_ptr html(escpos_render_preview(l.get(), o.get(), width));
    ASSERT_NE(html, nullptr) << width;
    const std::string s(html.get());
    EXPECT_NE(s.find(kFooterLogo), std::string::npos) << width;
    // No span's text ever exceeds 510 bytes.
    size_t pos = 0;
    while ((pos = s.find("display:block\">", pos)) != std::string::npos) {
      // 15 is the length of the marker, so pos lands on the first byte of the span text.
      pos += 15;
      size_t end = s.find("</span>", pos);
      ASSERT_NE(end, std::string::npos);
      // The measured text is the escaped bytes between the marker and the closing tag.
      EXPECT_LE(end - pos, 510u) << width;
    }
  }
}

}  // namespace
