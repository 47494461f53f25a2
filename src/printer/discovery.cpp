// Printer discovery: a TCP probe of port 9100 on the local /24, one mDNS query
// for raw-printing services, and the USB devices of known receipt-printer vendors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/json_util.h"
#include "core/log.h"
#include "printer/discovery_internal.h"
#include "printer/printer.h"

namespace {

const char* const TAG = "discovery";

// Pairs a USB vendor id with the label that starts a found device's name.
struct known_vendor {
  uint16_t vendor_id;
  const char* name;
};

// discovery_enumerate_usb reports only devices whose vendor id is in this table.
// discovery_vendor_name returns the first match.
const known_vendor known_vendors[] = {
    {0x04B8, "Epson"},   {0x0519, "Star Micronics"},  {0x1D90, "Citizen"},
    {0x1504, "Bixolon"}, {0x0DD4, "Custom"},          {0x0416, "Winbond (POS-X)"},
    {0x20D1, "Rongta"},  {0x0FE6, "ICS (Kontron)"},   {0x0483, "STMicroelectronics"},
    {0x1FC9, "NXP"},     {0x0525, "Netchip"},         {0x28E9, "GoDEX"},
    {0x0B00, "Sewoo"},
};

// The service asked for in the PTR question. mdns_build_query encodes it label by label.
const char* const MDNS_SERVICE_NAME = "_pdl-datastream._tcp.local";

// Closes a descriptor when it goes out of scope.
struct fd_guard {
  int fd;
  explicit fd_guard(int f) : fd(f) {}
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
  // Copying is disabled so that each descriptor is closed only once.
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
};

// Waits up to timeout_ms for events on fd; true when one of them is reported.
// poll() rather than select(): a descriptor number above FD_SETSIZE must not overflow an fd_set.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  // An error or hang-up also counts as ready, so callers must check the socket state themselves.
  return poll(&p, 1, timeout_ms) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

// 1 when host:port accepts a TCP connection within the probe time-out, else 0.
int probe_port(const char* host) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  fd_guard guard(fd);
  int flags = fcntl(fd, F_GETFL, 0);
  // Non-blocking, so connect returns at once and poll bounds the wait to the probe time-out.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(DISCOVERY_PROBE_PORT);
  // A host that is not dotted IPv4 text is reported as closed.
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) return 0;
  (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  pollfd p{};
  p.fd = fd;
  p.events = POLLOUT;
  if (poll(&p, 1, DISCOVERY_PROBE_TIMEOUT_MS) <= 0) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the connect result. 0 means the connection was accepted, while a refused
  // connection leaves a non-zero error and counts as closed.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
  return err == 0 ? 1 : 0;
}

// The local IPv4 address as dotted text: the address of the interface that
// would carry traffic to a public address. Nothing is sent.
bool local_ipv4(char out[64]) {
  // connect on a UDP socket only picks a route and a local address. No datagram leaves.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  fd_guard guard(fd);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return false;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // getsockname then gives the local address chosen for that route.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  return inet_ntop(AF_INET, &local.sin_addr, out, 64) != nullptr;
}

// Reads a big-endian 16-bit field as DNS stores it. For example, bytes 0x01 0x02 give 258.
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Steps over one (possibly compressed) domain name starting at offset; returns the
// offset just after it. Never reads at or beyond n.
size_t skip_name(const uint8_t* data, size_t n, size_t offset) {
  // A label is a length byte followed by that many bytes, and a zero byte ends the name. A length
  // of 0xC0 or more starts a two-byte pointer, which also ends the name here. For example, 3 'f'
  // 'o' 'o' 0 starting at offset 12 returns 17.
  while (offset < n) {
    uint8_t len = data[offset];
    if (len == 0) return offset + 1;
    if (len >= 0xC0) return offset + 2;
    offset += static_cast<size_t>(len) + 1;
  }
  return offset + 1;
}

// Keeps mDNS from adding a host that the TCP scan or an earlier record has already added.
bool has_host(const cJSON* result, const char* host) {
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, result) {
    const cJSON* h = cJSON_GetObjectItemCaseSensitive(item, "host");
    if (cJSON_IsString(h) && h->valuestring && strcmp(h->valuestring, host) == 0) return true;
  }
  return false;
}

struct usb_context_deleter {
  void operator()(libusb_context* ctx) const { libusb_exit(ctx); }
};
struct usb_list_deleter {
  // The second argument, 1, also drops the list's reference to each device.
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};

}  // namespace

