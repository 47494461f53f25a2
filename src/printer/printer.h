// Printer transport (raw TCP and USB bulk OUT) and printer discovery.
#pragma once

#include <cjson/cJSON.h>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "receipt/escpos.h"

int printer_send(const escpos_buf* buf, const printer_config* printer);
int printer_check_reachable(const printer_config* printer);
int connect_with_timeout(const char* host, int port, int timeout_seconds);
int printer_net_send(const uint8_t* data, size_t length, const char* host, int port, int timeout_seconds);
int printer_net_check_reachable(const char* host, int port, int timeout_seconds);
int printer_usb_send(const uint8_t* data, size_t length, int vendor_id, int product_id, int timeout_ms);
int printer_usb_check_reachable(int vendor_id, int product_id);

// A connected printer that stops reading fails a network send once one blocked write has waited
// max(timeout_seconds, this floor) seconds.
constexpr int PRINTER_SEND_TIMEOUT_FLOOR_SECONDS = 10;
// Transfer time-out of a USB send whose time-out is 0 or less (libusb would read 0 as "no limit").
constexpr unsigned int PRINTER_USB_DEFAULT_TIMEOUT_MS = 5000;

// The shared libusb context of the transport, created by the first USB call and kept for the
// process's life; g_usb_inited is set once it exists.
struct libusb_context;
extern libusb_context* g_usb_ctx;
extern std::atomic<int> g_usb_inited;

// Discovery: a new JSON array of discovered printer entries (the caller owns it).
cJSON* discover_printers();
