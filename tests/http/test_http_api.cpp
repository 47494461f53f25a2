// The JSON API over real HTTP: the agent runs headless on a free loopback port,
// paired with the fake ordering service, with two TCP sinks as network printers
// (the first routed to "Beverages") and a store seeded with orders.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "http_fixture.h"
#include "support/fake_service.h"

namespace {

std::string order_payload(const std::string& id, const std::string& category) {
  return "{\"order_id\":\"" + id +
         "\",\"timestamp\":\"2026-01-01T10:00:00Z\",\"customer_info\":{\"name\":\"Ann\",\"phone\":\"555-1\"},"
         "\"items\":[{\"item_name\":\"Margherita\",\"quantity\":1,\"unit_price\":9.5,\"category\":\"" +
         category + "\"}],\"subtotal\":9.5,\"tax\":0.5,\"total\":10}";
}

// Turns a minute offset into a time-of-day string counted from 08:00. For example, 100 becomes
// 9:40 and gives "…T09:40:00Z", and 0 gives "…T08:00:00Z". The strings sort in the same order as
// the offsets while the hour stays below 24, so a larger offset means a newer order.
std::string ts(int minute) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-01-01T%02d:%02d:00Z", 8 + minute / 60, minute % 60);
  return buf;
}

// 60 numbered orders (every third "printed", the rest "failed", newest last), plus special ones.
std::vector<seed_order> seeded_orders() {
  // Of the numbered orders, 20 are "printed" (i = 0, 3, …, 57) and 40 are "failed". The three
  // special orders get offsets 100 to 102, so they are the three newest, in reverse order of
  // insertion.
  std::vector<seed_order> v;
  for (int i = 0; i < 60; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "O-%02d", i);
    v.push_back({id, ts(i), order_payload(id, "Pizza"), i % 3 == 0 ? "printed" : "failed"});
  }
  v.push_back({"PIZZA-1", ts(100), order_payload("PIZZA-1", "Pizza"), ""});
  // The payload is not JSON at all, so any endpoint that parses it fails for this order, as the
  // 500 on its reprint shows.
  v.push_back({"BAD-JSON", ts(101), "not json at all", ""});
  // The stored id has a quote and a slash, but its payload says only "we'ird". Detail replies are
  // expected to report the stored id, not the payload's.
  v.push_back({"we'ird/\"id", ts(102), order_payload("we'ird", "Pizza"), ""});
  return v;
}

// Collects each order's "order_id" in array order. A non-string id becomes "?" so the count still
// equals the array size.
std::vector<std::string> ids_of(const cJSON* orders) {
  std::vector<std::string> ids;
  const cJSON* o = nullptr;
  cJSON_ArrayForEach(o, orders) {
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(o, "order_id");
    ids.push_back(cJSON_IsString(id) ? id->valuestring : "?");
  }
  return ids;
}

// Returns a fixed marker instead of an empty string, so a missing member never looks like a real
// empty value in a comparison.
std::string str_member(const cJSON* obj, const char* name) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(v) ? v->valuestring : "<not a string>";
}

// "<no json>" marks a body that did not parse, which is different from a parsed object with no
// string "error".
std::string error_of(const http_reply& r) {
  cjson_ptr j = r.json();
  return j ? str_member(j.get(), "error") : "<no json>";
}

}  // namespace