// Builds the shared shape of a network entry: the probe port, with hostname and name set to null.
// release hands ownership to the caller. The result is null only when allocation fails.
cJSON* discovery_network_entry(const char* host, const char* source) {
  cjson_ptr entry(cJSON_CreateObject());
  if (!entry) return nullptr;
  cJSON_AddStringToObject(entry.get(), "connection_type", "network");
  cJSON_AddStringToObject(entry.get(), "host", host);
  cJSON_AddNumberToObject(entry.get(), "port", DISCOVERY_PROBE_PORT);
  cJSON_AddNullToObject(entry.get(), "hostname");
  cJSON_AddNullToObject(entry.get(), "name");
  cJSON_AddStringToObject(entry.get(), "source", source);
  return entry.release();
}

const char* discovery_vendor_name(uint16_t vendor_id) {
  for (const auto& v : known_vendors) {
    if (v.vendor_id == vendor_id) return v.name;
  }
  return nullptr;
}

// Writes hosts 1 to 254 of a.b.c, skipping own, so both arrays must hold at least 254 entries. For
// example, with own = 20 this gives .1 to .19 and .21 to .254, 253 in all.
int discovery_fill_targets(scan_context* ctx, unsigned a, unsigned b, unsigned c, unsigned own) {
  int count = 0;
  for (unsigned h = 1; h <= 254; ++h) {
    if (h == own) continue;
    snprintf(ctx->targets[count].address, sizeof ctx->targets[count].address, "%u.%u.%u.%u", a, b,
             c, h);
    // Results are cleared so that a slot no worker reaches reads as closed.
    ctx->results[count].address[0] = '\0';
    ctx->results[count].open = 0;
    ++count;
  }
  ctx->count = count;
  ctx->next_index = 0;
  return count;
}

// Each worker takes the next index under the mutex, so each target is probed by one thread.
// Probing runs outside the lock, so the probes of different workers overlap.
void* scan_worker_thread(void* arg) {
  auto* ctx = static_cast<scan_context*>(arg);
  for (;;) {
    kc_mutex_lock(&ctx->mutex);
    if (ctx->next_index >= ctx->count) {
      kc_mutex_unlock(&ctx->mutex);
      return nullptr;
    }
    int index = ctx->next_index;
    ctx->next_index = index + 1;
    kc_mutex_unlock(&ctx->mutex);

    scan_result& slot = ctx->results[index];
    // The address is copied into the result slot so that the collection step reads only results.
    // Each slot is written by a single thread.
    memcpy(slot.address, ctx->targets[index].address, sizeof slot.address);
    slot.open = probe_port(slot.address);
  }
}

void discovery_scan_subnet(cJSON* result, unsigned a, unsigned b, unsigned c, unsigned own) {
  // Both buffers are zeroed heap arrays of DISCOVERY_MAX_TARGETS entries, freed on every return.
  std::unique_ptr<scan_target, cfree_deleter> targets(
      static_cast<scan_target*>(calloc(DISCOVERY_MAX_TARGETS, sizeof(scan_target))));
  std::unique_ptr<scan_result, cfree_deleter> results(
      static_cast<scan_result*>(calloc(DISCOVERY_MAX_TARGETS, sizeof(scan_result))));
  if (!targets || !results) {
    log_write(KC_LOG_WARN, TAG, "Skipping TCP scan — buffer allocation failed");
    return;
  }
  scan_context ctx{};
  ctx.targets = targets.get();
  ctx.results = results.get();
  discovery_fill_targets(&ctx, a, b, c, own);

  kc_mutex_init(&ctx.mutex);
  pthread_t threads[DISCOVERY_MAX_WORKERS];
  bool started[DISCOVERY_MAX_WORKERS] = {};
  // No more threads are started than there are targets.
  int workers = ctx.count < DISCOVERY_MAX_WORKERS ? ctx.count : DISCOVERY_MAX_WORKERS;
  for (int i = 0; i < workers; ++i) {
    // A thread that fails to start is not joined. The others still drain every index, because each
    // one loops until the indexes run out.
    started[i] = kc_thread_create(&threads[i], scan_worker_thread, &ctx) == 0;
  }
  // Every started thread is joined before any result is read.
  for (int i = 0; i < workers; ++i) {
    if (started[i]) kc_thread_join(threads[i]);
  }
  kc_mutex_destroy(&ctx.mutex);

  // Entries are added in target order, which is ascending host number.
  for (int i = 0; i < ctx.count; ++i) {
    if (!ctx.results[i].open) continue;
    cJSON* entry = discovery_network_entry(ctx.results[i].address, "tcp_scan");
    if (entry) cJSON_AddItemToArray(result, entry);
    log_write(KC_LOG_INFO, TAG, "Found printer at %s:%d", ctx.results[i].address,
              DISCOVERY_PROBE_PORT);
  }
}

