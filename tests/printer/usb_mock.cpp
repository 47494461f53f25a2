/*
 * Builds fake USB printers inside a umockdev test bed, so host code that uses usbfs talks to them
 * as if they were real devices. add() first attaches an ioctl handler to each device node and then
 * publishes a sysfs record carrying its descriptors. From then on on_ioctl emulates usbfs. A
 * submitted URB completes at once and is parked in a queue: it is answered and marked done, or
 * held in flight until it is discarded, and a later reap ioctl hands it back. Bulk OUT data and
 * counters accumulate per device under that device's mutex, where received() and stats() read them
 * and reset() clears them.
 */
#include "usb_mock.h"

// clang-format off
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
// clang-format on
#include <errno.h>
#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

namespace kc_test {

// There is one record per added printer. Its address is the user pointer given to both signal
// handlers, so it must outlive the test bed's use of the handler. mu guards received, stats, the
// three URB queues and clients.
struct usb_mock::device {
  usb_mock_printer spec;
  int devnum = 0;
  std::string dev_node;
  std::string sys_path;
  UMockdevIoctlBase* handler = nullptr;

  mutable std::mutex mu;
  std::map<uint8_t, std::vector<uint8_t>> received;
  usb_mock_stats stats;
  // URBs owned by the device until the host reaps them (each holds one reference).
  std::deque<UMockdevIoctlData*> in_flight, done, discarded;
  std::vector<UMockdevIoctlClient*> clients;  // every opener of the device node (one reference each)

