// Printer transport over USB: one bulk OUT transfer to interface 0 through the shared libusb context.
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "printer/printer.h"

libusb_context* g_usb_ctx = nullptr;
std::atomic<int> g_usb_inited{0};

namespace {

std::mutex g_usb_init_lock;

struct usb_handle_deleter {
  void operator()(libusb_device_handle* h) const { libusb_close(h); }
};
using usb_handle_ptr = std::unique_ptr<libusb_device_handle, usb_handle_deleter>;

struct usb_config_deleter {
  void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using usb_config_ptr = std::unique_ptr<libusb_config_descriptor, usb_config_deleter>;

// Creates the shared context on first use. Concurrent first callers wait on the lock and see one
// context; a failed creation leaves the flag clear, so the next call tries again.
int usb_context_ready() {
  if (g_usb_inited.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(g_usb_init_lock);
  if (g_usb_inited.load(std::memory_order_relaxed)) return 0;
  libusb_context* ctx = nullptr;
  int rc = libusb_init(&ctx);
  if (rc < 0) {
    log_write(KC_LOG_ERROR, "printer-usb", "libusb_init failed: %s", libusb_strerror(rc));
    return -1;
  }
  g_usb_ctx = ctx;
  g_usb_inited.store(1, std::memory_order_release);
  return 0;
}

// Address of the first bulk OUT endpoint of interface 0, alternate setting 0; -1 when none qualifies.
int find_bulk_out(libusb_device* dev) {
  libusb_config_descriptor* raw = nullptr;
  if (libusb_get_active_config_descriptor(dev, &raw) < 0 || !raw) return -1;
  usb_config_ptr config(raw);
  if (config->bNumInterfaces == 0 || !config->interface || config->interface[0].num_altsetting <= 0) return -1;
  const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
  for (int i = 0; i < alt.bNumEndpoints; ++i) {
    const libusb_endpoint_descriptor& ep = alt.endpoint[i];
    if ((ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK && (ep.bEndpointAddress & 0x80) == 0) {
      return ep.bEndpointAddress;
    }
  }
  return -1;
}

}  // namespace

int printer_usb_send(const uint8_t* data, size_t length, int vendor_id, int product_id, int timeout_ms) {
  const uint16_t vid = static_cast<uint16_t>(vendor_id);
  const uint16_t pid = static_cast<uint16_t>(product_id);
  if (usb_context_ready() < 0) return -1;

  usb_handle_ptr handle(libusb_open_device_with_vid_pid(g_usb_ctx, vid, pid));
  if (!handle) {
    log_write(KC_LOG_ERROR, "printer-usb", "USB printer not found: %04x:%04x", vid, pid);
    return -1;
  }
  if (libusb_kernel_driver_active(handle.get(), 0) == 1) {
    libusb_detach_kernel_driver(handle.get(), 0);
  }
  int rc = libusb_claim_interface(handle.get(), 0);
  if (rc < 0) {
    log_write(KC_LOG_ERROR, "printer-usb", "Cannot claim interface: %s", libusb_strerror(rc));
    return -1;
  }
  int endpoint = find_bulk_out(libusb_get_device(handle.get()));
  if (endpoint < 0) {
    log_write(KC_LOG_ERROR, "printer-usb", "No bulk OUT endpoint found on %04x:%04x", vid, pid);
    libusb_release_interface(handle.get(), 0);
    return -1;
  }

  // 0 ms means "no limit" to libusb; a send must end in bounded time, so a non-positive time-out
  // takes the default instead.
  const unsigned int timeout = timeout_ms > 0 ? static_cast<unsigned int>(timeout_ms) : PRINTER_USB_DEFAULT_TIMEOUT_MS;
  int transferred = 0;
  if (length > static_cast<size_t>(INT_MAX)) {
    rc = LIBUSB_ERROR_INVALID_PARAM;
  } else {
    // libusb takes a non-const pointer for both directions; an OUT transfer only reads the buffer.
    rc = libusb_bulk_transfer(handle.get(), static_cast<unsigned char>(endpoint), const_cast<uint8_t*>(data),
                              static_cast<int>(length), &transferred, timeout);
  }
  libusb_release_interface(handle.get(), 0);
  handle.reset();

  if (rc < 0) {
    log_write(KC_LOG_ERROR, "printer-usb", "USB bulk transfer failed: %s", libusb_strerror(rc));
    return -1;
  }
  log_write(KC_LOG_INFO, "printer-usb", "Sent %d bytes to USB printer %04x:%04x", transferred, vid, pid);
  return 0;
}

int printer_usb_check_reachable(int vendor_id, int product_id) {
  if (usb_context_ready() < 0) return 0;
  libusb_device_handle* h =
      libusb_open_device_with_vid_pid(g_usb_ctx, static_cast<uint16_t>(vendor_id), static_cast<uint16_t>(product_id));
  if (!h) return 0;
  libusb_close(h);
  return 1;
}
