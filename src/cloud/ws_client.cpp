// The WebSocket client: one connection to the ordering service, kept up by a loop on the
// WebSocket thread (connect, authenticate, receive and dispatch, heartbeats, inactivity,
// reconnect back-off), and the send path that every thread uses.
//
// libcurl allows one thread at a time on a connection. g_ws_send_lock therefore covers every
// use of g_curl_ws: each whole frame sent, and each single non-blocking receive call. The
// receive loop never holds it while it waits for data, so a sender never waits behind a wait.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cloud/cloud.h"
#include "config/config.h"
#include "core/json_util.h"
#include "core/log.h"
#include "core/service.h"
#include "platform/platform.h"

// g_curl_ws is read and written only under g_ws_send_lock. It is non-null from a successful
// connect until that connection is torn down.
pthread_mutex_t g_ws_send_lock = PTHREAD_MUTEX_INITIALIZER;
// ws_client_init only sets this to 1, because the mutex above is already statically initialised.
int g_ws_send_lock_init = 0;
CURL* g_curl_ws = nullptr;

namespace {

constexpr const char* TAG = "ws";
// The size of each single receive; the receive buffer has one extra byte for a terminator.
constexpr size_t RECV_CHUNK = 65535;
// Messages above 16 MiB are counted and dropped rather than collected.
constexpr size_t MAX_MESSAGE_BYTES = 16u * 1024u * 1024u;
constexpr int FIRST_DELAY_MS = 1000;
// Long waits are cut into 250 ms steps, so a stop is noticed within one step.
constexpr int WAIT_STEP_MS = 250;
constexpr int UNCONFIGURED_POLL_MS = 5000;
constexpr int DISPLACED_POLL_MS = 1000;
constexpr int IDLE_WAIT_MS = 100;
constexpr long CONNECT_TIMEOUT_SECONDS = 15;
// A frame that the peer does not take within this time is abandoned with its connection.
constexpr int SEND_STALL_LIMIT_MS = 15000;

// Set when a frame could not be sent whole: the connection then carries a broken frame and
// must not be used for anything else. Guarded by g_ws_send_lock; cleared for each connection.
bool g_send_broken = false;

struct curl_easy_deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;

// Uses the steady clock, so deadlines and heartbeats are unaffected by changes to the wall clock.
int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until the connection's socket is ready for `events`, at most timeout_ms.
void wait_socket(CURL* c, short events, int timeout_ms) {
  // Without a usable socket, it sleeps the whole timeout instead. The poll result is ignored
  // because every caller retries its libcurl call anyway.
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
    platform_sleep_ms(timeout_ms);
    return;
  }
  pollfd p{};
  p.fd = sock;
  p.events = events;
  poll(&p, 1, timeout_ms);
}

// Sends one whole frame; the caller holds g_ws_send_lock. libcurl may take a frame only in
// part (CURLE_AGAIN, or CURLE_OK with a short count); the rest of the same frame then follows
// before anything else goes out.
CURLcode send_frame_locked(CURL* c, const char* data, size_t len, unsigned flags) {
  // Once a frame has broken, every later send fails at once until ws_client_run clears the flag
  // for a new connection.
  if (g_send_broken) return CURLE_SEND_ERROR;
  size_t done = 0;
  int64_t deadline = monotonic_ms() + SEND_STALL_LIMIT_MS;
  for (;;) {
    size_t sent = 0;
    // Resumes at offset done. For example, a 10000-byte frame that took 6000 bytes with
    // CURLE_AGAIN waits up to 100 ms for POLLOUT and then offers the last 4000.
    CURLcode rc = curl_ws_send(c, data + done, len - done, &sent, 0, flags);
    if (rc != CURLE_OK && rc != CURLE_AGAIN) {
      g_send_broken = true;
      return rc;
    }
    done += sent;
    // A zero-length frame counts as sent only when libcurl returned CURLE_OK; any longer frame is
    // done as soon as all its bytes are taken.
    if (done >= len && (rc == CURLE_OK || done > 0)) return CURLE_OK;
    // The 15 s deadline runs from the first attempt, so one stalled frame cannot hold
    // g_ws_send_lock for longer than that plus one wait.
    if (monotonic_ms() >= deadline) {
      g_send_broken = true;
      return CURLE_OPERATION_TIMEDOUT;
    }
    wait_socket(c, POLLOUT, IDLE_WAIT_MS);
  }
}

