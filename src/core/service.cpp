// The service record: building and tearing it down, its worker threads, and the
// reactions to configuration changes, menu notices and manual reconnects.
#include "core/service.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "cloud/cloud.h"
#include "core/json_util.h"
#include "core/log.h"
#include "http/http_server.h"
#include "platform/platform.h"
#include "receipt/escpos.h"

// The single service record used by main, the signal handler and the tray.
service_state g_service;

namespace {

const char* const TAG = "service";

// Serialises the stop/join/restart of the WebSocket thread after a change of
// server: two dashboard saves at once must not join the same thread twice.
std::mutex g_ws_restart_mutex;

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Brings every field to a known empty state, including the mutex bytes before kc_mutex_init, so
// the failure paths in service_init and service_stop only ever see null pointers or real
// resources.
void zero_record(service_state* state) {
  state->config = nullptr;
  state->store = nullptr;
  state->ws.service = nullptr;
  state->ws.print_job_cb = nullptr;
  state->ws.config_update_cb = nullptr;
  state->ws.test_print_cb = nullptr;
  state->ws.running = 0;
  state->ws.connected = 0;
  std::memset(&state->ws_thread, 0, sizeof state->ws_thread);
  state->ws_thread_started = 0;
  std::memset(&state->scan_thread, 0, sizeof state->scan_thread);
  state->scan_thread_started = 0;
  std::memset(&state->lock, 0, sizeof state->lock);
  state->ws_state = WS_STATE_DISCONNECTED;
  state->connected_since = 0;
  state->started_at = 0;
  state->last_order_at = 0;
  state->last_scan_at = 0;
  state->scan_requested = 0;
  std::memset(state->scan_status, 0, sizeof state->scan_status);
  state->inventory_json = nullptr;
  state->published_inventory = nullptr;
  state->scan_error = nullptr;
  state->menu_revision = 0;
  state->running = 0;
  state->config_path = nullptr;
}

// Returns a malloc copy that free_text releases. Null input, or a failed allocation, gives null.
char* dup_text(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* out = static_cast<char*>(std::malloc(n));
  if (out) std::memcpy(out, s, n);
  return out;
}

// Nulls the pointer after freeing it, so calling it again frees nothing.
void free_text(char** p) {
  std::free(*p);
  *p = nullptr;
}

// An order left "pending" by an earlier run was never finished: the process
// ended during its print. Mark it "failed" so the dashboard offers a reprint
// and a redelivery flagged as a reprint prints it.
void fail_interrupted_orders(order_store* store) {
  // The returned id array is owned here and freed at scope end. Non-string entries are ignored.
  cjson_ptr ids{order_store_fail_pending_ids(store)};
  const cJSON* id = nullptr;
  cJSON_ArrayForEach(id, ids.get()) {
    if (cJSON_IsString(id))
      log_write(KC_LOG_WARN, TAG, "Order %s was left pending by an interrupted print, marked failed", id->valuestring);
  }
}

}  // namespace

// Any unrecognised value maps to "disconnected", the same as WS_STATE_DISCONNECTED.
const char* service_ws_state_name(int ws_state) {
  switch (ws_state) {
    case WS_STATE_CONNECTING:
      return "connecting";
    case WS_STATE_CONNECTED:
      return "connected";
    case WS_STATE_AUTH_FAILED:
      return "auth_failed";
    case WS_STATE_DISPLACED:
      return "displaced";
    default:
      return "disconnected";
  }
}

// Returns -1 only when the order store cannot be opened. In that case the lock and the path copy
// are undone, so the caller can exit without calling service_stop.
int service_init(service_state* state, client_config* cfg, const char* config_path) {
  zero_record(state);
  state->config = cfg;
  state->config_path = dup_text(config_path);

  state->ws_state = WS_STATE_DISCONNECTED;
  state->running = 0;
  std::snprintf(state->scan_status, sizeof state->scan_status, "%s", "idle");
  kc_mutex_init(&state->lock);

  state->store = order_store_open(nullptr);
  if (!state->store) {
    log_write(KC_LOG_ERROR, TAG, "Failed to open order store");
    kc_mutex_destroy(&state->lock);
    free_text(&state->config_path);
    return -1;
  }
  fail_interrupted_orders(state->store);

  // Wires the three message handlers defined with the print-job code to the WebSocket client.
  ws_client_init(&state->ws, state, on_print_job, on_config_update, on_test_print);

  char font_path[1024];
  // The font path is built relative to the executable's directory. snprintf truncates it at 1023
  // characters.
  std::snprintf(font_path, sizeof font_path, "%s/../Resources/fonts/NotoSansCJK-SC-Subset.otf",
                platform_get_exe_dir());
  cjk_text_init(font_path);
  return 0;
}

void* ws_thread_func(void* ws) {
  ws_client_run(static_cast<ws_client*>(ws));
  return nullptr;
}