// One fake service, two sinks and one agent serve every test in the suite. A test that changes
// stored orders or the fake's answers therefore changes what later tests see.
class HttpApi : public ::testing::Test {
 protected:
  // Order matters here: the sinks must exist before the config text can name their ports, and the
  // store is seeded before start so the agent opens it already filled. A failed ASSERT here only
  // returns from this function.
  static void SetUpTestSuite() {
    logs_ = new sandbox_dir();
    fake_service_options opts;
    opts.restaurants = {"r1:key1"};
    fake_ = new fake_service(logs_->file("fake.log"), opts);
    ASSERT_TRUE(fake_->ok()) << fake_->log();
    // The menu for r1 is set here so that the menu test can compare the agent's reply byte for
    // byte.
    fake_->configure("{\"menus\": {\"r1\": {\"marker\": \"menu-r1\", \"categories\": [\"Pizza\"]}}}");
    sink0_ = new tcp_sink();
    sink1_ = new tcp_sink();
    // Index 0 is "Bar", which takes only "Beverages" items. Index 1 is "Kitchen", with no category
    // list. The reprint and test-print index cases rely on this order.
    std::string printers = "[" + net_printer_json("Bar", sink0_->port(), "[\"Beverages\"]") + ", " +
                           net_printer_json("Kitchen", sink1_->port()) + "]";
    agent_ = new agent_instance(make_config_json(fake_->ws_url(), "r1", "key1", printers, 32));
    ASSERT_TRUE(seed_orders(agent_->orders_db(), seeded_orders()));
    ASSERT_TRUE(agent_->start()) << agent_->log();
    // Waits for at least one connection on the fake before any test runs.
    fake_->wait_connections(1, 10, true);
  }
  // The agent is deleted first, before the sinks and fake service that its config points at.
  static void TearDownTestSuite() {
    delete agent_;
    delete sink0_;
    delete sink1_;
    delete fake_;
    delete logs_;
  }
  static std::string url(const std::string& p) { return agent_->url(p); }
  // Polls the agent log every 50 ms, seconds × 20 times. For example, 10 seconds gives 200 polls
  // before it gives up.
  static bool agent_instance_log_contains(const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (agent_->log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static int port() { return agent_->port(); }
  // The dashboard's own origin. CORS headers are expected only when a request's Origin equals this
  // text.
  static std::string origin() { return "http://127.0.0.1:" + std::to_string(port()); }

  static sandbox_dir* logs_;
  static fake_service* fake_;
  static tcp_sink* sink0_;
  static tcp_sink* sink1_;
  static agent_instance* agent_;
};
// Static member definitions. As statics they start as null until SetUpTestSuite fills them.
sandbox_dir* HttpApi::logs_;
fake_service* HttpApi::fake_;
tcp_sink* HttpApi::sink0_;
tcp_sink* HttpApi::sink1_;
agent_instance* HttpApi::agent_;

TEST_F(HttpApi, ExactBytesOfSuccessErrorAndPreflight) {
  std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  // A success without Origin carries no Access-Control header.
  std::string ok = raw_exchange(port(), "GET /api/reconnect HTTP/1.1\r\n" + host + "\r\n");
  // /api/reconnect answers only POST, so a GET falls to the generic 404. Content-Length 21 is the
  // length of {"error":"Not found"}.
  EXPECT_EQ(ok, "HTTP/1.1 404 Error\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n"
                "{\"error\":\"Not found\"}");
  std::string status = raw_exchange(port(), "GET /api/receipt-config HTTP/1.1\r\n" + host + "\r\n");
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  // Only the fixed part of the head is compared, because the body length depends on the stored
  // layout.
  ASSERT_EQ(status.substr(0, head.size()), head) << status;
  size_t blank = status.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  // Checks that Content-Length equals the bytes after the blank line. For example, a 100-byte
  // reply with the blank line at 60 must declare 100 − 60 − 4 = 36.
  EXPECT_EQ(status.substr(head.size(), blank - head.size()), std::to_string(status.size() - blank - 4));

  // The dashboard's own origin is named back, in the place of the wildcard line.
  std::string with_origin =
      raw_exchange(port(), "POST /api/pick-file HTTP/1.1\r\n" + host + "Origin: " + origin() + "\r\n\r\n");
  std::string body = "{\"path\":\"\",\"cancelled\":true}";
  EXPECT_EQ(with_origin, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nAccess-Control-Allow-Origin: " + origin() +
                             "\r\n\r\n" + body);

  // Errors: unknown method and unknown route.
  for (const char* req : {"DELETE /api/config HTTP/1.1\r\n", "GET /api/test-print HTTP/1.1\r\n",
                          "PATCH /api/status HTTP/1.1\r\n", "GET /api/ HTTP/1.1\r\n"}) {
    // A method the route does not take (DELETE, PATCH, or GET on the POST-only test-print) gives
    // the same 404 bytes as an unknown path. No 405 is produced.
    EXPECT_EQ(raw_exchange(port(), std::string(req) + host + "\r\n"),
              "HTTP/1.1 404 Error\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n"
              "{\"error\":\"Not found\"}")
        << req;
  }

  // Preflight from the dashboard's origin, and one without Origin (no CORS headers at all).
  EXPECT_EQ(raw_exchange(port(), "OPTIONS /api/config HTTP/1.1\r\n" + host + "Origin: " + origin() +
                                     "\r\nAccess-Control-Request-Method: PUT\r\n\r\n"),
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + origin() +
                "\r\nAccess-Control-Allow-Methods: GET, POST, PUT, OPTIONS\r\n"
                "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Max-Age: 86400\r\n\r\n");
  // Without Origin, a preflight to any path gets a bare 204 with no headers at all.
  EXPECT_EQ(raw_exchange(port(), "OPTIONS /api/anything/at/all HTTP/1.1\r\n" + host + "\r\n"),
            "HTTP/1.1 204 No Content\r\n\r\n");
}

TEST_F(HttpApi, StatusReport) {
  http_reply r = http_request("GET", url("/api/status"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // No Origin was sent, so no Access-Control-* header may appear.
  EXPECT_FALSE(r.has_access_control());
  cjson_ptr j = r.json();
  ASSERT_TRUE(cJSON_IsObject(j.get())) << r.body;
  EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(j.get(), "printers"))) << r.body;
}

// Orders come newest first, and there are 63 in total. The default limit of 50 covers the three
// specials plus O-59 down to O-13. A limit with leading digits uses those digits, a negative
// offset counts as 0, and "+4" is read as 4. The status filter is case-sensitive. "printed"
// matches the 20 numbered ones, and "failed" at offset 10 starts at O-49 after ten newer failed
// orders.
TEST_F(HttpApi, OrdersListPagingAndFilters) {
  struct {
    std::string query;
    size_t count;
    std::string first, last;
  } cases[] = {
      {"", 50, "we'ird/\"id", "O-13"},
      {"?limit=abc", 50, "we'ird/\"id", "O-13"},
      {"?limit=3", 3, "we'ird/\"id", "PIZZA-1"},
      {"?limit=3&offset=3", 3, "O-59", "O-57"},
      {"?limit=2x&offset=-7", 2, "we'ird/\"id", "BAD-JSON"},
      // The agent marks orders left "pending" as "failed" when it starts: the three special ones.
      {"?status=failed&limit=10&offset=10", 10, "O-49", "O-35"},
      {"?status=printed&limit=1000", 20, "O-57", "O-00"},
      {"?status=", 50, "we'ird/\"id", "O-13"},
      {"?status=Failed", 0, "", ""},
      {"?limit=%2B4", 4, "we'ird/\"id", "O-59"},
      // 63 characters fit the 64-byte text; 64 do not and count as absent.
      {"?limit=" + std::string(62, '0') + "5", 5, "we'ird/\"id", "O-58"},
      {"?limit=" + std::string(63, '0') + "5", 50, "we'ird/\"id", "O-13"},
      {"?limit=99999999999999999999999", 63, "we'ird/\"id", "O-00"},
      // 31 characters are read as a filter, 32 are no filter at all.
      {"?status=" + std::string(31, 'x'), 0, "", ""},
      {"?status=" + std::string(32, 'x') + "&limit=2", 2, "we'ird/\"id", "BAD-JSON"},
  };
  // Each case makes a fresh request, and failure messages carry the query.
  for (const auto& c : cases) {
    http_reply r = http_request("GET", url("/api/orders" + c.query));
    ASSERT_EQ(r.status, 200) << c.query;
    cjson_ptr j = r.json();
    const cJSON* orders = cJSON_GetObjectItemCaseSensitive(j.get(), "orders");
    ASSERT_TRUE(cJSON_IsArray(orders)) << c.query << " " << r.body;
    auto ids = ids_of(orders);
    ASSERT_EQ(ids.size(), c.count) << c.query;
    // Empty results have no first or last id to check.
    if (c.count) {
      EXPECT_EQ(ids.front(), c.first) << c.query;
      EXPECT_EQ(ids.back(), c.last) << c.query;
    }
  }
}

TEST_F(HttpApi, OrderDetailPaths) {
  http_reply r = http_request("GET", url("/api/orders/O-01"));
  ASSERT_EQ(r.status, 200) << r.body;
  cjson_ptr j = r.json();
  EXPECT_EQ(str_member(j.get(), "order_id"), "O-01");
  // O-01 is "failed" because 1 % 3 ≠ 0, and it was never printed, so printed_at is JSON null
  // rather than absent.
  EXPECT_EQ(str_member(j.get(), "status"), "failed");
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(j.get(), "printed_at")));

