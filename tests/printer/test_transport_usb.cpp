// USB printer transport against emulated printers (umockdev), through the real libusb.
// Runs under umockdev-wrapper; see tests/printer/CMakeLists.txt.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "printer/printer.h"
#include "transport_test_util.h"
#include "usb_mock.h"

using kc_test::usb_mock;
using kc_test::usb_mock_behaviour;
using kc_test::usb_mock_printer;
using steady = std::chrono::steady_clock;

namespace {

// The positions follow the order in which usb_env::SetUp adds the devices, and stats and received
// are called with them, so the two lists must stay in the same order; DEVICE_COUNT is how many
// there are.
enum device_index { STANDARD, IN_BEFORE_OUT, INTERRUPT_ONLY, NEVER_COMPLETES, ALL_ONES, DEVICE_COUNT };

// Stays null when the emulator is unavailable, which makes every UsbTransport test skip.
usb_mock* g_mock = nullptr;

// One test bed for the whole binary: the transport's libusb context lives as long as the process,
// and it sees the devices that exist when it is created.
class usb_env : public ::testing::Environment {
 public:
  // Adds five emulated printers. Endpoint addresses with bit 7 set, such as 0x81 and 0x82, are IN
  // endpoints, and the type values follow the USB transfer types, 2 for bulk and 3 for interrupt;
  // ffff:ffff is the ID that reachability looks up for -1 IDs.
  void SetUp() override {
    if (!usb_mock::available()) return;
    g_mock = new usb_mock();
    usb_mock_printer standard;  // bulk OUT 0x01, then bulk IN 0x82
    usb_mock_printer in_first;
    in_first.vendor_id = 0x0fe6;
    in_first.product_id = 0x811e;
    // Bulk IN is listed first here, so the transport must look past it to the bulk OUT endpoint
    // 0x02.
    in_first.endpoints = {{0x81, 2}, {0x02, 2}};
    usb_mock_printer interrupt_only;
    interrupt_only.vendor_id = 0x1111;
    interrupt_only.product_id = 0x2222;
    interrupt_only.endpoints = {{0x81, 3, 8}, {0x02, 3, 8}};
    usb_mock_printer stuck;
    stuck.vendor_id = 0x3333;
    stuck.product_id = 0x4444;
    stuck.endpoints = {{0x01, 2}};
    // Transfers to this device never complete, which the time-out tests rely on.
    stuck.behaviour = usb_mock_behaviour::never_complete;
    usb_mock_printer all_ones;
    all_ones.vendor_id = 0xffff;
    all_ones.product_id = 0xffff;
    for (const auto& p : {standard, in_first, interrupt_only, stuck, all_ones}) g_mock->add(p);
    // Let the transport create its libusb context now, so descriptor counts in the tests are stable.
    printer_usb_check_reachable(0x9999, 0x0001);
  }
  void TearDown() override {
    delete g_mock;
    g_mock = nullptr;
  }
};

// Registering during static initialisation puts the environment in place before the tests run;
// gtest takes ownership of it, and the variable exists only for this side effect.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new usb_env);

// Reuses the network config builder with no host or port, then names the printer Bar, which the
// log lines mention, and sets the USB IDs; the type "usb" makes printer_send pick the USB
// transport.
printer_config usb_printer(int vendor, int product, int timeout_seconds = 2, const char* type = "usb") {
  printer_config p = kc_test::network_printer("", 0, timeout_seconds, type);
  snprintf(p.name, sizeof p.name, "Bar");
  p.vendor_id = vendor;
  p.product_id = product;
  return p;
}

// Points at the vector's bytes without copying, so the vector must outlive the buffer.
escpos_buf view(std::vector<uint8_t>& bytes) { return escpos_buf{bytes.data(), bytes.size(), bytes.size()}; }

std::string captured(std::function<void()> fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Handles on the device that are still open. The emulator learns of a close asynchronously,
// so give it a moment before answering.
int still_open(int device) {
  // Polls up to 200 times at 10 ms, two seconds in all, and returns whatever count remains then.
  for (int i = 0; i < 200 && g_mock->stats(device).open_now > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return g_mock->stats(device).open_now;
}

class UsbTransport : public ::testing::Test {
 protected:
  // reset clears the emulator's per-device counters and received bytes, so each test starts from
  // zero.
  void SetUp() override {
    if (!g_mock) GTEST_SKIP() << "not running under umockdev-wrapper";
    g_mock->reset();
  }
};

}  // namespace

// Each case checks that every byte lands on the first bulk OUT endpoint and none on the other, and
// that the device was opened, claimed and released exactly once and closed afterwards.
TEST_F(UsbTransport, ReceiptArrivesOnTheFirstBulkOutEndpoint) {
  struct Case {
    const char* what;
    int device;
    int vendor, product;
    uint8_t out_endpoint, other_endpoint;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"rendered receipt", STANDARD, 0x0416, 0x5011, 0x01, 0x82, kc_test::sample_receipt()},
      {"1 MB of raster data", STANDARD, 0x0416, 0x5011, 0x01, 0x82, kc_test::pattern_bytes(1 << 20)},
      {"bulk IN listed before bulk OUT", IN_BEFORE_OUT, 0x0fe6, 0x811e, 0x02, 0x81, kc_test::sample_receipt()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_mock->reset();
    printer_config cfg = usb_printer(c.vendor, c.product);
    escpos_buf buf = view(c.bytes);
    // -2 differs from both return values, so an unset result shows up if the call never ran.
    int rc = -2;
    std::string log = captured([&] { rc = printer_send(&buf, &cfg); });
    EXPECT_EQ(rc, 0) << log;
    EXPECT_TRUE(g_mock->received(c.device, c.out_endpoint) == c.bytes) << "bytes differ";
    EXPECT_TRUE(g_mock->received(c.device, c.other_endpoint).empty());
    char line[128];
    snprintf(line, sizeof line, "[printer-usb] INFO: Sent %zu bytes to USB printer %04x:%04x", c.bytes.size(),
             c.vendor, c.product);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    auto s = g_mock->stats(c.device);
    EXPECT_EQ(s.claims, 1);
    EXPECT_EQ(s.releases, 1);
    EXPECT_EQ(s.opens, 1);
    EXPECT_EQ(still_open(c.device), 0);
  }
}

// The interrupt-only device is claimed and released but gets no bulk transfer; the absent device,
// marked by device -1, has no stats to check.
TEST_F(UsbTransport, FailuresLogTheirCauseAndReleaseWhatWasTaken) {
  std::vector<uint8_t> bytes = kc_test::sample_receipt();
  struct Case {
    const char* what;
    int device;  // -1: no such device
    int vendor, product;
    std::string line;
  } cases[] = {
      {"only interrupt endpoints", INTERRUPT_ONLY, 0x1111, 0x2222,
       "[printer-usb] ERROR: No bulk OUT endpoint found on 1111:2222"},
      {"missing device", -1, 0x9999, 0x0001, "[printer-usb] ERROR: USB printer not found: 9999:0001"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_mock->reset();
    int rc = 0;
    std::string log = captured([&] { rc = printer_usb_send(bytes.data(), bytes.size(), c.vendor, c.product, 1000); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("Sent "), std::string::npos) << log;
    if (c.device >= 0) {
      auto s = g_mock->stats(c.device);
      EXPECT_EQ(s.claims, 1);
      EXPECT_EQ(s.releases, 1);
      EXPECT_EQ(s.bulk_out_transfers, 0);
      EXPECT_EQ(still_open(c.device), 0);
    }
  }
}

// An ID of -1 on either side is refused by printer_send before any device is opened, as the log
// line and zero opens on every emulated device show.
TEST_F(UsbTransport, MissingIdsMakeNoUsbCall) {
  std::vector<uint8_t> bytes = kc_test::sample_receipt();
  escpos_buf buf = view(bytes);
  for (auto ids : {std::pair{-1, 0x5011}, std::pair{0x0416, -1}, std::pair{-1, -1}}) {
    printer_config cfg = usb_printer(ids.first, ids.second);
    int rc = 0;
    std::string log = captured([&] { rc = printer_send(&buf, &cfg); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("[printer] ERROR: USB printer Bar: missing vendor/product ID"), std::string::npos) << log;
  }
  // Not even the device that -1 would select as ffff:ffff was touched.
  for (int d = 0; d < DEVICE_COUNT; ++d) EXPECT_EQ(g_mock->stats(d).opens, 0) << d;
}

// The stuck device holds the transfer until the time-out. A configured 1 s must end within 0.9 to
// 10 s, and 0 falls back to PRINTER_USB_DEFAULT_TIMEOUT_MS; either way the emulator records one
// discarded transfer, the interface is released and no handle stays open.
TEST_F(UsbTransport, TransferThatNeverCompletesTimesOut) {
  std::vector<uint8_t> bytes = kc_test::sample_receipt();
  const std::string line =
      std::string("[printer-usb] ERROR: USB bulk transfer failed: ") + libusb_strerror(LIBUSB_ERROR_TIMEOUT);
  struct Case {
    const char* what;
    int timeout_seconds;
    double at_least, below;
  } cases[] = {
      {"configured time-out", 1, 0.9, 10.0},
      // 0 would mean "no limit" to libusb; the default applies instead.
      {"no time-out configured", 0, PRINTER_USB_DEFAULT_TIMEOUT_MS / 1000.0 - 0.2,
       PRINTER_USB_DEFAULT_TIMEOUT_MS / 1000.0 + 10.0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_mock->reset();
    printer_config cfg = usb_printer(0x3333, 0x4444, c.timeout_seconds);
    escpos_buf buf = view(bytes);
    int rc = 0;
    auto t0 = steady::now();
    std::string log = captured([&] { rc = printer_send(&buf, &cfg); });
    double took = std::chrono::duration<double>(steady::now() - t0).count();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    auto s = g_mock->stats(NEVER_COMPLETES);
    EXPECT_EQ(s.discarded, 1);
    EXPECT_EQ(s.releases, 1);
    EXPECT_EQ(still_open(NEVER_COMPLETES), 0);
  }
}

// Reachability only opens and closes the device, so claims and releases stay at 0; unlike
// printer_send, it accepts -1 IDs and finds the ffff:ffff device.
TEST_F(UsbTransport, ReachabilityOpensAndClosesWithoutClaiming) {
  struct Case {
    const char* what;
    int vendor, product;
    int expected;
    int device;
  } cases[] = {
      {"present", 0x0416, 0x5011, 1, STANDARD},
      {"absent", 0x9999, 0x0001, 0, -1},
      // Unset IDs are not refused here: -1 is looked up as ffff.
      {"unset IDs", -1, -1, 1, ALL_ONES},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_mock->reset();
    printer_config cfg = usb_printer(c.vendor, c.product);
    EXPECT_EQ(printer_check_reachable(&cfg), c.expected);
    if (c.device >= 0) {
      auto s = g_mock->stats(c.device);
      EXPECT_EQ(s.opens, 1);
      EXPECT_EQ(still_open(c.device), 0);
      EXPECT_EQ(s.claims, 0);
      EXPECT_EQ(s.releases, 0);
    }
  }
}

// Two threads send at once to different devices; each buffer must arrive whole on its own device's
// OUT endpoint, 0x01 for STANDARD and 0x02 for IN_BEFORE_OUT.
TEST_F(UsbTransport, ConcurrentSendsToTwoPrinters) {
  std::vector<uint8_t> a = kc_test::pattern_bytes(200000);
  std::vector<uint8_t> b = kc_test::sample_receipt();
  int ra = -2, rb = -2;
  std::thread ta([&] { ra = printer_usb_send(a.data(), a.size(), 0x0416, 0x5011, 2000); });
  std::thread tb([&] { rb = printer_usb_send(b.data(), b.size(), 0x0fe6, 0x811e, 2000); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra, 0);
  EXPECT_EQ(rb, 0);
  EXPECT_TRUE(g_mock->received(STANDARD, 0x01) == a);
  EXPECT_TRUE(g_mock->received(IN_BEFORE_OUT, 0x02) == b);
}
