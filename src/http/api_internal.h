// Shared pieces of the HTTP server: reply writers, body and query readers,
// and the API handlers behind the routing.
#pragma once

#include <cjson/cJSON.h>

#include <string>

struct service_state;
struct mg_connection;
struct order_store;

// Largest request body a handler reads.
constexpr long long kMaxBodyBytes = 1048576;

// Writes the JSON reply (200 "OK") with the compact print of value.
// with_cors = false leaves out the Access-Control-Allow-Origin line.
void send_json(mg_connection* conn, const cJSON* value, bool with_cors = true);

// The request's Origin when it is one of the dashboard's own origins, else "".
std::string allowed_request_origin(mg_connection* conn);
// The dashboard's origins name this port (set when the server starts).
void http_set_dashboard_port(int port);
// 1 when the request may reach the server (Host and Origin are the dashboard's), else 0.
int http_request_allowed(mg_connection* conn);

// Reads the body when its Content-Length is 1 to 1 MiB; false when there is none.
bool read_request_body(mg_connection* conn, std::string& out);
// Reads query parameter name into a text of size bytes; false when it is
// missing or longer than size - 1 bytes.
bool read_query_param(mg_connection* conn, const char* name, char* out, size_t size);
// Leading decimal digits after an optional sign; 0 when there are none. Saturates at the int range.
int parse_lenient_int(const char* text);

// Handlers; each writes its reply itself.
void handle_get_order(mg_connection* conn, order_store* store, const char* order_id);
void handle_reprint(mg_connection* conn, service_state* state, const char* order_id);
void handle_put_config(mg_connection* conn, service_state* state);
void handle_discover_printers(mg_connection* conn, service_state* state);
void handle_get_available_printers(mg_connection* conn, service_state* state);
void handle_test_print(mg_connection* conn, service_state* state);
void handle_get_receipt_config(mg_connection* conn, service_state* state);
void handle_get_menu(mg_connection* conn, service_state* state);
void handle_receipt_preview(mg_connection* conn, service_state* state);
void handle_activate(mg_connection* conn, service_state* state);
void handle_pick_file(mg_connection* conn);
void handle_reconnect(mg_connection* conn, service_state* state);
