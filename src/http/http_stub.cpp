// STUB: delete when the HTTP server lands. Serves nothing; loops until running is cleared.
#include "http/http_server.h"
#include "core/service.h"
#include "platform/platform.h"
int http_server_start(service_state* s) { while (s->running) platform_sleep_ms(500); return 0; }
void http_server_stop() {}
int api_handle_request(mg_connection*, service_state*) { return 0; }
void send_error(mg_connection*, int, const char*) {}
cJSON* make_sample_job() { return cJSON_CreateObject(); }