// Returns the query length, or -1 when capacity is below 512 or a label does not fit. The 12-byte
// header is all zero except the question count of 1.
int mdns_build_query(uint8_t* out, size_t capacity) {
  if (capacity < 512) return -1;
  memset(out, 0, 12);
  out[5] = 1;  // one question
  size_t offset = 12;
  const char* name = MDNS_SERVICE_NAME;
  while (*name) {
    const char* dot = strchr(name, '.');
    size_t len = dot ? static_cast<size_t>(dot - name) : strlen(name);
    // A label is at most 63 bytes. The bound leaves room for the name's terminator and the 4 bytes
    // of type and class.
    if (len > 63 || offset + 1 + len > 499) return -1;
    out[offset++] = static_cast<uint8_t>(len);
    memcpy(out + offset, name, len);
    offset += len;
    name += len;
    if (*name == '.') ++name;
  }
  // The zero length ends the name. Type 12 and class 1 follow as big-endian pairs.
  out[offset++] = 0;
  out[offset++] = 0;
  out[offset++] = 12;  // PTR
  out[offset++] = 0;
  out[offset++] = 1;  // IN, unicast-response bit clear
  // For this service name the labels have 15, 4 and 5 bytes, so the name takes 28 bytes and the
  // query returns 12 + 28 + 4 = 44.
  return static_cast<int>(offset);
}

void mdns_parse_reply(const uint8_t* data, size_t n, cJSON* result) {
  if (n < 12) return;
  size_t offset = 12;
  // The question count is at header offset 4. Each question is a name followed by 4 bytes of type
  // and class.
  unsigned questions = read_u16(data + 4);
  if (n > 12 && questions != 0) {
    for (unsigned i = 0; i < questions; ++i) {
      offset = skip_name(data, n, offset) + 4;
      if (offset >= n) break;
    }
  }
  // Answer records (count at offset 6) plus additional records (count at offset 10). The authority
  // count at offset 8 is not added.
  unsigned records = static_cast<unsigned>(read_u16(data + 6)) + read_u16(data + 10);
  if (records == 0 || offset + 10 >= n) return;
  for (unsigned i = 0; i < records; ++i) {
    size_t p = skip_name(data, n, offset);
    // After its name, each record carries type, class, TTL and data length: 2 + 2 + 4 + 2 = 10
    // bytes.
    if (p + 10 > n) return;
    uint16_t type = read_u16(data + p);
    uint16_t data_length = read_u16(data + p + 8);
    if (type == 1 && data_length == 4 && p + 14 <= n) {
      char host[32];
      snprintf(host, sizeof host, "%d.%d.%d.%d", data[p + 10], data[p + 11], data[p + 12],
               data[p + 13]);
      if (!has_host(result, host)) {
        cJSON* entry = discovery_network_entry(host, "mdns");
        if (entry) cJSON_AddItemToArray(result, entry);
        log_write(KC_LOG_INFO, TAG, "mDNS found printer at %s", host);
      }
    }
    // The next record starts right after this record's data.
    offset = p + 10 + data_length;
    if (offset + 10 >= n) return;
  }
}

// Sends one query and then waits DISCOVERY_MDNS_TURNS times, up to DISCOVERY_MDNS_TURN_MS each,
// reading at most one datagram per turn. A silent turn just moves on.
void discovery_mdns_query(cJSON* result) {
  log_write(KC_LOG_INFO, TAG, "Starting mDNS discovery...");
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  fd_guard guard(fd);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

  uint8_t query[512];
  int length = mdns_build_query(query, sizeof query);
  if (length < 0) return;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  // Sent to the IPv4 mDNS group on port 5353.
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  (void)sendto(fd, query, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&group),
               sizeof group);
  int flags = fcntl(fd, F_GETFL, 0);
  // Made non-blocking after the send so that recvfrom cannot block.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  uint8_t buffer[DISCOVERY_MDNS_MAX_DATAGRAM];
  for (int turn = 0; turn < DISCOVERY_MDNS_TURNS; ++turn) {
    if (!wait_fd(fd, POLLIN, DISCOVERY_MDNS_TURN_MS)) continue;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr);
    if (n > 0) mdns_parse_reply(buffer, static_cast<size_t>(n), result);
  }
}

