// Sends this process's standard error (where log_write writes) to a file for the life of the
// object, so that a test can wait for log lines while the code under test runs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/sandbox.h"

class stderr_capture {
 public:
  explicit stderr_capture(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    dup2(fd, 2);
    close(fd);
  }
  ~stderr_capture() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    // Replay what was logged when the test failed.
    std::string text = read_file(path_);
    if (::testing::Test::HasFailure() && !text.empty()) fprintf(stderr, "---- captured log ----\n%s----------------------\n", text.c_str());
  }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;

  std::string text() const { return read_file(path_); }
  size_t count(const std::string& s) const { return count_occurrences(text(), s); }
  // Waits until `s` occurs at least n times; true when it did.
  bool wait_for(const std::string& s, double seconds, size_t n = 1) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    do {
      if (count(s) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return count(s) >= n;
  }

 private:
  std::string path_;
  int saved_ = -1;
};
