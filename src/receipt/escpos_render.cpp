// The ESC/POS receipt renderer: layout sections over an order document into printer bytes.
#include "receipt/escpos.h"

#include "core/json_util.h"
#include "platform/platform.h"
#include "receipt/receipt_internal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr uint8_t kLineFeed = 0x0A;
constexpr int kRasterDotsPerChar = 12;
constexpr int kRasterPixelHeight = 32;
// Longest separator rule; rule holds it plus one byte.
constexpr int kMaxRule = 127;

// Thin wrappers returning buf_append_raw's status; put_cmd takes the length from the array type,
// so a command can't be sent short.
int put(escpos_buf* buf, const void* bytes, size_t n) { return buf_append_raw(buf, bytes, n); }

template <size_t N>
int put_cmd(escpos_buf* buf, const uint8_t (&cmd)[N]) {
  return buf_append_raw(buf, cmd, N);
}

int put_lf(escpos_buf* buf) { return buf_append_raw(buf, &kLineFeed, 1); }

// Bytes appended directly, then a line feed; never turned into a raster.
int put_raw_line(escpos_buf* buf, const char* text, size_t n) {
  if (put(buf, text, n) != 0) return -1;
  return put_lf(buf);
}

// count line feeds, written in blocks so a large count costs few appends.
int put_line_feeds(escpos_buf* buf, long long count) {
  static const uint8_t block[64] = {0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A,
                                    0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A,
                                    0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A,
                                    0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A,
                                    0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A,
                                    0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A};
  while (count > 0) {
    // e.g. a count of 150 goes out as 64, 64 and 22 bytes; zero or negative writes nothing.
    size_t n = count > 64 ? 64 : static_cast<size_t>(count);
    if (put(buf, block, n) != 0) return -1;
    count -= static_cast<long long>(n);
  }
  return 0;
}

void section_logo(escpos_buf* buf, const cJSON* section, int width) {
  // A logo section without image_path prints nothing; otherwise the image is scaled to the full
  // line width.
  const char* path = doc_str(section, "image_path");
  if (path[0] != '\0') image_render_logo(buf, path, width);
}

// Alignment and size or weight commands are set before the text and undone after it, ending on
// left alignment so the next section starts from the defaults.
void section_text(escpos_buf* buf, const cJSON* section, int width) {
  std::string_view style = doc_str_or(section, "style", "normal");
  emit_align(buf, doc_str_or(section, "align", "left"));
  if (style == "double") {
    put_cmd(buf, CMD_DOUBLE_SIZE);
  } else if (style == "bold") {
    put_cmd(buf, CMD_BOLD_ON);
  }
  emit_text_line(buf, doc_str(section, "content"), width);
  if (style == "double") {
    put_cmd(buf, CMD_NORMAL_SIZE);
  } else if (style == "bold") {
    put_cmd(buf, CMD_BOLD_OFF);
  }
  put_cmd(buf, CMD_ALIGN_LEFT);
}

void section_separator(escpos_buf* buf, const cJSON* section, int width) {
  char rule[kMaxRule + 1];
  // Width is clamped to 0..127; a negative width gives only a line feed. The rule needs no NUL
  // because its length is passed, and it is sent raw, never as a raster.
  int n = width < kMaxRule ? width : kMaxRule;
  if (n < 0) n = 0;
  std::memset(rule, doc_str(section, "style") == std::string_view("dash") ? '-' : '=', static_cast<size_t>(n));
  put_raw_line(buf, rule, static_cast<size_t>(n));
}

void section_empty_line(escpos_buf* buf, const cJSON* section) {
  const cJSON* count = doc_member(section, "count");
  // count defaults to 1; zero or a negative count prints no feed.
  long long n = cJSON_IsNumber(count) ? count->valueint : 1;
  put_line_feeds(buf, n);
}

void section_order_info(escpos_buf* buf, const cJSON* order, int width) {
  char line[128];
  char date[64];
  // Ids of nine characters or more are shortened to their last eight by order_id_shown.
  fmt_cut(line, sizeof line, "Order #: %s", order_id_shown(doc_str(order, "order_id")));
  emit_text_line(buf, line, width);
  format_timestamp(doc_str(order, "timestamp"), date);
  fmt_cut(line, sizeof line, "Date: %s", date);
  emit_text_line(buf, line, width);
}

