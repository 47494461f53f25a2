// Printer inventory cache, scan thread and status report, with discovery
// replaced by scripted results and printers on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/inventory_internal.h"
#include "core/json_util.h"
#include "core/log.h"
#include "core/service.h"
#include "support/capture.h"

namespace {

// Counts non-overlapping matches: after each match the search resumes past its end, so "aa" is
// found once in "aaa".
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// Gives compact text, or the string "null" when cJSON returns no text, so that a comparison fails
// with a readable value instead of building a string from a null pointer.
std::string print(const cJSON* j) {
  cstr_ptr text(cJSON_PrintUnformatted(j));
  return text ? text.get() : "null";
}

// cJSON_ArrayForEach walks the children in document order, so tests can check the exact member
// order of caches and reports.
std::vector<std::string> keys_of(const cJSON* obj) {
  std::vector<std::string> keys;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, obj) keys.push_back(item->string);
  return keys;
}

// Formats t as UTC ISO-8601 with a trailing Z, the same form the envelope uses, so expected texts
// can be built from last_scan_at.
std::string utc(time_t t) {
  char buf[64];
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One network entry and one usb entry. Tests compare the cached "printers" array with this text
// verbatim, so its key order and compact form must match what cJSON prints back.
const char* const TWO_PRINTERS =
    R"([{"connection_type":"network","host":"10.0.0.2","port":9100,"hostname":null,"name":null,"source":"tcp_scan"},)"
    R"({"connection_type":"usb","vendor_id":1208,"product_id":514,"name":"Epson TM-T20","source":"usb"}])";

cJSON* discover_two() { return cJSON_Parse(TWO_PRINTERS); }
// Returns no array, to check that a scan with no result still counts as a success.
cJSON* discover_null() { return nullptr; }

// Allocators that make the inventory's own cJSON work fail from inside a scan.
void* fail_all(size_t) { return nullptr; }
// Lets every allocation through except those of exactly 256 bytes; the matching test case expects
// this to fail with "Failed to serialize scan results".
void* fail_print_buffer(size_t size) { return size == 256 ? nullptr : malloc(size); }
// The allocator that discover_then_fail_allocations installs; each case sets it before the scan.
void* (*g_next_malloc)(size_t) = nullptr;
// Parses the result with the normal allocator first, then swaps cJSON's hooks, so only the
// inventory's own later cJSON work sees the failing allocator. Callers must restore the hooks with
// cJSON_InitHooks(nullptr) afterwards.
cJSON* discover_then_fail_allocations() {
  cJSON* result = cJSON_Parse(TWO_PRINTERS);
  // free stays the release function, because the parsed result and the existing cache came from
  // malloc.
  cJSON_Hooks hooks{g_next_malloc, free};
  cJSON_InitHooks(&hooks);
  return result;
}

// Owns a service_state wired to its own client_config, with an initialized lock and status "idle";
// the destructor frees the strings that the inventory code allocates into the state.
struct state_holder {
  std::unique_ptr<service_state> state = std::make_unique<service_state>();
  std::unique_ptr<client_config> config = std::make_unique<client_config>();
  state_holder() {
    // state->config points into config, so the holder must outlive every use of the state.
    state->config = config.get();
    kc_mutex_init(&state->lock);
    snprintf(state->scan_status, sizeof state->scan_status, "idle");
  }
  ~state_holder() {
    free(state->inventory_json);
    free(state->published_inventory);
    free(state->scan_error);
    kc_mutex_destroy(&state->lock);
  }
  service_state* get() { return state.get(); }
};

class Inventory : public ::testing::Test {
 protected:
  // Restores cJSON's default hooks and the default discovery function, so a failed test does not
  // leave its replacements in place for the next one.
  void TearDown() override {
    cJSON_InitHooks(nullptr);
    inventory_set_discover_fn(nullptr);
  }
  // Fetches the public inventory view and prints it compactly for exact text comparison.
  std::string envelope() {
    cjson_ptr env(service_get_printer_inventory(s.get()));
    return print(env.get());
  }
  state_holder s;
};

}  // namespace

// Before any scan, the envelope has an empty printer list and null times and error.
TEST_F(Inventory, EnvelopeBeforeAnyScan) {
  EXPECT_EQ(envelope(),
            R"({"scan_status":"idle","printers":[],"last_scanned_at":null,"updated_at":null,"scan_error":null})");
  s.get()->scan_status[0] = '\0';  // an empty status also reads as idle
  EXPECT_EQ(envelope(),
            R"({"scan_status":"idle","printers":[],"last_scanned_at":null,"updated_at":null,"scan_error":null})");
}

