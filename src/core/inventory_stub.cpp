// STUB: delete when the printer inventory and status report land.
#include "core/service.h"
void* scan_thread_func(void*) { return nullptr; }
void service_schedule_printer_scan(service_state*) {}
int service_refresh_printer_inventory_now(service_state*, int) { return -1; }
cJSON* service_get_printer_inventory(service_state*) { return cJSON_CreateObject(); }
void service_publish_printer_inventory(service_state*) {}
cJSON* service_get_status(service_state*) { return cJSON_CreateObject(); }
