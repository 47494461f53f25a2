/*
 * Starts virtual-printer child processes and learns each one's port from its output, then reads
 * back the receipt files they write. It also builds the agent's JSON configuration from printer
 * objects and short test timings, starts and stops the agent with HOME pointed at a sandbox, and
 * sends libcurl requests to the agent's dashboard on 127.0.0.1. A virtual_printer is usable only
 * once its constructor has parsed a port. agent_config::write fills in a free dashboard port
 * before writing.
 */
#include "support/service_e2e.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA. Returning the
// full size tells libcurl the chunk was consumed.
size_t append_cb(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Full paths of the .bin files in dir, sorted by name. A missing folder gives an empty list
// because the error code absorbs the failure. Sorting by name follows connection order for the
// zero-padded conn-NNNN names the tool writes.
std::vector<std::string> receipt_files(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".bin") == 0) names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The comma expression creates the output folder before child_process starts, since members
// initialise in declaration order and the printer writes there from launch. Port 0 lets the
// printer choose a free port.
virtual_printer::virtual_printer(const std::string& dir, const std::string& name)
    : out_(dir + "/" + name),
      proc_((fs::create_directories(dir + "/" + name),
             std::vector<std::string>{std::string(KC_BIN_DIR) + "/virtual-printer", "--host", "127.0.0.1", "--port",
                                      "0", "--out", dir + "/" + name}),
            dir + "/" + name + ".log") {
  // Polls the child's output for up to 10 seconds. If no listening line appears, port_ stays 0 and
  // ok() reports false.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  static const std::regex re("listening [0-9.]+:([0-9]+)\n");
  std::smatch m;
  while (std::chrono::steady_clock::now() < end) {
    std::string out = proc_.output();
    if (std::regex_search(out, m, re)) {
      port_ = std::stoi(m[1].str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> virtual_printer::receipts() const {
  std::vector<std::string> out;
  for (auto& f : receipt_files(out_)) out.push_back(read_file(f));
  return out;
}

// Returns once the receipt list has held at least count entries, unchanged, for 150 ms. Whole
// contents are compared, so a file that is still growing restarts the clock. On timeout it returns
// whatever was last read, which may hold fewer than count receipts.
std::vector<std::string> virtual_printer::wait_receipts(size_t count, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> last;
  auto stable_since = std::chrono::steady_clock::now();
  for (;;) {
    auto now_receipts = receipts();
    auto now = std::chrono::steady_clock::now();
    if (now_receipts != last) {
      last = std::move(now_receipts);
      stable_since = now;
    } else if (last.size() >= count && now - stable_since >= std::chrono::milliseconds(150)) {
      return last;
    }
    if (now >= end) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Binding to port 0 makes the kernel choose a port. The socket is closed before returning, so the
// port is only known to have been free at that moment. Returns 0 on any failure.
int pick_free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The caller owns the returned object. An empty category list gives route_mode "full" with no
// categories array. Otherwise route_mode is "categories" and the names are added in order.
cJSON* net_printer_json(const std::string& name, int port, const std::vector<std::string>& categories) {
  cJSON* p = cJSON_CreateObject();
  cJSON_AddStringToObject(p, "name", name.c_str());
  cJSON_AddStringToObject(p, "connection_type", "network");
  cJSON_AddStringToObject(p, "host", "127.0.0.1");
  cJSON_AddNumberToObject(p, "port", port);
  cJSON_AddNumberToObject(p, "timeout_seconds", 2);
  cJSON_AddStringToObject(p, "route_mode", categories.empty() ? "full" : "categories");
  if (!categories.empty()) {
    cJSON* c = cJSON_AddArrayToObject(p, "categories");
    for (auto& s : categories) cJSON_AddItemToArray(c, cJSON_CreateString(s.c_str()));
  }
  return p;
}

// A dashboard_port of 0 is replaced by a free port and stored back in the struct, so the test
// later reads the same port the agent uses. Printer objects are deep-copied into the document, so
// the config keeps ownership of its own objects.
std::string agent_config::write(const std::string& path) {
  if (dashboard_port == 0) dashboard_port = pick_free_port();
  cjson_ptr root{cJSON_CreateObject()};
  cJSON* server = cJSON_AddObjectToObject(root.get(), "server");
  cJSON_AddStringToObject(server, "url", server_url.c_str());
  cJSON_AddStringToObject(server, "restaurant_id", restaurant_id.c_str());
  cJSON_AddStringToObject(server, "api_key", api_key.c_str());
  cJSON_AddStringToObject(server, "restaurant_name", "Test Kitchen");
  cJSON* list = cJSON_AddArrayToObject(root.get(), "printers");
  for (auto& p : printers) cJSON_AddItemToArray(list, cJSON_Duplicate(p.get(), 1));
  cJSON_AddNumberToObject(cJSON_AddObjectToObject(root.get(), "dashboard"), "port", dashboard_port);
  cJSON* svc = cJSON_AddObjectToObject(root.get(), "service");
  cJSON_AddNumberToObject(svc, "reconnect_max_delay_seconds", reconnect_max_delay_seconds);
  cJSON_AddNumberToObject(svc, "heartbeat_interval_seconds", heartbeat_interval_seconds);
  cJSON_AddNumberToObject(svc, "print_retry_max", print_retry_max);
  cJSON_AddNumberToObject(svc, "print_retry_delay_seconds", print_retry_delay_seconds);
  cJSON_AddNumberToObject(svc, "ws_inactivity_timeout_seconds", ws_inactivity_timeout_seconds);
  cJSON_AddNumberToObject(cJSON_AddObjectToObject(root.get(), "receipt"), "paper_width", paper_width);
  cstr_ptr text{cJSON_PrintUnformatted(root.get())};
  write_file(path, text.get());
  return text.get();
}

// The child is started with HOME set to home, so its data such as orders.db lands in the sandbox.
// Its output goes to home/log_name.
agent_run::agent_run(const std::string& home, const std::string& config_path, const std::string& log_name)
    : home_(home),
      proc_(std::make_unique<child_process>(agent_argv({"--config", config_path}), home + "/" + log_name,
                                            std::map<std::string, std::string>{{"HOME", home}})) {}

// Waits up to 30 seconds after SIGTERM for the exit status.
int agent_run::stop() {
  proc_->signal(SIGTERM);
  return proc_->wait_exit(std::chrono::seconds(30));
}

// status stays 0 when libcurl cannot start or the transfer fails, so 0 means no HTTP answer. A
// body is attached when it is non-empty, and always for POST and PUT, which then carry an explicit
// empty body.
http_result dashboard_request(int port, const std::string& method, const std::string& path,
                              const std::string& body) {
  http_result r;
  CURL* c = curl_easy_init();
  if (!c) return r;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* hdr = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdr);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // NOSIGNAL keeps libcurl from using signals for its timeout, as needed in a multi-threaded
  // program.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hdr);
  curl_easy_cleanup(c);
  return r;
}
