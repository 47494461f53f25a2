// STUB: delete when the transport lands.
#include "printer/printer.h"
// Each function ignores its arguments and reports failure: the sends and connect_with_timeout
// return -1, and both reachability checks return 0 (not reachable).
int printer_send(const escpos_buf*, const printer_config*) { return -1; }
int printer_check_reachable(const printer_config*) { return 0; }
int connect_with_timeout(const char*, int, int) { return -1; }
int printer_net_send(const uint8_t*, size_t, const char*, int, int) { return -1; }
int printer_net_check_reachable(const char*, int, int) { return 0; }
int printer_usb_send(const uint8_t*, size_t, int, int, int) { return -1; }
int printer_usb_check_reachable(int, int) { return 0; }
