// The handlers for messages the cloud pushes: print jobs, test prints and
// configuration updates. They run on the WebSocket thread, one at a time.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cloud/cloud.h"
#include "core/json_util.h"
#include "core/log.h"
#include "core/service.h"
#include "platform/platform.h"
#include "printer/printer.h"
#include "receipt/escpos.h"

namespace {

const char* const TAG = "service";

// "printer_index" as an index into the printers, or -1 (every printer) when it
// is missing, not a number or negative.
int read_printer_index(const cJSON* msg) {
  // Fractions are truncated: 1.7 selects printer 1.
  const cJSON* idx = cJSON_GetObjectItemCaseSensitive(msg, "printer_index");
  if (!cJSON_IsNumber(idx)) return -1;
  double v = idx->valuedouble;
  // Written as a negated comparison so that NaN, which fails every comparison, also falls back to
  // -1.
  if (!(v >= 0)) return -1;
  // Values above the int range are clamped rather than converted, because converting them would be
  // undefined. The clamped index matches no configured printer, so nothing is printed.
  if (v > 2147483647.0) return 2147483647;
  return static_cast<int>(v);
}

// A missing or non-string member yields the fallback. snprintf truncates and always terminates, so
// a 300-character order_id keeps its first 255 characters.
void copy_string_member(const cJSON* msg, const char* name, char* out, size_t size, const char* fallback) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(msg, name);
  const char* value = cJSON_IsString(item) && item->valuestring ? item->valuestring : fallback;
  std::snprintf(out, size, "%s", value);
}

// A zero or negative per-printer width means the printer uses the configured default.
int printer_width(const printer_config* p, int fallback) { return p->paper_width > 0 ? p->paper_width : fallback; }

// One pass over the selected printers. Returns 0 when every selected printer
// that had something to print received it, -1 otherwise. Runs under the lock.
int print_attempt(service_state* state, const cJSON* job, int printer_index) {
  const client_config* cfg = state->config;
  const cJSON* sections = cfg->sections;
  int default_width = cfg->paper_width;
  bool failed = false;
  bool sent = false;

  // Bounded by both limits, so an oversized printer_count cannot index past the printers array.
  for (int i = 0; i < cfg->printer_count && i < KC_MAX_PRINTERS; ++i) {
    if (printer_index >= 0 && printer_index != i) continue;
    const printer_config* p = &cfg->printers[i];
    int width = printer_width(p, default_width);
    escpos_buf_ptr bytes;
    // On the categories route, a null render means none of the job's items belong to this printer.
    // That is a skip, not a failure, but the printer does not count as sent either.
    if (std::strcmp(p->route_mode, "categories") == 0 && p->category_count >= 1) {
      int count = p->category_count < KC_MAX_CATEGORIES ? p->category_count : KC_MAX_CATEGORIES;
      // The categories are a fixed two-dimensional char array, passed flat as its first byte
      // together with the row count and the row length.
      bytes.reset(escpos_render_filtered(sections, job, width, &p->categories[0][0], count, KC_CATEGORY_LEN));
      if (!bytes) {
        log_write(KC_LOG_INFO, TAG, "Printer %s: no matching categories, skipping", p->name);
        continue;
      }
    } else {
      bytes.reset(escpos_render(sections, job, width));
      if (!bytes) {
        log_write(KC_LOG_ERROR, TAG, "Printer %s: render failed", p->name);
        failed = true;
        continue;
      }
    }
    log_write(KC_LOG_INFO, TAG, "Printing to %s (%s)", p->name, p->connection_type);
    if (printer_send(bytes.get(), p) != 0) {
      log_write(KC_LOG_ERROR, TAG, "Failed to print to %s", p->name);
      failed = true;
    }
    // Set even when the send fails, so the warning below appears only when no printer was sent
    // anything at all, for example when every printer skipped on categories.
    sent = true;
  }

  if (!sent) {
    log_write(KC_LOG_WARN, TAG, "No printers matched any categories for this order");
    failed = true;
  }
  return failed ? -1 : 0;
}