bool has_connection() {
  kc_lock_guard guard(&g_ws_send_lock);
  return g_curl_ws != nullptr && !g_send_broken;
}

// ws_state changes under the service lock, while the tray is updated after the lock is released.
void set_ws_state(service_state* s, int value, bool clear_since) {
  {
    kc_lock_guard guard(&s->lock);
    s->ws_state = value;
    if (clear_since) s->connected_since = 0;
  }
  platform_tray_update_status(value);
}

int get_ws_state(service_state* s) {
  kc_lock_guard guard(&s->lock);
  return s->ws_state;
}

// Sleeps ms in steps of WAIT_STEP_MS; false when `running` was cleared meanwhile.
bool wait_running(ws_client* ws, int ms) {
  // For example, 1000 ms gives four 250 ms sleeps and 600 ms gives 250, 250 and 100. It returns
  // whether running is still set.
  for (int waited = 0; waited < ms && ws->running.load(); waited += WAIT_STEP_MS) {
    platform_sleep_ms(ms - waited < WAIT_STEP_MS ? ms - waited : WAIT_STEP_MS);
  }
  return ws->running.load() != 0;
}

// Fails with -1 when printing the JSON fails or when ws_send_text finds no usable connection.
int send_json(const cJSON* message) {
  cstr_ptr text(cJSON_PrintUnformatted(message));
  if (!text) return -1;
  return ws_send_text(text.get());
}

int send_auth(const char* restaurant_id, const char* api_key) {
  cjson_ptr m(cJSON_CreateObject());
  if (!m) return -1;
  cJSON_AddStringToObject(m.get(), "type", "auth");
  cJSON_AddStringToObject(m.get(), "restaurant_id", restaurant_id);
  cJSON_AddStringToObject(m.get(), "api_key", api_key);
  return send_json(m.get());
}

// The configuration is copied under the service lock and sent after it is released, so a slow send
// never holds that lock. The server, dashboard and service members are removed from the copy
// before sending.
void send_config_sync(service_state* s) {
  cjson_ptr cfg;
  std::string updated_at;
  {
    kc_lock_guard guard(&s->lock);
    cfg.reset(config_to_json(s->config, 1));
    updated_at = s->config->updated_at;
  }
  if (cfg) {
    cJSON_DeleteItemFromObjectCaseSensitive(cfg.get(), "server");
    cJSON_DeleteItemFromObjectCaseSensitive(cfg.get(), "dashboard");
    cJSON_DeleteItemFromObjectCaseSensitive(cfg.get(), "service");
    cjson_ptr m(cJSON_CreateObject());
    if (m) {
      cJSON_AddStringToObject(m.get(), "type", "config_sync");
      cJSON_AddStringToObject(m.get(), "updated_at", updated_at.c_str());
      // release hands the config tree to m, which deletes it together with the message.
      cJSON_AddItemToObject(m.get(), "config", cfg.release());
      send_json(m.get());
    }
  }
  log_write(KC_LOG_INFO, TAG, "Config sync sent");
}

void send_ts_message(const char* type, double ts) {
  cjson_ptr m(cJSON_CreateObject());
  if (!m) return;
  cJSON_AddStringToObject(m.get(), "type", type);
  cJSON_AddNumberToObject(m.get(), "ts", ts);
  send_json(m.get());
}

// Handlers get the value re-printed as text and run on the thread of ws_client_run, inside the
// receive loop.
void call_handler(ws_client* ws, ws_message_handler cb, const cJSON* value) {
  if (!cb) return;
  cstr_ptr text(cJSON_PrintUnformatted(value));
  if (text) cb(ws->service, text.get());
}

