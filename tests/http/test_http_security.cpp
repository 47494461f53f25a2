// The API answers only the dashboard: requests under a foreign Host name (DNS
// rebinding) or from a foreign Origin are refused before any route runs, and
// no reply carries a wildcard CORS header. Refused requests change nothing.
#include <gtest/gtest.h>

#include <string>

#include "http_fixture.h"
#include "support/fake_service.h"

namespace {

// The exact bytes of a refusal. Comparing whole replies checks the status, every header and the
// body at once, so no CORS header may be added. Content-Length 21 is the length of
// {"error":"Forbidden"}.
const char kForbidden[] = "HTTP/1.1 403 Error\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n"
                          "{\"error\":\"Forbidden\"}";

// Order JSON for seeding, with a customer name and phone beside one Drinks item.
std::string payload(const std::string& id) {
  return "{\"order_id\":\"" + id +
         "\",\"customer_info\":{\"name\":\"Ann\",\"phone\":\"555-1\"},\"items\":[{\"item_name\":\"Tea\","
         "\"quantity\":1,\"unit_price\":2,\"category\":\"Drinks\"}],\"total\":2}";
}

}  // namespace

// SetUp starts a fake service, an agent with one printer aimed at sink_, and two seeded orders. It
// then waits for the agent's first connection to the fake service, so that connection counts taken
// later start after it.
class HttpSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_service_options opts;
    opts.restaurants = {"r1:key1"};
    fake_ = std::make_unique<fake_service>(logs_.file("fake.log"), opts);
    ASSERT_TRUE(fake_->ok());
    std::string printers = "[" + net_printer_json("Kitchen", sink_.port()) + "]";
    agent_ = std::make_unique<agent_instance>(make_config_json(fake_->ws_url(), "r1", "key1", printers, 32));
    // A-1 is stored with "failed" in the fourth field and A-2 with it empty; both ids are reprint
    // targets below.
    ASSERT_TRUE(seed_orders(agent_->orders_db(), {{"A-1", "2026-01-01T10:00:00Z", payload("A-1"), "failed"},
                                                  {"A-2", "2026-01-01T10:01:00Z", payload("A-2"), ""}}));
    ASSERT_TRUE(agent_->start()) << agent_->log();
    fake_->wait_connections(1, 10, true);
    port_ = agent_->port();
  }

  std::string host(const std::string& name) { return "Host: " + name + "\r\n"; }
  std::string own_host() { return host("127.0.0.1:" + std::to_string(port_)); }
  std::string own_origin() { return "http://localhost:" + std::to_string(port_); }
  std::string send(const std::string& request) { return raw_exchange(port_, request, 8000); }

  // Members are destroyed in reverse order, so agent_ goes first and fake_, sink_ and logs_
  // outlive it.
  sandbox_dir logs_;
  tcp_sink sink_;
  std::unique_ptr<fake_service> fake_;
  std::unique_ptr<agent_instance> agent_;
  int port_ = 0;
};

TEST_F(HttpSecurity, HostHeaderMustNameTheLoopback) {
  std::string p = std::to_string(port_);
  // Allowed are the loopback names with the agent's port or no port, localhost in any letter case,
  // and [::1]. Refused are foreign names, names that merely start with a loopback name, another
  // port, an empty or missing Host, and 127.0.0.2. The port with a 0 appended turns 8742 into
  // 87420.
  struct {
    std::string host_line;
    bool allowed;
  } cases[] = {
      {host("127.0.0.1:" + p), true},
      {host("127.0.0.1"), true},
      {host("localhost:" + p), true},
      {host("localhost"), true},
      {host("LocalHost:" + p), true},
      {host("[::1]:" + p), true},
      {host("evil.example"), false},
      {host("evil.example:" + p), false},
      {host("localhost.evil.example:" + p), false},
      {host("127.0.0.1.nip.io:" + p), false},
      {host("localhost:1"), false},
      {host("localhost:" + p + "0"), false},
      {host(""), false},
      {host("127.0.0.2:" + p), false},
      {"", false},  // no Host at all
  };
  for (const auto& c : cases) {
    // Each Host is tried on an API route, the root, a static file and an order route, so the check
    // must cover the file server as well as the API.
    for (const char* target : {"/api/status", "/", "/index.html", "/api/orders/A-1"}) {
      std::string reply = send(std::string("GET ") + target + " HTTP/1.1\r\n" + c.host_line + "\r\n");
      if (c.allowed) {
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << c.host_line << target;
      } else {
        // For a refusal the entire reply must equal kForbidden, even for the static-file targets.
        EXPECT_EQ(reply, kForbidden) << "[" << c.host_line << "] " << target;
      }
    }
  }
  // An HTTP/1.0 request without Host is refused too.
  EXPECT_EQ(send("GET /api/status HTTP/1.0\r\n\r\n"), kForbidden);
}