  // Quotes and slashes in an identifier are data, percent-encoded or not.
  r = http_request("GET", url("/api/orders/we%27ird%2F%22id"));
  // The escapes decode to the quote, slash and double quote of the stored id, so one path segment
  // still names the whole id.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str_member(r.json().get(), "order_id"), "we'ird/\"id");

  // An empty id or an id starting with NUL is a route miss ("Not found"). An id that merely does
  // not exist, including the quoted string and very long ones, is "Order not found". A GET on
  // "O-01/reprint" takes the whole rest of the path as the id. Routes are case-sensitive and take
  // no trailing slash.
  struct {
    std::string method, path;
    long status;
    std::string error;
  } cases[] = {
      {"GET", "/api/orders/", 404, "Not found"},
      {"GET", "/api/orders/NOPE", 404, "Order not found"},
      {"GET", "/api/orders/x%27%20OR%20%271%27%3D%271", 404, "Order not found"},
      {"GET", "/api/orders/O-01/reprint", 404, "Order not found"},
      {"GET", "/api/orders/" + std::string(4000, 'A'), 404, "Order not found"},
      {"GET", "/api/orders/%00O-01", 404, "Not found"},
      {"PUT", "/api/orders/O-01", 404, "Not found"},
      {"POST", "/api/orders/O-01", 404, "Not found"},
      {"POST", "/api/orders/O-01/cancel", 404, "Not found"},
      {"POST", "/api/orders/O-01/reprint/x", 404, "Not found"},
      {"POST", "/api/orders/NOPE/reprint", 404, "Order not found"},
      {"POST", "/api/orders//reprint", 404, "Not found"},  // CivetWeb folds "//" into "/"
      {"POST", "/api/orders/" + std::string(300, 'B') + "/reprint", 404, "Order not found"},
      {"GET", "/api/Status", 404, "Not found"},
      {"GET", "/api/status/", 404, "Not found"},
  };
  for (const auto& c : cases) {
    http_reply e = http_request(c.method, url(c.path));
    // Paths are cut to 60 characters so the 4000-character case keeps failure output short.
    EXPECT_EQ(e.status, c.status) << c.method << " " << c.path.substr(0, 60);
    EXPECT_EQ(error_of(e), c.error) << c.method << " " << c.path.substr(0, 60);
  }
}