// Handles one whole text message.
void dispatch(ws_client* ws, const char* data, size_t len) {
  cjson_ptr root(cJSON_ParseWithLength(data, len));
  if (!root) {
    log_write(KC_LOG_WARN, TAG, "Received unparseable message");
    return;
  }
  const cJSON* type_item = cJSON_GetObjectItemCaseSensitive(root.get(), "type");
  const char* type = cJSON_IsString(type_item) ? type_item->valuestring : nullptr;
  if (!type) {
    log_write(KC_LOG_DEBUG, TAG, "Unknown message type: %s", "(none)");
  } else if (strcmp(type, "print_job") == 0) {
    call_handler(ws, ws->print_job_cb, root.get());
  } else if (strcmp(type, "ping") == 0) {
    const cJSON* ts = cJSON_GetObjectItemCaseSensitive(root.get(), "ts");
    // A pong echoes the server's numeric ts, or the current time when ts is absent or not a
    // number.
    send_ts_message("pong", cJSON_IsNumber(ts) ? ts->valuedouble : static_cast<double>(time(nullptr)));
  } else if (strcmp(type, "pong") == 0) {
    // Counts as received data; nothing else to do.
  } else if (strcmp(type, "test_print") == 0) {
    call_handler(ws, ws->test_print_cb, root.get());
  } else if (strcmp(type, "config_update") == 0) {
    const cJSON* cfg = cJSON_GetObjectItemCaseSensitive(root.get(), "config");
    // The handler receives only the "config" member, and only when it is an object.
    if (cJSON_IsObject(cfg)) call_handler(ws, ws->config_update_cb, cfg);
  } else if (strcmp(type, "printer_inventory_rescan") == 0) {
    service_schedule_printer_scan(ws->service);
  } else if (strcmp(type, "menu_update") == 0) {
    service_on_menu_update(ws->service);
  } else {
    log_write(KC_LOG_DEBUG, TAG, "Unknown message type: %s", type);
  }
}

// Collects the chunks of one message (several receives for a large frame, several frames for
// a fragmented message) so that the parser always sees the whole text.
struct message_assembler {
  // data holds only text messages. total counts every data byte of the message, even after
  // oversize has dropped the text.
  std::string data;
  bool active = false;
  bool text = false;
  bool oversize = false;
  unsigned long long total = 0;

  void reset() {
    // A buffer of up to 4*RECV_CHUNK is kept for reuse, and anything larger is freed.
    if (data.capacity() > 4 * RECV_CHUNK) {
      std::string().swap(data);  // give a large message's memory back
    } else {
      data.clear();
    }
    active = false;
    text = false;
    oversize = false;
    total = 0;
  }
};

struct frame_info {
  int flags = 0;
  curl_off_t offset = 0;
  curl_off_t bytesleft = 0;
};

enum class recv_result { data, again, broken, error };

// Holds g_ws_send_lock only for this one non-blocking call, so senders can run between receives.
// It reports broken once a send has failed, without touching the connection.
recv_result receive_chunk(CURL* c, char* buf, size_t* n, frame_info* fi, CURLcode* err) {
  kc_lock_guard guard(&g_ws_send_lock);
  if (g_send_broken) return recv_result::broken;
  const curl_ws_frame* meta = nullptr;
  *n = 0;
  CURLcode rc = curl_ws_recv(c, buf, RECV_CHUNK, n, &meta);
  if (rc == CURLE_AGAIN) return recv_result::again;
  if (rc != CURLE_OK) {
    *err = rc;
    return recv_result::error;
  }
  // Without frame metadata the flags are zeroed, so such a chunk looks final and carries no TEXT
  // flag.
  if (!meta) {
    fi->flags = 0;
    fi->offset = 0;
    fi->bytesleft = 0;
    return recv_result::data;
  }
  fi->flags = meta->flags;
  fi->offset = meta->offset;
  fi->bytesleft = meta->bytesleft;
  return recv_result::data;
}

