// The service record and its handlers in-process, without a cloud connection:
// paths the WebSocket client never produces (text that is not JSON), the
// duplicate rules, the lifecycle calls, and handlers racing each other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "config/config.h"
#include "core/json_util.h"
#include "core/service.h"
#include "store/order_store.h"
#include "support/capture.h"
#include "support/sandbox.h"
#include "support/service_e2e.h"

using namespace std::chrono_literals;

namespace {

// The order store lives under HOME, which the process reads once: one HOME for all tests.
const sandbox_dir& test_home() {
  // A function-local static, created on first call and kept for the whole process, so every test
  // shares one home directory.
  static sandbox_dir dir;
  return dir;
}
// Runs during static initialisation, before any test, so HOME is set before the service first
// reads it; SetUp asserts the result.
const bool g_home_set = [] { return setenv("HOME", test_home().path().c_str(), 1) == 0; }();

// id_member and extra are spliced in before the next member, so each must be empty or end with a
// comma; job_text("") gives a job with no order_id.
std::string job_text(const std::string& id_member, const std::string& extra = "") {
  return R"({"type":"print_job",)" + id_member + R"("timestamp":"2026-02-03T04:05:06Z",)" + extra +
         R"("items":[{"item_name":"Tea","quantity":1,"unit_price":2}],"total":2})";
}

class ServiceHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_home_set);
    // Deletes the database together with its -wal and -shm side files, so each test starts with an
    // empty order store despite the shared HOME.
    std::string dir = test_home().path() + "/.kestrova-client";
    for (const char* f : {"/orders.db", "/orders.db-wal", "/orders.db-shm"}) std::remove((dir + f).c_str());
    config_init_defaults(&cfg);
    // Zero delay keeps the retry paths from slowing the tests down.
    cfg.print_retry_delay_seconds = 0;
    // One virtual printer, listening in the sandbox; its port goes into the only printer entry.
    printer = std::make_unique<virtual_printer>(box.path(), "p");
    ASSERT_TRUE(printer->ok());
    cfg.printer_count = 1;
    cJSON* p = net_printer_json("p", printer->port());
    parse_printer(&cfg.printers[0], p);
    cJSON_Delete(p);
    // config.json in the sandbox becomes the path where config changes are saved; service_init's
    // output is captured to keep it quiet.
    std::string log = capture_stderr([&] { ASSERT_EQ(service_init(state.get(), &cfg, box.file("config.json").c_str()), 0); });
    // TearDown calls service_stop only when this flag is set, so a SetUp that stopped early does
    // not stop a service that never started.
    initialised = true;
  }
  void TearDown() override {
    if (initialised) service_stop(state.get());
    // Frees the sections tree held by cfg and clears the pointer, so it cannot be freed twice.
    cJSON_Delete(cfg.sections);
    cfg.sections = nullptr;
  }
  // Returns "<absent>" when the store has no row for the id.
  std::string status_of(const char* id) {
    cjson_ptr o{order_store_get_order(state->store, id)};
    if (!o) return "<absent>";
    return cJSON_GetObjectItemCaseSensitive(o.get(), "status")->valuestring;
  }

  sandbox_dir box;
  client_config cfg{};
  std::unique_ptr<service_state> state = std::make_unique<service_state>();
  std::unique_ptr<virtual_printer> printer;
  bool initialised = false;
};

TEST_F(ServiceHandlers, TextThatIsNotJsonIsAnsweredAsFailedAndStoresNothing) {
  std::string log = capture_stderr([&] { on_print_job(state.get(), "{\"order_id\": "); });
  EXPECT_NE(log.find("[service] ERROR: Invalid print job JSON"), std::string::npos) << log;
  // No connection here: the acknowledgement is attempted and reported as not sent.
  EXPECT_NE(log.find("Cannot send ack — not connected"), std::string::npos) << log;
  EXPECT_EQ(log.find("Printing to"), std::string::npos);
  cjson_ptr all{order_store_get_orders(state->store, 0, 0, nullptr)};
  EXPECT_EQ(cJSON_GetArraySize(all.get()), 0);
}

// The steps run in order against one store; receipts_after is the running total of receipts, so
// for example the "yes" step expects 2, meaning nothing was printed.
TEST_F(ServiceHandlers, DuplicateAndReprintRules) {
  struct step {
    std::string text;
    const char* log_line;
    size_t receipts_after;
  };
  const step steps[] = {
      // Without "order_id" the id is "unknown"; the second such job is a duplicate.
      {job_text(""), "Order unknown received and acked", 1},
      {job_text(""), "Order unknown already in local DB, skipping duplicate", 1},
      // "is_reprint" for an order never seen: stored and printed like a new one.
      {job_text(R"("order_id":"R-1",)", R"("is_reprint":true,)"), "Order R-1 received and acked", 2},
      // Only the JSON value true counts as a reprint.
      {job_text(R"("order_id":"R-1",)", R"("is_reprint":"yes",)"), "Order R-1 already in local DB", 2},
      {job_text(R"("order_id":"R-1",)", R"("is_reprint":true,)"), "Order R-1 reprint requested", 3},
  };
  for (const auto& s : steps) {
    std::string log = capture_stderr([&] { on_print_job(state.get(), s.text.c_str()); });
    EXPECT_NE(log.find(s.log_line), std::string::npos) << s.text << "\n" << log;
    EXPECT_EQ(printer->wait_receipts(s.receipts_after, 5s).size(), s.receipts_after) << s.text;
  }
  // A job without order_id is stored under the id "unknown".
  EXPECT_EQ(status_of("unknown"), "printed");
  EXPECT_EQ(status_of("R-1"), "printed");
}

