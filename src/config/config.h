// The configuration record, its defaults, config.json and its JSON forms.
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>

// Capacities of the fixed arrays below; parsing drops entries beyond them.
#define KC_MAX_PRINTERS 20
#define KC_MAX_CATEGORIES 16
// Bytes per category slot, including the terminator, so at most 127 bytes of a name survive.
#define KC_CATEGORY_LEN 128

struct printer_config {
  char name[512];
  char connection_type[16];
  char host[512];
  int32_t port;
  int32_t timeout_seconds;
  // -1 means unset and is serialized as JSON null.
  int32_t vendor_id;
  int32_t product_id;
  int32_t paper_width;
  char route_mode[16];
  char categories[KC_MAX_CATEGORIES][KC_CATEGORY_LEN];
  // Number of filled category slots, kept within 0..KC_MAX_CATEGORIES.
  int32_t category_count;
};

struct client_config {
  char server_url[512];
  char restaurant_id[512];
  char api_key[512];
  char restaurant_name[512];
  printer_config printers[KC_MAX_PRINTERS];
  // Number of printers slots in use; readers clamp it to KC_MAX_PRINTERS.
  int32_t printer_count;
  int32_t dashboard_port;
  int32_t reconnect_max_delay_seconds;
  int32_t heartbeat_interval_seconds;
  int32_t print_retry_max;
  int32_t print_retry_delay_seconds;
  int32_t ws_inactivity_timeout_seconds;
  int32_t paper_width;
  cJSON* sections;  // owned; may be null
  char updated_at[64];
};

void config_init_defaults(client_config* cfg);
cJSON* make_default_sections();
const char* config_default_path();
int config_load(client_config* cfg, const char* path);
int config_save(const client_config* cfg, const char* path);
void parse_printer(printer_config* p, const cJSON* obj);
cJSON* config_to_json(const client_config* cfg, int mask);
int config_update_from_json(client_config* cfg, const cJSON* obj);