// Answers a close frame with one carrying the same code (libcurl leaves that to us).
void answer_close(CURL* c, int code) {
  // The close code goes out big-endian in two bytes. A code of 0 sends an empty close payload.
  unsigned char payload[2] = {static_cast<unsigned char>((code >> 8) & 0xff),
                              static_cast<unsigned char>(code & 0xff)};
  kc_lock_guard guard(&g_ws_send_lock);
  send_frame_locked(c, reinterpret_cast<const char*>(payload), code ? 2 : 0, CURLWS_CLOSE);
}

void handle_close(ws_client* ws, CURL* c, const char* payload, size_t n) {
  // The code is read big-endian. For example, bytes 0x0F 0xA6 give 3840+166 = 4006, which is the
  // displaced case.
  int code = n >= 2 ? ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])) : 0;
  log_write(KC_LOG_INFO, TAG, "Server sent close frame (code=%d)", code);
  answer_close(c, code);
  service_state* s = ws->service;
  // DISPLACED and AUTH_FAILED are set here before the loop ends, and the teardown in ws_client_run
  // keeps them instead of writing DISCONNECTED.
  if (code == 4006) {
    log_write(KC_LOG_WARN, TAG, "Displaced by another client");
    set_ws_state(s, WS_STATE_DISPLACED, false);
  } else if (code == 4003) {
    log_write(KC_LOG_WARN, TAG, "Auth rejected — resetting config to defaults");
    set_ws_state(s, WS_STATE_AUTH_FAILED, false);
    // The config's sections are deleted and set to null before config_init_defaults runs, so the
    // reset starts without the old tree.
    kc_lock_guard guard(&s->lock);
    cJSON_Delete(s->config->sections);
    s->config->sections = nullptr;
    config_init_defaults(s->config);
    // Saved where this configuration lives (the --config file when one was given), so that
    // the rejected credentials are gone from it and no other file is overwritten.
    config_save(s->config, s->config_path);
  }
}

// The receive loop of one authenticated connection; returns when the connection ends.
void receive_loop(ws_client* ws, CURL* c) {
  // The intervals are read once per connection, so a changed value takes effect on the next
  // connection.
  service_state* s = ws->service;
  int heartbeat_s, inactivity_s;
  {
    kc_lock_guard guard(&s->lock);
    heartbeat_s = s->config->heartbeat_interval_seconds;
    inactivity_s = s->config->ws_inactivity_timeout_seconds;
  }
  int64_t last_ping = monotonic_ms();
  int64_t last_data = last_ping;
  // One byte beyond RECV_CHUNK leaves room for the terminator written at buf[n].
  std::unique_ptr<char[]> buf(new char[RECV_CHUNK + 1]);
  message_assembler msg;

  while (ws->running.load()) {
    // Take everything libcurl can give (TLS may hold bytes that poll() does not see).
    while (ws->running.load()) {
      size_t n = 0;
      frame_info fi;
      CURLcode err = CURLE_OK;
      recv_result r = receive_chunk(c, buf.get(), &n, &fi, &err);
      if (r == recv_result::again) break;
      if (r == recv_result::broken) {
        log_write(KC_LOG_ERROR, TAG, "Connection unusable after a failed send, reconnecting");
        return;
      }
      if (r == recv_result::error) {
        log_write(KC_LOG_ERROR, TAG, "ws_recv error: %s", curl_easy_strerror(err));
        return;
      }
      // Any chunk, including control frames, counts as data for the inactivity timer.
      last_data = monotonic_ms();
      buf[n] = '\0';
      if (fi.flags & CURLWS_CLOSE) {
        handle_close(ws, c, buf.get(), n);
        return;
      }
      // Control frames leave the assembler untouched, so they may arrive between the fragments of
      // one message.
      if (fi.flags & (CURLWS_PING | CURLWS_PONG)) continue;  // libcurl answers pings itself
      if (!msg.active) {
        msg.reset();
        msg.active = true;
        // Whether the message is text comes from its first frame only, since continuation frames
        // carry no TEXT flag.
        msg.text = (fi.flags & CURLWS_TEXT) != 0;
      }
      msg.total += n;
      // Past 16 MiB the text is freed at once, but counting continues until the final frame. Then
      // the whole size is logged and nothing is dispatched.
      if (!msg.oversize && msg.total > MAX_MESSAGE_BYTES) {
        msg.oversize = true;
        std::string().swap(msg.data);
      }
      if (!msg.oversize && msg.text) msg.data.append(buf.get(), n);
      // A message is complete when its current frame has no bytes left and is not marked as
      // continued.
      if (fi.bytesleft == 0 && !(fi.flags & CURLWS_CONT)) {
        if (msg.oversize) {
          log_write(KC_LOG_WARN, TAG, "Dropped a message of %llu bytes (limit %zu bytes)", msg.total,
                    MAX_MESSAGE_BYTES);
        } else if (msg.text) {
          dispatch(ws, msg.data.data(), msg.data.size());
        }
        msg.reset();
      }
    }
    if (!ws->running.load()) return;

    int64_t now = monotonic_ms();
    // The heartbeat is measured from the last ping sent and checked about every 100 ms. For
    // example, with heartbeat_s 30 a ping goes out roughly every 30 s.
    if (now - last_ping >= static_cast<int64_t>(heartbeat_s) * 1000) {
      send_ts_message("ping", static_cast<double>(time(nullptr)));
      last_ping = now;
    }
    // An inactivity timeout of 0 turns this check off.
    if (inactivity_s > 0 && now - last_data >= static_cast<int64_t>(inactivity_s) * 1000) {
      log_write(KC_LOG_WARN, TAG, "No data received for %d seconds, reconnecting", inactivity_s);
      return;
    }
    // Waits at most 100 ms for the socket to become readable, then drains libcurl again.
    wait_socket(c, POLLIN, IDLE_WAIT_MS);
  }
}

}  // namespace

