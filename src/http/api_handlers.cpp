// The dashboard's API handlers: one order, reprint, configuration, printers,
// test print, receipt layout and preview, menu, pairing, file picker, reconnect.
//
// Lock discipline: configuration data only under the service lock; order store
// calls and service_on_config_updated only with it released; the lock is always
// released before a reply is written.
#include <civetweb.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "cloud/cloud.h"
#include "config/config.h"
#include "core/json_util.h"
#include "core/log.h"
#include "core/service.h"
#include "http/api_internal.h"
#include "http/http_server.h"
#include "platform/platform.h"
#include "printer/printer.h"
#include "receipt/escpos.h"
#include "store/order_store.h"

namespace {

// Replies 200 with {"status": status}; if the object cannot be created, send_json writes {}
// instead.
void send_status(mg_connection* conn, const char* status) {
  cjson_ptr reply(cJSON_CreateObject());
  if (reply) cJSON_AddStringToObject(reply.get(), "status", status);
  send_json(conn, reply.get());
}

// A positive per-printer width wins; 0 or less falls back to the receipt width, e.g. 0 and 48 give
// 48.
int effective_width(const printer_config& printer, int receipt_width) {
  return printer.paper_width > 0 ? printer.paper_width : receipt_width;
}

// Only route mode exactly "categories" with at least one category filters; categories mode with
// zero categories renders the whole order.
bool is_filtered(const printer_config& printer) {
  return std::strcmp(printer.route_mode, "categories") == 0 && printer.category_count >= 1;
}

// Renders for one printer, by its categories when it is filtered.
escpos_buf_ptr render_for_printer(const cJSON* layout, const cJSON* order, const printer_config& printer,
                                  int receipt_width) {
  int width = effective_width(printer, receipt_width);
  if (is_filtered(printer)) {
    // Categories go as the first char of a fixed two-dimensional array with row stride
    // KC_CATEGORY_LEN, and the renderer reads category_count rows.
    return escpos_buf_ptr(escpos_render_filtered(layout, order, width, &printer.categories[0][0],
                                                 printer.category_count, KC_CATEGORY_LEN));
  }
  return escpos_buf_ptr(escpos_render(layout, order, width));
}

// A decimal integer with nothing before or after it.
bool parse_strict_int(const char* text, int* out) {
  const char* end = text + std::strlen(text);
  // from_chars accepts no spaces and no '+', so "3" passes while " 3", "+3", "3x" and "" fail;
  // "-2" parses and is then refused by the caller's range check.
  auto [ptr, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && ptr == end && ptr != text;
}

// Reads and parses the body; on failure answers with the handler's error and returns null.
cjson_ptr read_json_body(mg_connection* conn) {
  std::string body;
  if (!read_request_body(conn, body)) {
    send_error(conn, 400, "Missing request body");
    return nullptr;
  }
  // Parses only the bytes read; the error reply is already sent here, so callers just return on
  // null.
  cjson_ptr json(cJSON_ParseWithLength(body.data(), body.size()));
  if (!json) send_error(conn, 400, "Invalid JSON");
  return json;
}

// Appends a new empty object to array and returns it for the caller to fill.
cJSON* add_item(cJSON* array) {
  cJSON* item = cJSON_CreateObject();
  cJSON_AddItemToArray(array, item);
  return item;
}

// What a print request came to: an error to answer with, or whether a printer failed.
struct print_outcome {
  // HTTP status used only when error is set.
  int error_status = 0;
  const char* error = nullptr;
  // Set when a send fails or an unfiltered render fails; it is answered with 500.
  bool failed = false;
};

// Answers a print request that did not go through and returns true; returns false
// (nothing sent) when every printer took its receipt.
bool send_print_failure(mg_connection* conn, const print_outcome& out) {
  if (out.error) {
    send_error(conn, out.error_status, out.error);
    return true;
  }
  if (out.failed) {
    send_error(conn, 500, "Print failed");
    return true;
  }
  return false;
}

}  // namespace

// Builds a fixed two-item order for test prints and previews; the caller owns and deletes it.
cJSON* make_sample_job() {
  cJSON* job = cJSON_CreateObject();
  if (!job) return nullptr;
  cJSON_AddStringToObject(job, "order_id", "TEST-PRINT");
  cJSON_AddStringToObject(job, "timestamp", "2026-01-01T12:00:00Z");
  cJSON* customer = cJSON_AddObjectToObject(job, "customer_info");
  cJSON_AddStringToObject(customer, "name", "Sample Customer");
  cJSON_AddStringToObject(customer, "phone", "555-0123");
  cJSON_AddStringToObject(customer, "note", "No onions please");
  cJSON* items = cJSON_AddArrayToObject(job, "items");

  cJSON* pizza = add_item(items);
  cJSON_AddStringToObject(pizza, "item_name", "Sample Pizza");
  cJSON_AddNumberToObject(pizza, "quantity", 2);
  cJSON_AddNumberToObject(pizza, "unit_price", 9.99);
  cJSON_AddStringToObject(pizza, "category", "Pizza");
  cJSON_AddStringToObject(cJSON_AddObjectToObject(pizza, "modifiers"), "beef", "extra");
  cJSON_AddNumberToObject(cJSON_AddObjectToObject(pizza, "modifier_prices"), "beef", 3);

  cJSON* tea = add_item(items);
  cJSON_AddStringToObject(tea, "item_name", "Iced Tea");
  cJSON_AddNumberToObject(tea, "quantity", 1);
  cJSON_AddNumberToObject(tea, "unit_price", 5.5);
  cJSON_AddStringToObject(tea, "category", "Beverages");

  // Totals are fixed values, not computed: 2 × (9.99 + 3) + 1 × 5.5 = 31.48, and 31.48 + 2.79 =
  // 34.27.
  cJSON_AddNumberToObject(job, "subtotal", 31.48);
  cJSON_AddNumberToObject(job, "tax", 2.79);
  cJSON_AddNumberToObject(job, "total", 34.27);
  return job;
}

void handle_get_order(mg_connection* conn, order_store* store, const char* order_id) {
  // A null store is answered like an unknown id, with 404.
  cjson_ptr detail(store ? order_store_get_order(store, order_id) : nullptr);
  if (!detail) {
    send_error(conn, 404, "Order not found");
    return;
  }
  send_json(conn, detail.get());
}

void handle_reprint(mg_connection* conn, service_state* state, const char* order_id) {
  // Fetches the stored raw payload; a null store or an unknown id gives 404.
  cstr_ptr payload(state->store ? order_store_get_payload(state->store, order_id) : nullptr);
  if (!payload) {
    send_error(conn, 404, "Order not found");
    return;
  }
  cjson_ptr order(cJSON_Parse(payload.get()));
  // The text is freed once parsed, since only the cJSON tree is used from here on.
  payload.reset();
  if (!order) {
    send_error(conn, 500, "Invalid order data");
    return;
  }
  char printer_text[8];
  // With printer=N only that printer gets the receipt; without the parameter every configured
  // printer does.
  bool has_printer = read_query_param(conn, "printer", printer_text, sizeof printer_text);

  print_outcome out;
  {
    // Rendering and sending stay under the lock because layout and printer refer into the live
    // config, which handle_put_config can change.
    kc_lock_guard guard(&state->lock);
    const client_config* cfg = state->config;
    int receipt_width = cfg->paper_width;
    const cJSON* layout = cfg->sections;
    if (has_printer) {
      int index = -1;
      // Strict parse: "1" selects the second printer, while "1a", "" or "-1" get 400;
      // KC_MAX_PRINTERS also bounds the index into the printers array.
      if (!parse_strict_int(printer_text, &index) || index < 0 || index >= cfg->printer_count || index >= KC_MAX_PRINTERS) {
        out.error_status = 400;
        out.error = "Invalid printer index";
      } else {
        const printer_config& printer = cfg->printers[index];
        escpos_buf_ptr buf = render_for_printer(layout, order.get(), printer, receipt_width);
        if (!buf) {
          // A filtered printer with no matching items is a 400; an unfiltered render failure is a
          // 500.
          out.error_status = is_filtered(printer) ? 400 : 500;
          out.error = is_filtered(printer) ? "No matching items for this printer's categories" : "Receipt render failed";
        } else {
          out.failed = printer_send(buf.get(), &printer) != 0;
        }
      }
    } else {
      int sent = 0;
      for (int i = 0; i < cfg->printer_count && i < KC_MAX_PRINTERS; ++i) {
        const printer_config& printer = cfg->printers[i];
        escpos_buf_ptr buf = render_for_printer(layout, order.get(), printer, receipt_width);
        if (!buf) {
          // A filtered printer whose categories match nothing is skipped without error; an
          // unfiltered render failure marks the request failed.
          if (!is_filtered(printer)) out.failed = true;
          continue;
        }
        ++sent;
        if (printer_send(buf.get(), &printer) != 0) out.failed = true;
      }
      // Fails when no receipt went out at all, e.g. zero printers configured or every filtered
      // printer matched nothing.
      if (sent == 0) out.failed = true;
    }
  }
  order.reset();
  if (send_print_failure(conn, out)) return;
  // Runs only after every attempted send succeeded; store is non-null here because the payload
  // came from it.
  order_store_update_status(state->store, order_id, "printed", nullptr);
  send_status(conn, "printed");
}

void handle_put_config(mg_connection* conn, service_state* state) {
  cjson_ptr body = read_json_body(conn);
  if (!body) return;
  int changed = 0;
  {
    kc_lock_guard guard(&state->lock);
    // Only a result of 1 is reported to the client as reconnecting.
    changed = config_update_from_json(state->config, body.get());
  }
  body.reset();
  // Called after the update is applied, so the service sees the new configuration.
  service_on_config_updated(state, changed);
  cjson_ptr reply(cJSON_CreateObject());
  if (reply) {
    cJSON_AddStringToObject(reply.get(), "status", "saved");
    cJSON_AddBoolToObject(reply.get(), "reconnecting", changed == 1);
  }
  send_json(conn, reply.get());
}

void handle_discover_printers(mg_connection* conn, service_state* state) {
  // Runs a refresh first; only a nonzero result gives 500.
  if (service_refresh_printer_inventory_now(state, 1) != 0) {
    send_error(conn, 500, "Printer discovery failed");
    return;
  }
  cjson_ptr inventory(service_get_printer_inventory(state));
  if (inventory) {
    cJSON* printers = cJSON_DetachItemFromObjectCaseSensitive(inventory.get(), "printers");
    // Detaching and re-adding moves the printers key to the end of the object's key order.
    if (printers) cJSON_AddItemToObject(inventory.get(), "printers", printers);
  }
  send_json(conn, inventory.get());
}

void handle_get_available_printers(mg_connection* conn, service_state* state) {
  // Returns the inventory without a refresh; a null result goes out as {}.
  cjson_ptr inventory(service_get_printer_inventory(state));
  send_json(conn, inventory.get());
}

void handle_test_print(mg_connection* conn, service_state* state) {
  char index_text[16];
  bool has_index = read_query_param(conn, "printer_index", index_text, sizeof index_text);
  // Lenient, unlike reprint: "2x" selects index 2 and "abc" selects 0; without the parameter every
  // printer gets a sample.
  int index = has_index ? parse_lenient_int(index_text) : 0;
  cjson_ptr sample(make_sample_job());

  print_outcome out;
  {
    kc_lock_guard guard(&state->lock);
    const client_config* cfg = state->config;
    int receipt_width = cfg->paper_width;
    const cJSON* layout = cfg->sections;
    if (has_index) {
      // Negative or too large, including INT_MAX from a saturated parse, gets 400.
      if (index < 0 || index >= cfg->printer_count || index >= KC_MAX_PRINTERS) {
        out.error_status = 400;
        out.error = "Invalid printer index";
      } else {
        const printer_config& printer = cfg->printers[index];
        // Test prints render the whole sample whatever the printer's category routing.
        escpos_buf_ptr buf(escpos_render(layout, sample.get(), effective_width(printer, receipt_width)));
        if (!buf) {
          out.error_status = 500;
          out.error = "Receipt render failed";
        } else {
          out.failed = printer_send(buf.get(), &printer) != 0;
        }
      }
    } else {
      // With no printers configured the loop does nothing, so this flag is what produces the 500.
      if (cfg->printer_count <= 0) out.failed = true;
      for (int i = 0; i < cfg->printer_count && i < KC_MAX_PRINTERS; ++i) {
        const printer_config& printer = cfg->printers[i];
        escpos_buf_ptr buf(escpos_render(layout, sample.get(), effective_width(printer, receipt_width)));
        // One failing printer fails the request, but the loop keeps trying the rest.
        if (!buf || printer_send(buf.get(), &printer) != 0) out.failed = true;
      }
    }
  }
  sample.reset();
  if (!send_print_failure(conn, out)) send_status(conn, "printed");
}

void handle_get_receipt_config(mg_connection* conn, service_state* state) {
  cjson_ptr reply(cJSON_CreateObject());
  {
    kc_lock_guard guard(&state->lock);
    const client_config* cfg = state->config;
    if (reply) {
      cJSON_AddNumberToObject(reply.get(), "paper_width", cfg->paper_width);
      // A deep copy taken under the lock, so the reply owns its tree once the lock is released;
      // with no saved layout the reply has an empty array.
      cJSON* sections = cfg->sections ? cJSON_Duplicate(cfg->sections, 1) : cJSON_CreateArray();
      if (sections) cJSON_AddItemToObject(reply.get(), "sections", sections);
    }
  }
  send_json(conn, reply.get());
}

void handle_get_menu(mg_connection* conn, service_state* state) {
  char restaurant_id[512];
  char api_key[512];
  char server_url[512];
  {
    kc_lock_guard guard(&state->lock);
    // The settings are copied while locked so the network request below runs without the lock;
    // longer values are cut to 511 characters.
    std::snprintf(restaurant_id, sizeof restaurant_id, "%s", state->config->restaurant_id);
    std::snprintf(api_key, sizeof api_key, "%s", state->config->api_key);
    std::snprintf(server_url, sizeof server_url, "%s", state->config->server_url);
  }
  // Both the restaurant id and the API key must be set before the server is contacted.
  if (!restaurant_id[0] || !api_key[0]) {
    send_error(conn, 400, "Not configured");
    return;
  }
  char base_url[512];
  derive_api_base_url(server_url, base_url);
  // 600 bytes hold the 23 fixed characters plus a restaurant id of up to 511.
  char path[600];
  std::snprintf(path, sizeof path, "/api/print-client/%s/menu", restaurant_id);
  cJSON* result = nullptr;
  int rc = api_get_authenticated(base_url, path, api_key, &result);
  // Takes ownership at once so the document is freed on every return path.
  cjson_ptr menu(result);
  // An upstream failure, or success without a document, is answered with 502.
  if (rc != 0 || !menu) {
    send_error(conn, 502, "Failed to fetch menu");
    return;
  }
  send_json(conn, menu.get());
}

void handle_receipt_preview(mg_connection* conn, service_state* state) {
  std::string text;
  cjson_ptr body;
  // A missing or unparsable body is not an error here; the saved layout is previewed instead.
  if (read_request_body(conn, text)) body.reset(cJSON_ParseWithLength(text.data(), text.size()));

  const cJSON* custom_layout = nullptr;
  // Used only for a custom layout whose paper_width is absent or not a number.
  int width = 32;
  bool custom = false;
  if (cJSON_IsObject(body.get())) {
    const cJSON* receipt = cJSON_GetObjectItemCaseSensitive(body.get(), "receipt");
    // A custom layout is used whenever receipt.sections exists, whatever its JSON type.
    if (cJSON_IsObject(receipt) && cJSON_GetObjectItemCaseSensitive(receipt, "sections")) {
      custom = true;
      custom_layout = cJSON_GetObjectItemCaseSensitive(receipt, "sections");
      const cJSON* paper_width = cJSON_GetObjectItemCaseSensitive(receipt, "paper_width");
      if (cJSON_IsNumber(paper_width)) width = paper_width->valueint;
    }
  }

  cstr_ptr html;
  {
    kc_lock_guard guard(&state->lock);
    // custom_layout points into body, so body is freed only after the render block ends.
    const cJSON* layout = custom ? custom_layout : state->config->sections;
    if (!custom) width = state->config->paper_width;
    cjson_ptr sample(make_sample_job());
    // The sample is built for each request and freed when this block ends.
    html.reset(escpos_render_preview(layout, sample.get(), width));
  }
  body.reset();

  cjson_ptr reply(cJSON_CreateObject());
  if (reply) {
    // A failed render still answers 200, with an empty preview.
    cJSON_AddStringToObject(reply.get(), "preview", html ? html.get() : "");
    cJSON_AddNumberToObject(reply.get(), "paper_width", width);
  }
  send_json(conn, reply.get());
}

void handle_activate(mg_connection* conn, service_state* state) {
  cjson_ptr body = read_json_body(conn);
  if (!body) return;
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(body.get(), "setup_code");
  // Requires a non-empty string; a number or "" gets 400.
  if (!cJSON_IsString(code) || !code->valuestring || !code->valuestring[0]) {
    send_error(conn, 400, "setup_code is required");
    return;
  }
  int rc = 0;
  {
    kc_lock_guard guard(&state->lock);
    char base_url[512];
    derive_api_base_url(state->config->server_url, base_url);
    // Runs under the lock because it receives the live config pointer.
    rc = activate_with_setup_code(state->config, base_url, code->valuestring);
  }
  body.reset();
  if (rc != 0) {
    send_error(conn, 400, "Activation failed");
    return;
  }
  // Passes 1, the same value handle_put_config reports as reconnecting.
  service_on_config_updated(state, 1);
  cjson_ptr reply;
  {
    kc_lock_guard guard(&state->lock);
    // Argument 1 is the form route_get_config returns when show_key=1 is not given.
    reply.reset(config_to_json(state->config, 1));
  }
  send_json(conn, reply.get());
}

void handle_pick_file(mg_connection* conn) {
  char path[1024];
  std::memset(path, 0, sizeof path);
  int rc = platform_pick_file("Select Logo Image", "png,jpg,jpeg,gif,bmp", path, sizeof path);
  // Zeroed before the call and terminated after it, so path is a valid string whatever the picker
  // wrote.
  path[sizeof path - 1] = '\0';
  // An empty path counts as cancelled even when the picker returned 0.
  bool chosen = rc == 0 && path[0] != '\0';
  cjson_ptr reply(cJSON_CreateObject());
  if (reply) {
    cJSON_AddStringToObject(reply.get(), "path", chosen ? path : "");
    cJSON_AddBoolToObject(reply.get(), "cancelled", !chosen);
  }
  send_json(conn, reply.get());
}

void handle_reconnect(mg_connection* conn, service_state* state) {
  // Replies ok at once; the result of the reconnect is not reported.
  service_reconnect(state);
  send_status(conn, "ok");
}
