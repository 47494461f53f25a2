// Random requests against the live server for a bounded time: random methods,
// mangled paths and queries, Host/Origin/Content-Length headers that lie, and
// bodies of random bytes or JSON of the wrong shape. Every reply must be a
// well-formed HTTP reply, and the agent must survive and exit cleanly (under
// AddressSanitizer in the sanitizer build). KC_HTTP_FUZZ_SECONDS sets the time
// (default 20) and KC_HTTP_FUZZ_SEED the seed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "http_fixture.h"
#include "support/fake_service.h"

namespace {

// Builds one raw request per call from a single Mersenne Twister seeded by the caller, so a given
// seed replays the same sequence of requests. The port is used only to build Host and Origin
// values that name the server under test.
class request_gen {
 public:
  request_gen(uint32_t seed, int port) : rng_(seed), port_(port) {}

  // Assembles the parts in a fixed order: the request line, a Host line, then optional Origin,
  // Content-Type, junk and chunked headers, an optional Content-Length, and the body. Each
  // chance(n) adds its part in n of 100 draws. pick receives every option already built, so the
  // junk and printable calls inside its list use up random numbers even when that option is not
  // chosen. Changing one list therefore shifts everything drawn after it.
  std::string next() {
    // One draw in twenty gives a malformed method: lower case, empty, a control byte, or 300
    // letters.
    std::string method = chance(95) ? pick({"GET", "POST", "PUT", "OPTIONS", "DELETE", "HEAD", "PATCH"})
                                    : pick({"get", "", "G\x01T", std::string(300, 'M')});
    std::string req = method + " " + path() + " " + (chance(95) ? pick({"HTTP/1.1", "HTTP/1.0"}) : pick({"HTTP/9.9", "XYZ", ""}));
    req += "\r\n";
    std::string p = std::to_string(port_);
    // The empty option puts a blank line straight after the request line, so every header added
    // below arrives after the end of the header block.
    req += pick({"Host: 127.0.0.1:" + p, "Host: localhost:" + p, "Host: localhost", "Host: evil.example",
                 "Host: [::1]:" + p, "", "Host: " + junk(40)}) + "\r\n";
    if (chance(30)) {
      req += pick({"Origin: http://localhost:" + p, "Origin: http://127.0.0.1:" + p, "Origin: http://evil.example",
                   "Origin: null", "Origin: " + junk(20)}) + "\r\n";
    }
    if (chance(20)) req += "Content-Type: " + pick({"application/json", "text/plain", junk(10)}) + "\r\n";
    if (chance(10)) req += junk(30) + ": " + junk(30) + "\r\n";
    if (chance(5)) req += "Transfer-Encoding: chunked\r\n";
    std::string b = body();
    if (chance(85)) {
      long long len = static_cast<long long>(b.size());
      // Content-Length lies in about 15 of 100 requests that carry one. For an 8-byte body the
      // picks are 0, -1, 1, 58, 4, 1048576, 1048577 or a number wider than 32 bits.
      if (chance(15)) len = pick_num({0, -1, 1, len + 50, len / 2, 1048576, 1048577, 99999999999LL});
      req += "Content-Length: " + std::to_string(len) + "\r\n";
    }
    if (chance(5)) req += "X-Big: " + std::string(20000, 'h') + "\r\n";
    // Body bytes follow the blank line directly; even with the chunked header the body is never
    // chunk-encoded.
    req += "\r\n" + b;
    if (chance(3)) req = junk(200);  // not HTTP at all
    return req;
  }