// Both ws and wss must appear in libcurl's protocol list. Otherwise this returns 0 after logging
// which one is missing.
int ws_library_supported() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  bool ws = false, wss = false;
  for (const char* const* p = info ? info->protocols : nullptr; p && *p; ++p) {
    if (strcmp(*p, "ws") == 0) ws = true;
    if (strcmp(*p, "wss") == 0) wss = true;
  }
  if (ws && wss) return 1;
  log_write(KC_LOG_ERROR, TAG,
            "libcurl %s was built without WebSocket support (ws: %s, wss: %s); "
            "the agent cannot reach the ordering service",
            info ? info->version : "?", ws ? "yes" : "no", wss ? "yes" : "no");
  return 0;
}

// The upgrade response body is not needed, so it is accepted and dropped.
size_t ws_write_cb(char* data, size_t size, size_t count, void* user) { return size * count; }

int ws_client_init(ws_client* ws, service_state* state, ws_message_handler print_job_cb,
                   ws_message_handler config_update_cb, ws_message_handler test_print_cb) {
  ws->service = state;
  ws->print_job_cb = print_job_cb;
  ws->config_update_cb = config_update_cb;
  ws->test_print_cb = test_print_cb;
  // Armed here rather than when the loop starts: a stop that comes before the new thread
  // runs is then not lost.
  ws->running.store(1);
  ws->connected.store(0);
  if (!g_ws_send_lock_init) g_ws_send_lock_init = 1;  // statically initialised
  return 0;
}

// Only clears the flag. The run loop notices it within one wait step or receive pass and closes
// the connection itself.
void ws_client_stop(ws_client* ws) { ws->running.store(0); }

