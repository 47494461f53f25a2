// The WebSocket client against the fake ordering service: the messages in both directions,
// close codes, back-off, heartbeats and inactivity, and whole-message delivery.
#include <ctime>
#include <regex>
#include <set>

#include "ws_fixture.h"

namespace {

// Empty for a missing member or one that is not a string.
std::string text_of(const cJSON* j, const char* name) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(j, name);
  return cJSON_IsString(v) ? v->valuestring : "";
}

// After connecting, the agent sends auth first, then config_sync carrying the config's updated_at,
// then printer_inventory_update. The synced config keeps printers and receipt, drops server,
// dashboard and service, and contains the API key nowhere.
TEST_F(WsClientTest, AuthIsFirstThenConfigSyncThenInventory) {
  snprintf(agent_->cfg().updated_at, sizeof agent_->cfg().updated_at, "2026-01-02T03:04:05Z");
  connect();
  ASSERT_EQ(svc_->wait_frames("printer_inventory_update", 1, 10).size(), 1u);
  std::vector<std::string> texts = svc_->frame_texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], R"({"type":"auth","restaurant_id":"r1","api_key":"secret-key-1"})");
  EXPECT_EQ(texts[1].rfind(R"({"type":"config_sync","updated_at":"2026-01-02T03:04:05Z","config":{)", 0), 0u)
      << texts[1];
  EXPECT_EQ(texts[1].find("secret-key-1"), std::string::npos) << "the API key must be masked";
  cjson_ptr sync(cJSON_Parse(texts[1].c_str()));
  const cJSON* config = cJSON_GetObjectItem(sync.get(), "config");
  ASSERT_TRUE(cJSON_IsObject(config));
  for (const char* gone : {"server", "dashboard", "service"}) EXPECT_FALSE(cJSON_HasObjectItem(config, gone)) << gone;
  for (const char* kept : {"printers", "receipt"}) EXPECT_TRUE(cJSON_HasObjectItem(config, kept)) << kept;
  EXPECT_EQ(texts[2].rfind(R"({"type":"printer_inventory_update","inventory":{)", 0), 0u) << texts[2];

  EXPECT_EQ(agent_->ws_state(), WS_STATE_CONNECTED);
  // connected_since is a wall-clock time set on connect; ten seconds of slack allows for slow
  // runs.
  EXPECT_NEAR(static_cast<double>(agent_->state().connected_since), static_cast<double>(time(nullptr)), 10);
  EXPECT_EQ(agent_->state().ws.connected.load(), 1);
  cjson_ptr conns = svc_->connections();
  EXPECT_EQ(text_of(cJSON_GetArrayItem(cJSON_GetObjectItem(conns.get(), "connections"), 0), "path"),
            "/ws/print-client/r1");
  std::string log = log_->text();
  for (const std::string& line :
       {"[ws] INFO: Connecting to " + svc_->ws_url() + "/ws/print-client/r1", std::string("[ws] INFO: WebSocket connected"),
        std::string("[ws] INFO: Authenticated as r1"), std::string("[ws] INFO: Config sync sent")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// With an empty API key the client only waits, never connects, and stop ends the wait within two
// seconds.
TEST_F(WsClientTest, UnconfiguredClientWaitsAndStopsPromptly) {
  agent_->cfg().api_key[0] = '\0';
  agent_->start();
  ASSERT_TRUE(log_->wait_for("[ws] INFO: Server not configured, waiting...", 5));
  auto t0 = std::chrono::steady_clock::now();
  agent_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(connection_count(*svc_, false), 0);
}

// A stop issued before ws_client_run starts its loop is kept, so run returns 0 at once.
TEST(WsClientLifecycle, StopBeforeTheLoopStartsIsNotLost) {
  sandbox_dir dir;
  ws_client_harness h(dir);
  h.configure("ws://127.0.0.1:1");
  ws_client_init(&h.state().ws, &h.state(), nullptr, nullptr, nullptr);
  ws_client_stop(&h.state().ws);
  EXPECT_EQ(ws_client_run(&h.state().ws), 0);  // returns at once instead of running on
}

// A numeric ts is echoed back unchanged; a missing or non-numeric ts is replaced by the current
// time.
TEST_F(WsClientTest, ServicePingIsAnsweredWithPong) {
  connect();
  int since = svc_->next_frame_index();
  ASSERT_TRUE(svc_->push(R"({"type":"ping","ts":1234567})"));
  ASSERT_TRUE(svc_->push(R"({"type":"ping"})"));
  ASSERT_TRUE(svc_->push(R"({"type":"ping","ts":"not a number"})"));
  // Counting starts from since, so only pongs sent after these three pings are waited for.
  auto pongs = svc_->wait_frames("pong", 3, 10, since);
  ASSERT_EQ(pongs.size(), 3u);
  const double now = static_cast<double>(time(nullptr));
  EXPECT_EQ(cJSON_GetObjectItem(pongs[0].get(), "ts")->valuedouble, 1234567);
  for (int i : {1, 2}) {
    const cJSON* ts = cJSON_GetObjectItem(pongs[i].get(), "ts");
    ASSERT_TRUE(cJSON_IsNumber(ts));
    EXPECT_NEAR(ts->valuedouble, now, 10);
  }
  std::vector<std::string> texts = svc_->frame_texts("pong");
  EXPECT_EQ(texts[0], R"({"type":"pong","ts":1234567})");
}

// print_job and test_print reach their handlers as the whole message text, while config_update
// passes only its config object, printed unformatted. A non-object config is dropped, menu_update
// raises menu_revision once per message, a rescan request sets scan_requested, and pong, unknown
// or missing types reach no handler.
TEST_F(WsClientTest, MessagesAreDispatchedByType) {
  connect();
  const char* pushes[] = {
      R"({"type":"print_job","order_id":"A1","items":[{"item_name":"Soup","quantity":1}]})",
      R"({"type":"test_print","printer_index":1})",
      R"({"type":"config_update","config":{"printers":[],"updated_at":"2026-02-03T00:00:00Z"}})",
      R"({"type":"config_update","config":"not an object"})",
      R"({"type":"menu_update"})",
      R"({"type":"menu_update"})",
      R"({"type":"printer_inventory_rescan"})",
      R"({"type":"pong"})",
      R"({"type":"mystery"})",
      R"({"no_type":true})",
      R"({"type":"print_job","order_id":"END"})",
  };
  for (const char* p : pushes) ASSERT_TRUE(svc_->push(p)) << p;
  // A frame that is not JSON is logged once as unparseable and does not stop the messages after
  // it.
  ASSERT_TRUE(svc_->push_args(R"({"text":"this is {not json"})"));
  ASSERT_TRUE(svc_->push(R"({"type":"print_job","order_id":"LAST"})"));
  // Handler calls arrive in the order the messages were pushed.
  ASSERT_TRUE(wait_until([] { return g_handlers.snapshot().size() >= 5; }, 10));
  std::vector<std::pair<std::string, std::string>> expected = {
      {"print_job", pushes[0]},
      {"test_print", pushes[1]},
      {"config_update", R"({"printers":[],"updated_at":"2026-02-03T00:00:00Z"})"},
      {"print_job", pushes[10]},
      {"print_job", R"({"type":"print_job","order_id":"LAST"})"},
  };
  EXPECT_EQ(g_handlers.snapshot(), expected);
  {
    kc_lock_guard g(&agent_->state().lock);
    EXPECT_EQ(agent_->state().menu_revision, 2);
    EXPECT_EQ(agent_->state().scan_requested, 1);
  }
  EXPECT_EQ(log_->count("[ws] WARN: Received unparseable message"), 1u);
  EXPECT_EQ(log_->count("Unknown message type"), 0u);  // DEBUG only
}

// Before any connection each send returns -1. The ack and print_result warnings are logged once
// each, and the two plain sends together add a single "Cannot send" warning.
TEST_F(WsClientTest, AckAndResultCarryTheirMembersInOrder) {
  // Before any connection: nothing is sent, now or later.
  EXPECT_EQ(ws_client_send_ack(&agent_->state().ws, "EARLY", "received", nullptr), -1);
  EXPECT_EQ(ws_client_send_print_result(&agent_->state().ws, "EARLY", "printed", nullptr), -1);
  EXPECT_EQ(ws_client_send_text_public(&agent_->state().ws, R"({"type":"x"})"), -1);
  EXPECT_EQ(ws_send_text(R"({"type":"x"})"), -1);
  EXPECT_EQ(log_->count("[ws] WARN: Cannot send ack — not connected"), 1u);
  EXPECT_EQ(log_->count("[ws] WARN: Cannot send print_result — not connected"), 1u);
  EXPECT_EQ(log_->count("[ws] WARN: Cannot send — not connected"), 1u);

  connect();
  ws_client* ws = &agent_->state().ws;
  EXPECT_EQ(ws_client_send_ack(ws, "A1", "received", nullptr), 0);
  EXPECT_EQ(ws_client_send_print_result(ws, "A1", "failed", "Print failed"), 0);
  EXPECT_EQ(ws_client_send_ack(ws, "unknown", "failed", "Invalid JSON"), 0);
  EXPECT_EQ(ws_client_send_text_public(ws, R"({"type":"custom","n":1})"), 0);
  ASSERT_EQ(svc_->wait_frames("custom", 1, 10).size(), 1u);
  std::vector<std::string> acks = svc_->frame_texts("print_ack");
  std::vector<std::string> results = svc_->frame_texts("print_result");
  ASSERT_EQ(acks.size(), 2u);
  ASSERT_EQ(results.size(), 1u);
  // Members go out in the order type, order_id, status, error, with error as JSON null when none
  // is given.
  EXPECT_EQ(acks[0], R"({"type":"print_ack","order_id":"A1","status":"received","error":null})");
  EXPECT_EQ(acks[1], R"({"type":"print_ack","order_id":"unknown","status":"failed","error":"Invalid JSON"})");
  EXPECT_EQ(results[0], R"({"type":"print_result","order_id":"A1","status":"failed","error":"Print failed"})");
  EXPECT_NE(log_->text().find("[ws] INFO: Sending ack for A1: received"), std::string::npos);
  EXPECT_NE(log_->text().find("[ws] INFO: Sending print_result for A1: failed"), std::string::npos);
}

// After a code-1000 close the agent clears the published inventory and connected_since, waits 1000
// ms, then connects, authenticates and syncs again.
TEST_F(WsClientTest, NormalCloseIsAnsweredAndFollowedByReconnectAfterOneSecond) {
  connect();
  ASSERT_EQ(svc_->wait_frames("printer_inventory_update", 1, 10).size(), 1u);
  ASSERT_TRUE(wait_until(
      [&] {
        kc_lock_guard g(&agent_->state().lock);
        return agent_->state().published_inventory != nullptr;
      },
      5));
  ASSERT_TRUE(svc_->close(1000));
  ASSERT_TRUE(log_->wait_for("[ws] INFO: Reconnecting in 1000 ms", 5));
  {
    kc_lock_guard g(&agent_->state().lock);
    EXPECT_EQ(agent_->state().published_inventory, nullptr);  // cleared with the connection
    EXPECT_EQ(agent_->state().connected_since, 0);
  }
  EXPECT_NE(log_->text().find("[ws] INFO: Server sent close frame (code=1000)"), std::string::npos);
  ASSERT_TRUE(wait_authenticated(2, 5));
  // The agent answered the close frame with its own (the service saw 1000, not 1006).
  cjson_ptr conns = svc_->connections();
  const cJSON* first = cJSON_GetArrayItem(cJSON_GetObjectItem(conns.get(), "connections"), 0);
  // The service records the close code the agent sent back; 1000 shows that the agent answered the
  // close frame instead of just dropping the socket.
  EXPECT_EQ(cJSON_GetObjectItem(first, "peer_close_code")->valueint, 1000);
  // The new connection authenticates and syncs again.
  EXPECT_EQ(svc_->wait_frames("config_sync", 2, 5).size(), 2u);
}

// A connection cut with no close frame is logged as a receive error and follows the same 1000 ms
// reconnect.
TEST_F(WsClientTest, DroppedConnectionIsAReceiveError) {
  connect();
  long st = 0;
  svc_->control("POST", "/_control/drop", "{}", &st);
  ASSERT_EQ(st, 200);
  ASSERT_TRUE(log_->wait_for("[ws] ERROR: ws_recv error: ", 5));
  ASSERT_TRUE(log_->wait_for("[ws] INFO: Reconnecting in 1000 ms", 5));
  EXPECT_TRUE(wait_authenticated(2, 5));
}

// With a three-second cap the waits go 1000, 2000, then 3000 (not 4000) and stay at 3000. Waiting
// for the second "3000 ms" line guarantees at least four waits have been logged.
TEST_F(WsClientTest, BackOffDoublesUpToTheCap) {
  agent_->cfg().reconnect_max_delay_seconds = 3;
  agent_->configure("ws://127.0.0.1:1");  // nothing listens there
  agent_->start();
  ASSERT_TRUE(log_->wait_for("Reconnecting in 3000 ms", 12, 2)) << log_->text();
  std::string log = log_->text();
  std::regex re("Reconnecting in ([0-9]+) ms");
  std::vector<int> waits;
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) waits.push_back(std::stoi((*it)[1]));
  ASSERT_GE(waits.size(), 4u);
  EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 4), (std::vector<int>{1000, 2000, 3000, 3000}));
  EXPECT_GE(log_->count("[ws] ERROR: WebSocket connect failed: "), 4u);
  EXPECT_EQ(agent_->ws_state() == WS_STATE_DISCONNECTED || agent_->ws_state() == WS_STATE_CONNECTING, true);
}