TEST_F(HttpSecurity, ForeignOriginsAndHostsAreRefusedAndChangeNothing) {
  // Snapshots are taken before any request, so any side effect of the refused requests shows up as
  // a difference at the end.
  std::string config_before = read_file(agent_->config_path());
  std::string store_before = dump_store(agent_->orders_db());
  ASSERT_NE(store_before.find("A-1"), std::string::npos);
  size_t connections_before =
      cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(fake_->connections().get(), "connections"));

  std::string p = std::to_string(port_);
  std::string evil_config = "{\"server\": {\"url\": \"ws://127.0.0.1:9/attacker\", \"api_key\": \"stolen\"}}";
  std::string len = "Content-Length: " + std::to_string(evil_config.size()) + "\r\n";
  const std::string origins[] = {"Origin: http://evil.example\r\n",
                                 "Origin: null\r\n",
                                 "Origin: http://localhost:" + std::to_string(port_ + 1) + "\r\n",
                                 "Origin: https://localhost:" + p + "\r\n",
                                 "Origin: http://localhost:" + p + ".evil.example\r\n",
                                 "Origin: http://127.0.0.1\r\n"};
  for (const auto& origin : origins) {
    // Every request names the agent's own Host, so only the Origin can cause the refusal. The list
    // covers reads, the config with show_key, a config write, reprint, reconnect, test printing, a
    // preflight and the root page.
    const std::string attacks[] = {
        "GET /api/orders HTTP/1.1\r\n" + own_host() + origin + "\r\n",
        "GET /api/config?show_key=1 HTTP/1.1\r\n" + own_host() + origin + "\r\n",
        // A "simple" cross-site request: no preflight is sent for text/plain.
        "PUT /api/config HTTP/1.1\r\n" + own_host() + origin + "Content-Type: text/plain\r\n" + len + "\r\n" +
            evil_config,
        "POST /api/orders/A-1/reprint HTTP/1.1\r\n" + own_host() + origin +
            "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n",
        "POST /api/reconnect HTTP/1.1\r\n" + own_host() + origin + "Content-Type: text/plain\r\n\r\n",
        "POST /api/test-print HTTP/1.1\r\n" + own_host() + origin + "\r\n",
        "OPTIONS /api/config HTTP/1.1\r\n" + own_host() + origin +
            "Access-Control-Request-Method: PUT\r\nAccess-Control-Request-Headers: content-type\r\n\r\n",
        "GET / HTTP/1.1\r\n" + own_host() + origin + "\r\n",
    };
    for (const auto& a : attacks) {
      EXPECT_EQ(send(a), kForbidden) << a;
    }
  }
  // DNS rebinding: the page's own name in Host, with or without a matching Origin.
  const std::string rebinding[] = {"PUT /api/config HTTP/1.1\r\nHost: evil.example:" + p + "\r\nOrigin: http://evil.example:" + p +
                            "\r\nContent-Type: application/json\r\n" + len + "\r\n" + evil_config,
                        "PUT /api/config HTTP/1.1\r\nHost: evil.example:" + p + "\r\nContent-Type: application/json\r\n" +
                            len + "\r\n" + evil_config,
                        "GET /api/config?show_key=1 HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n",
                        "POST /api/orders/A-2/reprint HTTP/1.1\r\nHost: evil.example\r\n\r\n"};
  // The Host carries the agent's port, with and without a matching Origin, and once with no port
  // for the reprint.
  for (const auto& a : rebinding) {
    EXPECT_EQ(send(a), kForbidden) << a;
  }
  // Nothing printed, nothing stored, nothing reconnected.
  EXPECT_TRUE(sink_.received().empty());
  EXPECT_EQ(read_file(agent_->config_path()), config_before);
  EXPECT_EQ(dump_store(agent_->orders_db()), store_before);
  EXPECT_EQ(static_cast<size_t>(cJSON_GetArraySize(
                cJSON_GetObjectItemCaseSensitive(fake_->connections().get(), "connections"))),
            connections_before);

  // The same requests from the dashboard itself (and from curl, without Origin) are served.
  http_reply ok = http_request("POST", agent_->url("/api/orders/A-1/reprint"), "", {"Origin: " + own_origin()});
  // A reprint from the dashboard's own origin succeeds, and the reply names exactly that origin.
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), own_origin());
  http_reply plain = http_request("GET", agent_->url("/api/orders"));
  EXPECT_EQ(plain.status, 200);
  // A request without Origin gets no CORS header at all.
  EXPECT_FALSE(plain.has_access_control());
}

