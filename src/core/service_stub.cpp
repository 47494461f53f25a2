// STUB: delete when the service lifecycle and print-job handling land.
#include "core/service.h"
#include "core/log.h"
#include "http/http_server.h"
#include "platform/platform.h"
#include <cstring>
// The single service state shared across the process; as a global it starts zero-filled.
service_state g_service;
int service_init(service_state* s, client_config* c, const char*) {
  // The state is zeroed before the config pointer is stored and the mutex initialized, so the
  // memset cannot wipe them; the third argument is ignored and the result is always 0.
  memset(s, 0, sizeof *s); s->config = c; kc_mutex_init(&s->lock); return 0; }
int service_start(service_state* s) {
  s->running = 1; log_write(1, "service", "Service starting...");
  // Runs the HTTP server on the calling thread, so this returns only after running is cleared, for
  // example by service_stop on another thread.
  return http_server_start(s); }
void service_stop(service_state* s) { log_write(1, "service", "Service stopping..."); s->running = 0; }
void* ws_thread_func(void*) { return nullptr; }
void service_on_menu_update(service_state*) {}
// Returns -1 and changes nothing; handle_put_config and handle_activate ignore the result.
int service_on_config_updated(service_state*, int) { return -1; }
void service_reconnect(service_state*) {}
const char* service_ws_state_name(int) { return "disconnected"; }
void on_print_job(service_state*, const char*) {}
void on_test_print(service_state*, const char*) {}
void on_config_update(service_state*, const char*) {}
