// Helpers for the HTTP API tests: a libcurl client that keeps the raw status
// line and headers, a raw-socket exchange for malformed requests, a TCP sink
// standing in for a network printer, and the agent started headless on a
// free dashboard port.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "support/process.h"
#include "support/sandbox.h"

struct http_reply {
  long status = 0;
  std::string status_line;             // "HTTP/1.1 200 OK"
  std::vector<std::string> headers;    // "Name: value", in order
  std::string body;
  bool ok = false;                     // the transfer completed
  cjson_ptr json() const;
  bool has_header(const std::string& name) const;
  std::string header(const std::string& name) const;  // value of the first such header, or ""
  bool has_access_control() const;     // any Access-Control-* header
};

// One request with libcurl. headers are extra "Name: value" lines; a line "Name:" removes curl's own.
http_reply http_request(const std::string& method, const std::string& url, const std::string& body = "",
                        const std::vector<std::string>& headers = {});

// Sends bytes to 127.0.0.1:port, then reads until the server closes (or the time-out); returns what came back.
std::string raw_exchange(int port, const std::string& request, int timeout_ms = 5000, bool half_close = false);

// A free TCP port on 127.0.0.1 (bound and released).
int free_port();

// A TCP listener on 127.0.0.1 that records every byte it receives: a network printer.
class tcp_sink {
 public:
  tcp_sink();
  ~tcp_sink();
  int port() const { return port_; }
  size_t connections() const { return connections_.load(); }
  std::string received();  // all bytes so far
  void clear();

 private:
  void run();
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connections_{0};
  std::mutex mu_;
  std::string data_;
  std::thread thread_;
};

// The agent running headless with HOME in a sandbox and --config pointing at config_json.
class agent_instance {
 public:
  // config_json: a config.json object text; its "dashboard" port is replaced by a free port.
  // seed: optional function run before the agent starts (e.g. to fill orders.db).
  explicit agent_instance(const std::string& config_json, const std::string& name = "agent");
  ~agent_instance();
  bool start();  // starts and waits for the dashboard line; false on failure
  int stop();    // SIGTERM and wait; the exit status (-1 on time-out), or -2 when it was not running
  bool running() { return proc_ && proc_->running(); }

  int port() const { return port_; }
  std::string url(const std::string& path) const;  // "http://127.0.0.1:PORT" + path
  std::string home() const { return sandbox_.path(); }
  std::string config_path() const { return sandbox_.file("config.json"); }
  std::string orders_db() const;                    // HOME/.kestrova-client/orders.db
  std::string log() const;
  const sandbox_dir& sandbox() const { return sandbox_; }

 private:
  sandbox_dir sandbox_;
  std::string name_;
  int port_ = 0;
  std::unique_ptr<child_process> proc_;
};

// Saves orders straight into a store file before the agent opens it. Each order: id, received_at, payload.
struct seed_order {
  std::string id;
  std::string received_at;
  std::string payload;
  std::string status;  // "" keeps "pending"
};
bool seed_orders(const std::string& db_path, const std::vector<seed_order>& orders);
// A compact dump of the whole store (every order's detail, newest first) for before/after comparisons.
std::string dump_store(const std::string& db_path);

// A config.json text: server url, restaurant id and key, printers (JSON array text), receipt width.
std::string make_config_json(const std::string& server_url, const std::string& restaurant_id,
                             const std::string& api_key, const std::string& printers_json = "[]",
                             int paper_width = 32);
// One network printer object text.
std::string net_printer_json(const std::string& name, int port, const std::string& categories_json = "",
                             int paper_width = 0);
