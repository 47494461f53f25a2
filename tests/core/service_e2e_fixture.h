// Shared fixture of the service's end-to-end tests: the real agent as a child
// process, the fake ordering service and virtual printers, all on loopback.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/json_util.h"
#include "receipt/escpos.h"
#include "store/order_store.h"
#include "support/fake_service.h"
#include "support/sandbox.h"
#include "support/service_e2e.h"

using namespace std::chrono_literals;

// One order line for make_job; with an empty category the item gets no "category" member, so the
// agent sees an uncategorised item, and an unset price is 4.5.
struct item_spec {
  std::string name;
  std::string category;  // empty: no "category" member
  double price = 4.5;
};

// A print_job message; extra members are merged in (e.g. is_reprint, printer_index).
inline std::string make_job(const std::string& order_id, const std::vector<item_spec>& items = {{"Soup", ""}},
                            const std::string& extra_json = "{}") {
  // Builds a complete print_job with fixed customer details, so a test only chooses the order id,
  // the items and any overrides.
  cjson_ptr job{cJSON_CreateObject()};
  cJSON_AddStringToObject(job.get(), "type", "print_job");
  cJSON_AddStringToObject(job.get(), "order_id", order_id.c_str());
  cJSON_AddStringToObject(job.get(), "timestamp", "2026-03-04T05:06:07Z");
  cJSON* cust = cJSON_AddObjectToObject(job.get(), "customer_info");
  cJSON_AddStringToObject(cust, "name", "Ada");
  cJSON_AddStringToObject(cust, "phone", "555-0199");
  cJSON* list = cJSON_AddArrayToObject(job.get(), "items");
  // Quantity is always 1, so the subtotal is just the sum of unit prices; two default items give
  // 4.5 + 4.5 = 9, and that is also the total because tax is fixed at 0.
  double total = 0;
  for (auto& it : items) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "item_name", it.name.c_str());
    cJSON_AddNumberToObject(o, "quantity", 1);
    cJSON_AddNumberToObject(o, "unit_price", it.price);
    if (!it.category.empty()) cJSON_AddStringToObject(o, "category", it.category.c_str());
    cJSON_AddItemToArray(list, o);
    total += it.price;
  }
  cJSON_AddNumberToObject(job.get(), "subtotal", total);
  cJSON_AddNumberToObject(job.get(), "tax", 0);
  cJSON_AddNumberToObject(job.get(), "total", total);
  // Each extra member replaces any member of the same name: deleting first keeps the object from
  // holding two keys with one name, and the deep copy is needed because extra is freed when the
  // function returns. Input that does not parse leaves extra null, so nothing is merged.
  cjson_ptr extra{cJSON_Parse(extra_json.c_str())};
  const cJSON* m = nullptr;
  cJSON_ArrayForEach(m, extra.get()) {
    cJSON_DeleteItemFromObjectCaseSensitive(job.get(), m->string);
    cJSON_AddItemToObject(job.get(), m->string, cJSON_Duplicate(m, 1));
  }
  // The printed text is owned by cstr_ptr, so the returned std::string copies it before that
  // buffer is freed.
  cstr_ptr text{cJSON_PrintUnformatted(job.get())};
  return text.get();
}

// The bytes the agent should send for this job with the default layout.
inline std::string expected_bytes(const std::string& job_text, int width = 48,
                                  const std::vector<std::string>& categories = {}) {
  // Renders with the same layout and renderer the agent links, so tests compare exact bytes
  // instead of re-deriving the receipt layout.
  cjson_ptr job{cJSON_Parse(job_text.c_str())};
  cjson_ptr sections{make_default_sections()};
  escpos_buf_ptr buf;
  if (categories.empty()) {
    buf.reset(escpos_render(sections.get(), job.get(), width));
  } else {
    // Categories are packed into fixed-width, zero-filled slots; copying at most KC_CATEGORY_LEN -
    // 1 characters keeps each slot NUL-terminated and cuts longer names. Three categories take 3 *
    // KC_CATEGORY_LEN bytes.
    std::vector<char> slots(categories.size() * KC_CATEGORY_LEN, 0);
    for (size_t i = 0; i < categories.size(); ++i)
      categories[i].copy(&slots[i * KC_CATEGORY_LEN], KC_CATEGORY_LEN - 1);
    buf.reset(escpos_render_filtered(sections.get(), job.get(), width, slots.data(),
                                     static_cast<int>(categories.size()), KC_CATEGORY_LEN));
  }
  // A failed render gives an empty string rather than a null pointer dereference.
  if (!buf) return {};
  return std::string(reinterpret_cast<const char*>(buf->data), buf->length);
}

