// The cloud connection: the WebSocket client and the REST calls.
#pragma once

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>

struct service_state;
struct client_config;

typedef void (*ws_message_handler)(service_state* state, const char* text);

struct ws_client {
  service_state* service;
  ws_message_handler print_job_cb;
  ws_message_handler config_update_cb;
  ws_message_handler test_print_cb;
  // Flags that one thread writes and others poll without a lock.
  std::atomic<int> running;    // armed by ws_client_init, cleared by ws_client_stop
  std::atomic<int> connected;  // 1 from the sent "auth" until the connection ends
};

extern pthread_mutex_t g_ws_send_lock;
extern int g_ws_send_lock_init;
extern CURL* g_curl_ws;

int ws_client_init(ws_client* ws, service_state* state, ws_message_handler print_job_cb,
                   ws_message_handler config_update_cb, ws_message_handler test_print_cb);
int ws_client_run(ws_client* ws);
void ws_client_stop(ws_client* ws);
int ws_send_text(const char* text);
int ws_client_send_ack(ws_client* ws, const char* order_id, const char* status, const char* error);
int ws_client_send_print_result(ws_client* ws, const char* order_id, const char* status, const char* error);
int ws_client_send_text_public(ws_client* ws, const char* text);
// 1 when the linked libcurl speaks ws and wss (logs an ERROR otherwise).
int ws_library_supported();

// libcurl's body callback for the WebSocket upgrade: consumes and discards.
size_t ws_write_cb(char* data, size_t size, size_t count, void* user);

// REST calls.

// Growable NUL-terminated text buffer for response bodies.
struct response_buf {
  char* data;
  size_t length;
  size_t capacity;
};
// Sets up an empty buffer of that capacity; 0 or -1 when out of memory.
int response_buf_init(response_buf* buf, size_t capacity);
void response_buf_free(response_buf* buf);
// Appends size*count bytes to a response_buf; returns that number, or 0 when it cannot grow.
size_t curl_write_cb(char* data, size_t size, size_t count, void* buf);
// Appends to a fixed 4096-byte text; returns size*count, or 0 beyond 4094 bytes.
size_t write_cb(char* data, size_t size, size_t count, void* text);

// The last update check's answer (written only by updater_check).
extern char g_latest_version[32];
extern char g_download_url[512];
extern int g_has_update;

void derive_api_base_url(const char* server_url, char out[512]);
int activate_with_setup_code(client_config* cfg, const char* base_url, const char* setup_code);
int api_get_authenticated(const char* base_url, const char* path, const char* api_key, cJSON** result);
int updater_check(const char* base_url);
const char* updater_get_latest_version();
const char* updater_get_download_url();
int updater_has_update();