// A successful scan stores a compact cache with its own status and times, and sets last_scan_at to
// a moment taken during the call.
TEST_F(Inventory, SuccessfulScanIsCachedAndShown) {
  inventory_set_discover_fn(discover_two);
  time_t before = time(nullptr);
  ASSERT_EQ(service_refresh_printer_inventory_now(s.get(), 0), 0);
  time_t after = time(nullptr);

  // The cache: the discovered array with its own status and times, compact.
  cjson_ptr cached(cJSON_Parse(s.get()->inventory_json));
  ASSERT_TRUE(cached);
  // The cache's keys must appear in exactly this order.
  EXPECT_EQ(keys_of(cached.get()),
            (std::vector<std::string>{"printers", "scan_status", "last_scanned_at", "scan_error", "updated_at"}));
  EXPECT_EQ(print(cJSON_GetObjectItem(cached.get(), "printers")), TWO_PRINTERS);
  // Printing the parsed cache again gives the same text, so the stored cache is already
  // unformatted.
  EXPECT_EQ(std::string(s.get()->inventory_json), print(cached.get()));

  ASSERT_GE(s.get()->last_scan_at, before);
  ASSERT_LE(s.get()->last_scan_at, after);
  std::string when = utc(static_cast<time_t>(s.get()->last_scan_at));
  // last_scanned_at and updated_at both equal the scan time as formatted by utc().
  EXPECT_EQ(envelope(), std::string(R"({"scan_status":"success","printers":)") + TWO_PRINTERS +
                            R"(,"last_scanned_at":")" + when + R"(","updated_at":")" + when +
                            R"(","scan_error":null})");
}

// The envelope shows "[]" and "success" when discovery returns nothing.
TEST_F(Inventory, NullDiscoveryResultCachesAnEmptyArray) {
  inventory_set_discover_fn(discover_null);
  ASSERT_EQ(service_refresh_printer_inventory_now(s.get(), 0), 0);
  cjson_ptr env(service_get_printer_inventory(s.get()));
  EXPECT_EQ(print(cJSON_GetObjectItem(env.get(), "printers")), "[]");
  EXPECT_STREQ(cJSON_GetObjectItem(env.get(), "scan_status")->valuestring, "success");
}

// Each case runs a successful scan and then a scan whose later allocations fail. The old printers
// and times must survive, while the status and error change to the case's message.
TEST_F(Inventory, FailedScanAfterSuccessKeepsPrintersAndTimes) {
  struct Case {
    void* (*allocator)(size_t);
    const char* message;
  } cases[] = {
      {fail_all, "Failed to allocate scan results"},
      {fail_print_buffer, "Failed to serialize scan results"},
  };
  for (const auto& c : cases) {
    // A new holder for each case, so the cache and error of the previous case do not carry over.
    state_holder fresh;
    inventory_set_discover_fn(discover_two);
    ASSERT_EQ(service_refresh_printer_inventory_now(fresh.get(), 0), 0);
    std::string cache = fresh.get()->inventory_json;
    int64_t scanned = fresh.get()->last_scan_at;

    g_next_malloc = c.allocator;
    inventory_set_discover_fn(discover_then_fail_allocations);
    int rc = service_refresh_printer_inventory_now(fresh.get(), 0);
    // Hooks are restored at once, so the envelope and the follow-up scan below allocate normally.
    cJSON_InitHooks(nullptr);
    EXPECT_EQ(rc, -1) << c.message;

    // The failed scan leaves both the cached text and last_scan_at unchanged.
    EXPECT_EQ(std::string(fresh.get()->inventory_json), cache);
    EXPECT_EQ(fresh.get()->last_scan_at, scanned);
    std::string when = utc(static_cast<time_t>(scanned));
    cjson_ptr env(service_get_printer_inventory(fresh.get()));
    // The envelope reports "error" with the case's message and still serves the earlier printers
    // and times.
    EXPECT_EQ(print(env.get()), std::string(R"({"scan_status":"error","printers":)") + TWO_PRINTERS +
                                    R"(,"last_scanned_at":")" + when + R"(","updated_at":")" + when +
                                    R"(","scan_error":")" + c.message + R"("})");

    // The next success clears the error.
    inventory_set_discover_fn(discover_two);
    ASSERT_EQ(service_refresh_printer_inventory_now(fresh.get(), 0), 0);
    // The error string is freed back to null, not just emptied.
    EXPECT_EQ(fresh.get()->scan_error, nullptr);
    EXPECT_STREQ(fresh.get()->scan_status, "success");
  }
}