  // Releases the references still held for openers and for URBs that were never reaped.
  ~device() {
    for (UMockdevIoctlClient* c : clients) g_object_unref(c);
    for (auto* list : {&in_flight, &done, &discarded})
      for (UMockdevIoctlData* d : *list) g_object_unref(d);
  }
};

// The devices are stored by unique_ptr so that each record keeps a stable address while the vector
// grows.
struct usb_mock::impl {
  UMockdevTestbed* testbed = nullptr;
  std::vector<std::unique_ptr<device>> devices;
};

namespace {

// Writes the value low byte first, which is the byte order USB descriptors use.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x & 0xFF));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// Device, configuration, interface and endpoint descriptors, as the sysfs "descriptors" file holds them.
std::vector<uint8_t> descriptors(const usb_mock_printer& p) {
  std::vector<uint8_t> d = {18, 1};
  put16(d, 0x0200);
  d.insert(d.end(), {0, 0, 0, 64});
  put16(d, p.vendor_id);
  put16(d, p.product_id);
  put16(d, 0x0100);
  d.insert(d.end(), {1, 2, 3, 1});
  // wTotalLength counts the configuration descriptor (9 bytes), the interface descriptor (9) and 7
  // bytes per endpoint. With two endpoints this gives 9 + 9 + 14 = 32.
  const uint16_t total = static_cast<uint16_t>(9 + 9 + 7 * p.endpoints.size());
  d.insert(d.end(), {9, 2});
  put16(d, total);
  d.insert(d.end(), {1, 1, 0, 0xC0, 50});
  d.insert(d.end(), {9, 4, 0, 0, static_cast<uint8_t>(p.endpoints.size()), p.interface_class,
                     p.interface_subclass, p.interface_protocol, 0});
  for (const auto& ep : p.endpoints) {
    d.insert(d.end(), {7, 5, ep.address, ep.attributes});
    put16(d, ep.max_packet);
    // An attribute type of 3 marks an interrupt endpoint, which is given a polling interval of 10.
    // Other endpoint types get 0.
    d.push_back((ep.attributes & 3) == 3 ? 10 : 0);
  }
  return d;
}

// Each byte becomes two lowercase hex digits, so {0x12, 0x01} becomes "1201".
std::string hex(const std::vector<uint8_t>& v) {
  std::string s;
  char b[3];
  for (uint8_t x : v) {
    snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// A string descriptor (index 0: the language list) cut to max_len bytes.
std::vector<uint8_t> string_descriptor(const usb_mock_printer& p, int index, size_t max_len) {
  std::vector<uint8_t> d;
  if (index == 0) {
    d = {4, 3, 0x09, 0x04};
  } else {
    // Only indices 1 to 3 map to strings. Any other index returns an empty answer, which submit()
    // turns into a stall.
    const std::string* s = index == 1 ? &p.manufacturer : index == 2 ? &p.product : index == 3 ? &p.serial : nullptr;
    if (!s) return d;
    d = {static_cast<uint8_t>(2 + 2 * s->size()), 3};
    // Each character takes two bytes: the char itself and a zero high byte. For "Ab" the result is
    // {6, 3, 'A', 0, 'b', 0}.
    for (char c : *s) d.insert(d.end(), {static_cast<uint8_t>(c), 0});
  }
  // The answer is cut without changing its first byte, so a four-byte limit on "Ab" returns {6, 3,
  // 'A', 0}.
  if (d.size() > max_len) d.resize(max_len);
  return d;
}

// Hands one finished URB back to the host.
void reap_one(UMockdevIoctlClient* client, UMockdevIoctlData* urb_data) {
  // The host's reap argument points to a pointer slot, which is filled with the URB's address
  // before the ioctl completes.
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
  umockdev_ioctl_data_set_ptr(slot, 0, urb_data);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(slot);
  // Drops the reference the queue held, which submit() took.
  g_object_unref(urb_data);
}

void submit(usb_mock::device* dev, UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // Resolving the URB and its buffer maps the host's memory into data that this handler can read
  // and write.
  UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urb_data, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                          static_cast<gsize>(urb->buffer_length), nullptr);
  uint8_t* bytes = buffer ? buffer->data : nullptr;
  // This extra reference is the one a queue owns. The unref at the end of the function only
  // balances the reference taken by resolve.
  g_object_ref(urb_data);  // kept until reaped
  {
    std::lock_guard<std::mutex> lock(dev->mu);
    // A control URB's buffer starts with the 8-byte setup packet. Byte 1 is the request, bytes 2
    // and 3 are the descriptor index and type, and bytes 6 and 7 are the length the host allows,
    // low byte first.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && bytes && urb->buffer_length >= 8) {
      const int request = bytes[1];
      const int type = bytes[3];
      const int index = bytes[2];
      const size_t max_len = static_cast<size_t>(bytes[6] | (bytes[7] << 8));
      std::vector<uint8_t> answer;
      // Only a device-to-host GET_DESCRIPTOR (request 6) for a string descriptor (type 3) is
      // answered.
      if ((bytes[0] & 0x80) && request == 6 && type == 3) answer = string_descriptor(dev->spec, index, max_len);
      if (answer.empty()) {
        urb->status = -EPIPE;  // stall: request not supported
        urb->actual_length = 0;
      } else {
        // The answer goes after the setup packet, and actual_length counts only those answer
        // bytes.
        std::copy(answer.begin(), answer.end(), bytes + 8);
        urb->status = 0;
        urb->actual_length = static_cast<int>(answer.size());
      }
      dev->done.push_back(urb_data);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !(urb->endpoint & 0x80) &&
               dev->spec.behaviour == usb_mock_behaviour::accept) {
      auto& got = dev->received[urb->endpoint];
      if (bytes) got.insert(got.end(), bytes, bytes + urb->buffer_length);
      dev->stats.bulk_out_transfers++;
      urb->status = 0;
      urb->actual_length = urb->buffer_length;
      dev->done.push_back(urb_data);
    } else {
      dev->in_flight.push_back(urb_data);  // IN, interrupt, or a device that never answers
    }
  }
  // The submit ioctl succeeds whichever queue the URB went to. Its outcome reaches the host only
  // when it is reaped.
  umockdev_ioctl_client_complete(client, 0, 0);
  if (buffer) g_object_unref(buffer);
  g_object_unref(urb_data);
}

// Returning FALSE leaves a request unhandled. Every handled request is completed here, with 0 or
// with -1 and an errno.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* dev = static_cast<usb_mock::device*>(user);
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      *reinterpret_cast<guint32*>(d->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                             USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(d);
      return TRUE;
    }
    case USBDEVFS_GETDRIVER:
      // Failing with ENODATA tells the host that no kernel driver is bound, so no detach step is
      // needed.
      umockdev_ioctl_client_complete(client, -1, ENODATA);  // no kernel driver bound
      return TRUE;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
      std::lock_guard<std::mutex> lock(dev->mu);
      dev->stats.claims++;
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_RELEASEINTERFACE: {
      std::lock_guard<std::mutex> lock(dev->mu);
      dev->stats.releases++;
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_SUBMITURB:
      submit(dev, client);
      return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      UMockdevIoctlData* urb_data = nullptr;
      {
        std::lock_guard<std::mutex> lock(dev->mu);
        // Discarded URBs are handed back before finished ones, with status -ENOENT and no data.
        // When both queues are empty, the blocking and non-blocking reap both fail with EAGAIN.
        if (!dev->discarded.empty()) {
          urb_data = dev->discarded.front();
          dev->discarded.pop_front();
          auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
          urb->status = -ENOENT;
          urb->actual_length = 0;
        } else if (!dev->done.empty()) {
          urb_data = dev->done.front();
          dev->done.pop_front();
        }
      }
      if (!urb_data) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
      }
      reap_one(client, urb_data);
      return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
      // The argument holds the host's own URB pointer, which is matched against client_addr, the
      // host address recorded for each resolved URB. Only URBs still in flight can be discarded,
      // and any other address gets EINVAL.
      const gulong addr = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
      std::lock_guard<std::mutex> lock(dev->mu);
      for (auto it = dev->in_flight.begin(); it != dev->in_flight.end(); ++it) {
        if ((*it)->client_addr == addr) {
          dev->discarded.push_back(*it);
          dev->in_flight.erase(it);
          dev->stats.discarded++;
          umockdev_ioctl_client_complete(client, 0, 0);
          return TRUE;
        }
      }
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Each opener is counted and kept with a reference, so that stats() can later tell which openers
// are still connected.
void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* dev = static_cast<usb_mock::device*>(user);
  std::lock_guard<std::mutex> lock(dev->mu);
  dev->stats.opens++;
  dev->clients.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
}

}  // namespace

