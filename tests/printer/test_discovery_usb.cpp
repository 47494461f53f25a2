// USB discovery against devices emulated by umockdev (run under umockdev-wrapper).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "printer/discovery_internal.h"
#include "printer/printer.h"
#include "support/capture.h"
#include "usb_mock.h"

using kc_test::usb_mock;
using kc_test::usb_mock_printer;

namespace {

usb_mock_printer device(uint16_t vid, uint16_t pid, const std::string& product, uint8_t cls = 7) {
  usb_mock_printer p;
  p.vendor_id = vid;
  p.product_id = pid;
  p.product = product;
  p.interface_class = cls;
  return p;
}

std::vector<std::string> entries(const cJSON* list) {
  std::vector<std::string> out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    cstr_ptr text(cJSON_PrintUnformatted(item));
    out.push_back(text.get());
  }
  return out;
}

std::string usb(int vid, int pid, const std::string& name) {
  return R"({"connection_type":"usb","vendor_id":)" + std::to_string(vid) + R"(,"product_id":)" +
         std::to_string(pid) + R"(,"name":")" + name + R"(","source":"usb"})";
}

}  // namespace

class DiscoveryUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!usb_mock::available()) GTEST_SKIP() << "not running under umockdev-wrapper";
    mock_ = std::make_unique<usb_mock>();
    mock_->add(device(0x04b8, 0x0e15, "TM-T20II"));
    mock_->add(device(0x1d6b, 0x0002, "Receipt Printer"));  // vendor not in the table
    locked_ = mock_->add(device(0x0519, 0x0003, "TSP143"));
    mock_->add(device(0x04b8, 0x0202, ""));                  // no product string
    mock_->add(device(0x04b8, 0x0e15, "TM-T20II"));          // a second identical printer
    mock_->add(device(0x1fc9, 0x0001, "Hub", 9));            // a hub, but of a listed vendor
    // The Star printer's device node goes away: it is seen on the bus but cannot be opened.
    const char* root = getenv("UMOCKDEV_DIR");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(unlink((std::string(root) + mock_->dev_node(locked_)).c_str()), 0);
  }
  std::unique_ptr<usb_mock> mock_;
  int locked_ = -1;
};

TEST_F(DiscoveryUsb, KnownVendorsListedWithProductNames) {
  cjson_ptr result(cJSON_CreateArray());
  std::string log = capture_stderr([&] { discovery_enumerate_usb(result.get()); });
  discovery_sort(result.get());
  EXPECT_EQ(entries(result.get()), (std::vector<std::string>{
                                       usb(0x04b8, 0x0202, "Epson"),
                                       usb(0x04b8, 0x0e15, "Epson TM-T20II"),
                                       usb(0x04b8, 0x0e15, "Epson TM-T20II"),
                                       usb(0x0519, 0x0003, "Star Micronics"),
                                       usb(0x1fc9, 0x0001, "NXP Hub"),
                                   }))
      << log;
  EXPECT_NE(log.find("[discovery] INFO: Found USB printer: Epson TM-T20II (04b8:0e15)"), std::string::npos) << log;
  EXPECT_NE(log.find("[discovery] INFO: Found USB printer: Star Micronics (0519:0003)"), std::string::npos) << log;
  EXPECT_EQ(log.find("1d6b"), std::string::npos) << log;
  // Every handle that was opened was closed again (the node-less device aside: its
  // failed opens leave stale clients in the mock's counters).
  for (int i = 0; i < 6; ++i) {
    if (i == locked_) continue;
    EXPECT_EQ(mock_->stats(i).open_now, 0) << i;
  }
  EXPECT_GE(mock_->stats(0).opens, 1);
}

// No local address: discovery ends before the USB step, even with printers plugged in.
TEST_F(DiscoveryUsb, NoNetworkMeansNoUsbEither) {
  cjson_ptr result;
  std::string log;
  bool isolated = false;
  std::thread worker([&] {
    // A namespace of this thread's own, without any route, whatever network the test runs in.
    if (unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    log = capture_stderr([&] { result.reset(discover_printers()); });
  });
  worker.join();
  if (!isolated) GTEST_SKIP() << "cannot create a network namespace (unshare: need CAP_SYS_ADMIN)";
  ASSERT_TRUE(result);
  EXPECT_EQ(cJSON_GetArraySize(result.get()), 0) << log;
  EXPECT_EQ(log.find("Found USB printer"), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot determine local IP for subnet scan"), std::string::npos) << log;
}