void section_customer_info(escpos_buf* buf, const cJSON* section, const cJSON* order, int width) {
  const cJSON* customer = doc_object(order, "customer_info");
  if (!customer) return;
  char line[128];
  const char* name = doc_str(customer, "name");
  // Printed unless show_name or show_phone is explicitly false; an empty value prints no line.
  if (!doc_is_false(section, "show_name") && name[0] != '\0') {
    fmt_cut(line, sizeof line, "Customer: %s", name);
    emit_text_line(buf, line, width);
  }
  const char* phone = doc_str(customer, "phone");
  if (!doc_is_false(section, "show_phone") && phone[0] != '\0') {
    fmt_cut(line, sizeof line, "Phone: %s", phone);
    emit_text_line(buf, line, width);
  }
}

void section_items(escpos_buf* buf, const cJSON* order, int width) {
  const cJSON* items = doc_array(order, "items");
  if (!items) return;
  // Snapshot of the growth-failure counter; a change after an item means an append failed, and the
  // list stops there instead of formatting more lines.
  unsigned long failures = buf_grow_failures();
  const cJSON* item_json = nullptr;
  cJSON_ArrayForEach(item_json, items) {
    const order_item item = read_order_item(item_json);
    char left[128], price[32], line[256];
    // Lines are built in fixed buffers through fmt_cut, so a very long item name is cut at 127
    // bytes.
    fmt_cut(left, sizeof left, "%dx %s", item.quantity, item.name);
    fmt_cut(price, sizeof price, "$%.2f", item.unit_price * item.quantity);
    // When name and price don't fit on one line, compose_two_column moves the price to a second,
    // right-aligned line, and emit_text_line prints the two pieces separately.
    compose_two_column(line, sizeof line, left, price, width);
    emit_text_line(buf, line, width);
    if (item.variation[0] != '\0') {
      fmt_cut(left, sizeof left, "   %s", item.variation);
      emit_text_line(buf, left, width);
    }
    if (item.modifiers) {
      const cJSON* member = nullptr;
      cJSON_ArrayForEach(member, item.modifiers) {
        const char* name = member->string ? member->string : "";
        fmt_cut(left, sizeof left, "   [%s: %s]", name, modifier_option(member));
        double extra = modifier_price(item, name);
        // Only modifiers above a cent get a price column, multiplied by the item quantity.
        if (extra > 0.01) {
          fmt_cut(price, sizeof price, "+$%.2f", extra * item.quantity);
          compose_two_column(line, sizeof line, left, price, width);
          emit_text_line(buf, line, width);
        } else {
          emit_text_line(buf, left, width);
        }
      }
    }
    if (buf_grow_failures() != failures) return;
  }
}

void put_total_line(escpos_buf* buf, const char* label, int width) {
  char line[128];
  // An empty left column right-aligns the label, e.g. width 32 and "TOTAL: $12.00" (13 chars)
  // gives 19 spaces then the label; writing raw keeps these lines off the CJK raster path.
  size_t n = compose_two_column(line, sizeof line, "", label, width);
  put_raw_line(buf, line, n);
}

void section_total(escpos_buf* buf, const cJSON* order, int width) {
  // Partial jobs from escpos_filter_job_by_categories print no totals, since their items are only
  // part of the order.
  if (doc_is_true(order, "is_partial")) return;
  char label[64];
  double tax = doc_num(order, "tax", 0.0);
  if (tax > 0.01) {
    fmt_cut(label, sizeof label, "Subtotal: $%.2f", doc_num(order, "subtotal", 0.0));
    put_total_line(buf, label, width);
    fmt_cut(label, sizeof label, "Tax: $%.2f", tax);
    put_total_line(buf, label, width);
  }
  // Only the TOTAL line is bold; bold is switched off again so later sections print normally.
  put_cmd(buf, CMD_BOLD_ON);
  fmt_cut(label, sizeof label, "TOTAL: $%.2f", doc_num(order, "total", 0.0));
  put_total_line(buf, label, width);
  put_cmd(buf, CMD_BOLD_OFF);
}

void section_note(escpos_buf* buf, const cJSON* order, int width) {
  const cJSON* customer = doc_object(order, "customer_info");
  if (!customer) return;
  const char* note = doc_str(customer, "note");
  if (note[0] == '\0') return;
  // A blank line separates the note from what precedes it.
  put_lf(buf);
  const size_t prefix_len = std::strlen(NOTE_PREFIX), note_len = std::strlen(note);
  // Prefix and note are joined in one heap string so emit_text_line can split the whole note on
  // its newlines; if the allocation fails, both are written raw without splitting.
  char* text = static_cast<char*>(std::malloc(prefix_len + note_len + 1));
  if (!text) {
    put(buf, NOTE_PREFIX, prefix_len);
    put_raw_line(buf, note, note_len);
    return;
  }
  std::memcpy(text, NOTE_PREFIX, prefix_len);
  std::memcpy(text + prefix_len, note, note_len + 1);
  emit_text_line(buf, text, width);
  std::free(text);
}

