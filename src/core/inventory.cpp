// The printer inventory (cache of the last discovery scan, its publication to
// the cloud) and the status report that the dashboard polls.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "cloud/cloud.h"
#include "core/inventory_internal.h"
#include "core/json_util.h"
#include "core/log.h"
#include "core/service.h"
#include "platform/platform.h"
#include "printer/printer.h"

namespace {

const char* const TAG = "service";

// Discovery hook used by each inventory refresh. inventory_set_discover_fn swaps it, and passing
// null restores discover_printers.
inventory_discover_fn g_discover_fn = discover_printers;

// UTC "%Y-%m-%dT%H:%M:%SZ"; false when the time cannot be converted.
bool format_utc(time_t t, char out[64]) {
  // out must hold 64 bytes. strftime returns 0 when the text does not fit, which also fails the
  // call.
  struct tm utc;
  if (!gmtime_r(&t, &utc)) return false;
  return strftime(out, 64, "%Y-%m-%dT%H:%M:%SZ", &utc) > 0;
}

// Frees the old string and takes ownership of text, which may be null. Callers hold state->lock
// when the slot is shared.
void replace_text(char** slot, char* text) {
  free(*slot);
  *slot = text;
}

void set_scan_status(service_state* state, const char* status) {
  snprintf(state->scan_status, sizeof state->scan_status, "%s", status);
}

// Records the error under the lock and returns -1, so callers can return it directly. If strdup
// fails, scan_error ends up null.
int fail_scan(service_state* state, const char* message) {
  kc_lock_guard guard(&state->lock);
  set_scan_status(state, "error");
  replace_text(&state->scan_error, strdup(message));
  return -1;
}

// Zero and negative values mean unset and become null; for example, connected_since is 0 before
// the first connection.
cJSON* number_or_null(int64_t value) {
  return value > 0 ? cJSON_CreateNumber(static_cast<double>(value)) : cJSON_CreateNull();
}

}  // namespace

void inventory_set_discover_fn(inventory_discover_fn fn) {
  g_discover_fn = fn ? fn : discover_printers;
}

void* scan_thread_func(void* arg) {
  auto* state = static_cast<service_state*>(arg);
  // Polls every 250 ms. The flag is cleared under the lock before the scan runs unlocked, so a
  // request made during a scan triggers one more scan. continue rechecks the flag without
  // sleeping.
  while (state->running) {
    kc_mutex_lock(&state->lock);
    if (state->scan_requested) {
      state->scan_requested = 0;
      kc_mutex_unlock(&state->lock);
      log_write(KC_LOG_INFO, TAG, "Running printer inventory scan");
      if (service_refresh_printer_inventory_now(state, 1) != 0) {
        log_write(KC_LOG_WARN, TAG, "Printer inventory scan failed");
      }
      continue;
    }
    kc_mutex_unlock(&state->lock);
    platform_sleep_ms(250);
  }
  return nullptr;
}

void service_schedule_printer_scan(service_state* state) {
  kc_lock_guard guard(&state->lock);
  // Requests made before the scan thread sees the flag coalesce into one scan.
  state->scan_requested = 1;
}

