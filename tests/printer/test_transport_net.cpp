// Network printer transport against printers on loopback (each test runs in its own
// loopback-only network namespace).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>

#include "printer/printer.h"
#include "support/sandbox.h"
#include "transport_test_util.h"

using kc_test::network_printer;
using kc_test::pattern_bytes;
using kc_test::tcp_test_printer;
using steady = std::chrono::steady_clock;

namespace {

double seconds_since(steady::time_point t0) {
  return std::chrono::duration<double>(steady::now() - t0).count();
}

escpos_buf view(std::vector<uint8_t>& bytes) { return escpos_buf{bytes.data(), bytes.size(), bytes.size()}; }

std::string fmt(const char* f, const char* host, int port) {
  char line[256];
  snprintf(line, sizeof line, f, host, port);
  return line;
}

class NetTransport : public ::testing::Test {
 protected:
  // The default action of SIGPIPE ends the process: a write to a reset connection must not raise it.
  void SetUp() override { signal(SIGPIPE, SIG_DFL); }
};

}  // namespace

TEST_F(NetTransport, EveryByteArrivesInOrder) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* type;
  } cases[] = {
      {"rendered receipt", kc_test::sample_receipt(), "network"},
      {"one byte", {0x1B}, "network"},
      // Larger than the socket buffers: the write loop goes on after short writes.
      {"8 MB of raster data", pattern_bytes(8 << 20), "network"},
      // Only the exact word "usb" selects USB; anything else is a network printer.
      {"connection type USB", kc_test::sample_receipt(), "USB"},
      {"connection type empty", kc_test::sample_receipt(), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcp_test_printer printer(tcp_test_printer::mode::collect);
    printer_config cfg = network_printer("127.0.0.1", printer.port(), 2, c.type);
    escpos_buf buf = view(c.bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(printer_send(&buf, &cfg), 0);
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<uint8_t> got = printer.bytes();
    EXPECT_EQ(got.size(), c.bytes.size());
    EXPECT_TRUE(got == c.bytes) << "bytes differ";
    EXPECT_NE(log.find("[printer-net] INFO: Sent " + std::to_string(c.bytes.size()) + " bytes to 127.0.0.1:" +
                       std::to_string(printer.port())),
              std::string::npos)
        << log;
    EXPECT_EQ(printer.accepted(), 1);
  }
}

TEST_F(NetTransport, RefusedOrInvalidTargetsFailWithOneCause) {
  const int port = kc_test::unused_port();
  struct Case {
    const char* what;
    const char* host;
    int timeout;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing listens", "127.0.0.1", 2, {fmt("[printer-net] ERROR: Cannot connect to %s:%d", "127.0.0.1", port)}},
      {"negative time-out refuses the wait", "127.0.0.1", -1,
       {fmt("[printer-net] ERROR: Cannot connect to %s:%d", "127.0.0.1", port)}},
      {"unresolvable host", "no-such-printer.invalid", 2,
       {"[printer-net] ERROR: Cannot resolve no-such-printer.invalid",
        fmt("[printer-net] ERROR: Cannot connect to %s:%d", "no-such-printer.invalid", port)}},
  };
  std::vector<uint8_t> bytes = kc_test::sample_receipt();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(printer_net_send(bytes.data(), bytes.size(), c.host, port, c.timeout), -1);
    std::string log = testing::internal::GetCapturedStderr();
    for (auto& l : c.lines) EXPECT_NE(log.find(l), std::string::npos) << log;
    EXPECT_EQ(log.find("Sent "), std::string::npos);
  }
  // A negative time-out refuses the wait even when a printer is there.
  tcp_test_printer printer(tcp_test_printer::mode::collect);
  EXPECT_EQ(printer_net_send(bytes.data(), bytes.size(), "127.0.0.1", printer.port(), -1), -1);
}

