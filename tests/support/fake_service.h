// Drives tools/fake-service/fake_service.py from C++ tests: starts it as a child process on
// 127.0.0.1 (a free port), then scripts it through its HTTP control API (see the top of
// fake_service.py for every control request and script key).
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "support/process.h"

struct fake_service_options {
  std::vector<std::string> restaurants;  // "ID:KEY"
  std::vector<std::string> setup_codes;  // "CODE:ID:KEY"
  std::string tls_cert;                  // PEM files; both set -> wss:// and https://
  std::string tls_key;
  std::string ca_file;                   // CA the control calls trust over TLS (optional)
  std::string script_path;               // --script JSON file
};

class fake_service {
 public:
  // Starts the service; its output goes to log_path. ok() tells whether it came up.
  explicit fake_service(const std::string& log_path, fake_service_options opts = {});
  fake_service(const fake_service&) = delete;
  fake_service& operator=(const fake_service&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string ws_url() const;    // "ws://127.0.0.1:PORT" (wss with TLS)
  std::string http_url() const;  // "http://127.0.0.1:PORT" (https with TLS)
  std::string log() const { return proc_.output(); }

  // One control request; returns the parsed JSON answer (null when none) and the HTTP status.
  cjson_ptr control(const std::string& method, const std::string& path, const std::string& body = "",
                    long* status = nullptr) const;

  // POST /_control/push with a message object (compact JSON text); waits up to wait_seconds for
  // an authenticated connection. true when the service sent it.
  bool push(const std::string& message_json, double wait_seconds = 5) const;
  // POST /_control/push with the full argument object (see fake_service.py).
  bool push_args(const std::string& args_json) const;
  bool close(int code) const;  // close frame with that code on the newest connection
  bool configure(const std::string& script_json) const;

  // Frames the agent sent, optionally only those with that "type"; their "json" members.
  std::vector<cjson_ptr> frames(const std::string& type = "") const;
  // Waits until at least count frames of that type (all frames when type is empty) arrived at or
  // after index `since`; returns them (possibly fewer on time-out).
  std::vector<cjson_ptr> wait_frames(const std::string& type, int count, double timeout_seconds,
                                     int since = 0) const;
  // Index the next frame will get (for `since`).
  int next_frame_index() const;
  // Raw frame texts, in order (optionally filtered by type).
  std::vector<std::string> frame_texts(const std::string& type = "") const;
  // Waits until count connections (authenticated ones when asked) were seen; returns the list.
  cjson_ptr wait_connections(int count, double timeout_seconds, bool authenticated) const;
  cjson_ptr connections() const;
  cjson_ptr requests() const;

 private:
  child_process proc_;
  fake_service_options opts_;
  int port_ = 0;
};

// Path of the fake service script in the source tree.
std::string fake_service_script();
