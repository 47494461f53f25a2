// Printer transport: dispatch to TCP or USB, and the raw TCP path.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "printer/printer.h"

namespace {

struct addrinfo_deleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using addrinfo_ptr = std::unique_ptr<addrinfo, addrinfo_deleter>;

// Closes a socket descriptor on scope exit unless released.
class socket_guard {
 public:
  explicit socket_guard(int fd) : fd_(fd) {}
  ~socket_guard() {
    if (fd_ >= 0) close(fd_);
  }
  socket_guard(const socket_guard&) = delete;
  socket_guard& operator=(const socket_guard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Waits until fd is writable, at most timeout_seconds. poll() rather than select(): descriptors above
// FD_SETSIZE are normal once the open-file limit has been raised. Returns 1 writable, 0 time-out or error.
int wait_writable(int fd, int timeout_seconds) {
  if (timeout_seconds < 0) return 0;  // a negative wait is refused, like select() with a negative time
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    return 1;  // writable, or an error condition that SO_ERROR reports
  }
}

}  // namespace

int printer_send(const escpos_buf* buf, const printer_config* printer) {
  if (!buf || !buf->data || buf->length == 0) {
    log_write(KC_LOG_ERROR, "printer", "No data to print");
    return -1;
  }
  if (!printer) return -1;
  if (strcmp(printer->connection_type, "usb") == 0) {
    if (printer->vendor_id < 0 || printer->product_id < 0) {
      log_write(KC_LOG_ERROR, "printer", "USB printer %s: missing vendor/product ID", printer->name);
      return -1;
    }
    // Whole seconds to milliseconds, kept inside int for very large settings.
    long long ms = static_cast<long long>(printer->timeout_seconds) * 1000;
    ms = std::clamp<long long>(ms, INT_MIN, INT_MAX);
    return printer_usb_send(buf->data, buf->length, printer->vendor_id, printer->product_id, static_cast<int>(ms));
  }
  if (printer->host[0] == '\0') {
    log_write(KC_LOG_ERROR, "printer", "Network printer %s: no host configured", printer->name);
    return -1;
  }
  return printer_net_send(buf->data, buf->length, printer->host, printer->port, printer->timeout_seconds);
}

int printer_check_reachable(const printer_config* printer) {
  if (!printer) return 0;
  if (strcmp(printer->connection_type, "usb") == 0) {
    return printer_usb_check_reachable(printer->vendor_id & 0xFFFF, printer->product_id & 0xFFFF);
  }
  int timeout = printer->timeout_seconds > 0 ? printer->timeout_seconds : 3;
  return printer_net_check_reachable(printer->host, printer->port, timeout);
}

int connect_with_timeout(const char* host, int port, int timeout_seconds) {
  char port_text[16];
  snprintf(port_text, sizeof port_text, "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (!host || getaddrinfo(host, port_text, &hints, &found) != 0 || !found) {
    if (found) freeaddrinfo(found);
    log_write(KC_LOG_ERROR, "printer-net", "Cannot resolve %s", host ? host : "");
    return -1;
  }
  addrinfo_ptr list(found);

  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    socket_guard sock(socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (sock.get() < 0) continue;
    int flags = fcntl(sock.get(), F_GETFL, 0);
    if (flags < 0 || fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) < 0) continue;
    if (connect(sock.get(), a->ai_addr, a->ai_addrlen) < 0 && errno != EINPROGRESS) continue;
    if (!wait_writable(sock.get(), timeout_seconds)) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) continue;
    if (fcntl(sock.get(), F_SETFL, flags) < 0) continue;
    return sock.release();
  }
  return -1;
}

int printer_net_send(const uint8_t* data, size_t len, const char* host, int port, int timeout_seconds) {
  socket_guard sock(connect_with_timeout(host, port, timeout_seconds));
  if (sock.get() < 0) {
    log_write(KC_LOG_ERROR, "printer-net", "Cannot connect to %s:%d", host ? host : "", port);
    return -1;
  }
  // A printer that accepts the connection and stops reading must not hold the send for ever: when
  // the printer takes no byte for max(timeout_seconds, floor) seconds, the send fails.
  const int stall_seconds = std::max(timeout_seconds, PRINTER_SEND_TIMEOUT_FLOOR_SECONDS);
  size_t off = 0;
  while (off < len) {
    // MSG_NOSIGNAL: a reset connection fails this write instead of raising SIGPIPE.
    ssize_t n = send(sock.get(), data + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);  // short writes are normal; go on with the rest
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(sock.get(), stall_seconds)) continue;
    log_write(KC_LOG_ERROR, "printer-net", "Send failed to %s:%d", host, port);
    return -1;
  }
  close(sock.release());
  log_write(KC_LOG_INFO, "printer-net", "Sent %zu bytes to %s:%d", len, host, port);
  return 0;
}

int printer_net_check_reachable(const char* host, int port, int timeout_seconds) {
  int fd = connect_with_timeout(host, port, timeout_seconds);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}
