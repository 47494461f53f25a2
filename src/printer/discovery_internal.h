// Internals of printer discovery, shared with the tests and the fuzz target.
// Not part of the printer module's API (printer.h).
#pragma once

#include <cjson/cJSON.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#define DISCOVERY_PROBE_PORT 9100
#define DISCOVERY_MAX_TARGETS 254
#define DISCOVERY_MAX_WORKERS 16
#define DISCOVERY_PROBE_TIMEOUT_MS 300
#define DISCOVERY_MDNS_TURNS 20
#define DISCOVERY_MDNS_TURN_MS 100
#define DISCOVERY_MDNS_MAX_DATAGRAM 4096

struct scan_target {
  char address[32];
};

struct scan_result {
  char address[32];
  int open;  // 1 when port 9100 accepted the connection
};

// Shared by the worker threads of one subnet probe.
struct scan_context {
  scan_target* targets;
  scan_result* results;
  int count;
  int next_index;  // guarded by mutex
  pthread_mutex_t mutex;
};

// Fills ctx->targets with a.b.c.1 .. a.b.c.254 except a.b.c.own and resets the
// results; returns the number of targets. Both lists must hold 254 slots.
int discovery_fill_targets(scan_context* ctx, unsigned a, unsigned b, unsigned c, unsigned own);
// Worker body: probes targets until none is left. Returns null.
void* scan_worker_thread(void* ctx);

// The three searches of discover_printers, each appending to result.
void discovery_scan_subnet(cJSON* result, unsigned a, unsigned b, unsigned c, unsigned own);
void discovery_mdns_query(cJSON* result);
void discovery_enumerate_usb(cJSON* result);

// Writes the 44-byte PTR query for "_pdl-datastream._tcp.local" into out;
// returns its length, or -1 when it does not fit.
int mdns_build_query(uint8_t* out, size_t capacity);
// Reads one mDNS reply of n bytes and appends an "mdns" network entry for every
// IPv4 address record whose address is not yet in result. Never reads past data[n-1].
void mdns_parse_reply(const uint8_t* data, size_t n, cJSON* result);

// New network entry {"connection_type":"network","host":...,"port":9100,...}.
cJSON* discovery_network_entry(const char* host, const char* source);
// Display name of a USB vendor in the known vendor table, or null.
const char* discovery_vendor_name(uint16_t vendor_id);

// Sort key of one entry ("net:<host>:<port>" or "usb:<vid>:<pid>"), at most 127 characters.
void printer_sort_key(const cJSON* item, char out[128]);
// qsort comparator over cJSON* elements.
int compare_printer_items(const void* a, const void* b);
// Reorders the entries of array by their sort keys.
void discovery_sort(cJSON* array);