// The sample order printed when the cloud asks for a test print.
cJSON* make_cloud_test_order() {
  cJSON* order = cJSON_CreateObject();
  cJSON_AddStringToObject(order, "order_id", "TEST-PRINT");
  cJSON_AddStringToObject(order, "timestamp", "2026-01-01T12:00:00Z");
  cJSON* customer = cJSON_AddObjectToObject(order, "customer_info");
  cJSON_AddStringToObject(customer, "name", "Sample Customer");
  cJSON_AddStringToObject(customer, "phone", "555-0123");
  cJSON_AddStringToObject(customer, "note", "No onions please");
  cJSON* items = cJSON_AddArrayToObject(order, "items");

  cJSON* pizza = cJSON_CreateObject();
  cJSON_AddStringToObject(pizza, "item_name", "Sample Pizza");
  cJSON_AddNumberToObject(pizza, "quantity", 2);
  cJSON_AddNumberToObject(pizza, "unit_price", 9.99);
  cJSON_AddStringToObject(pizza, "variation", "Large 18in");
  cJSON_AddStringToObject(cJSON_AddObjectToObject(pizza, "modifiers"), "beef", "extra");
  cJSON_AddNumberToObject(cJSON_AddObjectToObject(pizza, "modifier_prices"), "beef", 3);
  cJSON_AddItemToArray(items, pizza);

  cJSON* tea = cJSON_CreateObject();
  cJSON_AddStringToObject(tea, "item_name", "Iced Tea");
  cJSON_AddNumberToObject(tea, "quantity", 1);
  cJSON_AddNumberToObject(tea, "unit_price", 5.5);
  cJSON_AddItemToArray(items, tea);

  cJSON_AddNumberToObject(order, "subtotal", 31.48);
  cJSON_AddNumberToObject(order, "tax", 2.79);
  cJSON_AddNumberToObject(order, "total", 34.27);
  return order;
}

void test_print_locked(service_state* state, const char* text);

}  // namespace

void on_print_job(service_state* state, const char* text) {
  log_write(KC_LOG_INFO, TAG, "Received print job");
  // Null text is parsed as an empty string, which fails to parse, so it takes the invalid-JSON
  // path and is acked under "unknown".
  cjson_ptr job{cJSON_Parse(text ? text : "")};
  if (!job) {
    log_write(KC_LOG_ERROR, TAG, "Invalid print job JSON");
    ws_client_send_ack(&state->ws, "unknown", "failed", "Invalid JSON");
    return;
  }

  char order_id[256];
  char timestamp[128];
  copy_string_member(job.get(), "order_id", order_id, sizeof order_id, "unknown");
  copy_string_member(job.get(), "timestamp", timestamp, sizeof timestamp, "");
  bool is_reprint = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(job.get(), "is_reprint"));

  const char* received_text;
  // An order already in the store is acked as received again but not printed, unless the message
  // flags it as a reprint. New orders are saved with the raw text before they are acked and
  // printed.
  if (cjson_ptr stored{order_store_get_order(state->store, order_id)}) {
    if (!is_reprint) {
      ws_client_send_ack(&state->ws, order_id, "received", nullptr);
      log_write(KC_LOG_INFO, TAG, "Order %s already in local DB, skipping duplicate", order_id);
      return;
    }
    received_text = "Order %s reprint requested";
  } else {
    order_store_save(state->store, order_id, timestamp, text);
    received_text = "Order %s received and acked";
  }

  ws_client_send_ack(&state->ws, order_id, "received", nullptr);
  log_write(KC_LOG_INFO, TAG, received_text, order_id);

  int printer_index = read_printer_index(job.get());

  bool printed = false;
  kc_mutex_lock(&state->lock);
  // Retry settings are read under the lock. A print_retry_max of zero or less makes no attempt and
  // reports the order failed.
  int attempts = state->config->print_retry_max;
  int delay = state->config->print_retry_delay_seconds;
  if (attempts <= 0) {
    printed = false;
  } else if (state->config->printer_count <= 0) {
    log_write(KC_LOG_WARN, TAG, "No printers configured");
  } else {
    // With 3 attempts and a 2 s delay, this makes at most three passes and sleeps 2 s between
    // them, never after the last pass.
    for (int k = 1; k <= attempts; ++k) {
      if (print_attempt(state, job.get(), printer_index) == 0) {
        printed = true;
        break;
      }
      if (k == attempts) break;
      log_write(KC_LOG_WARN, TAG, "Print attempt %d/%d failed, retrying in %ds", k, attempts, delay);
      // The lock is dropped during the sleep so other threads are not blocked for the whole delay.
      // The configuration may change meanwhile, so printer_count is checked again after relocking.
      kc_mutex_unlock(&state->lock);
      platform_sleep_ms(delay > 0 ? delay * 1000 : 0);
      kc_mutex_lock(&state->lock);
      if (state->config->printer_count <= 0) {
        log_write(KC_LOG_WARN, TAG, "No printers configured");
        break;
      }
    }
  }
  kc_mutex_unlock(&state->lock);
  // The parsed job is no longer needed. order_id and timestamp are copies and stay valid.
  job.reset();

  if (printed) {
    order_store_update_status(state->store, order_id, "printed", timestamp);
    ws_client_send_print_result(&state->ws, order_id, "printed", nullptr);
    log_write(KC_LOG_INFO, TAG, "Order %s printed successfully", order_id);
  } else {
    order_store_update_status(state->store, order_id, "failed", nullptr);
    ws_client_send_print_result(&state->ws, order_id, "failed", "Print failed");
    log_write(KC_LOG_ERROR, TAG, "Order %s print failed (reprint from dashboard)", order_id);
  }

  // Recorded for printed and failed orders alike. Duplicates returned earlier and do not update
  // it.
  kc_lock_guard guard(&state->lock);
  state->last_order_at = static_cast<int64_t>(std::time(nullptr));
}

