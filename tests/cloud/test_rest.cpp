// REST calls against the fake ordering service: activation, the authenticated menu GET,
// the version check, the base-URL rule and the two body callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cloud/cloud.h"
#include "config/config.h"
#include "stderr_capture.h"
#include "support/fake_service.h"
#include "support/sandbox.h"

namespace {

class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_service_options o;
    o.restaurants = {"r1:key-one"};
    svc_ = std::make_unique<fake_service>(dir_.file("svc.log"), o);
    ASSERT_TRUE(svc_->ok()) << svc_->log();
    // The REST base as the agent derives it from a ws:// server URL with a path.
    std::string server = svc_->ws_url() + "/prod";
    derive_api_base_url(server.c_str(), base_);
    config_init_defaults(&cfg_);
    snprintf(cfg_.restaurant_id, sizeof cfg_.restaurant_id, "old-id");
    snprintf(cfg_.api_key, sizeof cfg_.api_key, "old-key");
    snprintf(cfg_.server_url, sizeof cfg_.server_url, "ws://old");
    snprintf(cfg_.restaurant_name, sizeof cfg_.restaurant_name, "Old Name");
    // The updater results are global, so they are cleared here to keep one test's version check
    // from showing in the next.
    g_has_update = 0;
    g_latest_version[0] = '\0';
    g_download_url[0] = '\0';
  }
  // cfg_.sections is owned by the configuration; it is freed and cleared so nothing carries over
  // between tests.
  void TearDown() override {
    cJSON_Delete(cfg_.sections);
    cfg_.sections = nullptr;
  }

  sandbox_dir dir_;
  std::unique_ptr<fake_service> svc_;
  // 512 bytes, the same size as the out buffers below; derive_api_base_url writes at most 511
  // characters and a NUL.
  char base_[512];
  client_config cfg_{};
};

TEST(DeriveApiBaseUrl, MapsWebSocketSchemesAndFallsBackToTheDefault) {
  struct {
    const char* server;
    std::string base;
  } cases[] = {
      {"", DEFAULT_API_BASE_URL},
      {nullptr, DEFAULT_API_BASE_URL},
      {"wss://api.example.com/prod", "https://api.example.com/prod"},
      {"wss://h:8443", "https://h:8443"},
      {"ws://127.0.0.1:9000/x/y", "http://127.0.0.1:9000/x/y"},
      {"https://api.example.com/prod", DEFAULT_API_BASE_URL},
      {"http://api.example.com", DEFAULT_API_BASE_URL},
      {"WSS://upper.example.com", DEFAULT_API_BASE_URL},
  };
  for (auto& c : cases) {
    char out[512];
    derive_api_base_url(c.server, out);
    EXPECT_EQ(out, c.base) << (c.server ? c.server : "(null)");
  }
  // A long server URL is cut to the buffer, never beyond it.
  std::string long_url = "wss://" + std::string(600, 'a');
  char out[512];
  derive_api_base_url(long_url.c_str(), out);
  EXPECT_EQ(strlen(out), 511u);
}

// Every member of a successful answer is copied into the configuration. The request is a POST of
// {"setup_code":...} as JSON to the base path followed by /api/print-client/activate.
TEST_F(RestTest, ActivationSuccessStoresAllFourFields) {
  ASSERT_TRUE(svc_->configure(R"({"setup_codes":{"ABC-123":{"restaurant_id":"r9","api_key":"k9",
      "server_url":"wss://orders.example.com/prod","restaurant_name":"Pizza Nine"}}})"));
  stderr_capture log(dir_.file("log.txt"));
  EXPECT_EQ(activate_with_setup_code(&cfg_, base_, "ABC-123"), 0);
  EXPECT_STREQ(cfg_.restaurant_id, "r9");
  EXPECT_STREQ(cfg_.api_key, "k9");
  EXPECT_STREQ(cfg_.server_url, "wss://orders.example.com/prod");
  EXPECT_STREQ(cfg_.restaurant_name, "Pizza Nine");
  EXPECT_NE(log.text().find("[activate] INFO: Activated restaurant: r9 (Pizza Nine)"), std::string::npos);

  cjson_ptr reqs = svc_->requests();
  const cJSON* req = cJSON_GetArrayItem(cJSON_GetObjectItem(reqs.get(), "requests"), 0);
  ASSERT_TRUE(req);
  EXPECT_STREQ(cJSON_GetObjectItem(req, "method")->valuestring, "POST");
  EXPECT_STREQ(cJSON_GetObjectItem(req, "path")->valuestring, "/prod/api/print-client/activate");
  EXPECT_STREQ(cJSON_GetObjectItem(req, "body")->valuestring, R"({"setup_code":"ABC-123"})");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(req, "headers"), "Content-Type")->valuestring,
               "application/json");
}

