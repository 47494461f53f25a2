/*
 * Writes one timestamped, tagged, level-named line to standard error, dropping messages below the
 * process-wide minimum level that log_set_level sets. The message is formatted into a stack buffer
 * and formatted a second time into a heap string only when it is longer.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <string>

int g_min_level = KC_LOG_INFO;

static const char* const level_names[] = {"DEBUG", "INFO", "WARN", "ERROR"};

void log_set_level(int level) { g_min_level = level; }

void log_write(int level, const char* tag, const char* fmt, ...) {
  // Both sides are compared as unsigned, so a negative level counts as very large and passes the
  // filter.
  if (static_cast<unsigned>(level) < static_cast<unsigned>(g_min_level)) return;
  char when[16];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%H:%M:%S", &local);
  const char* name = static_cast<unsigned>(level) < 4 ? level_names[level] : "?";

  // The whole line is put together first and written in one call, so lines
  // written by different threads at the same moment never mix.
  char prefix[128];
  int plen = snprintf(prefix, sizeof prefix, "%s [%s] %s: ", when, tag, name);
  // snprintf returns the length it wanted, not what it wrote, so a tag long enough to overflow
  // keeps at most 127 prefix bytes.
  std::string line(prefix, plen > 0 ? std::min<size_t>(plen, sizeof prefix - 1) : 0);
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first vsnprintf consumes ap, so the copy is what allows a second pass. For a 600-character
  // message, n is 600, which is at least 512, so big gets 601 bytes and all 600 characters are
  // appended.
  va_copy(again, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n >= static_cast<int>(sizeof small)) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, again);
    line.append(big.data(), static_cast<size_t>(n));
  } else if (n > 0) {
    line.append(small, static_cast<size_t>(n));
  }
  va_end(again);
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}