void on_test_print(service_state* state, const char* text) {
  log_write(KC_LOG_INFO, TAG, "Test print requested from server");
  {
    kc_lock_guard guard(&state->lock);
    if (state->config->printer_count <= 0) {
      log_write(KC_LOG_WARN, TAG, "No printers configured for test print");
      return;
    }
    // The printer check and the prints run under one guard, which is released before the final log
    // line.
    test_print_locked(state, text);
  }
  log_write(KC_LOG_INFO, TAG, "Test print complete");
}

namespace {

// Prints the sample on the selected printers; the caller holds the lock.
void test_print_locked(service_state* state, const char* text) {
  const client_config* cfg = state->config;

  // The message is optional. If the text is missing or invalid, the sample still prints with the
  // configured sections, width and every printer.
  cjson_ptr msg{cJSON_Parse(text ? text : "")};
  const cJSON* msg_sections = nullptr;
  const cJSON* msg_width = nullptr;
  if (msg) {
    const cJSON* receipt = cJSON_GetObjectItemCaseSensitive(msg.get(), "receipt");
    if (receipt) {
      msg_sections = cJSON_GetObjectItemCaseSensitive(receipt, "sections");
      msg_width = cJSON_GetObjectItemCaseSensitive(receipt, "paper_width");
    }
  }
  cjson_ptr sample{make_cloud_test_order()};
  int printer_index = msg ? read_printer_index(msg.get()) : -1;
  // The message's sections replace the configured ones only when they form an array. A numeric
  // paper_width from the message replaces only the default, because a printer's own positive width
  // still wins.
  const cJSON* sections = cJSON_IsArray(msg_sections) ? msg_sections : cfg->sections;
  int default_width = cJSON_IsNumber(msg_width) ? static_cast<int>(msg_width->valuedouble) : cfg->paper_width;

  for (int i = 0; i < cfg->printer_count && i < KC_MAX_PRINTERS; ++i) {
    if (printer_index >= 0 && printer_index != i) continue;
    const printer_config* p = &cfg->printers[i];
    escpos_buf_ptr bytes{escpos_render(sections, sample.get(), printer_width(p, default_width))};
    // A render failure on a test print is skipped without logging or affecting the other printers.
    if (!bytes) continue;
    if (printer_send(bytes.get(), p) != 0) log_write(KC_LOG_ERROR, TAG, "Test print failed on %s", p->name);
  }
}

}  // namespace

// The update is applied, stamped and saved under one lock, so readers never see the new settings
// without the matching updated_at.
void on_config_update(service_state* state, const char* text) {
  log_write(KC_LOG_INFO, TAG, "Received config update from server");
  cjson_ptr update{cJSON_Parse(text ? text : "")};
  if (!update) {
    log_write(KC_LOG_ERROR, TAG, "Invalid config update JSON");
    return;
  }
  {
    kc_lock_guard guard(&state->lock);
    config_update_from_json(state->config, update.get());
    const cJSON* stamp = cJSON_GetObjectItemCaseSensitive(update.get(), "updated_at");
    if (cJSON_IsString(stamp) && stamp->valuestring)
      std::snprintf(state->config->updated_at, sizeof state->config->updated_at, "%s", stamp->valuestring);
    config_save(state->config, state->config_path);
  }
  log_write(KC_LOG_INFO, TAG, "Config update applied and saved");
}