TEST_F(ServiceHandlers, ReconnectOnlyLeavesTheDisplacedState) {
  // Every state except displaced is left as it is, and nothing is logged.
  for (int st : {WS_STATE_DISCONNECTED, WS_STATE_CONNECTING, WS_STATE_CONNECTED, WS_STATE_AUTH_FAILED}) {
    state->ws_state = st;
    std::string log = capture_stderr([&] { service_reconnect(state.get()); });
    EXPECT_EQ(state->ws_state, st);
    EXPECT_TRUE(log.empty()) << log;
  }
  // Only the displaced state is moved to disconnected, with a log line.
  state->ws_state = WS_STATE_DISPLACED;
  std::string log = capture_stderr([&] { service_reconnect(state.get()); });
  EXPECT_EQ(state->ws_state, WS_STATE_DISCONNECTED);
  EXPECT_NE(log.find("Manual reconnect requested"), std::string::npos);

  EXPECT_STREQ(service_ws_state_name(WS_STATE_DISPLACED), "displaced");
  EXPECT_STREQ(service_ws_state_name(WS_STATE_AUTH_FAILED), "auth_failed");
  // Values outside the known states, such as 7 and -1, are named "disconnected".
  EXPECT_STREQ(service_ws_state_name(7), "disconnected");
  EXPECT_STREQ(service_ws_state_name(-1), "disconnected");
}

TEST_F(ServiceHandlers, ConfigChangeWithoutConnectionStampsSavesAndReturnsTheSaveResult) {
  // With no connection, the call still stamps updated_at and saves the config, returning 0.
  EXPECT_EQ(service_on_config_updated(state.get(), 0), 0);
  // The stamp is a UTC time in the form YYYY-MM-DDTHH:MM:SSZ.
  EXPECT_TRUE(std::regex_match(std::string(cfg.updated_at), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << cfg.updated_at;
  cjson_ptr saved{cJSON_Parse(read_file(box.file("config.json")).c_str())};
  ASSERT_TRUE(saved);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(saved.get(), "updated_at")->valuestring, cfg.updated_at);

  // A path that cannot be written: the save's failure comes back.
  std::free(state->config_path);
  state->config_path = strdup((box.path() + "/missing/dir/config.json").c_str());
  // The save fails because the directory is missing, and the call returns the -1.
  std::string log = capture_stderr([&] { EXPECT_EQ(service_on_config_updated(state.get(), 0), -1); });
}

TEST_F(ServiceHandlers, ConfigUpdateThatIsNotJsonChangesNothing) {
  // A marker value that makes any change from the bad update visible.
  cfg.paper_width = 40;
  std::string log = capture_stderr([&] { on_config_update(state.get(), "{\"receipt\":"); });
  EXPECT_NE(log.find("ERROR: Invalid config update JSON"), std::string::npos);
  EXPECT_EQ(cfg.paper_width, 40);
  // A rejected update writes no config file at all.
  EXPECT_FALSE(file_exists(box.file("config.json")));
}

// Handlers and lifecycle calls from several threads at once, as the WebSocket
// thread, HTTP workers and the scan thread make them (run under ThreadSanitizer).
TEST_F(ServiceHandlers, HandlersAndLifecycleCallsFromSeveralThreads) {
  constexpr int kOrders = 12;
  constexpr int kMenus = 50;
  std::string log = capture_stderr([&] {
    std::thread ws([&] {
      for (int i = 0; i < kOrders; ++i) {
        std::string text = job_text("\"order_id\":\"T-" + std::to_string(i) + "\",");
        on_print_job(state.get(), text.c_str());
        // Every fourth order (i = 0, 4, 8) also sends a config update, always with the same value,
        // so the final print_retry_max is 2 however the threads interleave.
        if (i % 4 == 0) on_config_update(state.get(), R"({"service":{"print_retry_max":2}})");
      }
    });
    std::thread http([&] {
      for (int i = 0; i < kMenus; ++i) {
        // Saves and reconnects arrive from another thread while orders are being handled.
        service_on_config_updated(state.get(), 0);
        service_reconnect(state.get());
      }
    });
    std::thread cloud([&] {
      // Each call raises menu_revision by one, so exactly 50 at the end means no increment was
      // lost.
      for (int i = 0; i < kMenus; ++i) service_on_menu_update(state.get());
    });
    ws.join();
    http.join();
    cloud.join();
  });
  EXPECT_EQ(state->menu_revision, kMenus);
  EXPECT_EQ(cfg.print_retry_max, 2);
  EXPECT_GT(state->last_order_at, 0);
  EXPECT_EQ(printer->wait_receipts(kOrders, 10s).size(), static_cast<size_t>(kOrders));
  for (int i = 0; i < kOrders; ++i) EXPECT_EQ(status_of(("T-" + std::to_string(i)).c_str()), "printed");
}

}  // namespace