// Only members present in the answer overwrite the configuration; the log line shows the kept id
// and an empty name inside the parentheses.
TEST_F(RestTest, ActivationWithOnlyApiKeyChangesOnlyTheKey) {
  ASSERT_TRUE(svc_->configure(R"({"setup_codes":{"ONLYKEY":{"api_key":"fresh-key"}}})"));
  stderr_capture log(dir_.file("log.txt"));
  EXPECT_EQ(activate_with_setup_code(&cfg_, base_, "ONLYKEY"), 0);
  EXPECT_STREQ(cfg_.api_key, "fresh-key");
  EXPECT_STREQ(cfg_.restaurant_id, "old-id");
  EXPECT_STREQ(cfg_.server_url, "ws://old");
  EXPECT_STREQ(cfg_.restaurant_name, "Old Name");
  EXPECT_NE(log.text().find("Activated restaurant: old-id ()"), std::string::npos);
}

// The logged reason is the answer's detail member, or "unknown" when it has none (NODETAIL carries
// only error). A body that is not JSON is reported as a parse failure. After every case the stored
// id and key are unchanged.
TEST_F(RestTest, ActivationFailuresLeaveTheConfigurationAlone) {
  ASSERT_TRUE(svc_->configure(R"({"setup_codes":{
      "NODETAIL":{"status":400,"body":{"error":"x"}},
      "NOTJSON":{"status":200,"body_raw":"<html>oops</html>"},
      "SERVERERR":{"status":500,"body":{"detail":"Try later"}}}})"));
  struct {
    const char* code;
    std::string line;
  } cases[] = {
      {"WRONG", "[activate] ERROR: Activate failed (HTTP 400): Invalid or expired setup code"},
      {"NODETAIL", "[activate] ERROR: Activate failed (HTTP 400): unknown"},
      {"SERVERERR", "[activate] ERROR: Activate failed (HTTP 500): Try later"},
      {"NOTJSON", "[activate] ERROR: Failed to parse activate response"},
  };
  // Each case opens a new capture on the same file, which truncates it, so each search sees only
  // that case's log.
  for (auto& c : cases) {
    stderr_capture log(dir_.file("log.txt"));
    EXPECT_EQ(activate_with_setup_code(&cfg_, base_, c.code), -1) << c.code;
    EXPECT_NE(log.text().find(c.line), std::string::npos) << c.code << "\n" << log.text();
    EXPECT_STREQ(cfg_.restaurant_id, "old-id");
    EXPECT_STREQ(cfg_.api_key, "old-key");
  }
}

// A failed transfer logs libcurl's own error text. The menu GET reports HTTP 0 because no response
// arrived, and leaves result null.
TEST_F(RestTest, TransferErrorsAreLoggedWithTheLibraryText) {
  stderr_capture log(dir_.file("log.txt"));
  // Port 1 on loopback: nothing listens inside the test's namespace.
  EXPECT_EQ(activate_with_setup_code(&cfg_, "http://127.0.0.1:1", "ABC"), -1);
  EXPECT_NE(log.text().find("[activate] ERROR: curl error: Could not connect to server"), std::string::npos)
      << log.text();
  cJSON* result = nullptr;
  EXPECT_EQ(api_get_authenticated("http://127.0.0.1:1", "/api/print-client/r1/menu", "k", &result), -1);
  EXPECT_EQ(result, nullptr);
  EXPECT_NE(log.text().find("API GET /api/print-client/r1/menu failed: Could not connect to server (HTTP 0)"),
            std::string::npos);
  EXPECT_EQ(updater_check("http://127.0.0.1:1"), -1);
}

