// Fills an order store with N realistic orders for the HTTP load test.
// Usage: kc_seed_orders <orders.db> <count>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/order_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: %s <orders.db> <count>\n", argv[0]);
    return 2;
  }
  // atoi gives 0 for text that is not a number, so nothing is saved in that case.
  int count = std::atoi(argv[2]);
  order_store* store = order_store_open(argv[1]);
  if (!store) return 1;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    char id[32], when[32];
    // The id has six zero-padded digits: i = 42 gives LOAD-000042.
    std::snprintf(id, sizeof id, "LOAD-%06d", i);
    // The month advances every 100,000 orders and the day every 3,600, so i = 7,200 falls on day 3
    // of month 1.
    std::snprintf(when, sizeof when, "2026-%02d-%02dT%02d:%02d:%02dZ", 1 + i / 100000 % 12, 1 + i / 3600 % 28,
                  i / 60 % 24 % 24, i % 60, i % 60);
    std::string payload = std::string("{\"order_id\":\"") + id +
                          "\",\"timestamp\":\"" + when +
                          "\",\"customer_info\":{\"name\":\"Customer " + std::to_string(i) +
                          "\",\"phone\":\"555-0100\",\"note\":\"Ring the bell\"},\"items\":["
                          "{\"item_name\":\"Margherita\",\"quantity\":2,\"unit_price\":9.5,\"category\":\"Pizza\"},"
                          "{\"item_name\":\"Iced Tea\",\"quantity\":1,\"unit_price\":3,\"category\":\"Beverages\"}],"
                          "\"subtotal\":22,\"tax\":1.98,\"total\":23.98}";
    // A failed save is counted, not fatal. Any failure makes the exit status 1.
    if (order_store_save(store, id, when, payload.c_str()) != 0) ++failed;
    // Orders 0, 3, 6 and so on are marked printed at their own timestamp. The result of the update
    // is not checked.
    if (i % 3 == 0) order_store_update_status(store, id, "printed", when);
  }
  order_store_close(store);
  std::printf("seeded %d orders (%d failed)\n", count - failed, failed);
  return failed ? 1 : 0;
}
