// The service's lifecycle end to end: configuration pushed by the cloud or saved
// on the dashboard, displacement and manual reconnect, rejected credentials, and
// an order whose print was cut short by a killed agent.
#include <csignal>
#include <thread>

#include "service_e2e_fixture.h"

namespace {

// Parses a whole file; the pointer is empty when the text is not valid JSON.
cjson_ptr read_json_file(const std::string& path) { return cjson_ptr(cJSON_Parse(read_file(path).c_str())); }

// Frames of the fake service with the connection they came on.
struct frame_info {
  int connection;
  std::string type;
};
// Reads the service's frame log and pairs each frame's connection number, or -1 when it is
// missing, with its "type" member, in the order the service lists them.
std::vector<frame_info> frames_with_connection(const fake_service& svc) {
  std::vector<frame_info> out;
  cjson_ptr a = svc.control("GET", "/_control/frames");
  const cJSON* f = nullptr;
  cJSON_ArrayForEach(f, cJSON_GetObjectItemCaseSensitive(a.get(), "frames")) {
    const cJSON* c = cJSON_GetObjectItemCaseSensitive(f, "connection");
    out.push_back({cJSON_IsNumber(c) ? c->valueint : -1,
                   str_member(cJSON_GetObjectItemCaseSensitive(f, "json"), "type")});
  }
  return out;
}

// The pushed updated_at is 100 characters, a timestamp followed by x's, and the saved config keeps
// its first 63 characters.
TEST_F(ServiceE2E, ConfigUpdateFromTheCloudKeepsItsUpdatedAtText) {
  add_printer("p");
  start_agent();
  std::string stamp(100, 'x');
  stamp.replace(0, 20, "2026-06-07T08:09:10Z");
  std::string msg = R"({"type":"config_update","config":{"receipt":{"paper_width":42},"updated_at":")" + stamp +
                    "\"}}";
  // Counts config_sync frames before the push, to show that the update sends none back.
  int syncs = static_cast<int>(svc->frames("config_sync").size());
  ASSERT_TRUE(svc->push(msg));
  ASSERT_TRUE(agent->wait_log("Config update applied and saved", 10s)) << agent->log();
  cjson_ptr saved = read_json_file(box.file("config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(str_member(saved.get(), "updated_at"), stamp.substr(0, 63));
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(saved.get(), "receipt"), "paper_width")
                ->valueint,
            42);
  // Nothing goes back, and the new width applies to the next order.
  cjson_ptr r = push_and_wait(make_job("W-1"), "print_result");
  ASSERT_TRUE(r);
  EXPECT_EQ(static_cast<int>(svc->frames("config_sync").size()), syncs);
  auto receipts = printers[0]->wait_receipts(1, 10s);
  ASSERT_EQ(receipts.size(), 1u);
  // The receipt must match the bytes built for a paper width of 42.
  EXPECT_TRUE(receipts[0] == expected_bytes(make_job("W-1"), 42));

  // A text that is not JSON inside "config" never reaches the handler as such;
  // a non-object "config" is ignored without a line.
  ASSERT_TRUE(svc->push(R"({"type":"config_update","config":"nope"})"));
  ASSERT_TRUE(push_and_wait(make_job("W-2"), "print_result"));
  // Only the first push logged its receipt line, and W-2's result shows the agent kept working
  // after the second.
  EXPECT_EQ(count_occurrences(agent->log(), "Received config update from server"), 1u);
}

// A dashboard save while connected sends exactly one more config_sync on the same connection,
// without the server, dashboard and service sections and with a non-empty updated_at.
TEST_F(ServiceE2E, DashboardSaveWhileConnectedUploadsOneConfigSync) {
  start_agent();
  ASSERT_EQ(svc->frames("config_sync").size(), 1u);
  http_result r = dashboard_request(cfg.dashboard_port, "PUT", "/api/config", R"({"receipt":{"paper_width":40}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto syncs = svc->wait_frames("config_sync", 2, 10);
  ASSERT_EQ(syncs.size(), 2u);
  const cJSON* config = cJSON_GetObjectItemCaseSensitive(syncs[1].get(), "config");
  ASSERT_TRUE(cJSON_IsObject(config));
  EXPECT_FALSE(cJSON_HasObjectItem(config, "server"));
  EXPECT_FALSE(cJSON_HasObjectItem(config, "dashboard"));
  EXPECT_FALSE(cJSON_HasObjectItem(config, "service"));
  EXPECT_NE(str_member(syncs[1].get(), "updated_at"), "");
  EXPECT_TRUE(agent->wait_log("Config change uploaded to server", 2s));
  // Same connection, still the only one.
  cjson_ptr conns = svc->connections();
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(conns.get(), "connections")), 1);
  // The pause shows that no further sync follows.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(svc->frames("config_sync").size(), 2u);
}