// Only the exact text "1" reveals the key. "true", "01" and longer digit strings all keep "***".
// The key-revealing reply is also the one case where no CORS header is sent, even though the
// Origin matches.
TEST_F(HttpApi, ConfigReadMasksTheKeyUnlessShowKeyIsOne) {
  struct {
    std::string query;
    std::string key;
    bool cors;
  } cases[] = {
      {"", "***", true}, {"?show_key=1", "key1", false}, {"?show_key=true", "***", true},
      {"?show_key=01", "***", true}, {"?show_key=1234567", "***", true}, {"?show_key=12345678", "***", true},
  };
  for (const auto& c : cases) {
    http_reply r = http_request("GET", url("/api/config" + c.query), "", {"Origin: " + origin()});
    ASSERT_EQ(r.status, 200) << c.query;
    cjson_ptr j = r.json();
    const cJSON* server = cJSON_GetObjectItemCaseSensitive(j.get(), "server");
    EXPECT_EQ(str_member(server, "api_key"), c.key) << c.query;
    // When CORS is present, it must name the requesting origin rather than a wildcard.
    EXPECT_EQ(r.has_header("Access-Control-Allow-Origin"), c.cors) << c.query;
    if (c.cors) {
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin());
    }
  }
}

// PIZZA-1 holds one "Pizza" item, so Bar, which is limited to Beverages, never receives bytes. A
// default reprint goes to Kitchen only, and printer=0 finds no items. The index is parsed
// strictly: trailing junk, a sign, a leading space or an empty value is invalid. Seven digits are
// an invalid index, but eight are too long and are treated as if the parameter were absent.
TEST_F(HttpApi, ReprintRoutesByPrinterCategories) {
  struct {
    std::string query;
    long status;
    std::string error;
    bool bar, kitchen;  // which sink receives bytes
  } cases[] = {
      {"", 200, "", false, true},
      {"?printer=1", 200, "", false, true},
      {"?printer=0", 400, "No matching items for this printer's categories", false, false},
      {"?printer=2", 400, "Invalid printer index", false, false},
      {"?printer=1x", 400, "Invalid printer index", false, false},
      {"?printer=-1", 400, "Invalid printer index", false, false},
      {"?printer=", 400, "Invalid printer index", false, false},
      {"?printer=%201", 400, "Invalid printer index", false, false},
      {"?printer=1234567", 400, "Invalid printer index", false, false},
      {"?printer=12345678", 200, "", false, true},  // too long: as if absent
  };
  for (const auto& c : cases) {
    // Both sinks are cleared so that received() reflects only this request.
    sink0_->clear();
    sink1_->clear();
    http_reply r = http_request("POST", url("/api/orders/PIZZA-1/reprint" + c.query));
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"status\":\"printed\"}");
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.query;
    }
    // Gives the sink threads time to record bytes that may arrive after the HTTP reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Bar is checked for any byte at all, and Kitchen for the item name.
    EXPECT_EQ(!sink0_->received().empty(), c.bar) << c.query;
    EXPECT_EQ(sink1_->received().find("Margherita") != std::string::npos, c.kitchen) << c.query;
  }
  // After the reprints the order reads "printed", but printed_at is still null. Reprinting sets
  // the status without filling that time.
  http_reply d = http_request("GET", url("/api/orders/PIZZA-1"));
  cjson_ptr j = d.json();
  EXPECT_EQ(str_member(j.get(), "status"), "printed");
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(j.get(), "printed_at"))) << d.body;

  // The stored payload does not parse, so the reprint stops with 500 before reaching a printer.
  http_reply bad = http_request("POST", url("/api/orders/BAD-JSON/reprint"));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(error_of(bad), "Invalid order data");
}

