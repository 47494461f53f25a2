// Process entry: command line, start-up, the run mode (tray or headless) and shutdown.
#include <curl/curl.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "core/log.h"
#include "core/service.h"
#include "core/version.h"
#include "platform/platform.h"

// Set to 1 by signal_handler; read only by interrupt_watcher below.
int g_interrupted = 0;

void signal_handler(int sig);
void* service_thread_func(void* arg);

namespace {

constexpr const char* TAG = "main";
constexpr const char* USAGE = "Usage: KestrovaClient [--headless] [--config path.json] [--version]\n";

// Owned by main for the whole life of the process; the service gets a pointer.
client_config g_config;

// The signal handler may only store flags. This thread finishes its work:
// - it keeps the service's running flag cleared once a signal came, so that a
//   signal arriving before service_start has set the flag is not lost;
// - in tray mode it asks the desktop event loop to end, and keeps asking until
//   the loop has returned, in case the signal came before the loop ran.
int g_watcher_done = 0;
int g_tray_mode = 0;

void* interrupt_watcher(void*) {
  while (!__atomic_load_n(&g_watcher_done, __ATOMIC_ACQUIRE)) {
    if (__atomic_load_n(&g_interrupted, __ATOMIC_ACQUIRE)) {
      g_service.running.store(0);  // std::atomic<int> (service.h)
      if (__atomic_load_n(&g_tray_mode, __ATOMIC_ACQUIRE)) platform_tray_quit();
    }
    platform_sleep_ms(100);
  }
  return nullptr;
}

void install_signal_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = signal_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void free_sections() {
  cJSON_Delete(g_config.sections);
  g_config.sections = nullptr;
}

void run_tray() {
  platform_sleep_ms(1500);
  if (__atomic_load_n(&g_interrupted, __ATOMIC_ACQUIRE)) return;
  char url[128];
  std::snprintf(url, sizeof url, "http://localhost:%d", g_config.dashboard_port);
  platform_open_browser(url);
  platform_tray_init(&g_service);
  __atomic_store_n(&g_tray_mode, 1, __ATOMIC_RELEASE);
  platform_tray_run();
  __atomic_store_n(&g_tray_mode, 0, __ATOMIC_RELEASE);
}

}  // namespace

void* service_thread_func(void* arg) {
  service_start(static_cast<service_state*>(arg));
  return nullptr;
}

// Only stores two ints: no logging, no locks.
void signal_handler(int sig) {
  (void)sig;
  g_service.running = 0;
  __atomic_store_n(&g_interrupted, 1, __ATOMIC_RELEASE);
}

int main(int argc, char** argv) {
  bool headless = false;
  const char* config_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(arg, "--config") == 0) {
      if (i + 1 < argc) config_path = argv[++i];
    } else if (std::strcmp(arg, "--version") == 0) {
      std::printf("KestrovaClient %s\n", KC_VERSION);
      return 0;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(USAGE, stdout);
      return 0;
    }
  }

  config_load(&g_config, config_path);

  char dashboard_url[128];
  std::snprintf(dashboard_url, sizeof dashboard_url, "http://localhost:%d", g_config.dashboard_port);

  if (platform_check_single_instance() == 1) {
    if (!headless) platform_open_browser(dashboard_url);
    free_sections();
    return 0;
  }
  platform_raise_fd_limit();

  log_set_level(KC_LOG_INFO);
  log_write(KC_LOG_INFO, TAG, "KestrovaClient %s starting...", KC_VERSION);

  if (platform_net_init() != 0) {
    log_write(KC_LOG_ERROR, TAG, "Network init failed");
    free_sections();
    return 1;
  }
  curl_global_init(CURL_GLOBAL_ALL);

  const bool first_run = g_config.server_url[0] == '\0';

  if (service_init(&g_service, &g_config, config_path) != 0) {
    log_write(KC_LOG_ERROR, TAG, "Service init failed");
    curl_global_cleanup();
    platform_net_cleanup();
    free_sections();
    return 1;
  }
  install_signal_handlers();
  pthread_t watcher;
  const bool watching = kc_thread_create(&watcher, interrupt_watcher, nullptr) == 0;

  if (!headless && !platform_tray_available()) {
    log_write(KC_LOG_WARN, TAG,
              "No desktop tray available (built without GTK, or neither DISPLAY nor WAYLAND_DISPLAY is set); "
              "running headless");
    headless = true;
  }

  if (!headless) {
    pthread_t service_thread;
    if (kc_thread_create(&service_thread, service_thread_func, &g_service) != 0) {
      log_write(KC_LOG_ERROR, TAG, "Failed to create service thread");
      __atomic_store_n(&g_watcher_done, 1, __ATOMIC_RELEASE);
      if (watching) kc_thread_join(watcher);
      service_stop(&g_service);
      curl_global_cleanup();
      platform_net_cleanup();
      free_sections();
      return 1;
    }
    run_tray();
    g_service.running = 0;
    kc_thread_join(service_thread);
  } else {
    log_write(KC_LOG_INFO, TAG, "Running in headless mode");
    if (first_run) log_write(KC_LOG_INFO, TAG, "First run — configure at http://localhost:%d", g_config.dashboard_port);
    service_start(&g_service);
  }
  __atomic_store_n(&g_watcher_done, 1, __ATOMIC_RELEASE);
  if (watching) kc_thread_join(watcher);

  service_stop(&g_service);
  curl_global_cleanup();
  platform_net_cleanup();
  free_sections();
  log_write(KC_LOG_INFO, TAG, "Goodbye");
  return 0;
}
