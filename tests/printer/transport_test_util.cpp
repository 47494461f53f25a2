#include "transport_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "config/config.h"
#include "core/json_util.h"
#include "receipt/escpos.h"

namespace kc_test {

namespace {

// Throws std::runtime_error when the socket cannot be made, bound or put into listening. Port 0
// lets the kernel choose a port, which getsockname then reports through bound_port. rcvbuf <= 0
// keeps the system's default receive buffer.
int listen_on(const char* addr, int port, int backlog, int rcvbuf, int* bound_port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(fd, backlog) < 0) {
    close(fd);
    throw std::runtime_error(std::string("bind/listen ") + addr + ": " + strerror(errno));
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *bound_port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

tcp_test_printer::tcp_test_printer(mode m, size_t limit, const char* addr, int port) : mode_(m), limit_(limit) {
  // A small receive buffer lets a stalled printer fill up quickly.
  listen_fd_ = listen_on(addr, port, 16, m == mode::stall ? 4096 : 0, &port_);
  // The pipe must exist before the thread starts, because run() polls its read end from its first
  // iteration.
  if (pipe(stop_pipe_) < 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

// The byte written to the stop pipe wakes run() in either of its polls. Joining before the closes
// keeps the thread from polling descriptors that have already gone.
tcp_test_printer::~tcp_test_printer() {
  (void)!write(stop_pipe_[1], "x", 1);
  thread_.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

// Connections are served one after another on this thread, so a second connection waits in the
// backlog until the first one ends.
void tcp_test_printer::run() {
  std::vector<int> held;
  bool first = true;
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, is simply retried.
    if (poll(p, 2, -1) < 0) continue;
    // The stop pipe is checked before accept, so shutdown wins even when a connection is pending
    // at the same moment.
    if (p[1].revents) break;
    int c = accept(listen_fd_, nullptr, nullptr);
    if (c < 0) continue;
    accepted_++;
    if (mode_ == mode::stall) {
      held.push_back(c);  // never read; closed when the printer goes away
      continue;
    }
    std::vector<uint8_t> got;
    uint8_t chunk[65536];
    for (;;) {
      size_t want = sizeof chunk;
      // The read size is clamped to what remains of the limit. With limit 100, reads stop once 100
      // bytes are held, and want becomes 0 and ends the loop. A limit of 0 resets the connection
      // without reading anything.
      if (mode_ == mode::reset_after) want = std::min(want, limit_ - got.size());
      if (want == 0) break;
      pollfd q[2] = {{c, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(q, 2, -1) < 0) continue;
      if (q[1].revents) break;
      ssize_t n = read(c, chunk, want);
      // In collect mode the connection ends at EOF, at a read error, or when the stop pipe fires.
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    if (mode_ == mode::reset_after) {
      linger lg{1, 0};  // close with RST
      setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(c);
    // Only the first connection is published. Later ones are read and dropped, and are counted
    // only in accepted_.
    if (first) {
      std::lock_guard<std::mutex> lock(mu_);
      data_ = std::move(got);
      done_ = true;
      first = false;
      cv_.notify_all();
    }
  }
  for (int fd : held) close(fd);
}

// Returns a copy of whatever has been published, which is empty if the wait times out. Stall mode
// never sets done_, so in that mode this call waits the full wait_ms and returns nothing.
std::vector<uint8_t> tcp_test_printer::bytes(int wait_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return done_; });
  return data_;
}

silent_address::silent_address(const char* addr, int port) {
  listen_fd_ = listen_on(addr, port, 0, 0, &port_);
  // With a backlog of 0 the queue holds one connection; fill it, and the kernel drops further SYNs.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  // Two connects are made: one fills the single queue slot and the other makes sure the queue is
  // full. They are non-blocking so the constructor does not wait on their handshakes.
  for (int i = 0; i < 2; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers_.push_back(c);
  }
  usleep(50 * 1000);  // let the fillers' handshakes settle into the queue
}

silent_address::~silent_address() {
  for (int fd : fillers_) close(fd);
  close(listen_fd_);
}

// The port is free only until something else binds it.
int unused_port() {
  int port = 0;
  int fd = listen_on("127.0.0.1", 0, 1, 0, &port);
  close(fd);  // nothing listens there any more; nothing else in this namespace takes it
  return port;
}

// Fields are zeroed first, and snprintf truncates host and type to their field sizes. Vendor and
// product IDs of -1 mean that no USB identity is set.
printer_config network_printer(const char* host, int port, int timeout_seconds, const char* type) {
  printer_config p{};
  snprintf(p.name, sizeof p.name, "Kitchen");
  snprintf(p.connection_type, sizeof p.connection_type, "%s", type);
  snprintf(p.host, sizeof p.host, "%s", host);
  p.port = port;
  p.timeout_seconds = timeout_seconds;
  p.vendor_id = -1;
  p.product_id = -1;
  return p;
}

std::vector<uint8_t> sample_receipt() {
  static const char* order_text =
      R"({"order_id":"A-1042","timestamp":"2026-01-01T12:00:00Z",)"
      R"("customer_info":{"name":"Sample Customer","phone":"555-0123","note":"No onions please"},)"
      R"("items":[{"item_name":"Sample Pizza","quantity":2,"unit_price":9.99,"category":"Pizza",)"
      R"("modifiers":{"beef":"extra"},"modifier_prices":{"beef":3}},)"
      R"({"item_name":"Iced Tea","quantity":1,"unit_price":5.5,"category":"Beverages"}],)"
      R"("subtotal":31.48,"tax":2.79,"total":34.27})";
  cjson_ptr order(cJSON_Parse(order_text));
  cjson_ptr layout(make_default_sections());
  if (order && layout) {
    // The render width is 48. If parsing, the default layout or rendering fails, or if rendering
    // yields no bytes, the function falls through to the hand-built stream below.
    escpos_buf_ptr buf(escpos_render(layout.get(), order.get(), 48));
    if (buf && buf->data && buf->length > 0) return std::vector<uint8_t>(buf->data, buf->data + buf->length);
  }
  std::vector<uint8_t> out;
  auto add = [&](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  auto text = [&](const char* s) { add(s, strlen(s)); };
  add(CMD_INIT, sizeof CMD_INIT);
  add(CMD_ALIGN_CENTER, sizeof CMD_ALIGN_CENTER);
  add(CMD_DOUBLE_SIZE, sizeof CMD_DOUBLE_SIZE);
  text("Sample Restaurant\n");
  add(CMD_NORMAL_SIZE, sizeof CMD_NORMAL_SIZE);
  add(CMD_ALIGN_LEFT, sizeof CMD_ALIGN_LEFT);
  add(CMD_BOLD_ON, sizeof CMD_BOLD_ON);
  text("Order #A-1042\n");
  add(CMD_BOLD_OFF, sizeof CMD_BOLD_OFF);
  text("2x Sample Pizza                          19.98\n  + beef: extra                            6.00\n");
  // A 384 x 24 dot raster (48 bytes per row).
  add(CMD_RASTER, sizeof CMD_RASTER);
  const uint8_t dims[4] = {48, 0, 24, 0};
  add(dims, sizeof dims);
  // 48 * 24 = 1152 raster bytes follow the four dimension bytes.
  for (int i = 0; i < 48 * 24; ++i) out.push_back(static_cast<uint8_t>((i * 37) ^ (i >> 3)));
  text("TOTAL                                    34.27\n");
  add(CMD_FEED_5, sizeof CMD_FEED_5);
  add(CMD_CUT_PAPER, sizeof CMD_CUT_PAPER);
  return out;
}

// The bytes come from a xorshift32 generator with a fixed seed, keeping the low byte of each step.
// Every call with the same n therefore gives the same bytes, which lets a receiver's copy be
// compared directly.
std::vector<uint8_t> pattern_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace kc_test
