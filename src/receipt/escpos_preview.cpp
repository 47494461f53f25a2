// The HTML receipt preview: the layout over an order as one span per printed line.
#include "receipt/escpos.h"

#include "receipt/receipt_internal.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Starting size of the HTML buffer; html_append doubles it as needed, so a short receipt usually
// never reallocates.
constexpr size_t kInitialCapacity = 4096;
// put_spaces and put_text clamp to this, so laid in preview_line, one byte larger, cannot overrun
// however large width is.
constexpr size_t kLaidOutMax = 511;  // laid-out text of one line
constexpr size_t kEscapedStop = 506;  // escaping stops once this much is written (at most 510)

constexpr std::string_view kEmptyLine = "<span class=\"rp-line\" style=\"display:block\">&nbsp;</span>";
constexpr std::string_view kFooterLogoLine =
    "<span class=\"rp-line\" style=\"display:block;text-align:center\"><img src=\"kestrova_print_logo.png\" "
    "style=\"max-width:30%;height:auto\" alt=\"Kestrova\"></span>";

// Returns the HTML entity for c, or null when c is written as is; a double quote is replaced only
// inside attribute values, since element text needs no escaping for it.
const char* entity_for(char c, bool attribute) {
  switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '"': return attribute ? "&quot;" : nullptr;
    default: return nullptr;
  }
}

// Appends each run of plain characters in a single call, followed by the entity that ended it, so
// a string with nothing to escape costs one append; e.g. a"b gives a, &quot;, b.
void append_attribute_escaped(html_buf* h, const char* s) {
  const char* run = s;
  for (const char* p = s; *p; ++p) {
    const char* entity = entity_for(*p, true);
    if (!entity) continue;
    html_append(h, run, static_cast<size_t>(p - run));
    html_append(h, entity);
    run = p + 1;
  }
  html_append(h, run, std::strlen(run));
}

// A zero or negative count writes nothing; writing stops at kLaidOutMax.
void put_spaces(char* out, size_t* len, long long count) {
  while (count > 0 && *len < kLaidOutMax) {
    out[(*len)++] = ' ';
    --count;
  }
}

void put_text(char* out, size_t* len, const char* s, size_t n) {
  size_t room = kLaidOutMax - *len;
  if (n > room) n = room;
  std::memcpy(out + *len, s, n);
  *len += n;
}

void preview_empty_lines(html_buf* h, long long count) {
  for (; count > 0 && !h->failed; --count) html_append(h, kEmptyLine);
}

