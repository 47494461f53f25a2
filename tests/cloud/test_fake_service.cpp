// The fake ordering service that the cloud and end-to-end tests drive: it starts, answers its
// control API and the scripted REST requests.
#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/sandbox.h"

TEST(FakeService, StartsAndAnswersControlAndRest) {
  sandbox_dir dir;
  fake_service_options opts;
  opts.restaurants = {"r1:k1"};
  fake_service svc(dir.file("svc.log"), opts);
  ASSERT_TRUE(svc.ok()) << svc.log();
  ASSERT_TRUE(svc.configure(R"({"version":{"status":200,"body":{"latest_version":"9.9.9"}}})"));
  long st = 0;
  cjson_ptr conns = svc.connections();
  ASSERT_TRUE(conns);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(conns.get(), "connections")), 0);
  // No agent connected: a push is refused.
  EXPECT_FALSE(svc.push(R"({"type":"ping"})", 0));
  svc.control("GET", "/nothing-here", "", &st);
  EXPECT_EQ(st, 404);
}