// Discovery that blocks its first call until released, counting calls.
namespace {
// Shared by gated_discover and the test thread. calls counts discovery invocations, released lets
// the first one return, status_during_scan holds scan_status as read from inside the first scan,
// and state is the service it reads. calls, released and status_during_scan are guarded by m.
struct scan_gate {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  bool released = false;
  std::string status_during_scan;
  service_state* state = nullptr;
} g_gate;

// The first call copies scan_status under the service lock and then blocks until released; later
// calls return at once. Every call notifies, which wakes wait_until, and every call returns an
// empty array, so each scan succeeds.
cJSON* gated_discover() {
  std::unique_lock<std::mutex> lock(g_gate.m);
  int call = ++g_gate.calls;
  if (call == 1) {
    kc_mutex_lock(&g_gate.state->lock);
    g_gate.status_during_scan = g_gate.state->scan_status;
    kc_mutex_unlock(&g_gate.state->lock);
  }
  g_gate.cv.notify_all();
  // The wait releases the gate mutex, so the test thread can set released.
  if (call == 1) g_gate.cv.wait(lock, [] { return g_gate.released; });
  return cJSON_CreateArray();
}

// Waits on the gate's condition variable until pred holds or the timeout passes, checking pred
// under g_gate.m, and returns pred's last value.
template <class P>
bool wait_until(P pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(g_gate.m);
  return g_gate.cv.wait_until(lock, end, pred);
}
}  // namespace

// Two requests made while the first scan is blocked must lead to exactly one further scan, not
// two.
TEST_F(Inventory, RequestsDuringAScanCollapseIntoOneMoreScan) {
  g_gate.state = s.get();
  inventory_set_discover_fn(gated_discover);
  std::string log = capture_stderr([&] {
    s.get()->running = 1;
    // The first request is queued before the scan thread starts.
    service_schedule_printer_scan(s.get());
    std::thread scanner(scan_thread_func, s.get());

    // Now the first scan is inside discovery and blocked there.
    ASSERT_TRUE(wait_until([] { return g_gate.calls == 1; }, std::chrono::seconds(5)));
    service_schedule_printer_scan(s.get());
    service_schedule_printer_scan(s.get());
    {
      std::lock_guard<std::mutex> lock(g_gate.m);
      // released is set under the gate mutex, so the blocked discovery cannot miss it between its
      // check and its wait.
      g_gate.released = true;
    }
    g_gate.cv.notify_all();
    EXPECT_TRUE(wait_until([] { return g_gate.calls >= 2; }, std::chrono::seconds(5)));
    // Several polls of the scan thread later, still exactly one further scan.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    // Clearing running lets the scan thread leave its loop, so join returns.
    s.get()->running = 0;
    scanner.join();
  });
  // Two discovery calls and two log lines: one for the first request and one for the two requests
  // that collapsed.
  EXPECT_EQ(g_gate.calls, 2) << log;
  // The status already read "scanning" while discovery ran.
  EXPECT_EQ(g_gate.status_during_scan, "scanning");
  EXPECT_EQ(count_of(log, "[service] INFO: Running printer inventory scan"), 2u) << log;
  EXPECT_STREQ(s.get()->scan_status, "success");
  // The pending request was taken and cleared.
  EXPECT_EQ(s.get()->scan_requested, 0);
}