// A new restaurant saved on the dashboard must reconnect before any sync: the old connection
// carried only its first config_sync, and the new one opens with auth as r2.
TEST_F(ServiceE2E, DashboardSaveWithAnotherRestaurantReconnectsBeforeAnySync) {
  start_agent();
  http_result r = dashboard_request(cfg.dashboard_port, "PUT", "/api/config",
                                    R"({"server":{"restaurant_id":"r2","api_key":"k2"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  cjson_ptr c = svc->wait_connections(2, 30, true);
  ASSERT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(c.get(), "ok"))) << agent->log();
  ASSERT_EQ(svc->wait_frames("config_sync", 2, 10).size(), 2u);
  EXPECT_TRUE(agent->wait_log("Server config changed, triggering reconnect", 2s));

  auto frames = frames_with_connection(*svc);
  int first_conn = frames.front().connection;
  int new_conn = -1;
  size_t syncs_on_first = 0;
  // new_conn takes the first connection number that differs from the first frame's connection, and
  // that frame must be auth.
  for (auto& f : frames) {
    if (f.connection == first_conn && f.type == "config_sync") ++syncs_on_first;
    if (f.connection != first_conn && new_conn < 0) {
      new_conn = f.connection;
      EXPECT_EQ(f.type, "auth") << "first frame of the new connection";
    }
  }
  EXPECT_EQ(syncs_on_first, 1u);
  ASSERT_GE(new_conn, 0);
  cjson_ptr conns = svc->connections();
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(conns.get(), "connections");
  const cJSON* first = cJSON_GetArrayItem(list, 0);
  const cJSON* second = cJSON_GetArrayItem(list, 1);
  // The first connection is no longer open.
  EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(first, "open")));
  EXPECT_EQ(str_member(second, "restaurant_id"), "r2");
}

// Two dashboard saves that both change the server, at the same moment: the
// WebSocket thread is restarted once per save, never joined twice.
TEST_F(ServiceE2E, TwoConcurrentServerChangesLeaveOneConnection) {
  start_agent();
  http_result a, b;
  std::thread t1([&] {
    a = dashboard_request(cfg.dashboard_port, "PUT", "/api/config", R"({"server":{"restaurant_id":"r2","api_key":"k2"}})");
  });
  std::thread t2([&] {
    b = dashboard_request(cfg.dashboard_port, "PUT", "/api/config", R"({"server":{"url":")" + svc->ws_url() + R"(/prod"}})");
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  // The agent is still running after both saves.
  ASSERT_TRUE(agent->proc().running()) << agent->log();
  cjson_ptr waited = svc->wait_connections(2, 30, true);
  ASSERT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(waited.get(), "ok"))) << agent->log();
  // Settle, then exactly one connection is open and it belongs to r2.
  std::this_thread::sleep_for(1500ms);
  int open = 0;
  cjson_ptr conns = svc->connections();
  const cJSON* c = nullptr;
  cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(conns.get(), "connections")) {
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(c, "open"))) {
      ++open;
      EXPECT_EQ(str_member(c, "restaurant_id"), "r2");
    }
  }
  EXPECT_EQ(open, 1) << agent->log();
}

// After close code 4006 the agent waits, reports "displaced" and opens no connection by itself;
// one POST to /api/reconnect then reconnects it once.
TEST_F(ServiceE2E, DisplacedUntilManualReconnect) {
  start_agent();
  // A reconnect request while connected changes nothing.
  ASSERT_EQ(dashboard_request(cfg.dashboard_port, "POST", "/api/reconnect").status, 200);
  ASSERT_TRUE(svc->close(4006));
  ASSERT_TRUE(agent->wait_log("Waiting for manual reconnect...", 10s)) << agent->log();
  cjson_ptr status = dashboard_request(cfg.dashboard_port, "GET", "/api/status").json();
  EXPECT_EQ(str_member(status.get(), "websocket"), "displaced");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(svc->connections().get(), "connections")), 1);
  // The request made while connected did not log a manual reconnect.
  EXPECT_EQ(count_occurrences(agent->log(), "Manual reconnect requested"), 0u);

  ASSERT_EQ(dashboard_request(cfg.dashboard_port, "POST", "/api/reconnect").status, 200);
  cjson_ptr c = svc->wait_connections(2, 10, true);
  ASSERT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(c.get(), "ok"))) << agent->log();
  EXPECT_EQ(count_occurrences(agent->log(), "Manual reconnect requested"), 1u);
  ASSERT_TRUE(agent->wait_log("Authenticated as r1", 5s));
  // A short wait so the status shows the new connection.
  std::this_thread::sleep_for(300ms);
  status = dashboard_request(cfg.dashboard_port, "GET", "/api/status").json();
  EXPECT_EQ(str_member(status.get(), "websocket"), "connected");
}

