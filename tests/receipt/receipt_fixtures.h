// Documents shared by the receipt tests, fuzz seeds and benchmarks: the sample order
// that test prints and previews use, and the default receipt layout.
#pragma once

#include <cjson/cJSON.h>

#include <string>

// Sample order with two items whose money fields agree: the pizza is 9.99 plus 3 for its one
// modifier, so 2 × 12.99 = 25.98, plus 1 × 5.5 gives the subtotal 31.48, and 31.48 + 2.79 tax
// gives the total 34.27.
inline const char* kSampleOrderJson = R"({
  "order_id": "TEST-PRINT",
  "timestamp": "2026-01-01T12:00:00Z",
  "customer_info": {"name": "Sample Customer", "phone": "555-0123", "note": "No onions please"},
  "items": [
    {"item_name": "Sample Pizza", "quantity": 2, "unit_price": 9.99, "category": "Pizza",
     "modifiers": {"beef": "extra"}, "modifier_prices": {"beef": 3}},
    {"item_name": "Iced Tea", "quantity": 1, "unit_price": 5.5, "category": "Beverages"}
  ],
  "subtotal": 31.48,
  "tax": 2.79,
  "total": 34.27
})";

// Default layout as a JSON array of blocks, each picked by its type field, with per-type options
// such as align, style, count and the show_ flags.
inline const char* kDefaultLayoutJson = R"([
  {"type": "logo", "image_path": ""},
  {"type": "text", "content": "Phone Order", "align": "center", "style": "double"},
  {"type": "separator"},
  {"type": "empty_line", "count": 1},
  {"type": "order_info"},
  {"type": "customer_info", "show_name": true, "show_phone": true},
  {"type": "empty_line", "count": 1},
  {"type": "separator", "style": "dash"},
  {"type": "empty_line", "count": 1},
  {"type": "items", "show_variations": true, "show_modifiers": true},
  {"type": "empty_line", "count": 1},
  {"type": "separator", "style": "dash"},
  {"type": "total"},
  {"type": "empty_line", "count": 1},
  {"type": "note"},
  {"type": "empty_line", "count": 1},
  {"type": "separator"}
])";
