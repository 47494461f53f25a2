// Print jobs end to end: the real agent, the fake ordering service and virtual
// printers. What reaches the paper, the service and the order store per outcome.
#include "service_e2e_fixture.h"

namespace {

// Runs the agent against the fixture's fake ordering service and virtual printers, and checks for
// each outcome three things: what reaches the printers, which acknowledgement and result frames
// the service receives, and what the stored order row holds. Every test adds its printers and sets
// cfg before start_agent. push_and_wait sends a job and waits for a frame of the named type; a
// null return means none came, so the agent log is printed. Receipts are compared byte for byte
// with expected_bytes for the same job. The failure outcomes share one parameterised test; the
// other tests cover retries, printer_index, category routing, unparseable text and test prints.
TEST_F(ServiceE2E, NewOrderPrintsExactBytesThenDuplicateIsOnlyAckedAndReprintPrintsAgain) {
  auto& printer = add_printer("front");
  start_agent();

  // New order: stored, acked, printed byte-exact, reported.
  std::string job = make_job("A-100", {{"Soup", ""}, {"Bread", "", 2.25}});
  cjson_ptr result = push_and_wait(job, "print_result");
  ASSERT_TRUE(result) << agent->log();
  EXPECT_EQ(str_member(result.get(), "order_id"), "A-100");
  EXPECT_EQ(str_member(result.get(), "status"), "printed");
  // The success frame's error member reads as "<null>" through str_member, the same reading a
  // failed row gives for printed_at further down.
  EXPECT_EQ(str_member(result.get(), "error"), "<null>");
  auto acks = svc->frames("print_ack");
  // A new order gets exactly one acknowledgement, whose status is "received" and which carries no
  // error.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(str_member(acks[0].get(), "status"), "received");
  EXPECT_EQ(str_member(acks[0].get(), "error"), "<null>");

  // Waits up to 10s for the count and returns what has arrived, so a missing receipt shows up in
  // the size assertion that follows.
  auto receipts = printer.wait_receipts(1, 10s);
  ASSERT_EQ(receipts.size(), 1u);
  std::string want = expected_bytes(job);
  // An empty expectation would match only an empty receipt, so the byte comparison below would
  // prove nothing.
  ASSERT_FALSE(want.empty());
  // The comparison uses operator== inside EXPECT_TRUE so that a mismatch reports two sizes rather
  // than dumping raw printer bytes.
  EXPECT_TRUE(receipts[0] == want) << "printed " << receipts[0].size() << " bytes, expected " << want.size();

  cjson_ptr row = stored_order("A-100");
  ASSERT_TRUE(row);
  EXPECT_EQ(str_member(row.get(), "status"), "printed");
  // printed_at is checked against a fixed literal, not against the current time.
  EXPECT_EQ(str_member(row.get(), "printed_at"), "2026-03-04T05:06:07Z");
  EXPECT_TRUE(agent->wait_log("Order A-100 received and acked", 1s));
  EXPECT_TRUE(agent->wait_log("Order A-100 printed successfully", 1s));

  // The same order again without "is_reprint": acknowledged, nothing else.
  int since = svc->next_frame_index();
  ASSERT_TRUE(svc->push(job));
  // The duplicate is still acknowledged: at least one new print_ack must appear after since.
  ASSERT_FALSE(svc->wait_frames("print_ack", 1, 10, since).empty());
  ASSERT_TRUE(agent->wait_log("Order A-100 already in local DB, skipping duplicate", 5s)) << agent->log();
  // A marker job proves the agent handled the duplicate completely before we look.
  ASSERT_TRUE(push_and_wait(make_job("MARK-1"), "print_result"));
  // Two results in total, one for A-100 and one for MARK-1, show that the duplicate produced no
  // print_result.
  EXPECT_EQ(svc->frames("print_result").size(), 2u);
  EXPECT_EQ(printer.wait_receipts(2, 10s).size(), 2u);  // A-100 once, MARK-1 once

  // A reprint with different content: printed again as sent, stored payload kept.
  std::string reprint = make_job("A-100", {{"Changed", "", 9.0}}, R"({"is_reprint":true})");
  result = push_and_wait(reprint, "print_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(str_member(result.get(), "status"), "printed");
  EXPECT_TRUE(agent->wait_log("Order A-100 reprint requested", 2s));
  receipts = printer.wait_receipts(3, 10s);
  ASSERT_EQ(receipts.size(), 3u);
  // The reprint is printed from its own items, not from the stored payload.
  EXPECT_TRUE(receipts[2] == expected_bytes(reprint));
  row = stored_order("A-100");
  ASSERT_TRUE(row);
  EXPECT_EQ(str_member(row.get(), "status"), "printed");
  const cJSON* items = cJSON_GetObjectItemCaseSensitive(row.get(), "items");
  // The stored row still holds the original two items, so the reprint did not overwrite the saved
  // order.
  ASSERT_EQ(cJSON_GetArraySize(items), 2);
  EXPECT_EQ(str_member(cJSON_GetArrayItem(items, 0), "item_name"), "Soup");
}

// Outcomes that end "failed" without a receipt, table-driven.
struct failure_case {
  const char* name;
  // Copied into cfg.print_retry_max before the agent starts; 0 allows no print attempt at all.
  int retry_max;
  const char* extra;          // members merged into the job
  int printers;               // live virtual printers configured
  const char* log_line;       // must appear
  // Exact count expected in the whole agent log.
  size_t log_line_count;      // times it appears
};

// Combines the end-to-end fixture with gtest parameters, so each failure_case gets its own agent
// and printers.
class ServiceE2EFailure : public ServiceE2E, public ::testing::WithParamInterface<failure_case> {};

TEST_P(ServiceE2EFailure, ReportsFailedAndPrintsNothing) {
  const failure_case& c = GetParam();
  // The printers are named p0, p1 and so on; with 0 printers the agent starts with none
  // configured.
  for (int i = 0; i < c.printers; ++i) add_printer("p" + std::to_string(i));
  cfg.print_retry_max = c.retry_max;
  start_agent();

  cjson_ptr result = push_and_wait(make_job("F-1", {{"Soup", ""}}, c.extra), "print_result");
  ASSERT_TRUE(result) << agent->log();
  EXPECT_EQ(str_member(result.get(), "status"), "failed");
  EXPECT_EQ(str_member(result.get(), "error"), "Print failed");
  // Every failure case ends with this line, so waiting for it means the attempt sequence is
  // finished before the log is read.
  ASSERT_TRUE(agent->wait_log("Order F-1 print failed (reprint from dashboard)", 5s));
  std::string log = agent->log();
  EXPECT_EQ(count_occurrences(log, c.log_line), c.log_line_count) << log;
  // Zero "Printing to " lines means the agent never got as far as printing on any printer.
  EXPECT_EQ(count_occurrences(log, "Printing to "), 0u) << log;
  for (auto& p : printers) EXPECT_TRUE(p->receipts().empty());
  cjson_ptr row = stored_order("F-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(str_member(row.get(), "status"), "failed");
  // A failed order keeps no printed_at, which reads as "<null>".
  EXPECT_EQ(str_member(row.get(), "printed_at"), "<null>");
}

// Worked cases: printer_index 5 with two printers matches nothing, and with retry_max 2 the line
// is logged once per attempt, giving 2; retry_max 0 logs no "Print attempt" line; with no
// printers, "No printers configured" appears once even with retry_max 3. The lambda uses each
// case's name as the test suffix.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ServiceE2EFailure,
    ::testing::Values(
        failure_case{"IndexBeyondPrinters", 2, R"({"printer_index":5})", 2,
                     "No printers matched any categories for this order", 2},
        failure_case{"NoAttemptsAllowed", 0, "{}", 1, "Print attempt", 0},
        failure_case{"NoPrinters", 3, "{}", 0, "No printers configured", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceE2E, SecondPrinterDownRetriesOnBothAndEndsFailed) {
  auto& good = add_printer("good");
  // Every attempt fails on this printer, while the good printer receives each attempt.
  add_dead_printer("down");
  cfg.print_retry_max = 3;
  // A 1s delay keeps the run short and appears in the retry lines checked below.
  cfg.print_retry_delay_seconds = 1;
  start_agent();

  std::string job = make_job("B-7");
  // The extra argument gives a longer wait here, because three attempts and two delays come before
  // the result.
  cjson_ptr result = push_and_wait(job, "print_result", 30);
  ASSERT_TRUE(result) << agent->log();
  EXPECT_EQ(str_member(result.get(), "status"), "failed");
  // A failure on one printer does not stop the retries, so the good printer gets the identical
  // receipt three times.
  auto receipts = good.wait_receipts(3, 10s);
  ASSERT_EQ(receipts.size(), 3u);
  for (auto& r : receipts) EXPECT_TRUE(r == expected_bytes(job));
  std::string log = agent->log();
  EXPECT_EQ(count_occurrences(log, "Print attempt 1/3 failed, retrying in 1s"), 1u) << log;
  EXPECT_EQ(count_occurrences(log, "Print attempt 2/3 failed, retrying in 1s"), 1u) << log;
  // The last attempt logs no retry line; its failure shows only as the third "Failed to print to
  // down".
  EXPECT_EQ(count_occurrences(log, "Print attempt 3/3"), 0u);
  EXPECT_EQ(count_occurrences(log, "Failed to print to down"), 3u);
  cjson_ptr row = stored_order("B-7");
  ASSERT_TRUE(row);
  EXPECT_EQ(str_member(row.get(), "status"), "failed");
}

TEST_F(ServiceE2E, PrinterIndexSelectsOnePrinter) {
  auto& first = add_printer("first");
  auto& second = add_printer("second");
  start_agent();
  // printer_index 1 counts from zero, so it selects the second printer only.
  cjson_ptr result = push_and_wait(make_job("I-1", {{"Soup", ""}}, R"({"printer_index":1})"), "print_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(str_member(result.get(), "status"), "printed");
  EXPECT_EQ(second.wait_receipts(1, 10s).size(), 1u);
  EXPECT_TRUE(first.receipts().empty());
}

TEST_F(ServiceE2E, CategoryRouting) {
  // The second argument lists the printer's categories; a printer given none, like counter,
  // receives the whole order.
  auto& bar = add_printer("bar", {"Drinks"});
  auto& kitchen = add_printer("kitchen", {"Food"});
  auto& counter = add_printer("counter");
  start_agent();

  // Mixed order: each category printer gets its own items, the full printer all.
  std::string mixed = make_job("C-1", {{"Cola", "Drinks"}, {"Burger", "Food"}});
  cjson_ptr result = push_and_wait(mixed, "print_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(str_member(result.get(), "status"), "printed");
  auto b = bar.wait_receipts(1, 10s);
  auto k = kitchen.wait_receipts(1, 10s);
  auto c = counter.wait_receipts(1, 10s);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(k.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  // expected_bytes with a width of 48 and a category list renders only the matching items.
  EXPECT_TRUE(b[0] == expected_bytes(mixed, 48, {"Drinks"}));
  EXPECT_TRUE(k[0] == expected_bytes(mixed, 48, {"Food"}));
  EXPECT_TRUE(c[0] == expected_bytes(mixed));
  // Shows that the filtered receipts really differ, so the equalities above are not trivial.
  EXPECT_NE(b[0], k[0]);

  // Only food: the bar printer is skipped, the order still counts as printed.
  result = push_and_wait(make_job("C-2", {{"Fries", "Food"}}), "print_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(str_member(result.get(), "status"), "printed");
  EXPECT_TRUE(agent->wait_log("Printer bar: no matching categories, skipping", 2s));
  EXPECT_EQ(kitchen.wait_receipts(2, 10s).size(), 2u);
  // The bar printer still has only its receipt from C-1.
  EXPECT_EQ(bar.receipts().size(), 1u);
}

TEST_F(ServiceE2E, OnlyCategoryPrintersAndNoItemMatchesFailsEveryAttempt) {
  auto& bar = add_printer("bar", {"Drinks"});
  cfg.print_retry_max = 2;
  start_agent();
  // Dessert matches neither printer, so each of the two attempts finds no printer and fails.
  cjson_ptr result = push_and_wait(make_job("C-3", {{"Cake", "Dessert"}}), "print_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(str_member(result.get(), "status"), "failed");
  EXPECT_EQ(count_occurrences(agent->log(), "No printers matched any categories for this order"), 2u);
  EXPECT_TRUE(bar.receipts().empty());
}

TEST_F(ServiceE2E, UnparseableTextIsDroppedAndTheConnectionStays) {
  add_printer("p");
  start_agent();
  // push_args sends the frame as given; its text is a cut-off print job that cannot be parsed.
  ASSERT_TRUE(svc->push_args(R"({"text":"{\"type\":\"print_job\",\"order_id\":"})"));
  ASSERT_TRUE(agent->wait_log("Received unparseable message", 5s)) << agent->log();
  cjson_ptr result = push_and_wait(make_job("AFTER-1"), "print_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(str_member(result.get(), "status"), "printed");
  // The single acknowledgement belongs to AFTER-1.
  EXPECT_TRUE(svc->frames("print_ack").size() == 1u);  // nothing was acked for the broken text
}

TEST_F(ServiceE2E, TestPrintUsesTheSampleOnTheChosenPrinterAndReportsNothing) {
  auto& first = add_printer("first");
  auto& second = add_printer("second");
  start_agent();
  // The test print names the second printer and sets a 32-column paper width in its receipt block.
  ASSERT_TRUE(svc->push(R"({"type":"test_print","printer_index":1,"receipt":{"paper_width":32}})"));
  ASSERT_TRUE(agent->wait_log("Test print complete", 10s)) << agent->log();
  auto r = second.wait_receipts(1, 10s);
  ASSERT_EQ(r.size(), 1u);
  // A test print renders sample items, not any order's items.
  EXPECT_NE(r[0].find("Sample Pizza"), std::string::npos);
  EXPECT_NE(r[0].find("Iced Tea"), std::string::npos);
  EXPECT_TRUE(first.receipts().empty());
  // A test print is not an order: it sends neither an acknowledgement nor a result.
  EXPECT_TRUE(svc->frames("print_ack").empty());
  EXPECT_TRUE(svc->frames("print_result").empty());
}

}  // namespace
