// Desktop layer of a build without GTK: no tray, no file picker.
#include "platform/platform.h"

int platform_tray_available() { return 0; }
int platform_tray_init(service_state*) { return 0; }
void platform_tray_run() {}
void platform_tray_quit() {}
void platform_tray_update_status(int) {}
int platform_pick_file(const char*, const char*, char*, int) { return -1; }
