/*
 * Checks that with the level set to INFO, log_write drops DEBUG and writes every other level to
 * stderr as one line of time, [module], level and message.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "core/log.h"
#include "support/capture.h"

TEST(Log, LineFormatAndLevels) {
  log_set_level(KC_LOG_INFO);
  struct Case {
    int level;
    const char* expected;  // regex of the whole output, or "" for nothing
  } cases[] = {
      {KC_LOG_DEBUG, ""},
      {KC_LOG_INFO, R"(\d\d:\d\d:\d\d \[main\] INFO: hello 42\n)"},
      {KC_LOG_WARN, R"(\d\d:\d\d:\d\d \[main\] WARN: hello 42\n)"},
      {KC_LOG_ERROR, R"(\d\d:\d\d:\d\d \[main\] ERROR: hello 42\n)"},
  };
  for (const auto& c : cases) {
    std::string out = capture_stderr([&] { log_write(c.level, "main", "hello %d", 42); });
    // An empty pattern means no output at all.
    if (!*c.expected) {
      EXPECT_EQ(out, "") << "level " << c.level;
    } else {
      EXPECT_TRUE(std::regex_match(out, std::regex(c.expected))) << out;
    }
  }
}
