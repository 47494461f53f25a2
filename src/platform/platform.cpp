// Platform services on Linux: the per-user data folder, the executable's folder,
// the single-instance lock, the open-file limit, sleeping and opening a URL.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/log.h"

namespace {

constexpr const char* TAG = "platform";
constexpr const char* CA_BUNDLE = "/etc/ssl/cert.pem";

char g_config_dir[512];
char g_exe_dir[512];
int g_lock_fd = -1;

}  // namespace

const char* platform_config_dir() {
  if (g_config_dir[0]) return g_config_dir;
  const char* home = std::getenv("HOME");
  if (!home) home = "/tmp";
  std::snprintf(g_config_dir, sizeof g_config_dir, "%s/.kestrova-client", home);
  mkdir(g_config_dir, 0755);  // an existing folder is the normal case
  return g_config_dir;
}

const char* platform_get_exe_dir() {
  if (g_exe_dir[0]) return g_exe_dir;
  // Read one byte more than the buffer holds, so that a path which does not fit
  // (with its terminating zero) is recognised instead of silently cut.
  char path[sizeof g_exe_dir + 1];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof g_exe_dir) {
    std::snprintf(g_exe_dir, sizeof g_exe_dir, "%s", ".");
    return g_exe_dir;
  }
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash) *slash = '\0';
  std::memcpy(g_exe_dir, path, std::strlen(path) + 1);  // fits: n < sizeof g_exe_dir
  return g_exe_dir;
}

int platform_net_init() { return 0; }

void platform_net_cleanup() {}

const char* platform_ca_bundle() {
  // Where the file is missing (Debian keeps its authorities elsewhere), null tells
  // the HTTP library to use the system's own store.
  return access(CA_BUNDLE, R_OK) == 0 ? CA_BUNDLE : nullptr;
}

int platform_raise_fd_limit() {
  struct rlimit lim;
  int rc = getrlimit(RLIMIT_NOFILE, &lim);
  if (rc != 0) return rc;
  if (lim.rlim_cur >= 1024) return 0;
  lim.rlim_cur = lim.rlim_max < 1024 ? lim.rlim_max : 1024;
  return setrlimit(RLIMIT_NOFILE, &lim);
}

void platform_sleep_ms(int ms) {
  if (ms <= 0) return;
  struct timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // A signal handler interrupting the sleep does not shorten it.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int platform_check_single_instance() {
  if (g_lock_fd >= 0) return 0;  // this process already holds the lock
  char path[600];
  std::snprintf(path, sizeof path, "%s/client.lock", platform_config_dir());
  // Close-on-exec: a browser started by us must not inherit the descriptor, or
  // it would keep the lock after this process has gone.
  g_lock_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (g_lock_fd < 0) {
    log_write(KC_LOG_WARN, TAG, "Failed to open lock file %s; continuing startup", path);
    return 0;
  }
  if (flock(g_lock_fd, LOCK_EX | LOCK_NB) != 0) {
    close(g_lock_fd);
    g_lock_fd = -1;
    return 1;
  }
  return 0;
}

void platform_open_browser(const char* url) {
  if (!url) return;
  // Everything the children need is prepared before fork: after it, only
  // async-signal-safe calls are made.
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(url), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    log_write(KC_LOG_WARN, TAG, "Cannot start xdg-open: %s", std::strerror(errno));
    return;
  }
  if (pid == 0) {
    // Middle child: start the opener and leave at once, so that the opener is
    // adopted by init and never becomes our zombie.
    pid_t opener = fork();
    if (opener == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        if (devnull > STDERR_FILENO) close(devnull);
      }
      setsid();
      execvp(argv[0], argv);
      _exit(127);
    }
    _exit(opener < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}
