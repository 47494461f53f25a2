// Platform services: folders, single-instance lock, limits, sleeping, the browser,
// and the desktop tray and file picker (a build without GTK answers as headless).
#pragma once

struct service_state;

const char* platform_config_dir();
const char* platform_get_exe_dir();
int platform_net_init();
void platform_net_cleanup();
const char* platform_ca_bundle();
int platform_raise_fd_limit();
void platform_sleep_ms(int ms);
int platform_check_single_instance();
void platform_open_browser(const char* url);

// Desktop tray and file picker.
int platform_tray_available();  // 1 when this build and this session can show a tray
int platform_tray_init(service_state* state);
void platform_tray_run();
void platform_tray_quit();  // ends platform_tray_run from any thread (signals, Quit)
void platform_tray_update_status(int ws_state);
int platform_pick_file(const char* title, const char* extensions, char* out, int out_size);