// Index parsing here is looser than for reprint. "abc" reads as 0 (printer Bar), "1junk" as 1.
// Out-of-range values, negative values and a 14-digit number are invalid. A 16-character value
// counts as absent, which prints on every printer, as an empty query does.
TEST_F(HttpApi, TestPrintIndexes) {
  struct {
    std::string query;
    long status;
    std::string error;
    bool bar, kitchen;
  } cases[] = {
      {"?printer_index=abc", 200, "", true, false},  // no digits: printer 0
      {"?printer_index=1", 200, "", false, true},
      {"?printer_index=1junk", 200, "", false, true},
      {"?printer_index=5", 400, "Invalid printer index", false, false},
      {"?printer_index=-1", 400, "Invalid printer index", false, false},
      {"?printer_index=99999999999999", 400, "Invalid printer index", false, false},
      {"?printer_index=" + std::string(16, '1'), 200, "", true, true},  // too long: every printer
      {"", 200, "", true, true},
  };
  // Both test-print paths must behave identically for every case.
  for (const char* path : {"/api/test-print", "/api/test-print-receipt"}) {
    for (const auto& c : cases) {
      sink0_->clear();
      sink1_->clear();
      http_reply r = http_request("POST", url(path + c.query));
      EXPECT_EQ(r.status, c.status) << path << c.query << " " << r.body;
      if (c.status == 200) {
        EXPECT_EQ(r.body, "{\"status\":\"printed\"}");
      } else {
        EXPECT_EQ(error_of(r), c.error);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // A filtered printer prints the test receipt in full.
      EXPECT_EQ(sink0_->received().find("Sample Pizza") != std::string::npos, c.bar) << path << c.query;
      EXPECT_EQ(sink0_->received().find("Iced Tea") != std::string::npos, c.bar) << path << c.query;
      EXPECT_EQ(sink1_->received().find("Sample Pizza") != std::string::npos, c.kitchen) << path << c.query;
    }
  }
}

TEST_F(HttpApi, ReceiptConfigAndPreviews) {
  http_reply rc = http_request("GET", url("/api/receipt-config"));
  ASSERT_EQ(rc.status, 200);
  cjson_ptr j = rc.json();
  // The stored width is the 32 passed to make_config_json in SetUpTestSuite.
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j.get(), "paper_width")->valueint, 32);
  const cJSON* sections = cJSON_GetObjectItemCaseSensitive(j.get(), "sections");
  ASSERT_TRUE(cJSON_IsArray(sections));
  EXPECT_GT(cJSON_GetArraySize(sections), 0);

  // Each case gives the preview's expected width and whether it must equal the stored layout,
  // detected by "Sample Customer". A receipt object without "sections" keeps the stored layout and
  // width 32 even when it names 42. Receipts that carry "sections", even an empty list or a
  // non-array, drop the stored layout. A string width falls back to 32. A non-object receipt, a
  // top-level array and broken JSON all preview the stored layout.
  struct {
    std::string body;
    int width;
    bool stored_layout;
  } cases[] = {
      {"", 32, true},
      {"{\"receipt\": {\"sections\": []}}", 32, false},
      {"{\"receipt\": {\"paper_width\": 42}}", 32, true},
      {"{\"receipt\": {\"paper_width\": 20, \"sections\": [{\"type\": \"separator\"}]}}", 20, false},
      {"{\"receipt\": {\"paper_width\": \"20\", \"sections\": [{\"type\": \"separator\"}]}}", 32, false},
      {"{\"receipt\": {\"paper_width\": 20, \"sections\": 7}}", 20, false},
      {"{\"receipt\": []}", 32, true},
      {"[1,2,3]", 32, true},
      {"{", 32, true},
  };
  std::string stored;
  for (const auto& c : cases) {
    http_reply r = http_request("POST", url("/api/receipt-preview"), c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    cjson_ptr p = r.json();
    ASSERT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(p.get(), "preview"))) << r.body;
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(p.get(), "paper_width")->valueint, c.width) << c.body;
    std::string html = str_member(p.get(), "preview");
    // The first stored-layout preview becomes the reference, and every later stored-layout case
    // must produce identical HTML.
    if (c.stored_layout) {
      if (stored.empty()) stored = html;
      EXPECT_EQ(html, stored) << c.body;
      EXPECT_NE(html.find("Sample Customer"), std::string::npos) << c.body;
    } else {
      EXPECT_EQ(html.find("Sample Customer"), std::string::npos) << c.body;
    }
  }
}

