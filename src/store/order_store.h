// The SQLite store of received orders (orders.db).
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>

struct order_store;  // connection and its own mutex

order_store* order_store_open(const char* path);
void order_store_close(order_store* store);
int order_store_save(order_store* store, const char* order_id, const char* received_at, const char* payload);
int order_store_update_status(order_store* store, const char* order_id, const char* status, const char* printed_at);
cJSON* order_store_get_orders(order_store* store, int limit, int offset, const char* status_filter);
cJSON* order_store_get_order(order_store* store, const char* order_id);
char* order_store_get_payload(order_store* store, const char* order_id);
// Marks every order still "pending" as "failed" (an interrupted print).
// Returns a new JSON array of the identifiers it changed (the caller owns it), or null on error.
cJSON* order_store_fail_pending_ids(order_store* store);
// The same, returning only how many orders it changed, or -1.
int order_store_fail_pending(order_store* store);
