// Printer transport (raw TCP and USB bulk OUT) and printer discovery.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>

#include "config/config.h"
#include "receipt/escpos.h"

int printer_send(const escpos_buf* buf, const printer_config* printer);
int printer_check_reachable(const printer_config* printer);
int connect_with_timeout(const char* host, int port, int timeout_seconds);
int printer_net_send(const uint8_t* data, size_t length, const char* host, int port, int timeout_seconds);
int printer_net_check_reachable(const char* host, int port, int timeout_seconds);
int printer_usb_send(const uint8_t* data, size_t length, int vendor_id, int product_id, int timeout_ms);
int printer_usb_check_reachable(int vendor_id, int product_id);

// Discovery: a new JSON array of discovered printer entries (the caller owns it).
cJSON* discover_printers();