TEST_F(HttpApi, MenuComesFromTheService) {
  http_reply r = http_request("GET", url("/api/menu"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"marker\":\"menu-r1\",\"categories\":[\"Pizza\"]}");
  // Looks through the fake's recorded requests for the r1 menu path. It must find at least one
  // that carried Authorization "Bearer key1".
  cjson_ptr reqs = fake_->requests();
  bool bearer = false;
  const cJSON* q = nullptr;
  cJSON_ArrayForEach(q, cJSON_GetObjectItemCaseSensitive(reqs.get(), "requests")) {
    if (str_member(q, "path") != "/api/print-client/r1/menu") continue;
    const cJSON* h = cJSON_GetObjectItemCaseSensitive(q, "headers");
    const cJSON* a = nullptr;
    cJSON_ArrayForEach(a, h) {
      // The header name is compared without case, because the recorded name's case is not fixed.
      if (strcasecmp(a->string, "Authorization") == 0 && cJSON_IsString(a)) bearer |= std::string(a->valuestring) == "Bearer key1";
    }
  }
  EXPECT_TRUE(bearer);

  // With the fake answering the menu with 500, the agent replies 502 and a fixed error, not the
  // service's own body.
  fake_->configure("{\"menu_answer\": {\"status\": 500, \"body\": {\"detail\": \"down\"}}}");
  http_reply e = http_request("GET", url("/api/menu"));
  EXPECT_EQ(e.status, 502);
  EXPECT_EQ(error_of(e), "Failed to fetch menu");
  // Restores the normal menu answer, because the fake is shared with the other tests in the suite.
  fake_->configure("{\"menu_answer\": null}");
}

TEST_F(HttpApi, PrinterInventoryAndDiscovery) {
  http_reply a = http_request("GET", url("/api/available-printers"));
  ASSERT_EQ(a.status, 200);
  cjson_ptr inv = a.json();
  ASSERT_TRUE(cJSON_IsObject(inv.get())) << a.body;
  EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(inv.get(), "printers"))) << a.body;

  http_reply d = http_request("POST", url("/api/discover-printers"));
  ASSERT_EQ(d.status, 200) << d.body;
  cjson_ptr env = d.json();
  std::vector<std::string> keys;
  const cJSON* m = nullptr;
  // Keys are collected in object order, so the comparison checks both the member names and their
  // order.
  cJSON_ArrayForEach(m, env.get()) keys.push_back(m->string);
  EXPECT_EQ(keys, (std::vector<std::string>{"scan_status", "last_scanned_at", "updated_at", "scan_error", "printers"}))
      << d.body;
}

TEST_F(HttpApi, PickFileAndReconnect) {
  http_reply p = http_request("POST", url("/api/pick-file"));
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "{\"path\":\"\",\"cancelled\":true}");

  // Connected: nothing to do, and no new connection.
  auto count = [&] {
    // The number of connections the fake has recorded so far.
    return cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(fake_->connections().get(), "connections"));
  };
  int before = count();
  http_reply r = http_request("POST", url("/api/reconnect"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
  // Gives a reconnect that should not happen 1.5 seconds to show up before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(count(), before);
  // Displaced by another session: the agent waits until the user asks it to reconnect.
  ASSERT_TRUE(fake_->close(4006));
  ASSERT_TRUE(agent_instance_log_contains("Waiting for manual reconnect", 10));
  // Even after the log line, no automatic reconnect may appear in the next 1.5 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(count(), before);
  r = http_request("POST", url("/api/reconnect"));
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
  // Only the explicit POST brings a new connection. Waits for the count to pass the earlier value.
  cjson_ptr conns = fake_->wait_connections(before + 1, 15, true);
  EXPECT_GE(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(conns.get(), "connections")), before + 1)
      << agent_->log();
}

