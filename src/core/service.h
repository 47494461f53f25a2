// The service: its state record, lifecycle, print-job handling,
// printer inventory and status report.
#pragma once

#include <cjson/cJSON.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "cloud/cloud.h"
#include "config/config.h"
#include "store/order_store.h"

#define WS_STATE_DISCONNECTED 0
#define WS_STATE_CONNECTING 1
#define WS_STATE_CONNECTED 2
#define WS_STATE_AUTH_FAILED 3
#define WS_STATE_DISPLACED 4

struct service_state {
  client_config* config;
  order_store* store;
  ws_client ws;
  pthread_t ws_thread;
  int ws_thread_started;
  pthread_t scan_thread;
  int scan_thread_started;
  pthread_mutex_t lock;
  int ws_state;
  int64_t connected_since;
  int64_t started_at;
  int64_t last_order_at;
  int64_t last_scan_at;
  int scan_requested;
  char scan_status[16];
  char* inventory_json;
  char* published_inventory;
  char* scan_error;
  int menu_revision;
  // Written by signal handlers and stop paths, polled by the server loop and the
  // scan thread without the lock: atomic so those reads are well defined.
  std::atomic<int> running;
  char* config_path;
};

extern service_state g_service;

// Lifecycle.
int service_init(service_state* state, client_config* cfg, const char* config_path);
int service_start(service_state* state);
void service_stop(service_state* state);
void* ws_thread_func(void* ws);
void service_on_menu_update(service_state* state);
int service_on_config_updated(service_state* state, int server_changed);
void service_reconnect(service_state* state);
const char* service_ws_state_name(int ws_state);

// Print jobs arriving from the cloud.
void on_print_job(service_state* state, const char* text);
void on_test_print(service_state* state, const char* text);
void on_config_update(service_state* state, const char* text);

// Printer inventory and status report.
void* scan_thread_func(void* state);
void service_schedule_printer_scan(service_state* state);
int service_refresh_printer_inventory_now(service_state* state, int publish);
cJSON* service_get_printer_inventory(service_state* state);
void service_publish_printer_inventory(service_state* state);
cJSON* service_get_status(service_state* state);