 private:
  // Draws 0..99, so chance(95) is true for 95 of the 100 values and chance(0) never is; percent is
  // meant to lie in 0..100.
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  // Uniform choice by position. The list must not be empty, since options.size() - 1 is the upper
  // bound of the draw.
  std::string pick(std::initializer_list<std::string> options) {
    auto it = options.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, options.size() - 1)(rng_));
    return *it;
  }
  long long pick_num(std::initializer_list<long long> options) {
    auto it = options.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, options.size() - 1)(rng_));
    return *it;
  }
  // Returns 0 to max bytes drawn from 1..255, so the result never holds a NUL. It may hold CR, LF,
  // blanks and colons that break the framing of whatever line it lands in.
  std::string junk(size_t max) {
    size_t n = std::uniform_int_distribution<size_t>(0, max)(rng_);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(std::uniform_int_distribution<int>(1, 255)(rng_));
    return s;
  }
  // Visible characters only (no blank), so that a path made of them keeps the request line valid.
  std::string printable(size_t max) {
    static const char chars[] = "abcAZ09-_./%'\"?&=+#;:\\<>{}[]";
    size_t n = std::uniform_int_distribution<size_t>(0, max)(rng_);
    std::string s;
    // sizeof chars counts the terminating NUL, so sizeof chars - 2 is the index of the last real
    // character and the NUL is never drawn.
    for (size_t i = 0; i < n; ++i) s += chars[std::uniform_int_distribution<size_t>(0, sizeof chars - 2)(rng_)];
    return s;
  }
  // Query values that look numeric or nearly so: in-range and out-of-range integers, fractions,
  // exponents, hex, percent escapes and non-numbers, used both in paths and as JSON scalars.
  std::string number() {
    return pick({"0", "-1", "1", "2", "32", "42", "1.5", "-0", "1e3", "2147483648", "-2147483649", "abc", "",
                 std::string(70, '9'), "%2B1", "%00", "0x10"});
  }
  // Mostly real routes, where O-1 is the order the test seeds. Also included are traversal
  // attempts, bad percent escapes, a 5000-character id, the asterisk target, and raw junk that can
  // make the request line invalid.
  std::string path() {
    std::string base = pick({"/api/status", "/api/orders", "/api/orders/O-1", "/api/orders/O-1/reprint",
                             "/api/orders/", "/api/config", "/api/available-printers", "/api/test-print",
                             "/api/test-print-receipt", "/api/receipt-config", "/api/menu", "/api/receipt-preview",
                             "/api/activate", "/api/pick-file", "/api/reconnect", "/api/", "/api", "/", "/index.html",
                             "/api/orders/" + printable(40), "/api/orders/" + printable(20) + "/reprint",
                             "/api/../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/api/%", "/api/orders/%zz",
                             "/api/orders/" + std::string(5000, 'x'), "/" + printable(60), "*", junk(30)});
    // Half the paths get one to four key=value pairs, each followed by an ampersand, so the query
    // always ends in one.
    if (chance(50)) {
      std::string q = "?";
      int n = std::uniform_int_distribution<int>(1, 4)(rng_);
      for (int i = 0; i < n; ++i) {
        q += pick({"limit", "offset", "status", "show_key", "printer", "printer_index", printable(8)}) + "=" +
             (chance(50) ? number() : printable(70)) + "&";
      }
      base += q;
    }
    return base;
  }
  // Produces nested JSON-like text. Strings come from printable and may hold quotes and
  // backslashes, so the result is not always valid JSON.
  std::string json_value(int depth) {
    // Below depth 4 the draw covers 0..6: 4 gives an array, and 5 and 6 both give an object. From
    // depth 4 on, only the scalars 0..3 are drawn, so at most four containers nest.
    switch (std::uniform_int_distribution<int>(0, depth > 3 ? 3 : 6)(rng_)) {
      case 0: return number();
      case 1: return "\"" + printable(20) + "\"";
      case 2: return pick({"null", "true", "false"});
      case 3: return "\"\"";
      case 4: {
        std::string s = "[";
        int n = std::uniform_int_distribution<int>(0, 3)(rng_);
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + json_value(depth + 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        int n = std::uniform_int_distribution<int>(0, 4)(rng_);
        // Keys are drawn with replacement from a fixed list or printable text, so an object may
        // repeat a key.
        for (int i = 0; i < n; ++i) {
          s += (i ? "," : "") + std::string("\"") +
               pick({"setup_code", "receipt", "sections", "paper_width", "server", "url", "printers", "type",
                     "name", "dashboard", "port", "route_mode", "categories", printable(6)}) +
               "\":" + json_value(depth + 1);
        }
        return s + "}";
      }
    }
  }
  // Three of six draws (3, 4, 5) give a whole JSON value. One gives an empty body, one junk bytes,
  // and one a JSON value cut to its first 0 to 200 characters; substr keeps the whole string when
  // the cut is longer than it.
  std::string body() {
    switch (std::uniform_int_distribution<int>(0, 5)(rng_)) {
      case 0: return "";
      case 1: return junk(300);
      case 2: return json_value(0).substr(0, std::uniform_int_distribution<size_t>(0, 200)(rng_));
      default: return json_value(0);
    }
  }

  // The only source of randomness; every helper draws from it in call order.
  std::mt19937 rng_;
  int port_;
};