int service_refresh_printer_inventory_now(service_state* state, int publish) {
  {
    // Marks the scan as running and clears the previous error before the slow discovery, which
    // runs without the lock.
    kc_lock_guard guard(&state->lock);
    set_scan_status(state, "scanning");
    replace_text(&state->scan_error, nullptr);
  }

  cjson_ptr printers(g_discover_fn());

  char when[64];
  if (!format_utc(time(nullptr), when)) return fail_scan(state, "Failed to allocate scan results");
  cjson_ptr scan(cJSON_CreateObject());
  // A null discovery result counts as an empty list, so the scan still succeeds with no printers.
  if (!printers) printers.reset(cJSON_CreateArray());
  if (!scan || !printers) return fail_scan(state, "Failed to allocate scan results");
  cJSON_AddItemToObject(scan.get(), "printers", printers.release());
  bool built = cJSON_AddStringToObject(scan.get(), "scan_status", "success") &&
               cJSON_AddStringToObject(scan.get(), "last_scanned_at", when) &&
               cJSON_AddNullToObject(scan.get(), "scan_error") &&
               cJSON_AddStringToObject(scan.get(), "updated_at", when);
  if (!built) return fail_scan(state, "Failed to allocate scan results");

  // The cache holds serialized text that readers reparse, so no cJSON tree is shared between
  // threads.
  char* text = cJSON_PrintUnformatted(scan.get());
  if (!text) return fail_scan(state, "Failed to serialize scan results");

  {
    kc_lock_guard guard(&state->lock);
    replace_text(&state->inventory_json, text);
    // last_scan_at is taken after discovery, when the results are stored.
    state->last_scan_at = static_cast<int64_t>(time(nullptr));
    set_scan_status(state, "success");
    replace_text(&state->scan_error, nullptr);
  }
  // publish locks state->lock itself, so it runs after the guard above has been released.
  if (publish) service_publish_printer_inventory(state);
  return 0;
}

cJSON* service_get_printer_inventory(service_state* state) {
  cjson_ptr envelope(cJSON_CreateObject());
  if (!envelope) return nullptr;
  // The lock covers reading the cached text and the status and error strings, which refresh
  // replaces.
  kc_lock_guard guard(&state->lock);

  // An empty status, before any scan has started, reads as idle.
  cJSON_AddStringToObject(envelope.get(), "scan_status",
                          state->scan_status[0] ? state->scan_status : "idle");

  cJSON* printers = nullptr;
  if (state->inventory_json) {
    cjson_ptr cached(cJSON_Parse(state->inventory_json));
    cJSON* list = cached ? cJSON_GetObjectItemCaseSensitive(cached.get(), "printers") : nullptr;
    // Detaching moves the array out of the parsed cache, so it survives when cached is freed.
    if (cJSON_IsArray(list)) printers = cJSON_DetachItemViaPointer(cached.get(), list);
  }
  if (!printers) printers = cJSON_CreateArray();
  cJSON_AddItemToObject(envelope.get(), "printers", printers);

  char when[64];
  // Both timestamps come from last_scan_at and stay null until a scan has succeeded.
  bool have_time = state->last_scan_at != 0 && format_utc(static_cast<time_t>(state->last_scan_at), when);
  cJSON_AddItemToObject(envelope.get(), "last_scanned_at",
                        have_time ? cJSON_CreateString(when) : cJSON_CreateNull());
  cJSON_AddItemToObject(envelope.get(), "updated_at",
                        have_time ? cJSON_CreateString(when) : cJSON_CreateNull());
  cJSON_AddItemToObject(envelope.get(), "scan_error",
                        state->scan_error ? cJSON_CreateString(state->scan_error) : cJSON_CreateNull());
  return envelope.release();
}

void service_publish_printer_inventory(service_state* state) {
  // Nothing is sent while the WebSocket is down; a later refresh publishes again.
  if (!state->ws.connected) return;
  cjson_ptr envelope(service_get_printer_inventory(state));
  if (!envelope) return;
  cstr_ptr text(cJSON_PrintUnformatted(envelope.get()));
  if (!text) return;
  {
    kc_lock_guard guard(&state->lock);
    // Skips sending when the text equals the last envelope that was sent successfully.
    if (state->published_inventory && strcmp(state->published_inventory, text.get()) == 0) return;
  }

  cjson_ptr message(cJSON_CreateObject());
  if (!message) return;
  cJSON_AddStringToObject(message.get(), "type", "printer_inventory_update");
  // Reparsed from the text, so the message carries exactly what was compared above and is stored
  // below.
  cJSON_AddItemToObject(message.get(), "inventory", cJSON_Parse(text.get()));
  cstr_ptr message_text(cJSON_PrintUnformatted(message.get()));
  if (!message_text) return;
  if (ws_client_send_text_public(&state->ws, message_text.get()) != 0) return;

  kc_lock_guard guard(&state->lock);
  // Recorded only after a successful send, so a failed send is retried on the next publish.
  replace_text(&state->published_inventory, text.release());
}

