// STUB: replaced by the real process entry.
#include "core/service.h"
#include "core/log.h"
#include <csignal>
static client_config cfg;
int main() { config_load(&cfg, nullptr); if (service_init(&g_service, &cfg, nullptr)) return 1;
  signal(SIGTERM, [](int){ g_service.running = 0; }); service_start(&g_service); service_stop(&g_service);
  log_write(1, "main", "Goodbye"); return 0; }