int ws_client_run(ws_client* ws) {
  service_state* s = ws->service;
  // Without WebSocket support, the thread idles until it is stopped and then returns 0.
  if (!ws_library_supported()) {
    while (wait_running(ws, UNCONFIGURED_POLL_MS)) {
    }
    return 0;
  }
  int64_t cap_ms;
  {
    kc_lock_guard guard(&s->lock);
    // The back-off cap is read once, for the whole life of the loop.
    cap_ms = static_cast<int64_t>(s->config->reconnect_max_delay_seconds) * 1000;
  }
  int64_t delay_ms = FIRST_DELAY_MS;

  while (ws->running.load()) {
    std::string server_url, restaurant_id, api_key;
    {
      kc_lock_guard guard(&s->lock);
      server_url = s->config->server_url;
      restaurant_id = s->config->restaurant_id;
      api_key = s->config->api_key;
    }
    // Credentials are re-read on every pass, so an auth rejection that wiped them leaves the loop
    // waiting here for new ones.
    if (server_url.empty() || restaurant_id.empty() || api_key.empty()) {
      log_write(KC_LOG_INFO, TAG, "Server not configured, waiting...");
      wait_running(ws, UNCONFIGURED_POLL_MS);
      continue;
    }

    char endpoint[1024];
    snprintf(endpoint, sizeof endpoint, "%s/ws/print-client/%s", server_url.c_str(), restaurant_id.c_str());
    log_write(KC_LOG_INFO, TAG, "Connecting to %s", endpoint);
    set_ws_state(s, WS_STATE_CONNECTING, false);

    bool authenticated = false;
    curl_easy_ptr c(curl_easy_init());
    if (!c) {
      log_write(KC_LOG_ERROR, TAG, "curl_easy_init failed");
    } else {
      curl_easy_setopt(c.get(), CURLOPT_URL, endpoint);
      // CONNECT_ONLY 2 makes curl_easy_perform stop after the WebSocket upgrade, leaving the
      // connection to curl_ws_send and curl_ws_recv.
      curl_easy_setopt(c.get(), CURLOPT_CONNECT_ONLY, 2L);
      curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, ws_write_cb);
      curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
      // No overall timeout applies, because the connection is meant to stay open indefinitely.
      curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 0L);
      curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
      if (const char* ca = platform_ca_bundle()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca);
      CURLcode rc = curl_easy_perform(c.get());
      if (rc != CURLE_OK) {
        log_write(KC_LOG_ERROR, TAG, "WebSocket connect failed: %s", curl_easy_strerror(rc));
        c.reset();
      } else {
        {
          // The handle is published and the broken flag cleared before auth, because send_auth
          // goes through ws_send_text, which uses g_curl_ws.
          kc_lock_guard guard(&g_ws_send_lock);
          g_curl_ws = c.get();
          g_send_broken = false;
        }
        log_write(KC_LOG_INFO, TAG, "WebSocket connected");
        if (send_auth(restaurant_id.c_str(), api_key.c_str()) != 0) {
          log_write(KC_LOG_ERROR, TAG, "Failed to send auth message");
          {
            // The global is cleared under the lock before the handle is freed, so no other thread
            // can send on a freed handle.
            kc_lock_guard guard(&g_ws_send_lock);
            g_curl_ws = nullptr;
          }
          c.reset();
        } else {
          // Authenticated here only means the auth message went out; no reply is awaited before
          // the receive loop starts.
          authenticated = true;
        }
      }
    }

    if (authenticated) {
      // connected is set before the state and cleared first at teardown. send_report also checks
      // that the handle is still present.
      ws->connected.store(1);
      {
        kc_lock_guard guard(&s->lock);
        s->ws_state = WS_STATE_CONNECTED;
        s->connected_since = static_cast<int64_t>(time(nullptr));
      }
      platform_tray_update_status(WS_STATE_CONNECTED);
      log_write(KC_LOG_INFO, TAG, "Authenticated as %s", restaurant_id.c_str());
      send_config_sync(s);
      service_publish_printer_inventory(s);

      receive_loop(ws, c.get());

      // Teardown order: connected is cleared, then g_curl_ws under the lock, and only then is the
      // handle cleaned up.
      ws->connected.store(0);
      {
        kc_lock_guard guard(&g_ws_send_lock);
        g_curl_ws = nullptr;
      }
      c.reset();
      int state;
      {
        kc_lock_guard guard(&s->lock);
        free(s->published_inventory);
        s->published_inventory = nullptr;
        state = s->ws_state;
        // AUTH_FAILED and DISPLACED are kept here. The reconnect wait below still overwrites
        // AUTH_FAILED with DISCONNECTED.
        if (state != WS_STATE_AUTH_FAILED && state != WS_STATE_DISPLACED) {
          s->ws_state = WS_STATE_DISCONNECTED;
          s->connected_since = 0;
        }
      }
      if (state != WS_STATE_AUTH_FAILED && state != WS_STATE_DISPLACED) {
        platform_tray_update_status(WS_STATE_DISCONNECTED);
      }
      if (!ws->running.load()) break;
      // Any session that reached authentication restarts the back-off at 1 s.
      delay_ms = FIRST_DELAY_MS;
      if (state == WS_STATE_DISPLACED) {
        log_write(KC_LOG_INFO, TAG, "Waiting for manual reconnect...");
        // While displaced, it polls every second until some other code changes ws_state, then
        // reconnects at once without a back-off wait.
        while (ws->running.load() && get_ws_state(s) == WS_STATE_DISPLACED) {
          wait_running(ws, DISPLACED_POLL_MS);
        }
        continue;
      }
    }

    // Reconnect wait.
    log_write(KC_LOG_INFO, TAG, "Reconnecting in %d ms", static_cast<int>(delay_ms));
    set_ws_state(s, WS_STATE_DISCONNECTED, true);
    wait_running(ws, static_cast<int>(delay_ms));
    // The delay doubles up to the cap. For example, with a 30 s cap it goes 1000, 2000, 4000,
    // 8000, 16000 and then 30000 ms.
    delay_ms = delay_ms * 2 < cap_ms ? delay_ms * 2 : cap_ms;
  }
  return 0;
}