bool usb_mock::available() {
  // umockdev_in_mock_environment() only answers true once a test bed exists; look for the preload.
  const char* preload = getenv("LD_PRELOAD");
  // Returns true only when LD_PRELOAD contains the umockdev preload library's name. Tests can
  // check this before building a usb_mock.
  return preload && strstr(preload, "libumockdev-preload");
}

usb_mock::usb_mock() : impl_(std::make_unique<impl>()) {
  impl_->testbed = umockdev_testbed_new();
  if (!impl_->testbed) throw std::runtime_error("umockdev_testbed_new failed");
}

// The device records are freed after this body, when impl_ is destroyed. Their destructors then
// release the queued URBs and the clients.
usb_mock::~usb_mock() {
  // The test bed first: it stops answering ioctls before the devices' state goes away.
  g_object_unref(impl_->testbed);
  for (auto& d : impl_->devices) g_object_unref(d->handler);
}

int usb_mock::add(const usb_mock_printer& printer) {
  auto dev = std::make_unique<device>();
  dev->spec = printer;
  const int index = static_cast<int>(impl_->devices.size());
  // Device numbers start at 2, so the first printer is /dev/bus/usb/001/002 with sysfs path
  // .../usb1/1-1, and the second is 003 with 1-2.
  dev->devnum = index + 2;
  char node[64], sys[128];
  snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", dev->devnum);
  snprintf(sys, sizeof sys, "/devices/pci0000:00/0000:00:14.0/usb1/1-%d", index + 1);
  dev->dev_node = node;
  dev->sys_path = sys;

  // The ioctl handler goes in before the device appears, so an open never finds it unanswered.
  dev->handler = umockdev_ioctl_base_new();
  g_signal_connect(dev->handler, "handle-ioctl", G_CALLBACK(on_ioctl), dev.get());
  g_signal_connect(dev->handler, "client-connected", G_CALLBACK(on_connected), dev.get());
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(impl_->testbed, node, dev->handler, &error)) {
    std::string msg = error ? error->message : "unknown";
    g_clear_error(&error);
    g_object_unref(dev->handler);
    throw std::runtime_error("umockdev_testbed_attach_ioctl: " + msg);
  }

  // The text is a umockdev device record, and its descriptors attribute is the hex form of
  // descriptors().
  char text[4096];
  snprintf(text, sizeof text,
           "P: %s\n"
           "N: bus/usb/001/%03d\n"
           "E: DEVNAME=%s\n"
           "E: DEVTYPE=usb_device\n"
           "E: DRIVER=usb\n"
           "E: PRODUCT=%x/%x/100\n"
           "E: TYPE=0/0/0\n"
           "E: BUSNUM=001\n"
           "E: DEVNUM=%03d\n"
           "E: SUBSYSTEM=usb\n"
           "A: bConfigurationValue=1\\n\n"
           "A: bDeviceClass=00\\n\n"
           "A: bNumConfigurations=1\\n\n"
           "A: bNumInterfaces= 1\\n\n"
           "A: busnum=1\\n\n"
           "A: devnum=%d\\n\n"
           "A: idVendor=%04x\\n\n"
           "A: idProduct=%04x\\n\n"
           "A: manufacturer=%s\\n\n"
           "A: product=%s\\n\n"
           "A: serial=%s\\n\n"
           "A: speed=480\\n\n"
           "H: descriptors=%s\n",
           sys, dev->devnum, node, printer.vendor_id, printer.product_id, dev->devnum, dev->devnum, printer.vendor_id,
           printer.product_id, printer.manufacturer.c_str(), printer.product.c_str(), printer.serial.c_str(),
           hex(descriptors(printer)).c_str());
  if (!umockdev_testbed_add_from_string(impl_->testbed, text, &error)) {
    std::string msg = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("umockdev_testbed_add_from_string: " + msg);
  }
  // The record is stored only after both umockdev steps succeed, so the index returned is its
  // position among successfully added devices.
  impl_->devices.push_back(std::move(dev));
  return index;
}