int service_start(service_state* state) {
  state->running = 1;
  {
    kc_lock_guard guard(&state->lock);
    state->started_at = now_seconds();
  }
  log_write(KC_LOG_INFO, TAG, "Service starting...");

  if (kc_thread_create(&state->ws_thread, ws_thread_func, &state->ws) != 0) {
    log_write(KC_LOG_ERROR, TAG, "Failed to create WebSocket thread");
    state->ws_thread_started = 0;
  } else {
    state->ws_thread_started = 1;
  }

  {
    kc_lock_guard guard(&state->lock);
    // Set before the scan thread exists, so a scan is already pending when the thread starts. If
    // the thread cannot be created, the flag is cleared and the scan runs synchronously here
    // instead.
    state->scan_requested = 1;
  }
  if (kc_thread_create(&state->scan_thread, scan_thread_func, state) != 0) {
    log_write(KC_LOG_ERROR, TAG, "Failed to create printer inventory scan thread");
    state->scan_thread_started = 0;
    {
      kc_lock_guard guard(&state->lock);
      state->scan_requested = 0;
    }
    if (service_refresh_printer_inventory_now(state, 1) != 0)
      log_write(KC_LOG_ERROR, TAG, "Synchronous startup scan fallback failed");
  } else {
    state->scan_thread_started = 1;
  }

  // The URL is copied under the lock so that URL derivation and the update check run without
  // holding it.
  char server_url[512];
  {
    kc_lock_guard guard(&state->lock);
    std::snprintf(server_url, sizeof server_url, "%s", state->config->server_url);
  }
  char base_url[512];
  derive_api_base_url(server_url, base_url);
  updater_check(base_url);

  // The HTTP server starts last, after the WebSocket thread, the scan and the update check. Its
  // result is what this function returns.
  int rc = http_server_start(state);
  if (rc != 0) {
    log_write(KC_LOG_ERROR, TAG, "HTTP server failed to start");
    return rc;
  }
  return 0;
}

void service_on_menu_update(service_state* state) {
  log_write(KC_LOG_INFO, TAG, "Received menu_update from server");
  kc_lock_guard guard(&state->lock);
  state->menu_revision += 1;
}

int service_on_config_updated(service_state* state, int server_changed) {
  char stamp[64] = "";
  std::time_t t = std::time(nullptr);
  std::tm tm_utc{};
  // If the UTC conversion or the formatting fails, updated_at keeps its previous value while the
  // config is still saved.
  bool have_stamp = gmtime_r(&t, &tm_utc) && std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm_utc) > 0;

  int save_rc;
  {
    kc_lock_guard guard(&state->lock);
    if (have_stamp) std::snprintf(state->config->updated_at, sizeof state->config->updated_at, "%s", stamp);
    save_rc = config_save(state->config, state->config_path);
  }

  if (server_changed) {
    log_write(KC_LOG_INFO, TAG, "Server config changed, triggering reconnect");
    // Held across stop, join, reinit and thread creation, so two concurrent server changes cannot
    // join the same thread or start two clients. On this path only thread creation decides the
    // result.
    std::lock_guard<std::mutex> restart(g_ws_restart_mutex);
    ws_client_stop(&state->ws);
    if (state->ws_thread_started) {
      kc_thread_join(state->ws_thread);
      state->ws_thread_started = 0;
    }
    ws_client_init(&state->ws, state, on_print_job, on_config_update, on_test_print);
    if (kc_thread_create(&state->ws_thread, ws_thread_func, &state->ws) != 0) {
      log_write(KC_LOG_ERROR, TAG, "Failed to create WebSocket thread");
      state->ws_thread_started = 0;
      return -1;
    }
    state->ws_thread_started = 1;
    return 0;
  }

  // When connected, the config is built and copied under the lock, then serialised and sent
  // outside it. The server, dashboard and service sections are removed before upload.
  if (state->ws.connected) {
    cjson_ptr msg{cJSON_CreateObject()};
    {
      kc_lock_guard guard(&state->lock);
      cJSON* cloud = config_to_json(state->config, 1);
      if (cloud) {
        cJSON_DeleteItemFromObjectCaseSensitive(cloud, "server");
        cJSON_DeleteItemFromObjectCaseSensitive(cloud, "dashboard");
        cJSON_DeleteItemFromObjectCaseSensitive(cloud, "service");
      } else {
        cloud = cJSON_CreateObject();
      }
      cJSON_AddStringToObject(msg.get(), "type", "config_sync");
      cJSON_AddItemToObject(msg.get(), "config", cloud);
      cJSON_AddStringToObject(msg.get(), "updated_at", state->config->updated_at);
    }
    cstr_ptr text{cJSON_PrintUnformatted(msg.get())};
    if (text) ws_client_send_text_public(&state->ws, text.get());
    log_write(KC_LOG_INFO, TAG, "Config change uploaded to server");
    return 0;
  }
  return save_rc;
}

// Acts only when displaced. It resets the state to disconnected and refreshes the tray, and every
// other state is left untouched.
void service_reconnect(service_state* state) {
  kc_lock_guard guard(&state->lock);
  if (state->ws_state != WS_STATE_DISPLACED) return;
  state->ws_state = WS_STATE_DISCONNECTED;
  platform_tray_update_status(WS_STATE_DISCONNECTED);
  log_write(KC_LOG_INFO, TAG, "Manual reconnect requested");
}

// Threads are stopped and joined before the HTTP server, the store and the texts they may use are
// released. The mutex is destroyed last for the same reason.
void service_stop(service_state* state) {
  log_write(KC_LOG_INFO, TAG, "Service stopping...");
  state->running = 0;

  {
    std::lock_guard<std::mutex> restart(g_ws_restart_mutex);
    ws_client_stop(&state->ws);
    if (state->ws_thread_started) {
      kc_thread_join(state->ws_thread);
      state->ws_thread_started = 0;
    }
  }
  if (state->scan_thread_started) {
    kc_thread_join(state->scan_thread);
    state->scan_thread_started = 0;
  }

  http_server_stop();

  order_store_close(state->store);
  state->store = nullptr;

  free_text(&state->config_path);
  free_text(&state->inventory_json);
  free_text(&state->published_inventory);
  free_text(&state->scan_error);

  cjk_text_shutdown();
  kc_mutex_destroy(&state->lock);
}