// The key is sent as a Bearer Authorization header, and the body is returned as parsed JSON that
// the caller owns.
TEST_F(RestTest, MenuGetSendsTheBearerKeyAndReturnsTheJson) {
  ASSERT_TRUE(svc_->configure(R"({"menus":{"r1":{"items":[{"name":"Soup","price":4.5}]}}})"));
  cJSON* menu = nullptr;
  ASSERT_EQ(api_get_authenticated(base_, "/api/print-client/r1/menu", "key-one", &menu), 0);
  cjson_ptr owned(menu);
  cstr_ptr text(cJSON_PrintUnformatted(menu));
  EXPECT_STREQ(text.get(), R"({"items":[{"name":"Soup","price":4.5}]})");
  cjson_ptr reqs = svc_->requests();
  const cJSON* req = cJSON_GetArrayItem(cJSON_GetObjectItem(reqs.get(), "requests"), 0);
  ASSERT_TRUE(req);
  EXPECT_STREQ(cJSON_GetObjectItem(req, "method")->valuestring, "GET");
  EXPECT_STREQ(cJSON_GetObjectItem(req, "path")->valuestring, "/prod/api/print-client/r1/menu");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(req, "headers"), "Authorization")->valuestring,
               "Bearer key-one");
}

// A 401 is a completed transfer, so the libcurl text in the log line is "No error" and the status
// comes from HTTP.
TEST_F(RestTest, MenuGetFailures) {
  stderr_capture log(dir_.file("log.txt"));
  cJSON* menu = nullptr;
  EXPECT_EQ(api_get_authenticated(base_, "/api/print-client/r1/menu", "wrong-key", &menu), -1);
  EXPECT_EQ(menu, nullptr);
  EXPECT_NE(log.text().find("[activate] ERROR: API GET /api/print-client/r1/menu failed: No error (HTTP 401)"),
            std::string::npos)
      << log.text();
  // A 200 whose body is not JSON fails without a log line.
  ASSERT_TRUE(svc_->configure(R"({"menu_answer":{"status":200,"body_raw":"not json"}})"));
  // The newline count before and after the call shows that the call added no log line.
  size_t lines = log.count("\n");
  EXPECT_EQ(api_get_authenticated(base_, "/api/print-client/r1/menu", "key-one", &menu), -1);
  EXPECT_EQ(menu, nullptr);
  EXPECT_EQ(log.count("\n"), lines);
}

