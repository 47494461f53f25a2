// STUB: delete when order_store.cpp lands.
#include "store/order_store.h"
// Opening always yields null, and save and status update always return -1.
order_store* order_store_open(const char*) { return nullptr; }
void order_store_close(order_store*) {}
int order_store_save(order_store*, const char*, const char*, const char*) { return -1; }
int order_store_update_status(order_store*, const char*, const char*, const char*) { return -1; }
// Returns a new, empty array that the caller must delete, as with the real list.
cJSON* order_store_get_orders(order_store*, int, int, const char*) { return cJSON_CreateArray(); }
cJSON* order_store_get_order(order_store*, const char*) { return nullptr; }
char* order_store_get_payload(order_store*, const char*) { return nullptr; }
// Reports zero orders changed, not the -1 error value.
int order_store_fail_pending(order_store*) { return 0; }
