// Throughput of printer_net_send on loopback and the cost of a reachability check.
// Run inside a loopback-only namespace (scripts/run-bench.sh does): it listens on 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/json_util.h"
#include "core/log.h"
#include "printer/printer.h"
#include "receipt/escpos.h"

using clock_type = std::chrono::steady_clock;

namespace {

// Returns the seconds elapsed since t0 on the steady clock as a fractional double, so wall-clock
// changes during a run do not skew the rates.
double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// The renderer's receipt for a four-item order at 48 characters.
std::vector<uint8_t> rendered_receipt() {
  // The order is JSON text that is parsed and then rendered with the default section layout at 48
  // columns, so the bytes sent are a real receipt.
  const char* order_text =
      R"({"order_id":"B-2001","timestamp":"2026-01-01T12:00:00Z",)"
      R"("customer_info":{"name":"Sample Customer","phone":"555-0123","note":"Ring the bell"},)"
      R"("items":[{"item_name":"Margherita","quantity":2,"unit_price":11.5,"modifiers":{"basil":"extra"},)"
      R"("modifier_prices":{"basil":0.5}},{"item_name":"Calzone","quantity":1,"unit_price":13},)"
      R"({"item_name":"Tiramisu","quantity":2,"unit_price":6.25},{"item_name":"Iced Tea","quantity":3,"unit_price":3.5}],)"
      R"("subtotal":66,"tax":5.87,"total":71.87})";
  cjson_ptr order(cJSON_Parse(order_text));
  cjson_ptr layout(make_default_sections());
  escpos_buf_ptr buf(escpos_render(layout.get(), order.get(), 48));
  // The bench exits when the renderer yields no buffer or no data, so every later measurement uses
  // a non-empty receipt.
  if (!buf || !buf->data) {
    fprintf(stderr, "renderer gave nothing\n");
    exit(1);
  }
  // Copies the bytes out, because escpos_buf_ptr releases the rendered buffer when this function
  // returns.
  return std::vector<uint8_t>(buf->data, buf->data + buf->length);
}

// A printer that reads and discards everything: the transport's own cost without the virtual
// printer's file writes and decoding.
class drain {
 public:
  drain() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(fd_, 128) < 0) exit(1);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The acceptor polls with a 100 ms timeout, so it sees stop_ within about that time. It serves
    // one connection at a time and reads until EOF or an error before it accepts the next.
    thread_ = std::thread([this] {
      std::vector<char> chunk(1 << 16);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        while (read(c, chunk.data(), chunk.size()) > 0) {
        }
        close(c);
      }
    });
  }
  // stop_ is set first and the thread is joined before the listening socket is closed, so the
  // thread never polls a closed descriptor.
  ~drain() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor's thread writes it while the acceptor thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The virtual printer program on 127.0.0.1 with an ephemeral port.
class virtual_printer {
 public:
  // mkdtemp fills tmpl in place and dir_ copies the result. The child's stdout goes into the pipe,
  // and it runs virtual-printer on port 0. If exec fails, _exit(127) stops the child from running
  // the parent's code.
  virtual_printer() {
    char tmpl[] = "/tmp/kc-bench-transport-XXXXXX";
    dir_ = mkdtemp(tmpl);
    int out[2];
    if (pipe(out) < 0) exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::string bin = std::string(KC_BIN_DIR) + "/virtual-printer";
      execl(bin.c_str(), bin.c_str(), "--host", "127.0.0.1", "--port", "0", "--out", dir_.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    out_fd_ = out[0];  // kept open so the printer's later lines never block on a full pipe... drained below
    // The child holds the only write end, because the parent closed out[1]. This read therefore
    // sees EOF once the child exits, which lets the destructor's join return.
    drainer_ = std::thread([this] {
      char buf[4096];
      while (read(out_fd_, buf, sizeof buf) > 0) {
      }
    });
    auto at = line.find("listening 127.0.0.1:");
    if (at == std::string::npos) {
      fprintf(stderr, "virtual printer did not start: %s\n", line.c_str());
      exit(1);
    }
    port_ = atoi(line.c_str() + at + 20);
  }
  // The child is stopped and reaped first. Only after that does the drainer reach EOF, so it can
  // be joined before the pipe is closed and the directory removed.
  ~virtual_printer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    drainer_.join();
    close(out_fd_);
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int out_fd_ = -1;
  std::thread drainer_;
};

// Sends a size-byte buffer, filled from each byte's index, rounds times. Mean is total bytes over
// total time and best is the fastest single send. For example, 4<<20 bytes three times in 0.03 s
// gives about 419.4 MB/s, and size>>20 prints 4.
void bytes_per_second(const char* peer, int port, size_t size, int rounds) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  double best = 0, total = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = clock_type::now();
    // Any failed send ends the whole bench, with a 5-second timeout per send.
    if (printer_net_send(data.data(), data.size(), "127.0.0.1", port, 5) != 0) exit(1);
    double s = since(t0);
    total += s;
    best = std::max(best, size / s);
  }
  printf("%-16s bytes/s      %8.1f MB/s mean, %8.1f MB/s best (%zu MB x %d sends)\n", peer,
         size * rounds / total / 1e6, best / 1e6, size >> 20, rounds);
}

void receipts_per_second(const char* peer, int port, const std::vector<uint8_t>& receipt, int count) {
  printer_config p{};
  snprintf(p.name, sizeof p.name, "Bench");
  snprintf(p.connection_type, sizeof p.connection_type, "network");
  snprintf(p.host, sizeof p.host, "127.0.0.1");
  p.port = port;
  p.timeout_seconds = 5;
  escpos_buf buf{const_cast<uint8_t*>(receipt.data()), receipt.size(), receipt.size()};
  auto t0 = clock_type::now();
  for (int i = 0; i < count; ++i)
    if (printer_send(&buf, &p) != 0) exit(1);
  double s = since(t0);
  printf("%-16s receipts/s   %8.0f (%d receipts of %zu bytes, %.1f us each)\n", peer, count / s, count,
         receipt.size(), s / count * 1e6);
}

// up is the sum of the check's return values, printed as the number answered reachable.
void reachability_cost(const char* what, int port, int count) {
  int up = 0;
  auto t0 = clock_type::now();
  for (int i = 0; i < count; ++i) up += printer_net_check_reachable("127.0.0.1", port, 3);
  double s = since(t0);
  printf("%-16s reachability %8.1f us per check (%d checks, %d answered reachable)\n", what, s / count * 1e6, count, up);
}

}  // namespace

// Each peer lives in its own block, so its destructor tears it down before the next peer starts.
int main() {
  // With the default action, a write to a peer that has gone away ends the process with SIGPIPE.
  signal(SIGPIPE, SIG_DFL);
  log_set_level(KC_LOG_WARN);  // no "Sent ..." line per send
  std::vector<uint8_t> receipt = rendered_receipt();
  {
    virtual_printer vp;
    bytes_per_second("virtual-printer", vp.port(), 4 << 20, 3);
    receipts_per_second("virtual-printer", vp.port(), receipt, 200);
    reachability_cost("virtual-printer", vp.port(), 200);
  }
  {
    drain d;
    bytes_per_second("drain", d.port(), 64 << 20, 5);
    receipts_per_second("drain", d.port(), receipt, 2000);
    reachability_cost("drain", d.port(), 2000);
  }
  // Nothing listens: the refused case.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Binding to port 0 and then closing obtains a loopback port that nothing is listening on for
  // the refused checks.
  close(fd);
  reachability_cost("refused", ntohs(sa.sin_port), 2000);
  return 0;
}
