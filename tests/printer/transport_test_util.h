// Helpers shared by the transport tests: a loopback TCP printer that collects, stalls or resets,
// a "silent" address whose listen queue is full so connection attempts get no answer,
// stderr capture, and a sample receipt.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"

namespace kc_test {

class tcp_test_printer {
 public:
  enum class mode { collect, stall, reset_after };
  // Listens on addr (port 0: any free port). In reset_after mode the connection is reset (RST)
  // once `limit` bytes have arrived.
  explicit tcp_test_printer(mode m, size_t limit = 0, const char* addr = "127.0.0.1", int port = 0);
  ~tcp_test_printer();
  tcp_test_printer(const tcp_test_printer&) = delete;
  tcp_test_printer& operator=(const tcp_test_printer&) = delete;

  int port() const { return port_; }
  // Bytes of the first connection once it has ended (collect mode), or after at most wait_ms.
  std::vector<uint8_t> bytes(int wait_ms = 10000);
  // Number of connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void run();
  mode mode_;
  size_t limit_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<uint8_t> data_;
  std::thread thread_;
};

// An address:port whose listen queue is full: SYNs sent to it are dropped, so a connect waits out
// its whole time-out, as with a printer that is switched off behind a switch.
class silent_address {
 public:
  explicit silent_address(const char* addr = "127.0.0.1", int port = 0);
  ~silent_address();
  silent_address(const silent_address&) = delete;
  silent_address& operator=(const silent_address&) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

// A free TCP port on 127.0.0.1 that nothing listens on.
int unused_port();

printer_config network_printer(const char* host, int port, int timeout_seconds = 2, const char* type = "network");

// A rendered receipt: the renderer's output for a sample order at width 48, or when the renderer
// yields nothing, a hand-made ESC/POS stream of the same kind (text, styles, a raster, cut).
std::vector<uint8_t> sample_receipt();

// A buffer of n bytes in a pattern that shows lost, repeated or reordered bytes.
std::vector<uint8_t> pattern_bytes(size_t n);

}  // namespace kc_test