// The agent's own version is 0.2.5, as the "Update available" line shows. Parts are compared as
// numbers, so 0.2.10 is newer than 0.2.5 even though it sorts lower as text, and a suffix as in
// 0.2.6-beta.1 still counts as newer. A 500 answer or a non-JSON body gives -1 and stores no
// version.
TEST_F(RestTest, VersionCheckComparesNumerically) {
  struct {
    const char* answer;
    int result;
    const char* stored;
  } cases[] = {
      {R"({"status":200,"body":{"latest_version":"0.3.0","download_url":"https://dl/x"}})", 1, "0.3.0"},
      {R"({"status":200,"body":{"latest_version":"0.2.5","download_url":"https://dl/x"}})", 0, "0.2.5"},
      {R"({"status":200,"body":{"latest_version":"0.2.10","download_url":"https://dl/x"}})", 1, "0.2.10"},
      {R"({"status":200,"body":{"latest_version":"1.0","download_url":"https://dl/x"}})", 0, "1.0"},
      {R"({"status":200,"body":{"latest_version":"0.2.4","download_url":"https://dl/x"}})", 0, "0.2.4"},
      {R"({"status":200,"body":{"latest_version":"0.2.6-beta.1"}})", 1, "0.2.6-beta.1"},
      {R"({"status":500,"body":{"latest_version":"9.9.9"}})", -1, nullptr},
      {R"({"status":200,"body_raw":"not json"})", -1, nullptr},
  };
  for (auto& c : cases) {
    // Reset before each case, so updater_has_update reflects only that case's check.
    g_has_update = 0;
    g_latest_version[0] = '\0';
    ASSERT_TRUE(svc_->configure(std::string(R"({"version":)") + c.answer + "}"));
    stderr_capture log(dir_.file("log.txt"));
    EXPECT_EQ(updater_check(base_), c.result) << c.answer;
    EXPECT_EQ(updater_has_update(), c.result == 1 ? 1 : 0) << c.answer;
    if (c.stored) {
      EXPECT_STREQ(updater_get_latest_version(), c.stored);
      EXPECT_STREQ(updater_get_download_url(), "https://dl/x");
    } else {
      EXPECT_EQ(updater_get_latest_version(), nullptr);
    }
    if (c.result == 1) {
      EXPECT_NE(log.text().find(std::string("[updater] INFO: Update available: 0.2.5 -> ") + c.stored),
                std::string::npos);
    }
  }
  // Only the first recorded request is checked; every case uses the same path.
  cjson_ptr reqs = svc_->requests();
  const cJSON* req = cJSON_GetArrayItem(cJSON_GetObjectItem(reqs.get(), "requests"), 0);
  EXPECT_STREQ(cJSON_GetObjectItem(req, "path")->valuestring, "/prod/api/client/version");
  // An empty or null base fails with -1.
  EXPECT_EQ(updater_check(""), -1);
  EXPECT_EQ(updater_check(nullptr), -1);
}

// The 26-byte JSON is padded with trailing spaces, which JSON allows: 4094 bytes leaves 4068
// spaces and parses, while 4095 or more fails the check.
TEST_F(RestTest, VersionBodyLimitIs4094Bytes) {
  // A valid JSON answer padded with spaces to exactly n bytes.
  auto padded = [](size_t n) {
    std::string body = R"({"latest_version":"0.3.0"})";
    body.append(n - body.size(), ' ');
    return body;
  };
  for (auto [size, result] : {std::pair<size_t, int>{4094, 1}, {4095, -1}, {10000, -1}}) {
    g_has_update = 0;
    cjson_ptr script(cJSON_CreateObject());
    cJSON* version = cJSON_AddObjectToObject(script.get(), "version");
    cJSON_AddNumberToObject(version, "status", 200);
    cJSON_AddStringToObject(version, "body_raw", padded(size).c_str());
    cstr_ptr text(cJSON_PrintUnformatted(script.get()));
    ASSERT_TRUE(svc_->configure(text.get()));
    EXPECT_EQ(updater_check(base_), result) << size;
  }
}

// The buffer starts with a capacity of 4 and grows. The callback counts size times nmemb, so the
// second call adds 10 × 3 = 30 bytes, for 1030 in all, with a NUL kept after the last byte.
TEST(RestCallbacks, CurlWriteCbGrowsAndStaysTerminated) {
  response_buf buf;
  ASSERT_EQ(response_buf_init(&buf, 4), 0);
  EXPECT_EQ(buf.length, 0u);
  EXPECT_STREQ(buf.data, "");
  std::string chunk(1000, 'x');
  EXPECT_EQ(curl_write_cb(chunk.data(), 1, chunk.size(), &buf), 1000u);
  EXPECT_EQ(curl_write_cb(chunk.data(), 10, 3, &buf), 30u);
  EXPECT_EQ(buf.length, 1030u);
  EXPECT_GE(buf.capacity, 1031u);
  EXPECT_EQ(buf.data[1030], '\0');
  EXPECT_EQ(std::string(buf.data), std::string(1030, 'x'));
  response_buf_free(&buf);
  // Freeing also sets data back to null.
  EXPECT_EQ(buf.data, nullptr);
}

// write_cb fills a 4096-byte text area up to 4094 characters. A chunk that does not fit returns 0,
// which libcurl takes as a failed write, and leaves the text unchanged.
TEST(RestCallbacks, WriteCbRefusesBeyond4094Bytes) {
  char text[4096] = "";
  std::string a(4000, 'a'), b(94, 'b');
  EXPECT_EQ(write_cb(a.data(), 1, a.size(), text), 4000u);
  EXPECT_EQ(write_cb(b.data(), 1, b.size(), text), 94u);
  EXPECT_EQ(strlen(text), 4094u);
  char one = 'c';
  EXPECT_EQ(write_cb(&one, 1, 1, text), 0u);
  EXPECT_EQ(strlen(text), 4094u);
}

}  // namespace
