// STUB: replaced by the platform services implementation.
#include "platform/platform.h"
#include <unistd.h>
const char* platform_config_dir() { return "/tmp"; }
const char* platform_get_exe_dir() { return "."; }
int platform_net_init() { return 0; }
void platform_net_cleanup() {}
const char* platform_ca_bundle() { return nullptr; }
int platform_raise_fd_limit() { return 0; }
void platform_sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }
int platform_check_single_instance() { return 0; }
void platform_open_browser(const char*) {}