// Sections that are not objects, or whose type matches none of these strings, add nothing.
void render_section(escpos_buf* buf, const cJSON* section, const cJSON* order, int width) {
  if (!cJSON_IsObject(section)) return;
  const std::string_view type = section_type(section);
  if (type == "logo") {
    section_logo(buf, section, width);
  } else if (type == "text") {
    section_text(buf, section, width);
  } else if (type == "separator") {
    section_separator(buf, section, width);
  } else if (type == "empty_line") {
    section_empty_line(buf, section);
  } else if (type == "order_info") {
    section_order_info(buf, order, width);
  } else if (type == "customer_info") {
    section_customer_info(buf, section, order, width);
  } else if (type == "items") {
    section_items(buf, order, width);
  } else if (type == "total") {
    section_total(buf, order, width);
  } else if (type == "note") {
    section_note(buf, order, width);
  }
}

}  // namespace

int emit_align(escpos_buf* buf, const char* align) {
  const std::string_view a = align ? align : "";
  // Any value other than center or right, null included, selects left alignment.
  if (a == "center") return put_cmd(buf, CMD_ALIGN_CENTER);
  if (a == "right") return put_cmd(buf, CMD_ALIGN_RIGHT);
  return put_cmd(buf, CMD_ALIGN_LEFT);
}

int emit_one_segment(escpos_buf* buf, const char* line, int width) {
  if (!buf || !line) return -1;
  // Lines needing CJK glyphs go out as a raster whose width is the character width times 12 dots,
  // clamped to INT_MAX and 0 for a non-positive width; other lines go out as bytes plus a line
  // feed.
  if (cjk_text_needs_raster(line)) {
    long long dots = width > 0 ? static_cast<long long>(width) * kRasterDotsPerChar : 0;
    if (dots > INT_MAX) dots = INT_MAX;
    cjk_render_text_line(buf, line, static_cast<int>(dots), kRasterPixelHeight);
    return 0;
  }
  return put_raw_line(buf, line, std::strlen(line));
}

int emit_text_line(escpos_buf* buf, const char* text, int width) {
  if (!buf) return -1;
  // Null text still advances the paper by one line.
  if (!text) return put_lf(buf);
  const char* piece = text;
  for (;;) {
    const char* nl = std::strchr(piece, '\n');
    // A trailing newline leaves an empty last piece, which prints as a bare line feed; text
    // without a newline is a single segment.
    if (!nl) return emit_one_segment(buf, piece, width);  // the rest, even when empty
    const size_t n = static_cast<size_t>(nl - piece);
    char small[256];
    // Each piece needs its own NUL terminator: pieces under 256 bytes are copied to the stack,
    // longer ones to the heap.
    char* copy = n < sizeof small ? small : static_cast<char*>(std::malloc(n + 1));
    // If the heap copy fails, the remainder, newlines included, is written raw as one line.
    if (!copy) return put_raw_line(buf, piece, std::strlen(piece));
    std::memcpy(copy, piece, n);
    copy[n] = '\0';
    int rc = emit_one_segment(buf, copy, width);
    if (copy != small) std::free(copy);
    if (rc != 0) return -1;
    piece = nl + 1;
  }
}

void format_timestamp(const char* timestamp, char out[64]) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!timestamp) timestamp = "";
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int fields = std::sscanf(timestamp, "%d-%d-%dT%d:%d:%dZ", &year, &month, &day, &hour, &minute, &second);
  // Fewer than five matched fields means the input is shown unchanged, cut to 63 bytes; seconds
  // are optional and unused.
  if (fields < 5) {
    fmt_cut(out, 64, "%s", timestamp);
    return;
  }
  const char* month_name = (month >= 1 && month <= 12) ? kMonths[month - 1] : "???";
  int hour12 = hour % 12;
  if (hour12 == 0) hour12 = 12;
  fmt_cut(out, 64, "%s %02d, %d %d:%02d %s", month_name, day, year, hour12, minute, hour >= 12 ? "PM" : "AM");
}

