// Arbitrary bytes as a receipt layout and an order document, through the ESC/POS
// renderer (plain and category-filtered) and the HTML preview.
//
// Input: two bytes choosing the line width and the category table, then the layout
// text, a NUL byte, and the order text (no NUL: the whole rest is the layout and the
// order is empty).
#include "core/log.h"
#include "receipt/escpos.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kStride = 128;
char g_categories[3][kStride] = {"pizza", "Beverages", ""};

// Sizes the renderers honour by design (every empty line of a large "count" is written)
// are capped, and logo files are not opened: both would only measure the disk and memory.
void tame(cJSON* layout) {
  if (!cJSON_IsArray(layout)) return;
  cJSON* section = nullptr;
  cJSON_ArrayForEach(section, layout) {
    if (!cJSON_IsObject(section)) continue;
    cJSON* count = cJSON_GetObjectItemCaseSensitive(section, "count");
    if (cJSON_IsNumber(count) && count->valueint > 1000) cJSON_SetNumberValue(count, 1000);
    cJSON* path = cJSON_GetObjectItemCaseSensitive(section, "image_path");
    if (path) cJSON_DeleteItemFromObjectCaseSensitive(section, "image_path");
  }
}

void check(const escpos_buf* buf) {
  if (!buf) return;
  static const uint8_t end[] = {0x0A, 0x1B, 0x64, 0x05, 0x1D, 0x56, 0x00};
  if (buf->length < 2 + sizeof end || buf->data[0] != 0x1B || buf->data[1] != 0x40 ||
      std::memcmp(buf->data + buf->length - sizeof end, end, sizeof end) != 0 || buf->length > buf->capacity) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_level(KC_LOG_ERROR);
  const std::string font = std::string(KC_SOURCE_DIR) + "/resources/fonts/NotoSansCJK-SC-Subset.otf";
  cjk_text_init(font.c_str());  // raster text is exercised when the font is there
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Widths from -16 to 239: the odd ones callers never pass, and every paper width.
  const int width = static_cast<int>(data[0]) - 16;
  const int count = data[1] % 4;
  const char* rest = reinterpret_cast<const char*>(data + 2);
  const size_t rest_len = size - 2;
  const char* nul = static_cast<const char*>(std::memchr(rest, 0, rest_len));
  const std::string layout_text(rest, nul ? static_cast<size_t>(nul - rest) : rest_len);
  const std::string order_text = nul ? std::string(nul + 1, rest + rest_len) : std::string();

  cJSON* layout = cJSON_Parse(layout_text.c_str());
  cJSON* order = cJSON_Parse(order_text.c_str());
  tame(layout);
  const cJSON* doc = order ? order : layout;  // an order that does not parse: try the layout as the order
  if (doc) {
    escpos_buf* buf = escpos_render(layout, doc, width);
    if (!buf) __builtin_trap();  // only a null order or no memory may give null
    check(buf);
    escpos_buf_free(buf);
    buf = escpos_render_filtered(layout, doc, width, &g_categories[0][0], count, kStride);
    check(buf);
    escpos_buf_free(buf);
  }
  char* html = escpos_render_preview(layout, doc, width);
  if (!html) __builtin_trap();
  const size_t n = std::strlen(html);
  if (n < 7 || std::memcmp(html + n - 7, "</span>", 7) != 0) __builtin_trap();
  std::free(html);
  cJSON_Delete(layout);
  cJSON_Delete(order);
  return 0;
}
