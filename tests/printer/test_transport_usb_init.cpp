// Creation of the shared libusb context: once under concurrent first calls, retried after a failure,
// and never for a USB printer without IDs. libusb_init is wrapped here to count and fail calls.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "printer/printer.h"
#include "transport_test_util.h"

namespace {
std::atomic<int> g_init_calls{0};
std::atomic<int> g_init_failures_left{0};
std::atomic<int> g_init_delay_ms{0};
}  // namespace

// Replaces the library's libusb_init for this binary (the executable's definition wins) and passes
// on to the real one.
extern "C" int libusb_init(libusb_context** ctx) {
  using init_fn = int (*)(libusb_context**);
  static init_fn real = reinterpret_cast<init_fn>(dlsym(RTLD_NEXT, "libusb_init"));
  g_init_calls++;
  if (g_init_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_init_delay_ms.load()));
  if (g_init_failures_left > 0) {
    g_init_failures_left--;
    return LIBUSB_ERROR_NO_MEM;
  }
  return real(ctx);
}

namespace {

// Each case runs in a fresh process (the context lives as long as the process): exit code 0 is a pass,
// anything else names the failed check.
[[noreturn]] void missing_ids() {
  std::vector<uint8_t> bytes = kc_test::sample_receipt();
  escpos_buf buf{bytes.data(), bytes.size(), bytes.size()};
  printer_config cfg = kc_test::network_printer("", 0, 2, "usb");
  cfg.vendor_id = -1;
  cfg.product_id = 0x5011;
  if (printer_send(&buf, &cfg) != -1) _exit(2);
  if (g_init_calls != 0 || g_usb_inited || g_usb_ctx) _exit(3);
  _exit(0);
}

[[noreturn]] void failed_creation() {
  g_init_failures_left = 1;
  uint8_t byte = 0x1B;
  if (printer_usb_send(&byte, 1, 0x9999, 0x0001, 100) != -1) _exit(2);
  if (g_init_calls != 1 || g_usb_inited) _exit(3);
  if (printer_usb_check_reachable(0x9999, 0x0001) != 0) _exit(4);
  if (g_init_calls != 2 || !g_usb_inited || !g_usb_ctx) _exit(5);
  printer_usb_check_reachable(0x9999, 0x0001);
  if (g_init_calls != 2) _exit(6);  // created once, then kept
  _exit(0);
}

[[noreturn]] void concurrent_first_calls() {
  g_init_delay_ms = 100;  // widen the window in which the callers overlap
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&ready, i] {
      ready++;
      while (ready < 8) std::this_thread::yield();
      if (i % 2) {
        printer_usb_check_reachable(0x9999, 0x0001);
      } else {
        uint8_t byte = 0x1B;
        printer_usb_send(&byte, 1, 0x9999, 0x0001, 100);
      }
    });
  }
  for (auto& t : threads) t.join();
  _exit(g_init_calls == 1 && g_usb_inited && g_usb_ctx ? 0 : 10 + g_init_calls);
}

class UsbContext : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(UsbContext, MissingIdsMakeNoLibraryCall) {
  EXPECT_EXIT(missing_ids(),
              ::testing::ExitedWithCode(0), "USB printer Kitchen: missing vendor/product ID");
}

TEST_F(UsbContext, FailedCreationIsRetriedByTheNextCall) {
  EXPECT_EXIT(failed_creation(),
              ::testing::ExitedWithCode(0),
              std::string("libusb_init failed: ") + libusb_strerror(LIBUSB_ERROR_NO_MEM));
}

TEST_F(UsbContext, ConcurrentFirstCallsCreateOneContext) {
  EXPECT_EXIT(concurrent_first_calls(),
              ::testing::ExitedWithCode(0), "");
}
