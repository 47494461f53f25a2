/*
 * Checks the order store's C interface against real SQLite files in sandbox folders: opening,
 * replacing saves, status updates, paged and filtered lists, summary and detail JSON, failing
 * pending orders, and logged errors. The OrderStore fixture gives each test a fresh folder and
 * store, opened inside capture_stderr so the open log line can be checked. OrderList adds sixty
 * seeded orders for the paging cases. Some tests open the file with sqlite3 directly to read the
 * journal mode or query plans, and the OrderStoreOpen tests build their own paths.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "store/order_store.h"
#include "support/capture.h"
#include "support/sandbox.h"

namespace {

// Every default path of this process lies in a folder of its own, never in the real home.
[[maybe_unused]] const sandbox_dir& home_ready = sandbox_home();

struct store_closer {
  void operator()(order_store* s) const { order_store_close(s); }
};
using store_ptr = std::unique_ptr<order_store, store_closer>;

// Compact printing lets tests compare whole objects as strings, member order included; a failed
// print gives an empty string.
std::string print(const cJSON* j) {
  cstr_ptr s(cJSON_PrintUnformatted(j));
  return s ? s.get() : "";
}

// A missing or non-string member yields a marker text instead of a null pointer, so the mismatch
// shows in the assertion message.
std::string str(const cJSON* obj, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(m) ? m->valuestring : "<not a string>";
}

std::vector<std::string> ids_of(const cJSON* list) {
  std::vector<std::string> ids;
  const cJSON* row = nullptr;
  cJSON_ArrayForEach(row, list) ids.push_back(str(row, "order_id"));
  return ids;
}

class OrderStore : public ::testing::Test {
 protected:
  // A fatal failure here stops gtest from running the test body, so no test runs without an open
  // store.
  void SetUp() override {
    std::string log = capture_stderr([&] { store.reset(order_store_open(path.c_str())); });
    ASSERT_TRUE(store) << log;
    EXPECT_NE(log.find("[order-store] INFO: Order store opened at " + path), std::string::npos) << log;
  }
  // ASSERT inside a helper returns only from the helper: a failed save is recorded, but the
  // calling test goes on.
  void save(const std::string& id, const std::string& at, const std::string& payload = "{}") {
    ASSERT_EQ(order_store_save(store.get(), id.c_str(), at.c_str(), payload.c_str()), 0);
  }
  cjson_ptr list(int limit, int offset, const char* filter) {
    return cjson_ptr(order_store_get_orders(store.get(), limit, offset, filter));
  }
  cjson_ptr detail(const char* id) { return cjson_ptr(order_store_get_order(store.get(), id)); }

  // Members are destroyed in reverse order, so the store closes its file before the folder holding
  // it goes away.
  sandbox_dir dir;
  std::string path = dir.file("orders.db");
  store_ptr store;
};

// Reopening the same file shows the row reached disk; a second connection then reads the journal
// mode, which WAL keeps in the database file itself.
TEST_F(OrderStore, FreshFileHasTheTableAndRowsSurviveAReopen) {
  save("A-1", "2026-01-01T10:00:00Z", R"({"order_id":"A-1"})");
  store.reset();
  capture_stderr([&] { store.reset(order_store_open(path.c_str())); });
  ASSERT_TRUE(store);
  cjson_ptr payload_json(cJSON_Parse(cstr_ptr(order_store_get_payload(store.get(), "A-1")).get()));
  EXPECT_EQ(print(payload_json.get()), R"({"order_id":"A-1"})");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// Saving an existing id replaces the whole row: new payload and time, and the status and
// printed_at set by an update go back to pending and null.
TEST_F(OrderStore, SaveReplacesAndResetsTheStatus) {
  save("A-1", "2026-01-01T10:00:00Z", R"({"v":1})");
  save("A-1", "2026-01-01T10:00:01Z", R"({"v":2})");
  ASSERT_EQ(order_store_update_status(store.get(), "A-1", "printed", "2026-01-01T12:00:00Z"), 0);
  cjson_ptr d = detail("A-1");
  EXPECT_EQ(str(d.get(), "status"), "printed");
  EXPECT_EQ(str(d.get(), "printed_at"), "2026-01-01T12:00:00Z");

  save("A-1", "2026-01-01T10:00:02Z", R"({"v":3})");
  d = detail("A-1");
  // Detail keeps the payload's members first and then appends order_id, received_at, printed_at
  // and status in that order.
  EXPECT_EQ(print(d.get()),
            R"({"v":3,"order_id":"A-1","received_at":"2026-01-01T10:00:02Z","printed_at":null,"status":"pending"})");
  EXPECT_EQ(cJSON_GetArraySize(list(0, 0, nullptr).get()), 1);
}

// An update of an unknown id returns 0 like a hit, so the return value does not tell whether a row
// changed.
TEST_F(OrderStore, UpdateOfUnknownOrderSucceedsAndChangesNothing) {
  save("A-1", "t1");
  EXPECT_EQ(order_store_update_status(store.get(), "nope", "printed", "t2"), 0);
  EXPECT_EQ(str(detail("A-1").get(), "status"), "pending");
  EXPECT_FALSE(detail("nope"));
  EXPECT_EQ(order_store_get_payload(store.get(), "nope"), nullptr);
}

// A null printed_at stores a null, so the earlier print time is dropped and the list row shows
// null.
TEST_F(OrderStore, FailedPrintClearsPrintedAt) {
  save("A-1", "t1");
  ASSERT_EQ(order_store_update_status(store.get(), "A-1", "printed", "t2"), 0);
  ASSERT_EQ(order_store_update_status(store.get(), "A-1", "failed", nullptr), 0);
  cjson_ptr rows = list(0, 0, nullptr);
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(cJSON_GetArrayItem(rows.get(), 0), "printed_at")));
}

// Orders O-000 .. O-059 received one second apart, every third one printed.
class OrderList : public OrderStore {
 protected:
  // Runs the base SetUp first so the store is open. i / 60 is always 0, so times run from 10:00:00
  // to 10:00:59 and id order matches received_at order. O-000, O-003 ... O-057, twenty in all, are
  // printed; the other forty stay pending.
  void SetUp() override {
    OrderStore::SetUp();
    for (int i = 0; i < 60; ++i) {
      char id[16], at[32];
      std::snprintf(id, sizeof id, "O-%03d", i);
      std::snprintf(at, sizeof at, "2026-03-01T10:%02d:%02dZ", i / 60, i % 60);
      save(id, at);
      if (i % 3 == 0) {
        ASSERT_EQ(order_store_update_status(store.get(), id, "printed", at), 0);
      }
    }
  }
};

TEST_F(OrderList, LimitOffsetAndFilter) {
  // Lists come newest first. For example limit 10, offset 55 skips O-059 to O-005 and returns
  // O-004 down to O-000, five rows; printed with limit 3, offset 1 skips O-057 and returns O-054,
  // O-051, O-048.
  struct Case {
    int limit, offset;
    const char* filter;
    size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {0, -5, nullptr, 50, "O-059", "O-010"},  // limit below 1 means 50, offset below 1 means 0
      {-1, 0, "", 50, "O-059", "O-010"},       // an empty filter lists every status
      {1000, 0, nullptr, 60, "O-059", "O-000"},
      {10, 55, nullptr, 5, "O-004", "O-000"},
      {5, 100, nullptr, 0, nullptr, nullptr},
      {100, 0, "printed", 20, "O-057", "O-000"},
      {3, 1, "printed", 3, "O-054", "O-048"},
      {100, 0, "pending", 40, "O-059", "O-001"},
      {100, 0, "Printed", 0, nullptr, nullptr},  // compared case-sensitively
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << "/" << c.offset << "/" << (c.filter ? c.filter : "null"));
    auto ids = ids_of(list(c.limit, c.offset, c.filter).get());
    ASSERT_EQ(ids.size(), c.count);
    if (c.count) {
      EXPECT_EQ(ids.front(), c.first);
      EXPECT_EQ(ids.back(), c.last);
    }
  }
  for (const auto& id : ids_of(list(100, 0, "printed").get())) EXPECT_EQ(std::stoi(id.substr(2)) % 3, 0);
}

// The list and its filtered form are served from the indexes, not by sorting the table.
TEST_F(OrderList, ListQueriesUseAnIndex) {
  // The plans are for the statement texts written here, with the filtered and unfiltered forms
  // checked separately.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  for (const char* sql :
       {"EXPLAIN QUERY PLAN SELECT order_id, received_at, printed_at, status, payload FROM orders WHERE status = ? "
        "ORDER BY received_at DESC LIMIT ? OFFSET ?",
        "EXPLAIN QUERY PLAN SELECT order_id, received_at, printed_at, status, payload FROM orders "
        "ORDER BY received_at DESC LIMIT ? OFFSET ?"}) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK);
    std::string plan;
    while (sqlite3_step(s) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(s, 3)) + std::string("\n");
    sqlite3_finalize(s);
    // An index must be used, and no TEMP B-TREE step may appear, which would mean a separate sort
    // for ORDER BY.
    EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
  sqlite3_close(db);
}

// All cases reuse id S-1, so each save replaces the row and the list holds one summary, compared
// as a whole string: row members first, then customer_name, item_count and total derived from the
// payload.
TEST_F(OrderStore, SummaryMembersFromThePayload) {
  // customer_name appears only when customer_info is an object and is empty when name is not a
  // string; items that are not an array count 0 and a non-number total gives 0. An unparsable
  // payload adds none of the three, while a parsed array adds item_count and total.
  struct Case {
    const char* payload;
    const char* summary_tail;  // what follows "status" in the summary
  } cases[] = {
      {R"({"customer_info":{"name":"Sample Customer"},"items":[{},{},{}],"total":34.27})",
       R"("customer_name":"Sample Customer","item_count":3,"total":34.27})"},
      {R"({"items":[],"total":5})", R"("item_count":0,"total":5})"},
      {R"({"customer_info":{"phone":"1"}})", R"("customer_name":"","item_count":0,"total":0})"},
      {R"({"customer_info":{"name":7}})", R"("customer_name":"","item_count":0,"total":0})"},
      {R"({"customer_info":"Bob","items":{"a":1},"total":"12.50"})", R"("item_count":0,"total":0})"},
      {"not json", "}"},
      {"[1,2,3]", R"("item_count":0,"total":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    save("S-1", "2026-01-01T00:00:00Z", c.payload);
    cjson_ptr rows = list(0, 0, nullptr);
    ASSERT_EQ(cJSON_GetArraySize(rows.get()), 1);
    std::string head = R"({"order_id":"S-1","received_at":"2026-01-01T00:00:00Z","printed_at":null,"status":"pending")";
    std::string tail = c.summary_tail;
    EXPECT_EQ(print(cJSON_GetArrayItem(rows.get(), 0)), head + (tail == "}" ? "" : ",") + tail);
  }
}

// The payload's own order_id, status and printed_at, even a duplicated status key, are dropped,
// and the row's values appear once each after the remaining payload members.
TEST_F(OrderStore, DetailCarriesTheRowMembersOnce) {
  save("D-1", "t1", R"({"order_id":"X","status":"bogus","status":"twice","items":[1],"printed_at":"p"})");
  cjson_ptr d = detail("D-1");
  ASSERT_TRUE(d);
  EXPECT_EQ(print(d.get()), R"({"items":[1],"order_id":"D-1","received_at":"t1","printed_at":null,"status":"pending"})");

  // A payload that is not a JSON object adds nothing to the detail, yet the payload read returns
  // the saved text byte for byte.
  for (const char* payload : {"not json", "[1,2]", "\"text\""}) {
    save("D-2", "t2", payload);
    EXPECT_EQ(print(detail("D-2").get()), R"({"order_id":"D-2","received_at":"t2","printed_at":null,"status":"pending"})")
        << payload;
    EXPECT_EQ(cstr_ptr(order_store_get_payload(store.get(), "D-2")).get(), std::string(payload));
  }
}

// Identifiers and texts are data, never SQL.
TEST_F(OrderStore, HostileTextsAreStoredAsGiven) {
  // Quotes and SQL fragments in id, time, status and filter must be treated as values: the other
  // row stays pending and the filter matches no status.
  const std::string id = "x'); DROP TABLE orders; --";
  const std::string payload = R"({"note":"'; DELETE FROM orders; --","emoji":"\u00e9\u4e2d"})";
  save(id, "t'1", payload);
  save("B-2", "t2");
  EXPECT_EQ(order_store_update_status(store.get(), id.c_str(), "printed' OR '1'='1", "t3"), 0);
  EXPECT_EQ(str(detail(id.c_str()).get(), "status"), "printed' OR '1'='1");
  EXPECT_EQ(str(detail("B-2").get(), "status"), "pending");
  EXPECT_EQ(cstr_ptr(order_store_get_payload(store.get(), id.c_str())).get(), payload);
  EXPECT_EQ(ids_of(list(0, 0, "x' OR '1'='1").get()).size(), 0u);
  EXPECT_EQ(ids_of(list(0, 0, nullptr).get()).size(), 2u);
}

// Every pending order becomes failed and its id is returned, in no relied-on order, hence the
// sort; with none left, fail_pending returns 0 and the id variant gives an empty array rather than
// null.
TEST_F(OrderStore, FailPendingReturnsTheOrdersItChanged) {
  save("P-1", "t1");
  save("P-2", "t2");
  save("P-3", "t3");
  ASSERT_EQ(order_store_update_status(store.get(), "P-2", "printed", "t9"), 0);
  cjson_ptr ids(order_store_fail_pending_ids(store.get()));
  ASSERT_TRUE(ids);
  auto got = std::vector<std::string>{};
  const cJSON* id = nullptr;
  cJSON_ArrayForEach(id, ids.get()) got.push_back(id->valuestring);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"P-1", "P-3"}));
  EXPECT_EQ(str(detail("P-1").get(), "status"), "failed");
  EXPECT_EQ(str(detail("P-2").get(), "status"), "printed");
  EXPECT_EQ(order_store_fail_pending(store.get()), 0);
  cjson_ptr none(order_store_fail_pending_ids(store.get()));
  EXPECT_EQ(print(none.get()), "[]");
}

// A null received_at makes the save return -1 and the NOT NULL message reaches the log.
TEST_F(OrderStore, NullTextsFailTheSaveWithALogLine) {
  std::string log = capture_stderr([&] { EXPECT_EQ(order_store_save(store.get(), "N-1", nullptr, "{}"), -1); });
  EXPECT_NE(log.find("[order-store] ERROR: Save failed: NOT NULL constraint failed"), std::string::npos) << log;
}

// Four threads share one store handle, each handling 25 ids of its own; any error return or null
// list counts as a failure, and all 100 orders must end up printed.
TEST_F(OrderStore, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 4, kOrders = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOrders; ++i) {
        std::string id = "T" + std::to_string(t) + "-" + std::to_string(i);
        if (order_store_save(store.get(), id.c_str(), "2026", "{\"items\":[1]}") != 0) ++failures;
        if (order_store_update_status(store.get(), id.c_str(), "printed", "2026") != 0) ++failures;
        cjson_ptr rows(order_store_get_orders(store.get(), 10, 0, "printed"));
        if (!rows) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cJSON_GetArraySize(list(1000, 0, "printed").get()), kThreads * kOrders);
}

// A file that is not a database makes the open fail at table creation, and the file must keep both
// its bytes and its modification time.
TEST(OrderStoreOpen, NotADatabaseFailsWithoutTouchingTheFile) {
  sandbox_dir dir;
  std::string path = dir.file("orders.db");
  std::string junk(4096, '\0');
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>("plain text, not SQLite\n"[i % 23]);
  write_file(path, junk);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  order_store* s = nullptr;
  std::string log = capture_stderr([&] { s = order_store_open(path.c_str()); });
  EXPECT_EQ(s, nullptr);
  EXPECT_NE(log.find("[order-store] ERROR: Cannot create table: file is not a database"), std::string::npos) << log;
  EXPECT_EQ(read_file(path), junk);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A path whose parent is a regular file cannot be opened, and the log gives the cause after the
// fixed prefix.
TEST(OrderStoreOpen, UnopenablePathLogsTheCause) {
  sandbox_dir dir;
  write_file(dir.file("file"), "x");
  std::string path = dir.file("file") + "/orders.db";
  order_store* s = nullptr;
  std::string log = capture_stderr([&] { s = order_store_open(path.c_str()); });
  EXPECT_EQ(s, nullptr);
  EXPECT_NE(log.find("[order-store] ERROR: Cannot open database: "), std::string::npos) << log;
}

// A null path opens the default file under the home folder, which sandbox_home has redirected for
// this whole process.
TEST(OrderStoreOpen, DefaultPathIsInThePerUserFolder) {
  store_ptr s;
  std::string log = capture_stderr([&] { s.reset(order_store_open(nullptr)); });
  ASSERT_TRUE(s) << log;
  std::string expected = sandbox_home().path() + "/.kestrova-client/orders.db";
  EXPECT_NE(log.find("Order store opened at " + expected), std::string::npos) << log;
  EXPECT_TRUE(file_exists(expected));
  order_store_close(nullptr);  // closing nothing is allowed
}

}  // namespace