TEST_F(NetTransport, NothingToPrintOpensNoSocket) {
  tcp_test_printer printer(tcp_test_printer::mode::collect);
  printer_config cfg = network_printer("127.0.0.1", printer.port());
  uint8_t byte = 0x1B;
  escpos_buf no_data{nullptr, 5, 0};
  escpos_buf empty{&byte, 0, 1};
  const escpos_buf* cases[] = {nullptr, &no_data, &empty};
  for (const escpos_buf* b : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(printer_send(b, &cfg), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[printer] ERROR: No data to print"), std::string::npos) << log;
  }
  // Give a stray connection time to show up before looking.
  usleep(200 * 1000);
  EXPECT_EQ(printer.accepted(), 0);
}

TEST_F(NetTransport, NetworkPrinterWithoutHost) {
  std::vector<uint8_t> bytes = kc_test::sample_receipt();
  escpos_buf buf = view(bytes);
  for (const char* type : {"network", "USB"}) {
    printer_config cfg = network_printer("", 9100, 2, type);
    testing::internal::CaptureStderr();
    EXPECT_EQ(printer_send(&buf, &cfg), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[printer] ERROR: Network printer Kitchen: no host configured"), std::string::npos) << log;
  }
}

TEST_F(NetTransport, StalledPrinterEndsTheSendWithinTheBound) {
  tcp_test_printer printer(tcp_test_printer::mode::stall);
  // Far more than the kernel buffers on both sides can hold.
  std::vector<uint8_t> bytes = pattern_bytes(32 << 20);
  auto t0 = steady::now();
  testing::internal::CaptureStderr();
  // A time-out under the floor: the floor applies.
  int rc = printer_net_send(bytes.data(), bytes.size(), "127.0.0.1", printer.port(), 1);
  std::string log = testing::internal::GetCapturedStderr();
  double took = seconds_since(t0);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(log.find(fmt("[printer-net] ERROR: Send failed to %s:%d", "127.0.0.1", printer.port())), std::string::npos)
      << log;
  EXPECT_GE(took, PRINTER_SEND_TIMEOUT_FLOOR_SECONDS - 0.5);
  EXPECT_LT(took, PRINTER_SEND_TIMEOUT_FLOOR_SECONDS + 15.0);
}

TEST_F(NetTransport, ResetMidStreamFailsTheSendAndTheProcessLivesOn) {
  tcp_test_printer printer(tcp_test_printer::mode::reset_after, 64 * 1024);
  std::vector<uint8_t> bytes = pattern_bytes(32 << 20);
  printer_config cfg = network_printer("127.0.0.1", printer.port(), 2);
  escpos_buf buf = view(bytes);
  testing::internal::CaptureStderr();
  EXPECT_EQ(printer_send(&buf, &cfg), -1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(fmt("[printer-net] ERROR: Send failed to %s:%d", "127.0.0.1", printer.port())), std::string::npos)
      << log;
  std::vector<uint8_t> got = printer.bytes();
  ASSERT_EQ(got.size(), 64u * 1024);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
  // Still alive: a new delivery works.
  tcp_test_printer next(tcp_test_printer::mode::collect);
  std::vector<uint8_t> small = kc_test::sample_receipt();
  EXPECT_EQ(printer_net_send(small.data(), small.size(), "127.0.0.1", next.port(), 2), 0);
}

TEST_F(NetTransport, Reachability) {
  tcp_test_printer printer(tcp_test_printer::mode::collect);
  printer_config up = network_printer("127.0.0.1", printer.port(), 0);
  EXPECT_EQ(printer_check_reachable(&up), 1);
  printer_config down = network_printer("127.0.0.1", kc_test::unused_port(), 0);
  EXPECT_EQ(printer_check_reachable(&down), 0);
  // A check writes nothing (the printer sees a connection end with no bytes).
  EXPECT_TRUE(printer.bytes().empty());
  EXPECT_EQ(printer.accepted(), 1);

  // A silent address with no time-out configured gets the 3 s default wait.
  kc_test::silent_address silent;
  for (int timeout : {0, -5}) {
    SCOPED_TRACE(timeout);
    printer_config quiet = network_printer("127.0.0.1", silent.port(), timeout);
    auto t0 = steady::now();
    EXPECT_EQ(printer_check_reachable(&quiet), 0);
    double took = seconds_since(t0);
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 6.0);
  }
}

// A host name with two IPv4 addresses, the first silent: the first gets the full time-out, then the
// second is used. The name comes from a hosts file bound over /etc/hosts in a private mount
// namespace of a child process, so nothing outside the test sees it.
TEST(NetTransportHosts, SecondAddressIsUsedAfterTheFirstTimesOut) {
  sandbox_dir dir;
  write_file(dir.file("hosts"),
             "127.0.0.1 localhost\n"
             "127.0.0.2 twohost.test\n"
             "127.0.0.3 twohost.test\n"
             "2001:db8::1 v6only.test\n");
  const std::string hosts = dir.file("hosts");
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
          fprintf(stderr, "cannot set up the private hosts file: %s\n", strerror(errno));
          _exit(2);
        }
        kc_test::silent_address silent("127.0.0.2");
        tcp_test_printer printer(tcp_test_printer::mode::collect, 0, "127.0.0.3", silent.port());
        auto t0 = steady::now();
        int fd = connect_with_timeout("twohost.test", silent.port(), 2);
        double took = seconds_since(t0);
        if (fd < 0) _exit(3);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        char addr[32];
        inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        close(fd);
        if (std::string(addr) != "127.0.0.3") _exit(4);
        if (took < 1.9) _exit(5);  // the first address did not get its full time-out
        // A name with only an IPv6 address does not resolve.
        if (connect_with_timeout("v6only.test", silent.port(), 1) != -1) _exit(6);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "Cannot resolve v6only.test");
}
