/*
 * Helpers for HTTP tests that run the agent as a child process. A libcurl client records the
 * status line, headers and body; a raw-socket exchange sends exact bytes; a loopback TCP listener
 * records everything it is sent. agent_instance writes a config with a fresh dashboard port,
 * starts the process under a sandbox HOME and waits until it answers HTTP. seed_orders and
 * dump_store open the order database directly to prepare or inspect it, and make_config_json and
 * net_printer_json build config text.
 */
#include "http_fixture.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "store/order_store.h"

// Parses the body; the pointer is null when the body is not JSON.
cjson_ptr http_reply::json() const { return cjson_ptr(cJSON_ParseWithLength(body.data(), body.size())); }

// Matches names case-insensitively and requires the colon right after the name, so "Content" does
// not match "Content-Type: x". It skips the spaces after the colon: "content-type:  text/html"
// gives "text/html". It returns the first match, or "" when there is none, so use has_header to
// tell an absent header from an empty one.
std::string http_reply::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (h.size() > name.size() && h[name.size()] == ':' && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0) {
      size_t v = name.size() + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      return h.substr(v);
    }
  }
  return "";
}

bool http_reply::has_header(const std::string& name) const {
  for (const auto& h : headers) {
    if (h.size() > name.size() && h[name.size()] == ':' && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0)
      return true;
  }
  return false;
}

// True when any header name starts with "Access-Control-", in any letter case.
bool http_reply::has_access_control() const {
  for (const auto& h : headers) {
    if (strncasecmp(h.c_str(), "Access-Control-", 15) == 0) return true;
  }
  return false;
}

namespace {

// Returning the full chunk size tells libcurl the data was consumed; any other value would abort
// the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<http_reply*>(user)->body.append(data, size * n);
  return size * n;
}

// Each call carries one header line ending in CRLF. A new status line clears the headers gathered
// so far, so only the last response's headers remain. The blank line that ends the headers is
// dropped.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<http_reply*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    reply->status_line = line;
    reply->headers.clear();
  } else if (!line.empty()) {
    reply->headers.push_back(line);
  }
  return size * n;
}

}  // namespace

http_reply http_request(const std::string& method, const std::string& url, const std::string& body,
                        const std::vector<std::string>& headers) {
  http_reply reply;
  CURL* curl = curl_easy_init();
  // When libcurl cannot be set up, the default reply is returned untouched.
  if (!curl) return reply;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without NOBODY, libcurl would wait for a body that a HEAD response never sends.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // POST and PUT always get explicit fields, so an empty one goes out with a zero-length body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // "*" stops proxy settings from the environment from rerouting loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl);
  // ok reflects only the transport: an HTTP error status still gives ok true, with the code in
  // status.
  reply.ok = rc == CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// Returns what arrives until the peer closes, no data comes before the deadline, or the deadline
// passes; it returns "" if the socket cannot be created or connected. half_close lets a server
// that waits for end of input send its reply.
std::string raw_exchange(int port, const std::string& request, int timeout_ms, bool half_close) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (half_close) shutdown(fd, SHUT_WR);
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    // The remaining time is recomputed on each pass, so timeout_ms bounds the whole read, not each
    // poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 makes the kernel choose a free port, which getsockname then reports; the socket
  // is closed before the port is used.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

tcp_sink::tcp_sink() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd_, 16);
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The listener is bound and port_ is set before the thread starts, so the port is ready as soon
  // as the constructor returns.
  thread_ = std::thread([this] { run(); });
}

tcp_sink::~tcp_sink() {
  stop_ = true;
  // run checks stop_ after every poll, so join returns within about one poll timeout.
  thread_.join();
  close(fd_);
}

// Serves one connection at a time and reads it until the peer closes or is silent for 2s; the
// bytes from all connections are appended to one buffer.
void tcp_sink::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++connections_;
    char buf[8192];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      int r = poll(&q, 1, 2000);
      if (r <= 0 || stop_) break;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      // The lock covers only the append, so received can be called while data is arriving.
      std::lock_guard<std::mutex> g(mu_);
      data_.append(buf, static_cast<size_t>(n));
    }
    close(c);
  }
}

std::string tcp_sink::received() {
  std::lock_guard<std::mutex> g(mu_);
  return data_;
}

void tcp_sink::clear() {
  std::lock_guard<std::mutex> g(mu_);
  data_.clear();
  connections_ = 0;
}

// Picks a free port and replaces any dashboard object with one that holds only that port; text
// that does not parse is written unchanged. Also creates the agent's data directory under the
// sandbox home.
agent_instance::agent_instance(const std::string& config_json, const std::string& name) : name_(name) {
  port_ = free_port();
  cjson_ptr cfg(cJSON_Parse(config_json.c_str()));
  if (cfg) {
    cJSON_DeleteItemFromObjectCaseSensitive(cfg.get(), "dashboard");
    cJSON* dash = cJSON_AddObjectToObject(cfg.get(), "dashboard");
    cJSON_AddNumberToObject(dash, "port", port_);
    cstr_ptr text(cJSON_Print(cfg.get()));
    write_file(config_path(), std::string(text.get()) + "\n");
  } else {
    write_file(config_path(), config_json);
  }
  mkdir((home() + "/.kestrova-client").c_str(), 0755);
}

