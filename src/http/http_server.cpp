// The local HTTP server: CivetWeb on 127.0.0.1 serving the dashboard's files,
// and the routing of the JSON API under /api/.
//
// The API is locked to the dashboard: a request must name this machine's
// loopback in its Host header (so a DNS-rebinding page cannot reach us under
// its own name), and a request that carries an Origin must come from the
// dashboard's own origin. Replies never carry a wildcard
// Access-Control-Allow-Origin; they name the request's own (allowed) origin
// when it sent one.
#include "http/http_server.h"

#include <civetweb.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/json_util.h"
#include "core/log.h"
#include "core/service.h"
#include "http/api_internal.h"
#include "platform/platform.h"
#include "store/order_store.h"

// The running CivetWeb context; set by http_server_start and cleared after mg_stop.
mg_context* g_ctx = nullptr;

namespace {

// Atomic because request threads read it while http_server_start sets it; while it is 0, only bare
// loopback hosts and ":0" origins match.
std::atomic<int> g_dashboard_port{0};

// Any status other than 200 gets the phrase "Error".
const char* reason_phrase(int status) { return status == 200 ? "OK" : "Error"; }

// One reply in one write: status line, JSON headers, the CORS line when asked, body.
void write_reply(mg_connection* conn, int status, const char* body, size_t length, bool with_cors) {
  std::string reply;
  reply.reserve(length + 160);
  char head[160];
  // Headers and body are joined into one string and sent with a single mg_write; 160 bytes hold
  // the status line and both JSON headers.
  std::snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n",
                status, reason_phrase(status), length);
  reply += head;
  if (with_cors) {
    std::string origin = allowed_request_origin(conn);
    // With no Origin, or an Origin that is not the dashboard's, the CORS line is left out, so a
    // browser on another origin cannot read the reply.
    if (!origin.empty()) {
      reply += "Access-Control-Allow-Origin: ";
      reply += origin;
      reply += "\r\n";
    }
  }
  reply += "\r\n";
  reply.append(body, length);
  mg_write(conn, reply.data(), reply.size());
}

// Answers every OPTIONS with 204; the allow headers and the 86400-second cache lifetime go only to
// the dashboard's origin.
void send_preflight(mg_connection* conn) {
  std::string origin = allowed_request_origin(conn);
  std::string reply = "HTTP/1.1 204 No Content\r\n";
  if (!origin.empty()) {
    reply += "Access-Control-Allow-Origin: " + origin +
             "\r\nAccess-Control-Allow-Methods: GET, POST, PUT, OPTIONS\r\n"
             "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Max-Age: 86400\r\n";
  }
  reply += "\r\n";
  mg_write(conn, reply.data(), reply.size());
}

// Case-insensitive match of a loopback name, either bare or followed by exactly ":port"; with port
// 8080, "LOCALHOST:8080" passes, while "localhost:8081" and "localhost.example" fail.
bool host_is_loopback(const char* host, int port) {
  if (!host) return false;
  std::string_view h(host);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
    size_t n = std::strlen(name);
    if (h.size() < n || strncasecmp(h.data(), name, n) != 0) continue;
    std::string_view rest = h.substr(n);
    if (rest.empty()) return true;
    // When port is 0 only the bare names match.
    if (port > 0 && rest == ":" + std::to_string(port)) return true;
  }
  return false;
}

// Runs before CivetWeb looks at a request (API and static files alike).
int guard_request(mg_connection* conn) {
  // Returning 0 lets CivetWeb carry on with the request; a nonzero value marks it as already
  // answered.
  if (http_request_allowed(conn)) return 0;
  send_error(conn, 403, "Forbidden");
  return 403;
}

// Passes CivetWeb's callback on to api_handle_request, with the service state registered as
// callback data.
int api_handler(mg_connection* conn, void* data) {
  return api_handle_request(conn, static_cast<service_state*>(data));
}

void route_get_orders(mg_connection* conn, service_state* state) {
  char limit_text[64];
  char offset_text[64];
  char status_text[32];
  // Defaults are 50 orders from offset 0; a lenient parse makes "20abc" mean 20.
  int limit = read_query_param(conn, "limit", limit_text, sizeof limit_text) ? parse_lenient_int(limit_text) : 50;
  int offset = read_query_param(conn, "offset", offset_text, sizeof offset_text) ? parse_lenient_int(offset_text) : 0;
  const char* status = read_query_param(conn, "status", status_text, sizeof status_text) ? status_text : nullptr;
  cJSON* orders = state->store ? order_store_get_orders(state->store, limit, offset, status) : nullptr;
  cjson_ptr reply(cJSON_CreateObject());
  // A missing store or a failed query still answers with an empty orders array.
  if (!orders) orders = cJSON_CreateArray();
  if (reply && orders) {
    cJSON_AddItemToObject(reply.get(), "orders", orders);
  } else {
    // If the reply object could not be created, the array is freed here and send_json writes {}.
    cJSON_Delete(orders);
  }
  send_json(conn, reply.get());
}