// Close code 4006 leaves the client displaced, with no reconnect scheduled. After 1.5 s there is
// still only the one connection, and service_reconnect then connects at once without logging a
// wait.
TEST_F(WsClientTest, DisplacedWaitsForManualReconnect) {
  connect();
  ASSERT_TRUE(svc_->close(4006));
  ASSERT_TRUE(log_->wait_for("[ws] INFO: Waiting for manual reconnect...", 5));
  EXPECT_NE(log_->text().find("[ws] WARN: Displaced by another client"), std::string::npos);
  EXPECT_EQ(agent_->ws_state(), WS_STATE_DISPLACED);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(connection_count(*svc_, false), 1);
  EXPECT_EQ(log_->count("Reconnecting in"), 0u);
  service_reconnect(&agent_->state());
  EXPECT_TRUE(wait_authenticated(2, 3));  // at once, without a reconnect wait
  EXPECT_EQ(log_->count("Reconnecting in"), 0u);
}

// Close code 4003 resets the configuration to defaults and saves it: the URL, key and printers are
// cleared and the heartbeat goes back to 30 from 7. With no server configured, the client then
// only waits.
TEST_F(WsClientTest, AuthRejectionResetsAndSavesTheConfiguration) {
  agent_->configure(svc_->ws_url(), "r1", "wrong-key");
  agent_->cfg().heartbeat_interval_seconds = 7;
  agent_->cfg().printer_count = 1;
  snprintf(agent_->cfg().printers[0].name, sizeof agent_->cfg().printers[0].name, "Kitchen");
  agent_->start();
  ASSERT_TRUE(log_->wait_for("[ws] WARN: Auth rejected — resetting config to defaults", 10));
  ASSERT_TRUE(log_->wait_for("[ws] INFO: Server not configured, waiting...", 5));
  EXPECT_NE(log_->text().find("Server sent close frame (code=4003)"), std::string::npos);
  // "auth_failed" lasted only until the reconnect wait.
  EXPECT_NE(log_->text().find("Reconnecting in 1000 ms"), std::string::npos);
  EXPECT_EQ(agent_->ws_state(), WS_STATE_DISCONNECTED);
  {
    // The configuration is shared with the client thread, so it is read under the state lock.
    kc_lock_guard g(&agent_->state().lock);
    EXPECT_STREQ(agent_->cfg().server_url, "");
    EXPECT_STREQ(agent_->cfg().api_key, "");
    EXPECT_EQ(agent_->cfg().printer_count, 0);
    EXPECT_EQ(agent_->cfg().heartbeat_interval_seconds, 30);
  }
  client_config saved{};
  ASSERT_EQ(config_load(&saved, dir_.file("config.json").c_str()), 0);
  EXPECT_STREQ(saved.restaurant_id, "");
  EXPECT_STREQ(saved.api_key, "");
  EXPECT_EQ(saved.printer_count, 0);
  cJSON_Delete(saved.sections);
}

