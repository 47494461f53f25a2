// The virtual-printer program: files per connection, and the misbehaviour
// options the transport tests rely on (refuse, stall, reset after N bytes,
// delayed reads). Runs in the test's own loopback-only namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "escpos_decode.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;

// Unlike virtual_printer, no --host is passed, and the port is parsed only when the output starts
// with the listening prefix. rfind(prefix, 0) == 0 is a starts-with test.
struct printer {
  sandbox_dir dir;
  std::unique_ptr<child_process> proc;
  int port = 0;

  explicit printer(std::vector<std::string> extra) {
    std::vector<std::string> argv = {std::string(KC_BIN_DIR) + "/virtual-printer", "--port", "0", "--out",
                                     dir.path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<child_process>(argv, dir.file("printer.log"));
    EXPECT_TRUE(proc->wait_for_output("listening 127.0.0.1:", 10s)) << proc->output();
    const std::string out = proc->output();
    const std::string prefix = "listening 127.0.0.1:";
    if (out.rfind(prefix, 0) == 0) port = atoi(out.c_str() + prefix.size());
    EXPECT_GT(port, 0) << out;
  }

  int connect_to() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // A failed connect is only recorded, and the descriptor is returned either way.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    return fd;
  }
};

std::string receipt_bytes() {
  // The pieces are assembled with explicit lengths because the stream contains NUL bytes, which
  // would end a plain string literal early.
  std::string s = "\x1b@\x1b" "a\x01" "Hello printer\n";
  s += std::string("\x1d\x76\x30\x00\x02\x00\x02\x00", 8) + std::string("\xF0\x0F\x0F\xF0", 4);
  s += "\x1b" "a" + std::string(1, '\0') + "\n\x1b" "d\x05\x1dV" + std::string(1, '\0');
  return s;
}

void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. The loop
    // resends whatever a partial send left over. The ASSERT returns only from send_all, not from
    // the test.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << strerror(errno);
    off += size_t(n);
  }
}