// Returns "<absent>" or "<null>" for a missing member or a JSON null, so a failed assertion shows
// which case occurred instead of an empty string.
inline std::string str_member(const cJSON* o, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(m) ? m->valuestring : (cJSON_IsNull(m) ? "<null>" : "<absent>");
}

class ServiceE2E : public ::testing::Test {
 protected:
  // The fake service accepts two restaurant and key pairs, and the agent's configuration points at
  // its WebSocket URL. A failed start aborts the test with the service log.
  void SetUp() override {
    fake_service_options o;
    o.restaurants = {"r1:k1", "r2:k2"};
    svc = std::make_unique<fake_service>(box.file("fake.log"), o);
    ASSERT_TRUE(svc->ok()) << svc->log();
    cfg.server_url = svc->ws_url();
  }

  // Each virtual printer gets a configuration entry on its own port; the categories passed here go
  // into that printer's entry.
  virtual_printer& add_printer(const std::string& name, const std::vector<std::string>& categories = {}) {
    printers.push_back(std::make_unique<virtual_printer>(box.path(), name));
    EXPECT_TRUE(printers.back()->ok()) << "virtual printer " << name << " did not start";
    cfg.printers.emplace_back(net_printer_json(name, printers.back()->port(), categories));
    return *printers.back();
  }
  // A printer entry on a free port where nothing listens, so every connection the agent makes to
  // it fails.
  void add_dead_printer(const std::string& name) {
    cfg.printers.emplace_back(net_printer_json(name, pick_free_port()));
  }

  // Writes the configuration, starts the agent and waits until it authenticated.
  void start_agent(int connections_before = 0) {
    // The configuration is written again on every start, so changes to cfg between runs reach the
    // restarted agent, and the run counter gives each run its own log file.
    cfg.write(box.file("config.json"));
    agent = std::make_unique<agent_run>(box.path(), box.file("config.json"),
                                        "agent" + std::to_string(++runs) + ".log");
    // The service counts connections across the whole test, so a restart must pass the number seen
    // so far and waits for one more.
    cjson_ptr c = svc->wait_connections(connections_before + 1, 30, true);
    ASSERT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(c.get(), "ok"))) << agent->log();
    // Waits in log order; the dashboard line comes last, so once it appears the agent is ready for
    // both messages and API calls.
    ASSERT_TRUE(agent->wait_log("Config sync sent", 10s)) << agent->log();
    // The dashboard API answers once its handlers are in place (logged last).
    ASSERT_TRUE(agent->wait_log("Dashboard at http://localhost:", 30s)) << agent->log();
  }

  // Pushes one message and waits for `count` more frames of that type; returns the newest.
  cjson_ptr push_and_wait(const std::string& msg, const std::string& type, double timeout = 20) {
    // The frame index is taken before the push so that frames which arrived earlier cannot satisfy
    // the wait. A timeout returns nullptr.
    int since = svc->next_frame_index();
    EXPECT_TRUE(svc->push(msg)) << svc->log();
    auto frames = svc->wait_frames(type, 1, timeout, since);
    if (frames.empty()) return nullptr;
    return std::move(frames.back());
  }

  // The order's row as the store holds it (the agent keeps running).
  cjson_ptr stored_order(const std::string& id) {
    // Opens a second handle on the agent's database while the agent keeps running; if it cannot be
    // opened, the result is nullptr.
    order_store* s = order_store_open(agent->orders_db().c_str());
    if (!s) return nullptr;
    cjson_ptr o{order_store_get_order(s, id.c_str())};
    order_store_close(s);
    return o;
  }

  // Every test that started an agent also checks that it stops with status 0.
  void TearDown() override {
    if (agent) {
      EXPECT_EQ(agent->stop(), 0) << agent->log();
    }
  }

  sandbox_dir box;
  std::unique_ptr<fake_service> svc;
  std::vector<std::unique_ptr<virtual_printer>> printers;
  agent_config cfg;
  std::unique_ptr<agent_run> agent;
  // Incremented by start_agent to name the log of each run.
  int runs = 0;
};