// After close code 4003 the agent resets to the default configuration, saves it to config.json,
// reports "disconnected" and shows an empty restaurant_id.
TEST_F(ServiceE2E, RejectedCredentialsResetAndSaveTheDefaultConfiguration) {
  add_printer("p");
  start_agent();
  ASSERT_TRUE(svc->close(4003));
  ASSERT_TRUE(agent->wait_log("Server not configured, waiting...", 15s)) << agent->log();
  // The reset is saved where the configuration lives (here the --config file).
  cjson_ptr saved = read_json_file(box.file("config.json"));
  ASSERT_TRUE(saved) << agent->log();
  const cJSON* server = cJSON_GetObjectItemCaseSensitive(saved.get(), "server");
  EXPECT_EQ(str_member(server, "url"), "");
  EXPECT_EQ(str_member(server, "api_key"), "");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(saved.get(), "printers")), 0);
  cjson_ptr status = dashboard_request(cfg.dashboard_port, "GET", "/api/status").json();
  EXPECT_EQ(str_member(status.get(), "websocket"), "disconnected");
  cjson_ptr shown = dashboard_request(cfg.dashboard_port, "GET", "/api/config").json();
  EXPECT_EQ(str_member(cJSON_GetObjectItemCaseSensitive(shown.get(), "server"), "restaurant_id"), "");
}

// An order whose print was retrying when the agent was killed stays pending on disk, and the next
// start marks it failed.
TEST_F(ServiceE2E, OrderLeftPendingByAKilledAgentIsFailedAtNextStartAndReprintable) {
  add_dead_printer("down");
  // With 3 attempts and a 60 s delay, the kill lands during the wait after attempt 1.
  cfg.print_retry_max = 3;
  cfg.print_retry_delay_seconds = 60;
  start_agent();
  std::string job = make_job("K-1");
  ASSERT_TRUE(svc->push(job));
  ASSERT_TRUE(agent->wait_log("Print attempt 1/3 failed, retrying in 60s", 15s)) << agent->log();
  agent->proc().signal(SIGKILL);
  // The expected exit code is 128 plus the signal number.
  ASSERT_EQ(agent->proc().wait_exit(10s), 128 + SIGKILL);
  {
    // The store is opened directly once the process is gone, to read the row as it was left.
    order_store* s = order_store_open(agent->orders_db().c_str());
    ASSERT_TRUE(s);
    cjson_ptr row{order_store_get_order(s, "K-1")};
    order_store_close(s);
    ASSERT_TRUE(row);
    EXPECT_EQ(str_member(row.get(), "status"), "pending");
  }
  // The old agent handle is destroyed before the next start.
  agent.reset();

  // Next start, now with a working printer.
  cfg.printers.clear();
  auto& printer = add_printer("up");
  start_agent(1);
  EXPECT_EQ(count_occurrences(agent->log(), "Order K-1 was left pending by an interrupted print, marked failed"), 1u)
      << agent->log();
  cjson_ptr row = stored_order("K-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(str_member(row.get(), "status"), "failed");

  // A plain redelivery is a duplicate; one marked as a reprint prints.
  int since = svc->next_frame_index();
  ASSERT_TRUE(svc->push(job));
  // A print_ack is still sent for the duplicate.
  ASSERT_FALSE(svc->wait_frames("print_ack", 1, 10, since).empty());
  ASSERT_TRUE(agent->wait_log("Order K-1 already in local DB, skipping duplicate", 5s));
  cjson_ptr result =
      push_and_wait(make_job("K-1", {{"Soup", ""}}, R"({"is_reprint":true})"), "print_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(str_member(result.get(), "status"), "printed");
  EXPECT_EQ(printer.wait_receipts(1, 10s).size(), 1u);
  row = stored_order("K-1");
  EXPECT_EQ(str_member(row.get(), "status"), "printed");
}

}  // namespace
