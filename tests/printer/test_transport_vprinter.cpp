// Network transport end to end against the virtual printer program (tools/virtual-printer).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "printer/printer.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "transport_test_util.h"

using namespace std::chrono_literals;

namespace {

// A virtual printer started with extra options; the port comes from its "listening" line.
struct virtual_printer {
  sandbox_dir dir;
  std::unique_ptr<child_process> proc;
  int port = 0;

  // Port 0 makes the program pick a free port, and its output is logged to printer.log in the
  // sandbox. If the listening line does not appear within 10 seconds, port stays 0, and the tests
  // stop on their ASSERT_GT.
  explicit virtual_printer(std::vector<std::string> extra) {
    std::vector<std::string> argv = {std::string(KC_BIN_DIR) + "/virtual-printer", "--host", "127.0.0.1",
                                     "--port", "0", "--out", dir.path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<child_process>(argv, dir.file("printer.log"));
    if (!proc->wait_for_output("listening 127.0.0.1:", 10s)) return;
    std::string out = proc->output();
    port = std::stoi(out.substr(out.find("listening 127.0.0.1:") + 20));
  }
};

// A long print run: the same receipt many times over.
std::vector<uint8_t> many_receipts(int n) {
  std::vector<uint8_t> one = kc_test::sample_receipt(), all;
  for (int i = 0; i < n; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

}  // namespace

TEST(VirtualPrinterTransport, ReceiptArrivesWhole) {
  // With the default action, a SIGPIPE would end the test binary. These cases therefore pass only
  // if the send path never raises it.
  signal(SIGPIPE, SIG_DFL);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"rendered receipt", {}, kc_test::sample_receipt()},
      // A slow printer that keeps reading is not cut off by the stall bound.
      {"slow reader", {"--delay-ms", "100"}, many_receipts(50)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    virtual_printer vp(c.options);
    ASSERT_GT(vp.port, 0) << vp.proc->output();
    printer_config cfg = kc_test::network_printer("127.0.0.1", vp.port, 2);
    escpos_buf buf{c.bytes.data(), c.bytes.size(), c.bytes.size()};
    EXPECT_EQ(printer_send(&buf, &cfg), 0);
    // The wait allows 30 seconds because the slow reader pauses 100 ms between reads while fifty
    // receipts go through.
    ASSERT_TRUE(vp.proc->wait_for_output("conn-0001 closed " + std::to_string(c.bytes.size()) + " bytes", 30s))
        << vp.proc->output();
    // Each case starts a fresh program, so its single connection is always conn-0001.
    std::string stored = read_file(vp.dir.file("conn-0001.bin"));
    EXPECT_TRUE(stored == std::string(c.bytes.begin(), c.bytes.end())) << "bytes differ";
  }
}

TEST(VirtualPrinterTransport, MisbehavingPrinterFailsTheSend) {
  signal(SIGPIPE, SIG_DFL);
  struct Case {
    const char* what;
    std::vector<std::string> options;
  } cases[] = {
      {"reset mid-stream", {"--reset-after", "100000"}},
      {"refused at once", {"--refuse"}},
  };
  // 32 << 20 is 32 MiB, far past the 100000-byte reset point, so the reset lands while the send is
  // still going.
  std::vector<uint8_t> bytes = kc_test::pattern_bytes(32 << 20);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    virtual_printer vp(c.options);
    ASSERT_GT(vp.port, 0) << vp.proc->output();
    // Stderr is captured around the send so the test can check that the error line names this
    // address and port.
    testing::internal::CaptureStderr();
    int rc = printer_net_send(bytes.data(), bytes.size(), "127.0.0.1", vp.port, 2);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("[printer-net] ERROR: Send failed to 127.0.0.1:" + std::to_string(vp.port)), std::string::npos)
        << log;
  }
}
