// Emulated USB printers for tests, presented to unmodified libusb code by umockdev.
// The test binary must run under `umockdev-wrapper` (see tests/printer/CMakeLists.txt); check
// usb_mock::available() first and skip otherwise.
//
// Add every device before the code under test makes its first libusb call: a libusb context sees
// devices that exist when it is created.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kc_test {

struct usb_mock_endpoint {
  uint8_t address;     // bit 7 set: IN
  uint8_t attributes;  // low two bits: 0 control, 1 isochronous, 2 bulk, 3 interrupt
  uint16_t max_packet = 64;
};

enum class usb_mock_behaviour {
  accept,          // every bulk OUT transfer completes at once with all its bytes
  never_complete,  // bulk transfers are taken but never finish (the host's time-out cancels them)
};

struct usb_mock_printer {
  uint16_t vendor_id = 0x0416;
  uint16_t product_id = 0x5011;
  std::string manufacturer = "Kestrova Test";
  std::string product = "Receipt Printer";
  std::string serial = "KT0001";
  uint8_t interface_class = 7;  // printer
  uint8_t interface_subclass = 1;
  uint8_t interface_protocol = 2;
  // Endpoints of interface 0, alternate setting 0, in descriptor order.
  std::vector<usb_mock_endpoint> endpoints = {{0x01, 2}, {0x82, 2}};
  usb_mock_behaviour behaviour = usb_mock_behaviour::accept;
};

// Counters of one emulated device, as seen from the usbfs side.
struct usb_mock_stats {
  int opens = 0;     // device node opened
  int open_now = 0;  // openers still connected (a handle that was not closed)
  int claims = 0;    // interface claims (CLAIMINTERFACE or DISCONNECT_CLAIM)
  int releases = 0;  // interface releases
  int bulk_out_transfers = 0;
  int discarded = 0;  // transfers cancelled by the host (time-outs)
};

class usb_mock {
 public:
  // True when the umockdev preload library is active (the process runs under umockdev-wrapper).
  static bool available();

  usb_mock();   // an empty test bed
  ~usb_mock();  // removes the test bed and its temporary folder
  usb_mock(const usb_mock&) = delete;
  usb_mock& operator=(const usb_mock&) = delete;

  // Adds a printer on bus 1 (device numbers 2, 3, ... in the order added); returns its index.
  int add(const usb_mock_printer& printer);

  // Bytes that arrived on OUT endpoint `endpoint` of device `index`, in order.
  std::vector<uint8_t> received(int index, uint8_t endpoint) const;
  usb_mock_stats stats(int index) const;
  // Clears the received bytes and the counters of every device.
  void reset();

  // The device's /dev node ("/dev/bus/usb/001/002") and sysfs path inside the test bed.
  std::string dev_node(int index) const;
  std::string sys_path(int index) const;

  struct device;  // internal

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace kc_test
