// The inventory against the fake ordering service: published once per
// connection unless it changed, again after a reconnect; and the status
// report's "update_available" after real version checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cloud/cloud.h"
#include "config/config.h"
#include "core/inventory_internal.h"
#include "core/json_util.h"
#include "core/log.h"
#include "core/service.h"
#include "support/fake_service.h"
#include "support/sandbox.h"

namespace {

// Compact text of j, or "null" when cJSON gives no text.
std::string print(const cJSON* j) {
  cstr_ptr text(cJSON_PrintUnformatted(j));
  return text ? text.get() : "null";
}

// The JSON text that discover_scripted parses on each call; tests change it between scans to
// change the result.
const char* g_printers = "[]";
cJSON* discover_scripted() { return cJSON_Parse(g_printers); }

// Sets up a service with default config, the given server URL, restaurant r1 with key k1, a lock,
// status "idle" and running set, and initializes the WebSocket client with the service's
// callbacks; start_ws runs the client thread.
struct agent_state {
  std::unique_ptr<service_state> state = std::make_unique<service_state>();
  std::unique_ptr<client_config> config = std::make_unique<client_config>();
  pthread_t ws_thread{};
  bool ws_started = false;

  explicit agent_state(const std::string& server_url) {
    config_init_defaults(config.get());
    snprintf(config->server_url, sizeof config->server_url, "%s", server_url.c_str());
    snprintf(config->restaurant_id, sizeof config->restaurant_id, "r1");
    snprintf(config->api_key, sizeof config->api_key, "k1");
    state->config = config.get();
    kc_mutex_init(&state->lock);
    snprintf(state->scan_status, sizeof state->scan_status, "idle");
    state->running = 1;
    ws_client_init(&state->ws, state.get(), on_print_job, on_config_update, on_test_print);
  }
  // ws_started records whether the thread was created, so the destructor joins only a thread that
  // exists.
  void start_ws() { ws_started = kc_thread_create(&ws_thread, ws_thread_func, &state->ws) == 0; }
  // Order matters: running is cleared and the client stopped before the join so the thread can
  // end, and only then are the state's strings and the config's sections freed.
  ~agent_state() {
    state->running = 0;
    ws_client_stop(&state->ws);
    if (ws_started) kc_thread_join(ws_thread);
    free(state->inventory_json);
    free(state->published_inventory);
    free(state->scan_error);
    kc_mutex_destroy(&state->lock);
    cJSON_Delete(config->sections);
  }
};

}  // namespace

