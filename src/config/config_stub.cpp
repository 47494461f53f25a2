// STUB: delete when config.cpp lands.
#include "config/config.h"
#include <cstring>
// Zeroes the record and sets only the dashboard port, leaving sections null and no printers.
void config_init_defaults(client_config* c) { memset(c, 0, sizeof *c); c->dashboard_port = 8742; }
cJSON* make_default_sections() { return cJSON_CreateArray(); }
const char* config_default_path() { return "/tmp/config.json"; }
// Resets cfg and always reports failure without reading any file.
int config_load(client_config* c, const char*) { config_init_defaults(c); return -1; }
int config_save(const client_config*, const char*) { return -1; }
void parse_printer(printer_config*, const cJSON*) {}
// Returns an empty object whatever cfg and mask hold.
cJSON* config_to_json(const client_config*, int) { return cJSON_CreateObject(); }
int config_update_from_json(client_config*, const cJSON*) { return 0; }