// With every allocation failing after discovery, the scan thread logs a warning and leaves the
// status at "error". The loop polls up to 100 times, 20 ms apart, for that status.
TEST_F(Inventory, ScanThreadWarnsWhenAScanFails) {
  g_next_malloc = fail_all;
  inventory_set_discover_fn(discover_then_fail_allocations);
  std::string log = capture_stderr([&] {
    s.get()->running = 1;
    service_schedule_printer_scan(s.get());
    std::thread scanner(scan_thread_func, s.get());
    for (int i = 0; i < 100; ++i) {
      kc_lock_guard guard(&s.get()->lock);
      if (strcmp(s.get()->scan_status, "error") == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    s.get()->running = 0;
    scanner.join();
    // Hooks are restored only after the join, so no scan is running while they change.
    cJSON_InitHooks(nullptr);
  });
  EXPECT_STREQ(s.get()->scan_status, "error");
  EXPECT_NE(log.find("[service] WARN: Printer inventory scan failed"), std::string::npos) << log;
}

// Not connected: nothing is sent. Connected but the send fails: nothing is
// remembered, so every later publish tries again.
TEST_F(Inventory, PublishSendsNothingOfflineAndRetriesFailedSends) {
  inventory_set_discover_fn(discover_two);
  ASSERT_EQ(service_refresh_printer_inventory_now(s.get(), 0), 0);
  // With ws.connected unset, a publish logs nothing about sending and records nothing as
  // published.
  std::string log = capture_stderr([&] { service_publish_printer_inventory(s.get()); });
  EXPECT_EQ(log.find("Cannot send"), std::string::npos) << log;
  EXPECT_EQ(s.get()->published_inventory, nullptr);

  s.get()->ws.connected = 1;  // flag set, but no connection handle: the send fails
  log = capture_stderr([&] {
    service_publish_printer_inventory(s.get());
    service_publish_printer_inventory(s.get());
  });
  // Both publishes try and fail, because published_inventory stays null after a failed send.
  EXPECT_EQ(count_of(log, "Cannot send"), 2u) << log;
  EXPECT_EQ(s.get()->published_inventory, nullptr);
  s.get()->ws.connected = 0;
}

// ---- Status report ----

namespace {

// Opens a TCP socket bound to loopback, listens with the given backlog and reads back the port the
// kernel picked.
struct listener {
  int fd = -1;
  int port = 0;
  explicit listener(int backlog) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port is left at zero from the value-initialization, so bind picks a free port.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, backlog);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~listener() { close(fd); }
};

// A loopback port with nothing listening.
int closed_port() {
  listener l(1);
  return l.port;
}

// Fills the entry at printer_count and then increments the count; the entry is zeroed first so
// unset fields read 0, and snprintf truncates names and hosts to their buffers.
void add_printer(client_config* cfg, const char* name, const char* type, const char* host, int port,
                 int vid, int pid, int timeout = 1) {
  printer_config& p = cfg->printers[cfg->printer_count++];
  memset(&p, 0, sizeof p);
  snprintf(p.name, sizeof p.name, "%s", name);
  snprintf(p.connection_type, sizeof p.connection_type, "%s", type);
  snprintf(p.host, sizeof p.host, "%s", host);
  p.port = port;
  p.vendor_id = vid;
  p.product_id = pid;
  p.timeout_seconds = timeout;
}

}  // namespace

// With no printers, the report has exactly these keys in this order, printer_reachable false, and
// an available_printers equal to the inventory envelope.
TEST_F(Inventory, StatusWithoutPrinters) {
  service_state* st = s.get();
  time_t now = time(nullptr);
  st->ws_state = WS_STATE_CONNECTED;
  st->connected_since = 1700000000;
  // started_at is 5 seconds back; the check allows 5 to 7 seconds for the call's own time and a
  // clock second boundary.
  st->started_at = now - 5;
  st->menu_revision = 3;
  cjson_ptr report(service_get_status(st));
  ASSERT_TRUE(report);
  EXPECT_EQ(keys_of(report.get()),
            (std::vector<std::string>{"websocket", "connected_since", "printer_reachable", "printers", "uptime",
                                      "last_order_at", "is_dev", "available_printers", "menu_revision"}));
  EXPECT_STREQ(cJSON_GetObjectItem(report.get(), "websocket")->valuestring, "connected");
  EXPECT_EQ(cJSON_GetObjectItem(report.get(), "connected_since")->valuedouble, 1700000000.0);
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(report.get(), "printer_reachable")));
  EXPECT_EQ(print(cJSON_GetObjectItem(report.get(), "printers")), "[]");
  double uptime = cJSON_GetObjectItem(report.get(), "uptime")->valuedouble;
  EXPECT_GE(uptime, 5.0);
  EXPECT_LE(uptime, 7.0);
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(report.get(), "last_order_at")));
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(report.get(), "is_dev")));
  EXPECT_EQ(print(cJSON_GetObjectItem(report.get(), "available_printers")), envelope());
  EXPECT_EQ(cJSON_GetObjectItem(report.get(), "menu_revision")->valueint, 3);
}

