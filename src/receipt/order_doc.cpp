// Lenient reading of the order document and the receipt layout: a member that is
// missing or of another type takes its default.
#include "receipt/receipt_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Returns null for a non-object, null included, so lookups under a missing parent fall through to
// defaults without checks.
const cJSON* doc_member(const cJSON* obj, const char* key) {
  if (!cJSON_IsObject(obj)) return nullptr;
  return cJSON_GetObjectItemCaseSensitive(obj, key);
}

const char* doc_str(const cJSON* obj, const char* key) { return doc_str_or(obj, key, ""); }

// The returned string points into the cJSON tree and lives only as long as it.
const char* doc_str_or(const cJSON* obj, const char* key, const char* fallback) {
  const cJSON* v = doc_member(obj, key);
  if (cJSON_IsString(v) && v->valuestring) return v->valuestring;
  return fallback;
}

double doc_num(const cJSON* obj, const char* key, double def) {
  const cJSON* v = doc_member(obj, key);
  return cJSON_IsNumber(v) ? v->valuedouble : def;
}

int doc_int(const cJSON* obj, const char* key, int def) {
  const cJSON* v = doc_member(obj, key);
  return cJSON_IsNumber(v) ? v->valueint : def;
}

bool doc_is_true(const cJSON* obj, const char* key) { return cJSON_IsTrue(doc_member(obj, key)); }
bool doc_is_false(const cJSON* obj, const char* key) { return cJSON_IsFalse(doc_member(obj, key)); }

const cJSON* doc_object(const cJSON* obj, const char* key) {
  const cJSON* v = doc_member(obj, key);
  return cJSON_IsObject(v) ? v : nullptr;
}

const cJSON* doc_array(const cJSON* obj, const char* key) {
  const cJSON* v = doc_member(obj, key);
  return cJSON_IsArray(v) ? v : nullptr;
}

std::string_view section_type(const cJSON* section) { return doc_str(section, "type"); }

// Missing fields give empty strings, quantity 1, price 0 and null objects; strings and objects are
// borrowed from item.
order_item read_order_item(const cJSON* item) {
  order_item it;
  it.name = doc_str(item, "item_name");
  it.quantity = doc_int(item, "quantity", 1);
  it.unit_price = doc_num(item, "unit_price", 0.0);
  it.variation = doc_str(item, "variation");
  it.modifiers = doc_object(item, "modifiers");
  it.modifier_prices = doc_object(item, "modifier_prices");
  return it;
}

// The price is looked up under the modifier's name in modifier_prices; a missing or non-number
// entry counts as 0.
double modifier_price(const order_item& item, const char* modifier_name) {
  if (!item.modifier_prices || !modifier_name) return 0.0;
  return doc_num(item.modifier_prices, modifier_name, 0.0);
}

const char* modifier_option(const cJSON* member) {
  return (cJSON_IsString(member) && member->valuestring) ? member->valuestring : "";
}

// Ids of nine characters or more show only their last eight, e.g. a ten-character id drops its
// first two; shorter ids are shown whole.
const char* order_id_shown(const char* id) {
  size_t n = std::strlen(id);
  return n >= 9 ? id + (n - 8) : id;
}

// Returns the length actually stored, the formatted length clipped to size - 1; a formatting error
// leaves an empty string and returns 0.
size_t fmt_cut(char* out, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(out, size, fmt, ap);
  va_end(ap);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

namespace {
// Appends up to count copies of c to out[*len], never past limit.
void put_spaces(char* out, size_t* len, size_t limit, long long count) {
  while (count > 0 && *len < limit) {
    out[(*len)++] = ' ';
    --count;
  }
}
void put_text(char* out, size_t* len, size_t limit, const char* s, size_t n) {
  size_t room = limit - *len;
  if (n > room) n = room;
  std::memcpy(out + *len, s, n);
  *len += n;
}
}  // namespace

// Writes left, spaces, then right so right ends at column width, e.g. width 32, "2x Burger" (9)
// and "$10.00" (6) gives 17 spaces; if they don't fit, right moves to a new line, right-aligned.
// Output stays within size - 1 bytes plus NUL, and its length is returned.
size_t compose_two_column(char* out, size_t size, const char* left, const char* right, int width) {
  const size_t limit = size - 1;
  const size_t ll = std::strlen(left), rl = std::strlen(right);
  const long long pad = static_cast<long long>(width) - static_cast<long long>(ll) - static_cast<long long>(rl);
  size_t len = 0;
  put_text(out, &len, limit, left, ll);
  if (pad >= 1) {
    put_spaces(out, &len, limit, pad);
  } else {
    put_text(out, &len, limit, "\n", 1);
    put_spaces(out, &len, limit, static_cast<long long>(width) - static_cast<long long>(rl));
  }
  put_text(out, &len, limit, right, rl);
  out[len] = '\0';
  return len;
}