// at() throws std::out_of_range for an index that add() never returned. An endpoint that received
// nothing yields an empty vector.
std::vector<uint8_t> usb_mock::received(int index, uint8_t endpoint) const {
  device& d = *impl_->devices.at(static_cast<size_t>(index));
  std::lock_guard<std::mutex> lock(d.mu);
  auto it = d.received.find(endpoint);
  return it == d.received.end() ? std::vector<uint8_t>() : it->second;
}

usb_mock_stats usb_mock::stats(int index) const {
  device& d = *impl_->devices.at(static_cast<size_t>(index));
  std::lock_guard<std::mutex> lock(d.mu);
  usb_mock_stats s = d.stats;
  // open_now is computed fresh on each call from the kept clients, not stored in the counters.
  for (UMockdevIoctlClient* c : d.clients) s.open_now += umockdev_ioctl_client_get_connected(c) ? 1 : 0;
  return s;
}

// Clears bytes and counters and forgets the openers, but leaves the URB queues and the device
// nodes in place.
void usb_mock::reset() {
  for (auto& d : impl_->devices) {
    std::lock_guard<std::mutex> lock(d->mu);
    d->received.clear();
    d->stats = usb_mock_stats{};
    for (UMockdevIoctlClient* c : d->clients) g_object_unref(c);
    d->clients.clear();
  }
}

std::string usb_mock::dev_node(int index) const { return impl_->devices.at(static_cast<size_t>(index))->dev_node; }
std::string usb_mock::sys_path(int index) const { return impl_->devices.at(static_cast<size_t>(index))->sys_path; }

}  // namespace kc_test