TEST(InventoryCloud, PublishedOncePerConnectionAndAgainAfterReconnect) {
  sandbox_dir box;
  fake_service_options opts;
  opts.restaurants = {"r1:k1"};
  fake_service cloud(box.file("fake.log"), opts);
  ASSERT_TRUE(cloud.ok()) << cloud.log();

  inventory_set_discover_fn(discover_scripted);
  agent_state agent(cloud.ws_url());
  service_state* s = agent.state.get();
  g_printers =
      R"([{"connection_type":"network","host":"10.0.0.2","port":9100,"hostname":null,"name":null,"source":"tcp_scan"}])";
  // The cache is filled before the connection starts, so the first connection has an inventory to
  // publish.
  ASSERT_EQ(service_refresh_printer_inventory_now(s, 0), 0);
  cjson_ptr first_envelope(service_get_printer_inventory(s));

  agent.start_ws();
  auto frames = cloud.wait_frames("printer_inventory_update", 1, 10);
  ASSERT_EQ(frames.size(), 1u) << cloud.log();
  // The published frame carries the same envelope that service_get_printer_inventory returns.
  EXPECT_EQ(print(cJSON_GetObjectItem(frames[0].get(), "inventory")), print(first_envelope.get()));
  // It follows the connection's configuration sync.
  auto all = cloud.frame_texts();
  ASSERT_GE(all.size(), 3u);
  // The second frame received is the config_sync, and the inventory frame follows it.
  EXPECT_NE(all[1].find(R"("type":"config_sync")"), std::string::npos) << all[1];

  // Unchanged: further publishes over this connection send nothing.
  service_publish_printer_inventory(s);
  service_publish_printer_inventory(s);
  // The pause gives any stray frame time to arrive before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(cloud.frames("printer_inventory_update").size(), 1u);

  // A scan with a different result is sent once.
  g_printers = "[]";
  // With the changed result, this refresh leads to exactly one new frame.
  ASSERT_EQ(service_refresh_printer_inventory_now(s, 1), 0);
  frames = cloud.wait_frames("printer_inventory_update", 2, 5);
  ASSERT_EQ(frames.size(), 2u);
  cjson_ptr second_envelope(service_get_printer_inventory(s));
  EXPECT_EQ(print(cJSON_GetObjectItem(frames[1].get(), "inventory")), print(second_envelope.get()));
  service_publish_printer_inventory(s);

  // A new connection gets the same inventory again, once.
  int next = cloud.next_frame_index();
  ASSERT_TRUE(cloud.close(1000));
  // Waits for the agent's reconnect after the close.
  cjson_ptr connections = cloud.wait_connections(2, 15, true);
  ASSERT_TRUE(connections && cJSON_IsTrue(cJSON_GetObjectItem(connections.get(), "ok"))) << cloud.log();
  frames = cloud.wait_frames("printer_inventory_update", 1, 10, next);
  ASSERT_EQ(frames.size(), 1u) << cloud.log();
  EXPECT_EQ(print(cJSON_GetObjectItem(frames[0].get(), "inventory")), print(second_envelope.get()));
  service_publish_printer_inventory(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // Still one frame since next: the repeated publish on the new connection sent nothing.
  EXPECT_EQ(cloud.wait_frames("printer_inventory_update", 2, 0.1, next).size(), 1u);
  inventory_set_discover_fn(nullptr);
}

// The update check keeps its result for the life of the process, so the
// cases run in this order within one test.
TEST(InventoryCloud, StatusUpdateAvailableFollowsTheVersionCheck) {
  sandbox_dir box;
  fake_service cloud(box.file("fake.log"));
  ASSERT_TRUE(cloud.ok()) << cloud.log();
  // The server URL is empty; in this test only updater_check talks to the service.
  agent_state agent("");
  service_state* s = agent.state.get();

  // Returns "absent" when the report lacks update_available, otherwise its compact text, and
  // checks that it sits between is_dev and available_printers.
  auto update_of = [&]() -> std::string {
    cjson_ptr report(service_get_status(s));
    const cJSON* update = cJSON_GetObjectItem(report.get(), "update_available");
    if (!update) return "absent";
    // Its place: after "is_dev", before "available_printers".
    EXPECT_STREQ(update->prev->string, "is_dev");
    EXPECT_STREQ(update->next->string, "available_printers");
    return print(update);
  };

  EXPECT_EQ(update_of(), "absent");  // no check yet

  struct Step {
    const char* answer;
    int check;
    const char* update;
  } steps[] = {
      {R"({"status":200,"body":{"latest_version":"0.2.5"}})", 0, "absent"},
      {R"({"status":500,"body":{"detail":"down"}})", -1, "absent"},
      {R"({"status":200,"body":{"latest_version":"0.3.0"}})", 1, R"({"latest_version":"0.3.0"})"},
      {R"({"status":200,"body":{"latest_version":"0.3.1","download_url":"https://example.invalid/dl"}})", 1,
       R"({"latest_version":"0.3.1","download_url":"https://example.invalid/dl"})"},
  };
  // Each step sets the version answer, runs the check, and reads the report. 0.2.5 gives 0 and no
  // member; a 500 gives -1 and still no member; 0.3.0 and 0.3.1 give 1 and a member with
  // latest_version plus download_url when one was sent.
  for (const auto& step : steps) {
    ASSERT_TRUE(cloud.configure(std::string(R"({"version":)") + step.answer + "}"));
    EXPECT_EQ(updater_check(cloud.http_url().c_str()), step.check) << step.answer;
    EXPECT_EQ(update_of(), step.update) << step.answer;
  }
}