// Saving the configuration, with bodies of every bad shape.
TEST(HttpConfigWrite, PutConfigOutcomes) {
  // Uses its own fake and agent because the test rewrites config.json.
  sandbox_dir logs;
  fake_service_options opts;
  opts.restaurants = {"r1:key1"};
  fake_service fake(logs.file("fake.log"), opts);
  ASSERT_TRUE(fake.ok());
  agent_instance agent(make_config_json(fake.ws_url(), "r1", "key1", "[]", 32));
  ASSERT_TRUE(agent.start()) << agent.log();
  int port = agent.port();
  std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";

  // Sends a raw PUT with the given headers and body. The 8-second time-out is longer than
  // raw_exchange's default of 5 seconds.
  auto put_raw = [&](const std::string& headers_and_body) {
    return raw_exchange(port, "PUT /api/config HTTP/1.1\r\n" + host + headers_and_body, 8000, true);
  };
  // Reduces a reply to its status line, a space and its body, dropping the headers. For example,
  // "HTTP/1.1 400 Error\r\n…\r\n\r\n{…}" becomes "HTTP/1.1 400 Error {…}". With no blank line, the
  // body part is empty.
  auto error_line = [](const std::string& reply) {
    size_t b = reply.find("\r\n\r\n");
    return reply.substr(0, reply.find("\r\n")) + " " + (b == std::string::npos ? "" : reply.substr(b + 4));
  };
  // Saved for the final check that the file did change.
  std::string before = read_file(agent.config_path());
  EXPECT_EQ(error_line(put_raw("\r\n")), "HTTP/1.1 400 Error {\"error\":\"Missing request body\"}");
  EXPECT_EQ(error_line(put_raw("Content-Length: 0\r\n\r\n")), "HTTP/1.1 400 Error {\"error\":\"Missing request body\"}");
  // Only a 4xx prefix is required, because the exact status comes from CivetWeb rather than the
  // agent.
  EXPECT_EQ(error_line(put_raw("Content-Length: -5\r\n\r\n")).substr(0, 10), "HTTP/1.1 4");  // CivetWeb: 411
  // 1048577 is 1 MiB + 1. A declared length over the limit is refused as a missing body, even
  // though only "{}" follows.
  EXPECT_EQ(error_line(put_raw("Content-Length: 1048577\r\n\r\n{}")),
            "HTTP/1.1 400 Error {\"error\":\"Missing request body\"}");
  // A one-byte "{" is read, and it does not parse.
  EXPECT_EQ(error_line(put_raw("Content-Length: 1\r\n\r\n{")), "HTTP/1.1 400 Error {\"error\":\"Invalid JSON\"}");
  // A body shorter than it claims: what came is read, and it is not JSON.
  EXPECT_EQ(error_line(put_raw("Content-Length: 100\r\n\r\n{\"receipt\"")),
            "HTTP/1.1 400 Error {\"error\":\"Invalid JSON\"}");
  // A body longer than it claims: only the claimed bytes are read.
  EXPECT_EQ(error_line(put_raw("Content-Length: 2\r\n\r\n{}{\"server\": 1}")),
            "HTTP/1.1 200 OK {\"status\":\"saved\",\"reconnecting\":false}");
  // Chunked bodies are not read, so a valid chunked "{}" still counts as missing.
  EXPECT_EQ(error_line(put_raw("Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n")),
            "HTTP/1.1 400 Error {\"error\":\"Missing request body\"}");
  // 1 MiB + 1 through a real client, and 1 MiB exactly.
  http_reply big = http_request("PUT", agent.url("/api/config"), "{}" + std::string(1048575, ' '));
  // "{}" plus 1048575 spaces is 1048577 bytes, one over the limit.
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(error_of(big), "Missing request body");
  // 2 + 1048574 = 1048576 bytes, exactly 1 MiB, so the limit is inclusive.
  http_reply fit = http_request("PUT", agent.url("/api/config"), "{}" + std::string(1048574, ' '));
  EXPECT_EQ(fit.status, 200) << fit.body;

  // Any JSON value is accepted and answered "saved", even an array, a string or members of the
  // wrong type. Only the body that changes the server URL reports reconnecting as true.
  struct {
    std::string body;
    std::string reply;
  } cases[] = {
      {"{\"receipt\": {\"paper_width\": 40}}", "{\"status\":\"saved\",\"reconnecting\":false}"},
      {"[1, 2]", "{\"status\":\"saved\",\"reconnecting\":false}"},
      {"\"text\"", "{\"status\":\"saved\",\"reconnecting\":false}"},
      {"{\"printers\": 5, \"receipt\": [], \"server\": \"x\"}", "{\"status\":\"saved\",\"reconnecting\":false}"},
      {"{\"server\": {\"url\": \"" + fake.ws_url() + "/other\"}}", "{\"status\":\"saved\",\"reconnecting\":true}"},
  };
  // Content-Type is sent here, although the earlier raw requests show it is not needed.
  for (const auto& c : cases) {
    http_reply r = http_request("PUT", agent.url("/api/config"), c.body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  std::string after = read_file(agent.config_path());
  EXPECT_NE(after, before);
  // The file is written in formatted form with a tab after the colon. The width 40 from the first
  // case survived the later wrong-shaped bodies, including "receipt": [].
  EXPECT_NE(after.find("\"paper_width\":\t40"), std::string::npos) << after;
  EXPECT_NE(after.find("/other"), std::string::npos);
  // None of these bodies may stop the agent.
  EXPECT_TRUE(agent.running());
}

// Before pairing: the menu is refused, a bad code fails, the fake service's code pairs and reconnects.
TEST(HttpActivation, SetupCodeOutcomes) {
  sandbox_dir logs;
  fake_service_options opts;
  opts.setup_codes = {"GOOD-CODE:r2:key2"};
  fake_service fake(logs.file("fake.log"), opts);
  ASSERT_TRUE(fake.ok());
  // Empty restaurant id and key leave the agent unpaired.
  agent_instance agent(make_config_json(fake.ws_url(), "", "", "[]", 32));
  ASSERT_TRUE(agent.start()) << agent.log();

  http_reply m = http_request("GET", agent.url("/api/menu"));
  EXPECT_EQ(m.status, 400);
  EXPECT_EQ(error_of(m), "Not configured");
  // With no printers configured, a test print fails with 500 instead of succeeding with nothing
  // printed.
  http_reply none = http_request("POST", agent.url("/api/test-print"));
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(error_of(none), "Print failed");

  // Every case is a 400. The body must be an object whose setup_code is a non-empty string.
  // Anything else is "setup_code is required", and a string the service rejects is "Activation
  // failed".
  struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "Missing request body"},
      {"{", "Invalid JSON"},
      {"{}", "setup_code is required"},
      {"{\"setup_code\": \"\"}", "setup_code is required"},
      {"{\"setup_code\": 5}", "setup_code is required"},
      {"{\"setup_code\": null}", "setup_code is required"},
      {"[\"setup_code\"]", "setup_code is required"},
      {"{\"setup_code\": \"WRONG\"}", "Activation failed"},
      {"{\"setup_code\": \"x'\\\"/../\"}", "Activation failed"},
  };
  for (const auto& c : cases) {
    http_reply r = http_request("POST", agent.url("/api/activate"), c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
  }

  http_reply ok = http_request("POST", agent.url("/api/activate"), "{\"setup_code\": \"GOOD-CODE\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  cjson_ptr j = ok.json();
  const cJSON* server = cJSON_GetObjectItemCaseSensitive(j.get(), "server");
  EXPECT_EQ(str_member(server, "restaurant_id"), "r2");
  // The new key is masked in the reply, as with GET /api/config without show_key=1.
  EXPECT_EQ(str_member(server, "api_key"), "***");
  EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(j.get(), "printers")));
  // The agent reconnects with the new credentials.
  cjson_ptr conns = fake.wait_connections(1, 15, true);
  // True when any recorded connection belongs to the newly paired restaurant r2.
  bool r2 = false;
  const cJSON* c = nullptr;
  cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(conns.get(), "connections")) {
    r2 |= str_member(c, "restaurant_id") == "r2";
  }
  EXPECT_TRUE(r2) << agent.log();
  // The new key must be saved to config.json, not just held in memory.
  EXPECT_NE(read_file(agent.config_path()).find("key2"), std::string::npos);
  http_reply menu = http_request("GET", agent.url("/api/menu"));
  EXPECT_EQ(menu.status, 200) << menu.body;
}

