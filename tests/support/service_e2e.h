// Helpers for end-to-end tests of the service: virtual printers (tools/virtual-printer),
// an agent configuration file, the agent started against them, and small HTTP calls to
// its dashboard API.
#pragma once

#include <cjson/cJSON.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "support/process.h"
#include "support/sandbox.h"

// A network printer stand-in: every TCP connection is kept as one receipt file.
class virtual_printer {
 public:
  // Starts bin/virtual-printer on 127.0.0.1 with a free port; files go to dir/<name>/.
  virtual_printer(const std::string& dir, const std::string& name);
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // Bytes of every finished connection, oldest first.
  std::vector<std::string> receipts() const;
  // Waits until at least count receipts exist and no file grew for 150 ms.
  std::vector<std::string> wait_receipts(size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::string out_;
  child_process proc_;
  int port_ = 0;
};

// A free TCP port on 127.0.0.1 (bound, then released).
int pick_free_port();

// A printer object of config.json for a network printer on 127.0.0.1.
cJSON* net_printer_json(const std::string& name, int port, const std::vector<std::string>& categories = {});

// The agent's config.json, with short timings suited to tests.
struct agent_config {
  std::string server_url;
  std::string restaurant_id = "r1";
  std::string api_key = "k1";
  std::vector<cjson_ptr> printers;  // objects from net_printer_json
  int dashboard_port = 0;           // 0: a free port
  int reconnect_max_delay_seconds = 1;
  int heartbeat_interval_seconds = 30;
  int print_retry_max = 3;
  int print_retry_delay_seconds = 0;
  int ws_inactivity_timeout_seconds = 0;
  int paper_width = 48;
  // Writes the file; returns the JSON text written.
  std::string write(const std::string& path);
};

// One headless agent with HOME in its own sandbox folder and --config there.
class agent_run {
 public:
  agent_run(const std::string& home, const std::string& config_path, const std::string& log_name = "agent.log");
  child_process& proc() { return *proc_; }
  std::string log() const { return proc_->output(); }
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) const {
    return proc_->wait_for_output(text, timeout, from);
  }
  std::string orders_db() const { return home_ + "/.kestrova-client/orders.db"; }
  // SIGTERM and wait; returns the exit status.
  int stop();

 private:
  std::string home_;
  std::unique_ptr<child_process> proc_;
};

struct http_result {
  long status = 0;
  std::string body;
  cjson_ptr json() const { return cjson_ptr(cJSON_Parse(body.c_str())); }
};
// A request to the agent's dashboard API on 127.0.0.1:port.
http_result dashboard_request(int port, const std::string& method, const std::string& path,
                              const std::string& body = "");