// service_answers_pings sets whether the service answers pings, inactivity_seconds is the
// configured limit, and dropped is whether the link is expected to be dropped for silence within
// 4.5 s.
struct inactivity_case {
  const char* name;
  bool service_answers_pings;
  int inactivity_seconds;
  bool dropped;
};

class WsInactivityTest : public WsClientTest, public ::testing::WithParamInterface<inactivity_case> {};

// Pings go out every second. A silent service lets two seconds pass with no data, so the link is
// dropped and a second authentication follows. Answered pings keep data arriving, and a limit of 0
// turns the check off, so in both of those cases only one connection exists.
TEST_P(WsInactivityTest, HeartbeatsAndInactivityLimit) {
  const inactivity_case& c = GetParam();
  ASSERT_TRUE(svc_->configure(std::string(R"({"answer_pings":)") + (c.service_answers_pings ? "true" : "false") + "}"));
  agent_->cfg().heartbeat_interval_seconds = 1;
  agent_->cfg().ws_inactivity_timeout_seconds = c.inactivity_seconds;
  connect();
  const std::string drop_line = "[ws] WARN: No data received for " + std::to_string(c.inactivity_seconds) +
                                " seconds, reconnecting";
  bool dropped = log_->wait_for(drop_line, 4.5);
  EXPECT_EQ(dropped, c.dropped) << log_->text();
  auto pings = svc_->frames("ping");
  ASSERT_GE(pings.size(), 1u);
  for (auto& p : pings) {
    const cJSON* ts = cJSON_GetObjectItem(p.get(), "ts");
    ASSERT_TRUE(cJSON_IsNumber(ts));
    EXPECT_NEAR(ts->valuedouble, static_cast<double>(time(nullptr)), 10);
  }
  if (c.dropped) {
    EXPECT_TRUE(wait_authenticated(2, 5));
  } else {
    EXPECT_EQ(connection_count(*svc_, false), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WsInactivityTest,
                         ::testing::Values(inactivity_case{"SilentServiceIsDropped", false, 2, true},
                                           inactivity_case{"AnsweredPingsKeepTheLink", true, 2, false},
                                           inactivity_case{"ZeroDisablesTheCheck", false, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 204800-byte message and a 100000-byte message split into seven fragments both reach the
// handler whole, at their padded sizes. The small three-fragment message is checked only for its
// order_id.
TEST_F(WsClientTest, LargeAndFragmentedMessagesArriveWhole) {
  connect();
  ASSERT_TRUE(svc_->push_args(R"({"message":{"type":"print_job","order_id":"BIG"},"pad_to":204800})"));
  ASSERT_TRUE(svc_->push_args(R"({"message":{"type":"print_job","order_id":"FRAG"},"pad_to":100000,"fragments":7})"));
  ASSERT_TRUE(svc_->push_args(R"({"message":{"type":"print_job","order_id":"SMALLFRAG"},"fragments":3})"));
  ASSERT_TRUE(wait_until([] { return g_handlers.snapshot().size() >= 3; }, 10));
  auto calls = g_handlers.snapshot();
  ASSERT_EQ(calls.size(), 3u);
  const std::pair<const char*, size_t> expected[] = {{"BIG", 204800}, {"FRAG", 100000}, {"SMALLFRAG", 0}};
  for (size_t i = 0; i < 3; ++i) {
    cjson_ptr job(cJSON_Parse(calls[i].second.c_str()));
    ASSERT_TRUE(job) << i;
    EXPECT_EQ(text_of(job.get(), "order_id"), expected[i].first);
    if (expected[i].second) {
      EXPECT_EQ(calls[i].second.size(), expected[i].second);
    }
  }
  EXPECT_EQ(log_->count("unparseable"), 0u);
}

// The limit is 16 × 1024 × 1024 = 16777216 bytes. A message one byte over is dropped with a
// warning, while a message of exactly that size in three fragments is delivered. The connection
// stays up and the next message arrives normally.
TEST_F(WsClientTest, OversizeMessageIsDroppedAndTheConnectionGoesOn) {
  connect();
  const size_t limit = 16u * 1024u * 1024u;
  ASSERT_TRUE(svc_->push_args(R"({"message":{"type":"print_job","order_id":"TOOBIG"},"pad_to":)" +
                              std::to_string(limit + 1) + "}"));
  ASSERT_TRUE(svc_->push_args(R"({"message":{"type":"print_job","order_id":"LIMIT"},"pad_to":)" +
                              std::to_string(limit) + R"(,"fragments":3})"));
  ASSERT_TRUE(svc_->push(R"({"type":"print_job","order_id":"AFTER"})"));
  ASSERT_TRUE(wait_until([] { return g_handlers.snapshot().size() >= 2; }, 20 * KC_TEST_SLOWDOWN));
  auto calls = g_handlers.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second.size(), limit);
  EXPECT_EQ(calls[1].second, R"({"type":"print_job","order_id":"AFTER"})");
  EXPECT_EQ(log_->count("[ws] WARN: Dropped a message of " + std::to_string(limit + 1) + " bytes"), 1u);
  EXPECT_EQ(connection_count(*svc_, false), 1);
}

// Four threads send 150 print_results each while an 8 MiB frame goes out and large messages come
// in. If any frame interleaved with another, the huge frame would no longer match byte for byte,
// or the 600 distinct ids would not all arrive intact.
TEST_F(WsClientTest, ConcurrentSendsNeverInterleaveWithEachOtherOrWithReceives) {
  connect();
  constexpr int kThreads = 4, kEach = 150;
  // Large messages arrive while four threads send.
  std::string big = R"({"messages":[)";
  for (int i = 0; i < 5; ++i) big += std::string(i ? "," : "") + R"({"type":"print_job","order_id":"J)" + std::to_string(i) + R"("})";
  big += R"(],"pad_to":300000})";
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "T" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(ws_client_send_print_result(&agent_->state().ws, id.c_str(), "printed", nullptr), 0);
      }
    });
  }
  // A frame far larger than the socket buffer: libcurl takes it in parts, and nothing else may
  // go out before its last part.
  std::string huge = R"({"type":"huge","data":")" + std::string(8u << 20, 'h') + R"("})";
  long st = 0;
  // Pausing the service's reads for 1.5 s fills the socket buffer, so the huge frame must be
  // written in several parts while the other senders wait.
  svc_->control("POST", "/_control/pause_reading", R"({"seconds":1.5})", &st);
  ASSERT_EQ(st, 200);
  senders.emplace_back([&] { EXPECT_EQ(ws_client_send_text_public(&agent_->state().ws, huge.c_str()), 0); });
  ASSERT_TRUE(svc_->push_args(big));
  for (auto& s : senders) s.join();
  ASSERT_EQ(svc_->wait_frames("huge", 1, 20 * KC_TEST_SLOWDOWN).size(), 1u);
  std::vector<std::string> huge_seen = svc_->frame_texts("huge");
  ASSERT_EQ(huge_seen.size(), 1u);
  EXPECT_EQ(huge_seen[0], huge);
  auto results = svc_->wait_frames("print_result", kThreads * kEach, 20 * KC_TEST_SLOWDOWN);
  ASSERT_EQ(results.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (auto& r : results) ids.insert(text_of(r.get(), "order_id"));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  ASSERT_TRUE(wait_until([] { return g_handlers.snapshot().size() >= 5; }, 10));
  // Each of the five print_jobs in the pushed message reaches its handler padded to 300000 bytes.
  for (auto& call : g_handlers.snapshot()) EXPECT_EQ(call.second.size(), 300000u);
  EXPECT_EQ(connection_count(*svc_, false), 1);
}

}  // namespace