void route_get_config(mg_connection* conn, service_state* state) {
  char show_key[8];
  // Only the exact value "1" selects the clear form; "true" or "01" keep the default.
  bool clear = read_query_param(conn, "show_key", show_key, sizeof show_key) && std::strcmp(show_key, "1") == 0;
  cjson_ptr json;
  {
    kc_lock_guard guard(&state->lock);
    json.reset(config_to_json(state->config, clear ? 0 : 1));
  }
  // The key in clear goes only to pages served by this server itself.
  send_json(conn, json.get(), !clear);
}

// POST on an orders path: "<id>/reprint" reaches the reprint, anything else is unknown.
void route_post_order(mg_connection* conn, service_state* state, const char* rest) {
  const char* slash = std::strchr(rest, '/');
  // Takes the id up to the first slash and needs "/reprint" after it: "42/reprint" matches, while
  // "a/b/reprint" or "42" get 404.
  if (!slash || std::strcmp(slash, "/reprint") != 0) {
    send_error(conn, 404, "Not found");
    return;
  }
  size_t length = static_cast<size_t>(slash - rest);
  // Ids over 255 characters are cut to 255, so they fit order_id with its terminator.
  if (length > 255) length = 255;
  char order_id[256];
  std::memcpy(order_id, rest, length);
  order_id[length] = '\0';
  handle_reprint(conn, state, order_id);
}

}  // namespace

void http_set_dashboard_port(int port) { g_dashboard_port.store(port); }

std::string allowed_request_origin(mg_connection* conn) {
  const char* origin = mg_get_header(conn, "Origin");
  if (!origin) return {};
  int port = g_dashboard_port.load();
  std::string suffix = ":" + std::to_string(port);
  for (const char* base : {"http://localhost", "http://127.0.0.1"}) {
    if (std::string(base) + suffix == origin) return origin;
  }
  return {};
}

int http_request_allowed(mg_connection* conn) {
  // The Host check applies to every request; the Origin check only when that header is present, so
  // clients that send none get through.
  if (!host_is_loopback(mg_get_header(conn, "Host"), g_dashboard_port.load())) return 0;
  if (mg_get_header(conn, "Origin") && allowed_request_origin(conn).empty()) return 0;
  return 1;
}

// Always status 200; a null value or a failed print goes out as {}.
void send_json(mg_connection* conn, const cJSON* value, bool with_cors) {
  cstr_ptr text(value ? cJSON_PrintUnformatted(value) : nullptr);
  if (!text) {
    write_reply(conn, 200, "{}", 2, with_cors);
    return;
  }
  write_reply(conn, 200, text.get(), std::strlen(text.get()), with_cors);
}

// Error replies also carry the CORS line for an allowed origin, so the dashboard can read the
// message.
void send_error(mg_connection* conn, int status, const char* message) {
  cjson_ptr body(cJSON_CreateObject());
  cstr_ptr text;
  if (body && cJSON_AddStringToObject(body.get(), "error", message ? message : "")) {
    text.reset(cJSON_PrintUnformatted(body.get()));
  }
  if (!text) {
    write_reply(conn, status, "{}", 2, true);
    return;
  }
  write_reply(conn, status, text.get(), std::strlen(text.get()), true);
}

bool read_query_param(mg_connection* conn, const char* name, char* out, size_t size) {
  // Cleared first, so out is an empty string on every false return.
  out[0] = '\0';
  const mg_request_info* ri = mg_get_request_info(conn);
  if (!ri || !ri->query_string) return false;
  int n = mg_get_var(ri->query_string, std::strlen(ri->query_string), name, out, size);
  if (n < 0) {
    out[0] = '\0';
    return false;
  }
  return true;
}

// Never fails and stops at the first non-digit: "-12ab" gives -12, "+" or "" give 0, and
// "99999999999" saturates to INT_MAX.
int parse_lenient_int(const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Accumulation stops once past INT_MAX + 1, so long digit runs cannot overflow long long, yet
    // "-2147483648" still reaches INT_MIN exactly.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*p - '0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool read_request_body(mg_connection* conn, std::string& out) {
  out.clear();
  const mg_request_info* ri = mg_get_request_info(conn);
  // A content length below 1 (none given, or 0) or above 1 MiB returns false without reading.
  if (!ri || ri->content_length < 1 || ri->content_length > kMaxBodyBytes) return false;
  out.resize(static_cast<size_t>(ri->content_length));
  int n = mg_read(conn, out.data(), out.size());
  if (n <= 0) {
    out.clear();
    return false;
  }
  // Trimmed to the bytes mg_read returned, which can be fewer than Content-Length.
  out.resize(static_cast<size_t>(n));
  return true;
}