agent_instance::~agent_instance() { stop(); }

bool agent_instance::start() {
  // HOME points at the sandbox home, so the agent's order store stays inside the sandbox; its
  // output goes to name.log.
  proc_ = std::make_unique<child_process>(agent_argv({"--config", config_path()}), sandbox_.file(name_ + ".log"),
                                          std::map<std::string, std::string>{{"HOME", home()}});
  bool up = false;
  // Waits up to 300 × 100 ms = 30 s for the dashboard line, and gives up at once if the process
  // has exited.
  for (int i = 0; i < 300 && !up; ++i) {
    up = proc_->wait_for_output("Dashboard at http://localhost:", std::chrono::milliseconds(100));
    if (!up && !proc_->running()) return false;  // it gave up (e.g. the port was taken)
  }
  if (!up) return false;
  // The listener is up once CivetWeb has started; the line is written right after.
  for (int i = 0; i < 100; ++i) {
    // Any completed exchange counts, even an error status, because ok reflects only the transport;
    // this waits up to 100 × 20 ms = 2 s.
    if (http_request("GET", url("/api/reconnect-probe")).ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int agent_instance::stop() {
  // Returns -2 when the agent was never started; otherwise it sends SIGTERM and returns
  // wait_exit's result after at most 15 s.
  if (!proc_) return -2;
  if (proc_->running()) proc_->signal(SIGTERM);
  return proc_->wait_exit(std::chrono::seconds(15));
}

std::string agent_instance::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The same database path that seed_orders and dump_store open directly.
std::string agent_instance::orders_db() const { return home() + "/.kestrova-client/orders.db"; }

std::string agent_instance::log() const { return proc_ ? proc_->output() : ""; }

bool seed_orders(const std::string& db_path, const std::vector<seed_order>& orders) {
  order_store* store = order_store_open(db_path.c_str());
  if (!store) return false;
  bool ok = true;
  for (const auto& o : orders) {
    if (order_store_save(store, o.id.c_str(), o.received_at.c_str(), o.payload.c_str()) != 0) ok = false;
    // A status is applied after the save only when one is given; the result is false if any save
    // failed.
    if (!o.status.empty()) order_store_update_status(store, o.id.c_str(), o.status.c_str(), nullptr);
  }
  order_store_close(store);
  return ok;
}

std::string dump_store(const std::string& db_path) {
  order_store* store = order_store_open(db_path.c_str());
  if (!store) return "<no store>";
  // A limit of 1000000 lists every row; each order's full record is then fetched by its id.
  cjson_ptr list(order_store_get_orders(store, 1000000, 0, nullptr));
  std::string out;
  cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list.get()) {
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(item, "order_id");
    if (!cJSON_IsString(id)) continue;
    cjson_ptr detail(order_store_get_order(store, id->valuestring));
    cstr_ptr text(detail ? cJSON_PrintUnformatted(detail.get()) : nullptr);
    out += text ? text.get() : "<null>";
    out += "\n";
  }
  order_store_close(store);
  return out;
}

std::string make_config_json(const std::string& server_url, const std::string& restaurant_id,
                             const std::string& api_key, const std::string& printers_json, int paper_width) {
  // Values are spliced in without escaping, so they must not contain quotes or backslashes. The
  // service block sets a 1 s reconnect cap, a single print attempt and no retry delay.
  return "{\"server\": {\"url\": \"" + server_url + "\", \"restaurant_id\": \"" + restaurant_id +
         "\", \"api_key\": \"" + api_key + "\", \"restaurant_name\": \"Test Diner\"}, \"printers\": " +
         printers_json +
         ", \"dashboard\": {\"port\": 0}, \"service\": {\"reconnect_max_delay_seconds\": 1, "
         "\"heartbeat_interval_seconds\": 30, \"print_retry_max\": 1, \"print_retry_delay_seconds\": 0, "
         "\"ws_inactivity_timeout_seconds\": 60}, \"receipt\": {\"paper_width\": " +
         std::to_string(paper_width) + "}}";
}

std::string net_printer_json(const std::string& name, int port, const std::string& categories_json,
                             int paper_width) {
  std::string s = "{\"name\": \"" + name + "\", \"connection_type\": \"network\", \"host\": \"127.0.0.1\", \"port\": " +
                  std::to_string(port) + ", \"timeout_seconds\": 2";
  // A non-empty category list switches the printer to category routing; paper_width is written
  // only when it is positive.
  if (!categories_json.empty()) s += ", \"route_mode\": \"categories\", \"categories\": " + categories_json;
  if (paper_width > 0) s += ", \"paper_width\": " + std::to_string(paper_width);
  return s + "}";
}
