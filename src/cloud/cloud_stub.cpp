// STUB: delete when the WebSocket client and REST calls land.
#include "cloud/cloud.h"
#include <cstring>
pthread_mutex_t g_ws_send_lock = PTHREAD_MUTEX_INITIALIZER;
int g_ws_send_lock_init = 0;
CURL* g_curl_ws = nullptr;
// Zeroes the whole client and then stores the service and the three callbacks, so running and
// connected stay 0.
int ws_client_init(ws_client* ws, service_state* s, ws_message_handler a, ws_message_handler b, ws_message_handler c) {
  memset(ws, 0, sizeof *ws); ws->service = s; ws->print_job_cb = a; ws->config_update_cb = b; ws->test_print_cb = c; return 0; }
// Returns 0 at once, without connecting.
int ws_client_run(ws_client*) { return 0; }
void ws_client_stop(ws_client* ws) { ws->running = 0; }
// Each send entry point here returns -1, while ws_library_supported reports 1.
int ws_send_text(const char*) { return -1; }
int ws_client_send_ack(ws_client*, const char*, const char*, const char*) { return -1; }
int ws_client_send_print_result(ws_client*, const char*, const char*, const char*) { return -1; }
int ws_client_send_text_public(ws_client*, const char*) { return -1; }
int ws_library_supported() { return 1; }
// Writes an empty string to out. Activation, the authenticated GET and updater_check return -1,
// the two updater getters return nullptr, and updater_has_update returns 0.
void derive_api_base_url(const char*, char out[512]) { out[0] = 0; }
int activate_with_setup_code(client_config*, const char*, const char*) { return -1; }
int api_get_authenticated(const char*, const char*, const char*, cJSON**) { return -1; }
int updater_check(const char*) { return -1; }
const char* updater_get_latest_version() { return nullptr; }
const char* updater_get_download_url() { return nullptr; }
int updater_has_update() { return 0; }