// Every reply is scanned header by header: pages served, missing files, preflights, HEAD and
// refusals alike.
TEST_F(HttpSecurity, NoReplyCarriesWildcardCorsHeaders) {
  struct {
    std::string method, path;
    std::vector<std::string> headers;
  } cases[] = {
      {"GET", "/", {}},
      {"GET", "/index.html", {}},
      {"GET", "/", {"Origin: " + own_origin()}},
      {"GET", "/no-such-file.js", {"Origin: " + own_origin()}},
      {"OPTIONS", "/", {"Origin: " + own_origin(), "Access-Control-Request-Method: GET"}},
      {"OPTIONS", "/index.html", {}},
      {"HEAD", "/index.html", {}},
      {"POST", "/index.html", {}},
      {"GET", "/api/status", {}},
      {"GET", "/api/nothing", {}},
      {"OPTIONS", "/api/status", {}},
      {"GET", "/api/status", {"Origin: " + own_origin()}},
      {"OPTIONS", "/api/status", {"Origin: " + own_origin(), "Access-Control-Request-Method: GET"}},
      {"GET", "/api/config?show_key=1", {"Origin: " + own_origin()}},
      {"GET", "/api/status", {"Origin: http://evil.example"}},
      {"GET", "/", {"Host: evil.example"}},
  };
  for (const auto& c : cases) {
    http_reply r = http_request(c.method, agent_->url(c.path), "", c.headers);
    // A HEAD case passes even when r.ok is false; every other case must yield a reply.
    ASSERT_TRUE(r.ok || c.method == "HEAD") << c.method << " " << c.path;
    for (const auto& h : r.headers) {
      // No header may hold an asterisk anywhere, not only in Access-Control-Allow-Origin.
      EXPECT_EQ(h.find('*'), std::string::npos) << c.method << " " << c.path << ": " << h;
      // Only the API names an origin, and only the dashboard's own.
      if (h.rfind("Access-Control-", 0) == 0) {
        // rfind(..., 0) == 0 is a prefix test, so any Access-Control- header on a path outside
        // /api/ fails.
        EXPECT_EQ(c.path.rfind("/api/", 0), 0u) << h;
      }
      if (h.rfind("Access-Control-Allow-Origin:", 0) == 0) {
        EXPECT_EQ(h, "Access-Control-Allow-Origin: " + own_origin());
      }
    }
  }
  // The dashboard's files come from beside the executable; "/" is index.html.
  http_reply root = http_request("GET", agent_->url("/"));
  EXPECT_EQ(root.status, 200);
  // The expected file is found by cutting agent_path() at its last slash, so the dashboard folder
  // must sit beside the executable.
  EXPECT_EQ(root.body, read_file(agent_path().substr(0, agent_path().rfind('/')) + "/dashboard/modern/index.html"));
}