int api_handle_request(mg_connection* conn, service_state* state) {
  const mg_request_info* ri = mg_get_request_info(conn);
  // Returning 0 hands the request back to CivetWeb.
  if (!ri || !ri->request_method) return 0;
  std::string_view method(ri->request_method);
  // Preflights are answered before the /api/ check, for any path this handler receives.
  if (method == "OPTIONS") {
    send_preflight(conn);
    return 1;
  }
  const char* uri = ri->local_uri;
  if (!uri || std::strncmp(uri, "/api/", 5) != 0) return 0;
  // path keeps the slash after "/api", so "/api/orders/7" gives "/orders/7", and uri + 12 points
  // at "7".
  std::string_view path(uri + 4);
  const bool get = method == "GET", post = method == "POST", put = method == "PUT";

  if (get && path == "/status") {
    cjson_ptr status(service_get_status(state));
    send_json(conn, status.get());
  } else if (get && path == "/orders") {
    route_get_orders(conn, state);
  } else if (get && path.size() > 8 && path.substr(0, 8) == "/orders/") {
    handle_get_order(conn, state->store, uri + 4 + 8);
  } else if (post && path.substr(0, 8) == "/orders/") {
    // Every POST under /orders/ is passed on; route_post_order answers anything other than
    // <id>/reprint with 404.
    route_post_order(conn, state, uri + 4 + 8);
  } else if (get && path == "/config") {
    route_get_config(conn, state);
  } else if (put && path == "/config") {
    handle_put_config(conn, state);
  } else if (post && path == "/discover-printers") {
    handle_discover_printers(conn, state);
  } else if (get && path == "/available-printers") {
    handle_get_available_printers(conn, state);
  } else if (post && (path == "/test-print" || path == "/test-print-receipt")) {
    handle_test_print(conn, state);
  } else if (get && path == "/receipt-config") {
    handle_get_receipt_config(conn, state);
  } else if (get && path == "/menu") {
    handle_get_menu(conn, state);
  } else if (post && path == "/receipt-preview") {
    handle_receipt_preview(conn, state);
  } else if (post && path == "/activate") {
    handle_activate(conn, state);
  } else if (post && path == "/pick-file") {
    handle_pick_file(conn);
  } else if (post && path == "/reconnect") {
    handle_reconnect(conn, state);
  } else {
    send_error(conn, 404, "Not found");
  }
  // Every request routed here under /api/ is answered, unknown ones with 404.
  return 1;
}

int http_server_start(service_state* state) {
  int port = 0;
  {
    kc_lock_guard guard(&state->lock);
    // The port is read under the lock; a null config gives port 0.
    port = state->config ? state->config->dashboard_port : 0;
  }
  char listening[16];
  std::snprintf(listening, sizeof listening, "127.0.0.1:%d", port);
  char document_root[1024];
  const char* exe_dir = platform_get_exe_dir();
  // Static files come from dashboard/modern beside the executable, or under the working directory
  // when that location is unknown.
  std::snprintf(document_root, sizeof document_root, "%s/dashboard/%s", exe_dir ? exe_dir : ".", "modern");
  // Set before mg_start, so the first request is checked against this port.
  http_set_dashboard_port(port);

  // CivetWeb's own CORS headers default to "*": switched off, the API writes its own.
  const char* options[] = {"listening_ports",
                           listening,
                           "document_root",
                           document_root,
                           "num_threads",
                           "4",
                           "enable_directory_listing",
                           "no",
                           "index_files",
                           "index.html",
                           "access_control_allow_origin",
                           "",
                           "access_control_allow_methods",
                           "",
                           "access_control_allow_headers",
                           "",
                           "tcp_nodelay",
                           "1",
                           nullptr};
  mg_callbacks callbacks;
  std::memset(&callbacks, 0, sizeof callbacks);
  // Applies the Host and Origin checks to static files as well as to the API.
  callbacks.begin_request = guard_request;

  mg_init_library(0);
  g_ctx = mg_start(&callbacks, nullptr, options);
  if (!g_ctx) {
    log_write(KC_LOG_ERROR, "http", "Failed to start HTTP server on %s", listening);
    mg_exit_library();
    return -1;
  }
  mg_set_request_handler(g_ctx, "/api/**", api_handler, state);
  // Both patterns lead to the same API router.
  mg_set_request_handler(g_ctx, "/api/", api_handler, state);
  log_write(KC_LOG_INFO, "http", "Dashboard at http://localhost:%d", port);

  while (state->running) platform_sleep_ms(500);

  // Reached once running is cleared; CivetWeb is stopped and the library released before the
  // context is cleared.
  mg_stop(g_ctx);
  mg_exit_library();
  g_ctx = nullptr;
  return 0;
}

// Does nothing; the server stops when http_server_start's loop sees running cleared.
void http_server_stop() {}