escpos_buf* escpos_render_with_footer_logo(const cJSON* layout, const cJSON* order, int width,
                                           const char* footer_logo_path) {
  // Returns null when order is missing or any append failed along the way; on success release
  // hands the buffer to the caller.
  if (!order) return nullptr;
  escpos_buf_ptr buf(escpos_buf_new());
  if (!buf) return nullptr;
  // Individual append results are not checked; comparing buf_grow_failures with this snapshot
  // after each section and at the end catches any failure.
  const unsigned long failures = buf_grow_failures();
  put_cmd(buf.get(), CMD_INIT);
  if (cJSON_IsArray(layout)) {
    const cJSON* section = nullptr;
    cJSON_ArrayForEach(section, layout) {
      render_section(buf.get(), section, order, width);
      if (buf_grow_failures() != failures) return nullptr;
    }
  }
  put_lf(buf.get());
  put_cmd(buf.get(), CMD_ALIGN_CENTER);
  // The footer logo is centred at half the line width; a null or empty path skips it.
  if (footer_logo_path && footer_logo_path[0] != '\0') image_render_logo(buf.get(), footer_logo_path, width / 2);
  put_cmd(buf.get(), CMD_ALIGN_LEFT);
  put_lf(buf.get());
  put_cmd(buf.get(), CMD_FEED_5);
  put_cmd(buf.get(), CMD_CUT_PAPER);
  if (buf_grow_failures() != failures) return nullptr;
  return buf.release();
}

escpos_buf* escpos_render(const cJSON* layout, const cJSON* order, int width) {
  if (!order) return nullptr;
  // The footer logo is looked up relative to the executable's directory; without one the path is
  // empty and no footer logo prints.
  char path[1024];
  const char* exe_dir = platform_get_exe_dir();
  if (exe_dir) {
    fmt_cut(path, sizeof path, "%s/../Resources/kestrova_print_logo.png", exe_dir);
  } else {
    path[0] = '\0';
  }
  return escpos_render_with_footer_logo(layout, order, width, path);
}

namespace {
// Compares at most max bytes ignoring ASCII case; equal strings shorter than max match at their
// shared NUL, and max matching bytes count as a match even without a NUL.
bool ascii_ieq(const char* a, const char* b, size_t max) {
  for (size_t i = 0; i < max; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
  return true;
}

// The table is count entries of stride bytes each; an item without a category always passes,
// otherwise its category must match an entry ignoring ASCII case.
bool item_passes(const cJSON* item, const char* table, int count, int stride) {
  const char* category = doc_str(item, "category");
  if (category[0] == '\0') return true;
  for (int i = 0; i < count; ++i) {
    const char* name = table + static_cast<size_t>(i) * static_cast<size_t>(stride);
    if (ascii_ieq(category, name, static_cast<size_t>(stride) - 1)) return true;
  }
  return false;
}
}  // namespace

// Builds a copy of order holding only the items that pass, marked is_partial, which the caller
// owns; returns null on bad arguments, when no item passes, or on any allocation failure.
cJSON* escpos_filter_job_by_categories(const cJSON* order, const char* categories, int count, int stride) {
  if (!order || count <= 0 || !categories || stride < 1) return nullptr;
  const cJSON* items = doc_array(order, "items");
  if (!items) return nullptr;
  cjson_ptr kept(cJSON_CreateArray());
  if (!kept) return nullptr;
  const cJSON* item = nullptr;
  bool any = false;
  cJSON_ArrayForEach(item, items) {
    if (!item_passes(item, categories, count, stride)) continue;
    cJSON* copy = cJSON_Duplicate(item, true);
    if (!copy) return nullptr;
    if (!cJSON_AddItemToArray(kept.get(), copy)) {
      cJSON_Delete(copy);
      return nullptr;
    }
    any = true;
  }
  if (!any) return nullptr;
  // kept stays with its smart pointer until the replace succeeds, so it is freed once on every
  // path; release then leaves it owned by job.
  cjson_ptr job(cJSON_Duplicate(order, true));
  if (!job) return nullptr;
  if (!cJSON_ReplaceItemInObjectCaseSensitive(job.get(), "items", kept.get())) return nullptr;
  kept.release();
  // Removes every is_partial member, duplicates included, so the true flag added next is the only
  // one.
  while (cJSON_GetObjectItemCaseSensitive(job.get(), "is_partial")) {
    cJSON_DeleteItemFromObjectCaseSensitive(job.get(), "is_partial");
  }
  if (!cJSON_AddBoolToObject(job.get(), "is_partial", 1)) return nullptr;
  return job.release();
}

escpos_buf* escpos_render_filtered(const cJSON* layout, const cJSON* order, int width, const char* categories,
                                   int count, int stride) {
  // The filtered copy lives only for this call; null when no item matched.
  cjson_ptr job(escpos_filter_job_by_categories(order, categories, count, stride));
  if (!job) return nullptr;
  return escpos_render(layout, job.get(), width);
}