// Reprints that reach no printer fail and leave the stored order as it was.
TEST(HttpReprint, NoPrinterReachedLeavesTheOrder) {
  struct {
    std::string name;
    bool with_printer;
  } cases[] = {{"no printers", false}, {"every printer filtered out", true}};
  // Each pass builds its own sink and agent inside the loop, so both are destroyed before the next
  // case.
  for (const auto& c : cases) {
    tcp_sink sink;
    std::string printers = c.with_printer ? "[" + net_printer_json("Bar", sink.port(), "[\"Beverages\"]") + "]" : "[]";
    agent_instance agent(make_config_json("ws://127.0.0.1:1", "r1", "key1", printers, 32));
    // P-1 starts "failed". The check below shows that a failed reprint leaves it that way.
    ASSERT_TRUE(seed_orders(agent.orders_db(), {{"P-1", "2026-01-01T10:00:00Z", order_payload("P-1", "Pizza"), "failed"}}));
    ASSERT_TRUE(agent.start()) << agent.log();
    http_reply r = http_request("POST", agent.url("/api/orders/P-1/reprint"));
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(error_of(r), "Print failed") << c.name;
    http_reply d = http_request("GET", agent.url("/api/orders/P-1"));
    EXPECT_EQ(str_member(d.json().get(), "status"), "failed") << c.name;
    // In the filtered case, Bar takes only Beverages, so even its sink must see no bytes.
    EXPECT_TRUE(sink.received().empty());
  }
}

// The dashboard's folder: "/" is index.html, a folder without one is not listed.
TEST(HttpStatic, IndexServedAndFoldersNotListed) {
  agent_instance agent(make_config_json("ws://127.0.0.1:1", "", "", "[]", 32));
  ASSERT_TRUE(agent.start()) << agent.log();
  // The dashboard folder sits next to the agent binary, under dashboard/modern.
  std::string dir = agent_path().substr(0, agent_path().rfind('/')) + "/dashboard/modern";
  http_reply root = http_request("GET", agent.url("/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, read_file(dir + "/index.html"));
  // A folder without index.html must be neither served nor listed, so no file name from it may
  // appear.
  http_reply folder = http_request("GET", agent.url("/js/"));
  EXPECT_NE(folder.status, 200);
  EXPECT_EQ(folder.body.find("api.js"), std::string::npos) << folder.body;
  // A path that climbs above the dashboard folder must not be served.
  http_reply outside = http_request("GET", agent.url("/../../Resources/icon_connected.png"));
  EXPECT_NE(outside.status, 200);
}

// A dashboard port that another process holds: the server reports it and does not run.
TEST(HttpStatic, PortTakenFailsToStart) {
  agent_instance agent(make_config_json("ws://127.0.0.1:1", "", "", "[]", 32));
  // SOCK_CLOEXEC closes this descriptor across exec, so the agent started below does not inherit
  // the listening socket it must collide with.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(agent.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binds the same loopback port the agent picked, so the agent's own bind fails.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  // start() must give up rather than wait forever for the dashboard line.
  EXPECT_FALSE(agent.start());
  EXPECT_NE(agent.log().find("[http] ERROR: Failed to start HTTP server on 127.0.0.1:" + std::to_string(agent.port())),
            std::string::npos)
      << agent.log();
  EXPECT_NE(agent.log().find("HTTP server failed to start"), std::string::npos) << agent.log();
  // Released only after the log checks.
  close(fd);
}