cJSON* service_get_status(service_state* state) {
  int ws_state;
  int64_t connected_since, started_at, last_order_at;
  int menu_revision;
  std::vector<printer_config> printers;
  {
    // Takes a snapshot of the shared fields and a copy of the printers, so the probes below need
    // no lock.
    kc_lock_guard guard(&state->lock);
    ws_state = state->ws_state;
    connected_since = state->connected_since;
    started_at = state->started_at;
    last_order_at = state->last_order_at;
    menu_revision = state->menu_revision;
    if (state->config) {
      int count = state->config->printer_count;
      if (count > KC_MAX_PRINTERS) count = KC_MAX_PRINTERS;
      if (count > 0) printers.assign(state->config->printers, state->config->printers + count);
    }
  }

  // Probes run without the service lock: each may take the printer's whole time-out.
  std::vector<int> reachable(printers.size(), 0);
  bool any_reachable = false;
  for (size_t i = 0; i < printers.size(); ++i) {
    // Only a result of exactly 1 counts as reachable. printer_reachable is true if any printer
    // answers.
    reachable[i] = printer_check_reachable(&printers[i]) == 1;
    any_reachable = any_reachable || reachable[i];
  }

  cjson_ptr report(cJSON_CreateObject());
  if (!report) return nullptr;
  cJSON* r = report.get();
  cJSON_AddStringToObject(r, "websocket", service_ws_state_name(ws_state));
  cJSON_AddItemToObject(r, "connected_since", number_or_null(connected_since));
  cJSON_AddBoolToObject(r, "printer_reachable", any_reachable);
  cJSON* list = cJSON_AddArrayToObject(r, "printers");
  for (size_t i = 0; list && i < printers.size(); ++i) {
    const printer_config& p = printers[i];
    cJSON* entry = cJSON_CreateObject();
    if (!entry) continue;
    cJSON_AddStringToObject(entry, "name", p.name);
    cJSON_AddStringToObject(entry, "type", p.connection_type);
    if (strcmp(p.connection_type, "usb") == 0) {
      char hex[16];
      // USB ids are shown as four-digit lowercase hex; for example, vendor_id 1208 gives "04b8".
      snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(p.vendor_id));
      cJSON_AddStringToObject(entry, "vendor_id", hex);
      snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(p.product_id));
      cJSON_AddStringToObject(entry, "product_id", hex);
    } else {
      cJSON_AddStringToObject(entry, "host", p.host);
      cJSON_AddNumberToObject(entry, "port", p.port);
    }
    cJSON_AddBoolToObject(entry, "reachable", reachable[i]);
    cJSON_AddItemToArray(list, entry);
  }
  int64_t now = static_cast<int64_t>(time(nullptr));
  // Seconds since started_at, or null when the start time is unset.
  cJSON_AddItemToObject(r, "uptime",
                        started_at > 0 ? cJSON_CreateNumber(static_cast<double>(now - started_at))
                                       : cJSON_CreateNull());
  cJSON_AddItemToObject(r, "last_order_at", number_or_null(last_order_at));
  cJSON_AddBoolToObject(r, "is_dev", false);
  // The update object appears only when the updater reports one. Empty version or URL strings are
  // left out.
  if (updater_has_update()) {
    cJSON* update = cJSON_AddObjectToObject(r, "update_available");
    const char* latest = updater_get_latest_version();
    const char* url = updater_get_download_url();
    if (update && latest && *latest) cJSON_AddStringToObject(update, "latest_version", latest);
    if (update && url && *url) cJSON_AddStringToObject(update, "download_url", url);
  }
  // Called after the snapshot lock is released, because it takes the lock itself. A failed build
  // becomes null.
  cJSON* inventory = service_get_printer_inventory(state);
  cJSON_AddItemToObject(r, "available_printers", inventory ? inventory : cJSON_CreateNull());
  cJSON_AddNumberToObject(r, "menu_revision", menu_revision);
  return report.release();
}