// "HTTP/1.x NNN reason\r\n", header lines, a blank line, then exactly Content-Length bytes when given.
bool well_formed(const std::string& reply, bool head, std::string* why) {
  // CivetWeb answers an unknown version in that version's name ("HTTP/9.9 505 ...").
  size_t sp = reply.find(' ');
  // The first space must come within the first 12 characters and be followed by three digits. In
  // "HTTP/1.1 200" it sits at index 8. The size check keeps the three digit reads inside the
  // reply.
  if (reply.rfind("HTTP/", 0) != 0 || sp == std::string::npos || sp > 12 || reply.size() < sp + 4 ||
      !isdigit(reply[sp + 1]) || !isdigit(reply[sp + 2]) || !isdigit(reply[sp + 3])) {
    *why = "status line";
    return false;
  }
  size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) {
    *why = "no end of headers";
    return false;
  }
  // The search is confined to the header block so that body text cannot match. The leading CRLF in
  // the pattern ties the name to the start of a line.
  std::string headers = reply.substr(0, end + 2);
  size_t cl = headers.find("\r\nContent-Length: ");
  // A HEAD reply may state the length of the body it would carry, but it sends none, so its length
  // is not checked.
  if (cl != std::string::npos && !head) {
    // 18 is the length of "\r\nContent-Length: ", so strtoull starts at the digits.
    // "...Content-Length: 2\r\n\r\nhi" passes because exactly 2 bytes follow the blank line.
    size_t len = std::strtoull(headers.c_str() + cl + 18, nullptr, 10);
    if (reply.size() - end - 4 != len) {
      *why = "body length " + std::to_string(reply.size() - end - 4) + " != " + std::to_string(len);
      return false;
    }
  }
  // Any reply that allows every origin fails, whatever the request was.
  if (headers.find("Access-Control-Allow-Origin: *") != std::string::npos) {
    *why = "wildcard origin";
    return false;
  }
  return true;
}

// A request line of three parts: an upper-case method, a target of visible characters, HTTP/1.0 or 1.1.
bool valid_request_line(const std::string& req) {
  // With no CRLF, find returns npos and substr takes the whole request as the line.
  std::string line = req.substr(0, req.find("\r\n"));
  // a is the first blank and b the last, so a == b means only two parts. An extra blank inside the
  // target lands between a and b, where the byte check below rejects it.
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string::npos || a == b || a == 0) return false;
  for (size_t i = 0; i < a; ++i) {
    if (line[i] < 'A' || line[i] > 'Z') return false;
  }
  for (size_t i = a + 1; i < b; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // Target bytes must lie in 0x21..0x7E: no controls, no blanks and no bytes above ASCII.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  std::string version = line.substr(b + 1);
  return version == "HTTP/1.1" || version == "HTTP/1.0";
}

}  // namespace

