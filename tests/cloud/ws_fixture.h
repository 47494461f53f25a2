// A WebSocket client under test: its own service_state and configuration, ws_client_run on a
// thread, recording handlers, and the agent's log captured from standard error.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud.h"
#include "config/config.h"
#include "core/log.h"
#include "core/service.h"
#include "stderr_capture.h"
#include "support/fake_service.h"
#include "support/sandbox.h"

// What the three handlers received.
struct handler_log {
  // Guards calls: the handlers run on the client thread while tests read from the main thread.
  std::mutex m;
  // Entries are kept in arrival order.
  std::vector<std::pair<std::string, std::string>> calls;  // (handler, text)

  void add(const char* which, const char* text) {
    std::lock_guard<std::mutex> g(m);
    calls.emplace_back(which, text);
  }
  // Returns a copy taken under the lock, so callers can inspect it while the client thread keeps
  // adding.
  std::vector<std::pair<std::string, std::string>> snapshot() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m);
    calls.clear();
  }
};

// As an inline variable, this is one instance shared by every translation unit that includes the
// header. Each harness clears it when constructed.
inline handler_log g_handlers;

// These are passed to ws_client_init. They ignore the state and record only the handler name and
// the text.
inline void record_print_job(service_state*, const char* text) { g_handlers.add("print_job", text); }
inline void record_config_update(service_state*, const char* text) { g_handlers.add("config_update", text); }
inline void record_test_print(service_state*, const char* text) { g_handlers.add("test_print", text); }

// Polls every 10 ms until the deadline, then checks once more so that a condition met at the last
// moment still counts. Fractions of a millisecond are truncated: 10 seconds becomes 10000 ms,
// about 1000 polls.
inline bool wait_until(const std::function<bool()>& pred, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class ws_client_harness {
 public:
  // dir_ is kept by reference, so the sandbox must outlive the harness.
  explicit ws_client_harness(const sandbox_dir& dir) : dir_(dir) {
    g_handlers.clear();
    config_init_defaults(&cfg_);
    kc_mutex_init(&state_.lock);
    state_.config = &cfg_;
    // The path is heap-allocated with strdup and freed in the destructor.
    state_.config_path = strdup(dir.file("config.json").c_str());
    snprintf(state_.scan_status, sizeof state_.scan_status, "idle");
  }
  // Stopping first ensures the client thread no longer uses state_ before its buffers are freed.
  ~ws_client_harness() {
    stop();
    free(state_.config_path);
    free(state_.published_inventory);
    free(state_.inventory_json);
    free(state_.scan_error);
    cJSON_Delete(cfg_.sections);
    kc_mutex_destroy(&state_.lock);
  }

  client_config& cfg() { return cfg_; }
  service_state& state() { return state_; }

  void configure(const std::string& server_url, const char* rid = "r1", const char* key = "secret-key-1") {
    // snprintf with "%s" truncates to the buffer size and always terminates the string.
    snprintf(cfg_.server_url, sizeof cfg_.server_url, "%s", server_url.c_str());
    snprintf(cfg_.restaurant_id, sizeof cfg_.restaurant_id, "%s", rid);
    snprintf(cfg_.api_key, sizeof cfg_.api_key, "%s", key);
  }

  void start() {
    // Call start at most once before stop: assigning to a joinable thread_ would terminate the
    // program.
    ws_client_init(&state_.ws, &state_, record_print_job, record_config_update, record_test_print);
    thread_ = std::thread([this] { ws_client_run(&state_.ws); });
  }
  void stop() {
    // Returns at once when no thread runs, so calling stop twice (explicitly and then from the
    // destructor) is harmless.
    if (!thread_.joinable()) return;
    ws_client_stop(&state_.ws);
    thread_.join();
  }

  int ws_state() {
    // Reads ws_state while holding state_.lock.
    kc_lock_guard g(&state_.lock);
    return state_.ws_state;
  }

 private:
  const sandbox_dir& dir_;
  client_config cfg_{};
  service_state state_{};
  std::thread thread_;
};

// The fake service with restaurant r1 and the agent connected to it.
class WsClientTest : public ::testing::Test {
 protected:
  // The service comes first so its URL exists for configure. Capture starts before the harness so
  // all agent output lands in agent.log.
  void SetUp() override {
    fake_service_options o;
    o.restaurants = {"r1:secret-key-1"};
    svc_ = std::make_unique<fake_service>(dir_.file("svc.log"), o);
    ASSERT_TRUE(svc_->ok()) << svc_->log();
    log_ = std::make_unique<stderr_capture>(dir_.file("agent.log"));
    agent_ = std::make_unique<ws_client_harness>(dir_);
    agent_->configure(svc_->ws_url());
  }
  void TearDown() override {
    // The agent is reset first, which joins the client thread before the capture stops and before
    // the service goes away.
    agent_.reset();
    log_.reset();
    if (HasFailure()) fprintf(stderr, "---- fake service ----\n%s\n", svc_->log().c_str());
  }

  // True once n connections (authenticated ones) have been seen.
  bool wait_authenticated(int n, double seconds) {
    // A null result makes the lookup return null and cJSON_IsTrue false, so this reports failure.
    cjson_ptr r = svc_->wait_connections(n, seconds, true);
    return cJSON_IsTrue(cJSON_GetObjectItem(r.get(), "ok"));
  }

  // Starts the agent and waits for its first authenticated connection and its config_sync.
  void connect() {
    agent_->start();
    ASSERT_TRUE(wait_authenticated(1, 10)) << log_->text();
    ASSERT_EQ(svc_->wait_frames("config_sync", 1, 10).size(), 1u) << log_->text();
  }

  sandbox_dir dir_;
  std::unique_ptr<fake_service> svc_;
  std::unique_ptr<stderr_capture> log_;
  std::unique_ptr<ws_client_harness> agent_;
};

// Counts the entries of the service's "connections" array. With authenticated_only false, every
// entry counts, and a missing array gives 0.
inline int connection_count(const fake_service& svc, bool authenticated_only) {
  cjson_ptr c = svc.connections();
  int n = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItem(c.get(), "connections")) {
    if (!authenticated_only || cJSON_IsTrue(cJSON_GetObjectItem(item, "authenticated"))) ++n;
  }
  return n;
}