// Returns -1 when there is no connection or the frame fails. The whole frame goes out under the
// lock, while the failure is logged after the lock is released.
int ws_send_text(const char* text) {
  CURLcode rc;
  {
    kc_lock_guard guard(&g_ws_send_lock);
    if (!g_curl_ws) return -1;
    rc = send_frame_locked(g_curl_ws, text, strlen(text), CURLWS_TEXT);
  }
  if (rc != CURLE_OK) {
    log_write(KC_LOG_ERROR, TAG, "ws_send failed: %s", curl_easy_strerror(rc));
    return -1;
  }
  return 0;
}

namespace {

// Refuses unless the client is marked connected and a usable handle exists. A null error is sent
// as JSON null, and a null order_id or status as an empty string.
int send_report(ws_client* ws, const char* type, const char* what, const char* order_id, const char* status,
                const char* error) {
  if (!ws->connected.load() || !has_connection()) {
    log_write(KC_LOG_WARN, TAG, "Cannot send %s — not connected", what);
    return -1;
  }
  cjson_ptr m(cJSON_CreateObject());
  if (!m) return -1;
  cJSON_AddStringToObject(m.get(), "type", type);
  cJSON_AddStringToObject(m.get(), "order_id", order_id ? order_id : "");
  cJSON_AddStringToObject(m.get(), "status", status ? status : "");
  cJSON_AddItemToObject(m.get(), "error", error ? cJSON_CreateString(error) : cJSON_CreateNull());
  log_write(KC_LOG_INFO, TAG, "Sending %s for %s: %s", what, order_id ? order_id : "", status ? status : "");
  int r = send_json(m.get());
  if (r != 0) log_write(KC_LOG_ERROR, TAG, "Failed to send %s for %s", what, order_id ? order_id : "");
  return r;
}

}  // namespace

int ws_client_send_ack(ws_client* ws, const char* order_id, const char* status, const char* error) {
  return send_report(ws, "print_ack", "ack", order_id, status, error);
}

int ws_client_send_print_result(ws_client* ws, const char* order_id, const char* status, const char* error) {
  return send_report(ws, "print_result", "print_result", order_id, status, error);
}

// Uses the same connection checks as send_report and then sends the caller's text unchanged as one
// text frame.
int ws_client_send_text_public(ws_client* ws, const char* text) {
  if (!ws->connected.load() || !has_connection()) {
    log_write(KC_LOG_WARN, TAG, "Cannot send — not connected");
    return -1;
  }
  return ws_send_text(text);
}