// Mirrors the printer sections as HTML: each printed line becomes one preview_line call, and
// non-object sections or unknown types add nothing.
void preview_section(html_buf* h, const cJSON* section, const cJSON* order, int width) {
  if (!cJSON_IsObject(section)) return;
  const std::string_view type = section_type(section);
  char line[256];
  if (type == "empty_line") {
    const cJSON* count = doc_member(section, "count");
    preview_empty_lines(h, cJSON_IsNumber(count) ? count->valueint : 1);
  } else if (type == "text") {
    preview_line(h, doc_str(section, "content"), doc_str_or(section, "align", "left"),
                 doc_str_or(section, "style", "normal"), width);
  } else if (type == "separator") {
    // The rule is capped at 127 characters, so line has room for it and its NUL.
    int n = width < 127 ? width : 127;
    if (n < 0) n = 0;
    std::memset(line, doc_str(section, "style") == std::string_view("dash") ? '-' : '=', static_cast<size_t>(n));
    line[n] = '\0';
    preview_line(h, line, "left", "normal", width);
  } else if (type == "order_info") {
    char date[64];
    // A missing order_id shows as SAMPLE, so a layout can be previewed without a real order.
    fmt_cut(line, 128, "Order #: %s", order_id_shown(doc_str_or(order, "order_id", "SAMPLE")));
    preview_line(h, line, "left", "normal", width);
    format_timestamp(doc_str(order, "timestamp"), date);
    fmt_cut(line, 128, "Date: %s", date);
    preview_line(h, line, "left", "normal", width);
  } else if (type == "customer_info") {
    const cJSON* customer = doc_object(order, "customer_info");
    if (!customer) return;
    const char* name = doc_str(customer, "name");
    // Shown unless the section sets show_name or show_phone to false explicitly; an empty value
    // adds no line.
    if (!doc_is_false(section, "show_name") && name[0] != '\0') {
      fmt_cut(line, 128, "Customer: %s", name);
      preview_line(h, line, "left", "normal", width);
    }
    const char* phone = doc_str(customer, "phone");
    if (!doc_is_false(section, "show_phone") && phone[0] != '\0') {
      fmt_cut(line, 128, "Phone: %s", phone);
      preview_line(h, line, "left", "normal", width);
    }
  } else if (type == "items") {
    const cJSON* items = doc_array(order, "items");
    if (!items) return;
    const cJSON* item_json = nullptr;
    cJSON_ArrayForEach(item_json, items) {
      if (h->failed) return;
      const order_item item = read_order_item(item_json);
      char left[128], price[32];
      fmt_cut(left, sizeof left, "%dx %s", item.quantity, item.name);
      // The price column is the line total, e.g. quantity 3 at 2.50 shows $7.50.
      fmt_cut(price, sizeof price, "$%.2f", item.unit_price * item.quantity);
      compose_two_column(line, sizeof line, left, price, width);
      preview_line(h, line, "left", "normal", width);
      if (item.variation[0] != '\0') {
        fmt_cut(left, sizeof left, "   %s", item.variation);
        preview_line(h, left, "left", "normal", width);
      }
      if (!item.modifiers) continue;
      const cJSON* member = nullptr;
      cJSON_ArrayForEach(member, item.modifiers) {
        const char* mod_name = member->string ? member->string : "";
        fmt_cut(left, sizeof left, "   [%s: %s]", mod_name, modifier_option(member));
        double extra = modifier_price(item, mod_name);
        // Modifiers costing a cent or less get no price column.
        if (extra > 0.01) {
          fmt_cut(price, sizeof price, "+$%.2f", extra * item.quantity);
          compose_two_column(line, sizeof line, left, price, width);
          preview_line(h, line, "left", "normal", width);
        } else {
          preview_line(h, left, "left", "normal", width);
        }
      }
    }
  } else if (type == "total") {
    if (doc_is_true(order, "is_partial")) return;
    double tax = doc_num(order, "tax", 0.0);
    // Subtotal and tax appear only when tax exceeds a cent; the TOTAL line always appears, classed
    // bold.
    if (tax > 0.01) {
      fmt_cut(line, 64, "Subtotal: $%.2f", doc_num(order, "subtotal", 0.0));
      preview_line(h, line, "right", "normal", width);
      fmt_cut(line, 64, "Tax: $%.2f", tax);
      preview_line(h, line, "right", "normal", width);
    }
    fmt_cut(line, 64, "TOTAL: $%.2f", doc_num(order, "total", 0.0));
    preview_line(h, line, "right", "bold", width);
  } else if (type == "note") {
    const char* note = doc_str(doc_object(order, "customer_info"), "note");
    if (note[0] == '\0') return;
    fmt_cut(line, 256, "Note: %s", note);
    preview_line(h, line, "left", "normal", width);
  } else if (type == "logo") {
    // Logo sections appear only as a centred text marker.
    preview_line(h, "[LOGO]", "center", "normal", width);
  }
}

}  // namespace

int html_init(html_buf* h) {
  // On allocation failure the buffer is marked failed with zero capacity, so every later append
  // returns -1 without touching data.
  h->data = static_cast<char*>(std::malloc(kInitialCapacity));
  h->length = 0;
  h->capacity = h->data ? kInitialCapacity : 0;
  h->failed = !h->data;
  if (h->data) h->data[0] = '\0';
  return h->data ? 0 : -1;
}

