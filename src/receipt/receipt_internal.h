// Shared by the ESC/POS renderer and the HTML preview: lenient reading of the order
// document and the receipt layout, and the line-composition helpers both use.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <string_view>

struct escpos_buf;

// Growth failures of buf_append_raw on the calling thread (see escpos_buf.cpp).
unsigned long buf_grow_failures();

// ---- Order document and layout reading ----
// A member of an object, or null when obj is not an object or has no such key.
const cJSON* doc_member(const cJSON* obj, const char* key);
// The string value, or "" when missing, null or of another type.
const char* doc_str(const cJSON* obj, const char* key);
// The string value, or fallback when missing or not a string.
const char* doc_str_or(const cJSON* obj, const char* key, const char* fallback);
// A JSON number, else def.
double doc_num(const cJSON* obj, const char* key, double def);
// cJSON's integer view of a JSON number (truncated, saturated to 32 bits), else def.
int doc_int(const cJSON* obj, const char* key, int def);
// Only a JSON true / only a JSON false.
bool doc_is_true(const cJSON* obj, const char* key);
bool doc_is_false(const cJSON* obj, const char* key);
// The member when it is an object / an array, else null.
const cJSON* doc_object(const cJSON* obj, const char* key);
const cJSON* doc_array(const cJSON* obj, const char* key);

// The "type" of a layout section ("" when missing, not a string, or the section is not an object).
std::string_view section_type(const cJSON* section);

// One element of "items" as both renderers read it.
struct order_item {
  const char* name;       // "item_name", ""
  int quantity;           // "quantity", 1
  double unit_price;      // "unit_price", 0
  const char* variation;  // "variation", ""
  const cJSON* modifiers; // "modifiers" when an object
  const cJSON* modifier_prices;  // "modifier_prices" when an object
};
order_item read_order_item(const cJSON* item);

// The extra price per unit of one modifier, or 0 when absent or not a number.
double modifier_price(const order_item& item, const char* modifier_name);
// The option text of a modifier member: its string value, else "".
const char* modifier_option(const cJSON* member);

// The id as shown after "Order #: ": its last 8 bytes when it has 9 or more.
const char* order_id_shown(const char* id);

// snprintf into a fixed area, never failing: a negative result leaves "".
size_t fmt_cut(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Two-column layout of left and right into out (size bytes, so cut to size - 1):
// left, pad spaces, right when the pad is 1 or more; else left, a line feed and right
// right-aligned in a field of width. Returns the composed length.
size_t compose_two_column(char* out, size_t size, const char* left, const char* right, int width);

// ---- HTML text buffer (preview) ----
// Grows like escpos_buf (4096 bytes, doubling) and always keeps a NUL after its content.
struct html_buf {
  char* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  bool failed = false;  // a growth failed; the content is incomplete
};
int html_init(html_buf* h);
int html_append(html_buf* h, const char* text, size_t count);
inline int html_append(html_buf* h, std::string_view s) { return html_append(h, s.data(), s.size()); }

// Appends one preview line span (text laid out on the grid of width characters).
void preview_line(html_buf* h, const char* text, const char* align, const char* style, int width);