// Sends requests until the deadline. Only replies to valid request lines are checked for shape; an
// empty reply, or a reply to a broken request line, only requires the agent process to still be
// running.
TEST(HttpFuzz, RandomRequestsGetWellFormedReplies) {
  sandbox_dir logs;
  fake_service_options opts;
  // The restaurant and key match those passed to make_config_json below.
  opts.restaurants = {"r1:key1"};
  opts.setup_codes = {"GOOD:r1:key1"};
  fake_service fake(logs.file("fake.log"), opts);
  ASSERT_TRUE(fake.ok());
  tcp_sink sink;
  // Both network printers point at the same sink; Bar also gets a "Drinks" list, the category of
  // the seeded item.
  std::string printers = "[" + net_printer_json("Bar", sink.port(), "[\"Drinks\"]") + ", " +
                         net_printer_json("Kitchen", sink.port()) + "]";
  agent_instance agent(make_config_json(fake.ws_url(), "r1", "key1", printers, 32));
  // Seeds order O-1, the id used by the order and reprint paths in request_gen.
  ASSERT_TRUE(seed_orders(agent.orders_db(),
                          {{"O-1", "2026-01-01T10:00:00Z",
                            "{\"order_id\":\"O-1\",\"items\":[{\"item_name\":\"Tea\",\"quantity\":1,\"unit_price\":2,"
                            "\"category\":\"Drinks\"}],\"total\":2}",
                            ""}}));
  ASSERT_TRUE(agent.start()) << agent.log();

  // A missing variable means 20 seconds and a seed from random_device; atoi and strtoul turn text
  // that is not a number into 0.
  int seconds = std::getenv("KC_HTTP_FUZZ_SECONDS") ? std::atoi(std::getenv("KC_HTTP_FUZZ_SECONDS")) : 20;
  uint32_t seed = std::getenv("KC_HTTP_FUZZ_SEED") ? std::strtoul(std::getenv("KC_HTTP_FUZZ_SEED"), nullptr, 10)
                                                  : static_cast<uint32_t>(std::random_device{}());
  // Printing the seed lets a failing run be repeated with KC_HTTP_FUZZ_SEED.
  std::printf("seed %u, %d s\n", seed, seconds);
  request_gen gen(seed, agent.port());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int count = 0, empty = 0, broken = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string req = gen.next();
    std::string reply = raw_exchange(agent.port(), req, 15000, true);
    ++count;
    if (reply.empty()) {
      // CivetWeb may drop a connection whose request line is unusable; the server must live on.
      ++empty;
      ASSERT_TRUE(agent.running()) << "after request: " << req.substr(0, 300);
      continue;
    }
    // CivetWeb's own answers to a broken request line are its business; the server must live on.
    if (!valid_request_line(req)) {
      ++broken;
      ASSERT_TRUE(agent.running()) << "after request: " << req.substr(0, 300);
      continue;
    }
    std::string why;
    // Only an upper-case HEAD reaches this check as HEAD, since other spellings already failed
    // valid_request_line.
    ASSERT_TRUE(well_formed(reply, req.rfind("HEAD ", 0) == 0, &why))
        << why << "\nrequest: " << req.substr(0, 300) << "\nreply: " << reply.substr(0, 300);
  }
  std::printf("%d requests, %d with a broken request line, %d closed without a reply\n", count, broken, empty);
  // After all the requests, a plain status request must still get 200.
  http_reply status = http_request("GET", agent.url("/api/status"));
  EXPECT_EQ(status.status, 200);
  // stop must return 0. The log is then searched for AddressSanitizer reports and for the "runtime
  // error" lines that the undefined-behaviour sanitizer prints.
  EXPECT_EQ(agent.stop(), 0) << agent.log().substr(0, 4000);
  EXPECT_EQ(agent.log().find("ERROR: AddressSanitizer"), std::string::npos) << agent.log();
  EXPECT_EQ(agent.log().find("runtime error"), std::string::npos) << agent.log();
}