TEST(VirtualPrinter, KeepsEachConnectionWithTranscriptAndPicture) {
  printer p({});
  const std::string stream = receipt_bytes();
  for (int conn = 1; conn <= 2; ++conn) {
    int fd = p.connect_to();
    // In pieces, cutting through the raster header.
    send_all(fd, stream.substr(0, 20));
    // The pause makes the first 20 bytes likely to arrive in a separate read, so the split really
    // lands inside the stream.
    std::this_thread::sleep_for(20ms);
    send_all(fd, stream.substr(20));
    close(fd);
    char done[64];
    // %04d gives names like conn-0001, which must match the program's file and log names.
    snprintf(done, sizeof done, "conn-%04d closed %zu bytes", conn, stream.size());
    ASSERT_TRUE(p.proc->wait_for_output(done, 10s)) << p.proc->output();
    char base[32];
    snprintf(base, sizeof base, "conn-%04d", conn);
    EXPECT_EQ(read_file(p.dir.file(std::string(base) + ".bin")), stream);
    // The expected transcript comes from the same decoder, so this checks that the program stores
    // what the decoder produces.
    auto d = escpos_decode(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    EXPECT_EQ(read_file(p.dir.file(std::string(base) + ".txt")), d.transcript);
    // These are the eight bytes every PNG file begins with.
    EXPECT_EQ(read_file(p.dir.file(std::string(base) + ".png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
  EXPECT_NE(read_file(p.dir.file("conn-0001.txt")).find("Hello printer\n{RASTER 16x2}"), std::string::npos);
  // Exit status 0 after SIGTERM shows that the program shut down cleanly.
  p.proc->signal(SIGTERM);
  EXPECT_EQ(p.proc->wait_exit(5s), 0);
}

TEST(VirtualPrinter, RefuseClosesAtOnce) {
  printer p({"--refuse"});
  int fd = p.connect_to();
  pollfd pf{fd, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 5000), 1);
  char c;
  // A result of 0 is an orderly close and a negative result is a reset. Either one means the
  // connection was dropped without data.
  EXPECT_LE(recv(fd, &c, 1, 0), 0);
  close(fd);
  EXPECT_TRUE(p.proc->wait_for_output("conn-0001 refused", 5s));
  EXPECT_FALSE(file_exists(p.dir.file("conn-0001.bin")));
}

TEST(VirtualPrinter, ResetAfterNBytesKeepsExactlyThoseBytes) {
  printer p({"--reset-after", "100"});
  int fd = p.connect_to();
  std::string big(4 << 20, 'x');
  // Giving the first 100 bytes distinct letters means a stored slice that is shifted or taken from
  // the wrong place will not compare equal.
  for (size_t i = 0; i < 100; ++i) big[i] = char('a' + i % 26);
  int err = 0;
  for (size_t off = 0; off < big.size();) {
    ssize_t n = send(fd, big.data() + off, std::min<size_t>(65536, big.size() - off), MSG_NOSIGNAL);
    if (n < 0) {
      err = errno;
      break;
    }
    off += size_t(n);
  }
  // Which error appears depends on when the reset reaches the sender. If all 4 MiB go through, err
  // stays 0 and this check fails.
  EXPECT_TRUE(err == ECONNRESET || err == EPIPE) << strerror(err);
  close(fd);
  ASSERT_TRUE(p.proc->wait_for_output("conn-0001 reset after 100 bytes", 10s)) << p.proc->output();
  EXPECT_EQ(read_file(p.dir.file("conn-0001.bin")), big.substr(0, 100));
}

TEST(VirtualPrinter, StallAcceptsAndNeverReads) {
  printer p({"--stall"});
  int fd = p.connect_to();
  // Non-blocking sends stop with EAGAIN once the local send buffer and the peer's receive window
  // are full, which happens only if the peer never reads.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string chunk(65536, 'x');
  size_t sent = 0;
  bool blocked = false;
  // The loop is capped at 1000 chunks of 64 KiB, so a peer that does read ends the test instead of
  // hanging it.
  for (int i = 0; i < 1000 && !blocked; ++i) {
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The window may open a little more once; wait and try again before concluding.
      pollfd pf{fd, POLLOUT, 0};
      blocked = poll(&pf, 1, 300) == 0;
      continue;
    }
    ASSERT_GT(n, 0) << strerror(errno);
    sent += size_t(n);
  }
  EXPECT_TRUE(blocked) << sent << " bytes went out";
  EXPECT_TRUE(p.proc->wait_for_output("conn-0001 open", 5s));
  close(fd);
  p.proc->signal(SIGTERM);
  EXPECT_EQ(p.proc->wait_exit(5s), 0);
  // A stalled connection is reported as closed with 0 bytes at shutdown, because the program never
  // read from it.
  EXPECT_NE(p.proc->output().find("conn-0001 closed 0 bytes (stalled)"), std::string::npos);
}

TEST(VirtualPrinter, DelayedReadsStillReceiveEverything) {
  printer p({"--delay-ms", "30"});
  int fd = p.connect_to();
  std::string data;
  for (int i = 0; i < 5; ++i) {
    // Each piece is 1000 copies of a different digit, so the final comparison also catches
    // reordering. Five pieces give the 5000 bytes awaited below.
    std::string piece(1000, char('0' + i));
    send_all(fd, piece);
    data += piece;
    std::this_thread::sleep_for(10ms);
  }
  close(fd);
  ASSERT_TRUE(p.proc->wait_for_output("conn-0001 closed 5000 bytes", 10s)) << p.proc->output();
  EXPECT_EQ(read_file(p.dir.file("conn-0001.bin")), data);
}

TEST(VirtualPrinter, BadOptionsExitWithStatus2) {
  sandbox_dir dir;
  // Each set must be rejected with status 2: a port above 65535, an unknown option, --refuse
  // together with --stall, and --reset-after without a value.
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "70000"}, {"--bogus"},
                                        {"--refuse", "--stall"}, {"--reset-after"}}) {
    args.insert(args.begin(), std::string(KC_BIN_DIR) + "/virtual-printer");
    child_process c(args, dir.file("bad.log"));
    // args[1] is the first option after the program path, which names the failing set in the
    // message.
    EXPECT_EQ(c.wait_exit(5s), 2) << args[1];
  }
}

}  // namespace