int html_append(html_buf* h, const char* text, size_t count) {
  // Failure is sticky: once set, all appends are skipped, so callers can build a whole receipt and
  // check failed once.
  if (h->failed) return -1;
  if (count == 0) return 0;
  // Room for the content and its NUL.
  if (count >= SIZE_MAX - h->length) {
    h->failed = true;
    return -1;
  }
  const size_t need = h->length + count + 1;
  size_t cap = h->capacity;
  // Doubles until content and NUL fit, e.g. length 4000 plus 200 bytes needs 4201, so 4096 becomes
  // 8192.
  while (cap < need) {
    if (cap > SIZE_MAX / 2) {
      h->failed = true;
      return -1;
    }
    cap *= 2;
  }
  if (cap != h->capacity) {
    void* grown = std::realloc(h->data, cap);
    if (!grown) {
      h->failed = true;
      return -1;
    }
    h->data = static_cast<char*>(grown);
    h->capacity = cap;
  }
  std::memcpy(h->data + h->length, text, count);
  h->length += count;
  // Keeps data NUL-terminated after every append, so the buffer is a usable C string at any point.
  h->data[h->length] = '\0';
  return 0;
}

void preview_line(html_buf* h, const char* text, const char* align, const char* style, int width) {
  if (!text) text = "";
  const std::string_view a = align ? align : "";
  const std::string_view st = style ? style : "";
  // Double-size characters take two columns each, so only half as many fit.
  if (st == "double") width /= 2;
  const size_t len = std::strlen(text);
  // Text longer than the line is cut to width characters; a width of zero or less keeps nothing.
  const size_t n = width <= 0 ? 0 : (static_cast<size_t>(width) < len ? static_cast<size_t>(width) : len);

  char laid[kLaidOutMax + 1];
  size_t laid_len = 0;
  // Centring puts the odd space on the right, e.g. width 32 and "--- CUT ---" (11) gives pad 21:
  // 10 spaces before, 11 after. Left alignment adds no trailing spaces.
  const long long pad = static_cast<long long>(width) - static_cast<long long>(n);
  if (a == "center") {
    put_spaces(laid, &laid_len, pad / 2);
    put_text(laid, &laid_len, text, n);
    put_spaces(laid, &laid_len, pad - pad / 2);
  } else if (a == "right") {
    put_spaces(laid, &laid_len, pad);
    put_text(laid, &laid_len, text, n);
  } else {
    put_text(laid, &laid_len, text, n);
  }

  // The longest entity is five bytes, so escaping that stops at 506 written bytes fits in this
  // 511-byte array.
  char escaped[kEscapedStop + 5];
  size_t esc_len = 0;
  for (size_t i = 0; i < laid_len && esc_len < kEscapedStop; ++i) {
    const char* entity = entity_for(laid[i], false);
    if (entity) {
      const size_t el = std::strlen(entity);
      std::memcpy(escaped + esc_len, entity, el);
      esc_len += el;
    } else {
      escaped[esc_len++] = laid[i];
    }
  }

  html_append(h, "<span class=\"rp-line");
  // Any style other than normal adds the class rp-<style>, escaped because style comes from the
  // layout document.
  if (!st.empty() && st != "normal") {
    html_append(h, " rp-");
    append_attribute_escaped(h, style);
  }
  html_append(h, "\" style=\"display:block\">");
  html_append(h, escaped, esc_len);
  html_append(h, "</span>");
}

// Returns a malloc'd NUL-terminated HTML string that the caller releases with free, or null on
// allocation failure; a layout that is not an array yields only the footer.
char* escpos_render_preview(const cJSON* layout, const cJSON* order, int width) {
  html_buf h;
  if (html_init(&h) != 0) return nullptr;
  if (cJSON_IsArray(layout)) {
    const cJSON* section = nullptr;
    cJSON_ArrayForEach(section, layout) {
      preview_section(&h, section, order, width);
      if (h.failed) break;
    }
  }
  // The footer is a blank line, the footer logo image, a blank line, then a centred cut marker.
  html_append(&h, kEmptyLine);
  html_append(&h, kFooterLogoLine);
  html_append(&h, kEmptyLine);
  preview_line(&h, "--- CUT ---", "center", "normal", width);
  if (h.failed) {
    std::free(h.data);
    return nullptr;
  }
  return h.data;
}