// Each state number maps to a name, and 5 and -1 both read "disconnected". A negative
// connected_since and a zero started_at both come out as null, while last_order_at is a plain
// number.
TEST_F(Inventory, StatusStateNamesAndUnsetTimes) {
  struct Case {
    int state;
    const char* name;
  } cases[] = {{0, "disconnected"}, {1, "connecting"}, {2, "connected"}, {3, "auth_failed"},
               {4, "displaced"},    {5, "disconnected"}, {-1, "disconnected"}};
  for (const auto& c : cases) {
    s.get()->ws_state = c.state;
    s.get()->connected_since = -3;
    s.get()->started_at = 0;
    s.get()->last_order_at = 1700000123;
    cjson_ptr report(service_get_status(s.get()));
    EXPECT_STREQ(cJSON_GetObjectItem(report.get(), "websocket")->valuestring, c.name) << c.state;
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(report.get(), "connected_since")));
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(report.get(), "uptime")));
    EXPECT_EQ(cJSON_GetObjectItem(report.get(), "last_order_at")->valuedouble, 1700000123.0);
  }
}

// Four printers: a usb one with ids -1, a network one on a closed port, a usb one with ids
// 0x04b8/0x0e15, and a network one on the open listener; only the last is expected to be
// reachable.
TEST_F(Inventory, StatusPrintersWithLiveProbes) {
  listener up(16);
  client_config* cfg = s.get()->config;
  add_printer(cfg, "Bar", "usb", "", 0, -1, -1);
  add_printer(cfg, "Kitchen", "network", "127.0.0.1", closed_port(), 0, 0);
  add_printer(cfg, "Epson", "usb", "", 0, 0x04b8, 0x0e15);
  add_printer(cfg, "Front", "network", "127.0.0.1", up.port, 0, 0);
  cjson_ptr report(service_get_status(s.get()));
  ASSERT_TRUE(report);
  std::string front_port = std::to_string(up.port);
  std::string kitchen_port = std::to_string(cfg->printers[1].port);
  // USB ids print as lowercase hex without "0x", and -1 prints as ffffffff, its 32-bit unsigned
  // form. Network entries show host and port instead of ids.
  EXPECT_EQ(print(cJSON_GetObjectItem(report.get(), "printers")),
            R"([{"name":"Bar","type":"usb","vendor_id":"ffffffff","product_id":"ffffffff","reachable":false},)"
            R"({"name":"Kitchen","type":"network","host":"127.0.0.1","port":)" + kitchen_port +
                R"(,"reachable":false},)"
                R"({"name":"Epson","type":"usb","vendor_id":"04b8","product_id":"0e15","reachable":false},)"
                R"({"name":"Front","type":"network","host":"127.0.0.1","port":)" +
                front_port + R"(,"reachable":true}])");
  // printer_reachable is true when any listed printer is reachable.
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(report.get(), "printer_reachable")));

  // Without the reachable one, nothing is reachable.
  cfg->printer_count = 3;
  report.reset(service_get_status(s.get()));
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(report.get(), "printer_reachable")));
}

// The printers list stops at KC_MAX_PRINTERS entries even when printer_count is larger.
TEST_F(Inventory, StatusShowsAtMostTwentyPrinters) {
  client_config* cfg = s.get()->config;
  for (int i = 0; i < KC_MAX_PRINTERS; ++i) add_printer(cfg, "P", "usb", "", 0, -1, -1);
  cfg->printer_count = KC_MAX_PRINTERS + 5;  // a corrupt count reads no further than the table
  cjson_ptr report(service_get_status(s.get()));
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(report.get(), "printers")), KC_MAX_PRINTERS);
}

// A printer whose connection attempt hangs (its listener's queue is full): while
// the probe waits, the service lock stays free for others.
TEST_F(Inventory, StatusProbesRunWithoutTheServiceLock) {
  // With backlog 0, the filler connection fills the listener's queue, so the probe's own connect
  // does not complete.
  listener full(0);
  int filler = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(full.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The timeout of 2 seconds bounds how long the probe waits.
  add_printer(s.get()->config, "Slow", "network", "127.0.0.1", full.port, 0, 0, 2);

  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread status([&] {
    cjson_ptr report(service_get_status(s.get()));
    done = true;
  });
  // After 500 ms the probe should still be waiting, and the test then tries the service lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // trylock returns 0 only when the lock is free; it is unlocked right away so the status thread
  // is not held up.
  int locked = pthread_mutex_trylock(&s.get()->lock);
  bool probing = !done;
  if (locked == 0) pthread_mutex_unlock(&s.get()->lock);
  status.join();
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(filler);
  // If the probe had already finished, the lock check would prove nothing, so this is a hard
  // failure.
  ASSERT_TRUE(probing) << "the probe ended before the check (" << total << " s)";
  EXPECT_EQ(locked, 0) << "service lock held during the probe";
  printf("status probe of a silent printer took %.2f s\n", total);
}
