// Order store benchmark.
//
// 1. Fills a store with N orders (default 100,000) through order_store_save and
//    order_store_update_status, as the print-job handling does for every order,
//    and reports orders per second. The store syncs every commit to disk, so this
//    runs in a folder on a memory file system (/dev/shm when present) to measure
//    the store's own cost; step 3 measures the same on the disk.
// 2. Times order_store_get_orders (limit 50) on the full store, without a filter,
//    with the "printed" and the "failed" filter (the latter matches 1 order in 50),
//    and with an offset of 1,000 rows.
// 3. Saves + updates a few hundred orders in a store on the disk (the build folder)
//    to show the rate with real fsyncs.
// Peak memory is the process's maximum resident set size.
//
//   bench_store [orders]      (other arguments are ignored)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/json_util.h"
#include "core/log.h"
#include "store/order_store.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// CPU time of this thread: on a busy machine the wall time also counts waiting for a core.
double cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct rate {
  double wall;  // per second of wall time
  double cpu;   // per second of CPU time
};

// One order a minute from 2026-01-01 on: increasing with i, so the newest orders are the last ones saved.
std::string timestamp_for(int i) {
  time_t t = 1767225600 + static_cast<time_t>(i) * 60;
  struct tm utc;
  gmtime_r(&t, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::string payload_for(int i, const std::string& at) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                R"({"type":"print_job","order_id":"ORD-%07d","timestamp":"%s",)"
                R"("customer_info":{"name":"Customer %d","phone":"555-%04d"},)"
                R"("items":[{"name":"Dumplings","quantity":2,"price":8.5,"category":"Hot"},)"
                R"({"name":"Tea","quantity":1,"price":2.25,"category":"Drinks"}],"total":%d.%02d,"note":"no onions"})",
                i, at.c_str(), i, i % 10000, 10 + i % 90, i % 100);
  return buf;
}

// Saves and marks n orders starting at first; returns orders per second.
rate fill(order_store* store, int first, int n) {
  auto t0 = clock_type::now();
  double c0 = cpu_seconds();
  for (int i = first; i < first + n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "ORD-%07d", i);
    std::string at = timestamp_for(i);
    if (order_store_save(store, id, at.c_str(), payload_for(i, at).c_str()) != 0) std::exit(1);
    const char* status = i % 50 == 7 ? "failed" : "printed";
    if (order_store_update_status(store, id, status, i % 50 == 7 ? nullptr : at.c_str()) != 0) std::exit(1);
  }
  return {n / seconds_since(t0), n / (cpu_seconds() - c0)};
}

// Microseconds per list call (wall, CPU).
rate time_list(order_store* store, int offset, const char* filter, int calls, int* rows) {
  auto t0 = clock_type::now();
  double c0 = cpu_seconds();
  for (int c = 0; c < calls; ++c) {
    cjson_ptr list(order_store_get_orders(store, 50, offset, filter));
    *rows = cJSON_GetArraySize(list.get());
  }
  return {seconds_since(t0) * 1e6 / calls, (cpu_seconds() - c0) * 1e6 / calls};
}

long peak_rss_kib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string make_folder(const std::string& parent) {
  std::string pattern = parent + "/kc-bench-store-XXXXXX";
  if (!mkdtemp(pattern.data())) return "";
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  int orders = 100000;
  if (argc > 1 && argv[1][0] != '-') orders = std::atoi(argv[1]);
  log_set_level(KC_LOG_WARN);

  std::string mem_parent = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string mem_dir = make_folder(mem_parent);
  std::string disk_dir = make_folder(std::filesystem::current_path().string());
  if (mem_dir.empty() || disk_dir.empty()) {
    std::fprintf(stderr, "cannot create the benchmark folders\n");
    return 1;
  }

  order_store* store = order_store_open((mem_dir + "/orders.db").c_str());
  if (!store) return 1;
  std::printf("order store benchmark, %d orders (store in %s)\n", orders, mem_parent.c_str());
  rate r = fill(store, 0, orders);
  std::printf("  save + update_status          %10.0f orders/s wall  %10.0f orders/s CPU  (%.1f us CPU per order)\n",
              r.wall, r.cpu, 1e6 / r.cpu);

  struct {
    const char* name;
    int offset;
    const char* filter;
  } lists[] = {
      {"get_orders(50), all          ", 0, nullptr},
      {"get_orders(50), \"printed\"    ", 0, "printed"},
      {"get_orders(50), \"failed\"     ", 0, "failed"},
      {"get_orders(50), offset 1000  ", 1000, nullptr},
      {"get_orders(50), \"pending\"    ", 0, "pending"},
  };
  bool under_goal = true;
  for (const auto& l : lists) {
    int rows = 0;
    time_list(store, l.offset, l.filter, 20, &rows);  // warm-up
    rate us = time_list(store, l.offset, l.filter, 500, &rows);
    std::printf("  %s %10.1f us per call wall  %8.1f us CPU  (%d rows)\n", l.name, us.wall, us.cpu, rows);
    if (us.cpu >= 1000) under_goal = false;
  }
  order_store_close(store);

  const int disk_orders = 300;
  store = order_store_open((disk_dir + "/orders.db").c_str());
  if (!store) return 1;
  rate disk = fill(store, 0, disk_orders);
  order_store_close(store);
  std::printf("  on disk, synced commits       %10.0f orders/s wall  (%d orders, %.2f ms per order)\n", disk.wall,
              disk_orders, 1e3 / disk.wall);

  std::printf("  peak memory                   %10ld KiB\n", peak_rss_kib());
  std::printf("  list goal (< 1 ms CPU per call) %s\n", under_goal ? "met" : "MISSED");

  std::error_code ec;
  std::filesystem::remove_all(mem_dir, ec);
  std::filesystem::remove_all(disk_dir, ec);
  return under_goal ? 0 : 2;
}
