#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

int g_min_level = KC_LOG_INFO;

static const char* const level_names[] = {"DEBUG", "INFO", "WARN", "ERROR"};

void log_set_level(int level) { g_min_level = level; }

void log_write(int level, const char* tag, const char* fmt, ...) {
  if (static_cast<unsigned>(level) < static_cast<unsigned>(g_min_level)) return;
  char when[16];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%H:%M:%S", &local);
  const char* name = static_cast<unsigned>(level) < 4 ? level_names[level] : "?";
  // One locked stream operation per piece; lines of different threads may interleave.
  fprintf(stderr, "%s [%s] %s: ", when, tag, name);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  fflush(stderr);
}
