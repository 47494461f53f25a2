// Runs one platform service in a process of its own (the folders and the lock are
// kept per process) and prints the result on standard output.
//   platform_probe [--unset-home] config-dir | exe-dir | lock [hold] | fd-limit SOFT HARD | browser URL
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

int main(int argc, char** argv) {
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--unset-home") == 0) {
    unsetenv("HOME");
    ++i;
  }
  if (i >= argc) return 2;
  const char* cmd = argv[i++];
  if (std::strcmp(cmd, "config-dir") == 0) {
    std::printf("%s\n", platform_config_dir());
  } else if (std::strcmp(cmd, "exe-dir") == 0) {
    std::printf("%s\n", platform_get_exe_dir());
  } else if (std::strcmp(cmd, "lock") == 0) {
    std::printf("lock=%d\n", platform_check_single_instance());
    std::fflush(stdout);
    if (i < argc && std::strcmp(argv[i], "hold") == 0) pause();  // until killed
  } else if (std::strcmp(cmd, "lock-and-browser") == 0 && i < argc) {
    std::printf("lock=%d\n", platform_check_single_instance());
    platform_open_browser(argv[i]);
    std::printf("opened\n");
  } else if (std::strcmp(cmd, "fd-limit") == 0 && i + 1 < argc) {
    struct rlimit lim;
    lim.rlim_cur = std::strtoul(argv[i], nullptr, 10);
    lim.rlim_max = std::strtoul(argv[i + 1], nullptr, 10);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      std::perror("setrlimit");
      return 3;
    }
    int rc = platform_raise_fd_limit();
    getrlimit(RLIMIT_NOFILE, &lim);
    std::printf("rc=%d soft=%lu hard=%lu\n", rc, static_cast<unsigned long>(lim.rlim_cur),
                static_cast<unsigned long>(lim.rlim_max));
  } else {
    return 2;
  }
  return 0;
}