// Reports each attached USB device whose vendor is in the table. A device that cannot be opened is
// still listed, with the vendor label only.
void discovery_enumerate_usb(cJSON* result) {
  libusb_context* raw_ctx = nullptr;
  if (libusb_init(&raw_ctx) != 0) return;
  std::unique_ptr<libusb_context, usb_context_deleter> ctx(raw_ctx);
  libusb_device** raw_list = nullptr;
  ssize_t count = libusb_get_device_list(ctx.get(), &raw_list);
  if (count < 0) return;
  std::unique_ptr<libusb_device*, usb_list_deleter> list(raw_list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* dev = list.get()[i];
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev, &desc) != 0) continue;
    const char* vendor = discovery_vendor_name(desc.idVendor);
    if (!vendor) continue;
    // Zeroed so that a failed or skipped string read leaves it empty, and the name is then the
    // vendor alone.
    unsigned char product[128] = {};
    libusb_device_handle* handle = nullptr;
    if (libusb_open(dev, &handle) == 0) {
      // An iProduct of 0 means the device has no product string.
      if (desc.iProduct != 0) {
        (void)libusb_get_string_descriptor_ascii(handle, desc.iProduct, product, sizeof product);
      }
      libusb_close(handle);
    }
    char name[256];
    if (product[0]) {
      snprintf(name, sizeof name, "%s %s", vendor, reinterpret_cast<const char*>(product));
    } else {
      snprintf(name, sizeof name, "%s", vendor);
    }
    // USB entries carry vendor and product ids and a name, with no host or port.
    cJSON* entry = cJSON_CreateObject();
    if (entry) {
      cJSON_AddStringToObject(entry, "connection_type", "usb");
      cJSON_AddNumberToObject(entry, "vendor_id", desc.idVendor);
      cJSON_AddNumberToObject(entry, "product_id", desc.idProduct);
      cJSON_AddStringToObject(entry, "name", name);
      cJSON_AddStringToObject(entry, "source", "usb");
      cJSON_AddItemToArray(result, entry);
    }
    log_write(KC_LOG_INFO, TAG, "Found USB printer: %s (%04x:%04x)", name, desc.idVendor,
              desc.idProduct);
  }
}

void printer_sort_key(const cJSON* item, char out[128]) {
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(item, "connection_type");
  const char* type_text = cJSON_IsString(type) && type->valuestring ? type->valuestring : "";
  if (strcmp(type_text, "usb") != 0) {
    const cJSON* host = cJSON_GetObjectItemCaseSensitive(item, "host");
    const cJSON* port = cJSON_GetObjectItemCaseSensitive(item, "port");
    snprintf(out, 128, "net:%s:%d",
             cJSON_IsString(host) && host->valuestring ? host->valuestring : "",
             cJSON_IsNumber(port) ? port->valueint : 0);
  } else {
    const cJSON* vid = cJSON_GetObjectItemCaseSensitive(item, "vendor_id");
    const cJSON* pid = cJSON_GetObjectItemCaseSensitive(item, "product_id");
    // A missing id becomes -1, which prints as ffffffff once cast to unsigned.
    snprintf(out, 128, "usb:%04x:%04x",
             static_cast<unsigned>(cJSON_IsNumber(vid) ? vid->valueint : -1),
             static_cast<unsigned>(cJSON_IsNumber(pid) ? pid->valueint : -1));
  }
}

int compare_printer_items(const void* a, const void* b) {
  char key_a[128];
  char key_b[128];
  // qsort passes pointers to the array's elements, and each element is a cJSON pointer.
  printer_sort_key(*static_cast<const cJSON* const*>(a), key_a);
  printer_sort_key(*static_cast<const cJSON* const*>(b), key_b);
  return strcmp(key_a, key_b);
}

void discovery_sort(cJSON* array) {
  int count = cJSON_GetArraySize(array);
  if (count < 2) return;
  std::unique_ptr<cJSON*, cfree_deleter> items(
      static_cast<cJSON**>(calloc(static_cast<size_t>(count), sizeof(cJSON*))));
  if (!items) return;
  // Detaching index 0 each time empties the array while keeping the original order.
  for (int i = 0; i < count; ++i) items.get()[i] = cJSON_DetachItemFromArray(array, 0);
  qsort(items.get(), static_cast<size_t>(count), sizeof(cJSON*), compare_printer_items);
  // Adding the items back gives ownership of each one to the array again. Only the pointer buffer
  // is freed.
  for (int i = 0; i < count; ++i) cJSON_AddItemToArray(array, items.get()[i]);
}

// The TCP scan runs before mDNS so that has_host can skip hosts already found. Sorting comes last.
// When the local address cannot be found, the empty array is returned and mDNS and USB discovery
// do not run.
cJSON* discover_printers() {
  cjson_ptr result(cJSON_CreateArray());
  if (!result) return nullptr;

  char local_ip[64];
  if (!local_ipv4(local_ip)) {
    log_write(KC_LOG_WARN, TAG, "Cannot determine local IP for subnet scan");
    return result.release();
  }
  log_write(KC_LOG_INFO, TAG, "Scanning subnet from %s", local_ip);
  unsigned a, b, c, d;
  // The last octet d is passed as own, so this host is not probed.
  if (sscanf(local_ip, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return result.release();

  discovery_scan_subnet(result.get(), a, b, c, d);
  discovery_mdns_query(result.get());
  discovery_enumerate_usb(result.get());
  discovery_sort(result.get());
  return result.release();
}
