// The SQLite store of received orders (orders.db): one connection behind one mutex.
#include "store/order_store.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/json_util.h"
#include "core/log.h"
#include "platform/platform.h"

// The connection and the mutex that guards it. Every public call except open holds this mutex for
// the whole statement, so only one statement runs on the connection at a time.
struct order_store {
  sqlite3* db = nullptr;
  pthread_mutex_t mutex;
};

namespace {

constexpr const char* TAG = "order-store";

// order_id is the primary key, status starts as 'pending' and printed_at stays NULL until a status
// update supplies it.
constexpr const char* SQL_CREATE =
    "CREATE TABLE IF NOT EXISTS orders (  order_id TEXT PRIMARY KEY,  received_at TEXT NOT NULL,  "
    "printed_at TEXT,  status TEXT NOT NULL DEFAULT 'pending',  payload TEXT NOT NULL)";
// The order list sorts by received_at (optionally within one status); rows are never
// deleted, so without these the list would sort the whole table on every call.
constexpr const char* SQL_INDEXES =
    "CREATE INDEX IF NOT EXISTS orders_received_at ON orders (received_at);"
    "CREATE INDEX IF NOT EXISTS orders_status_received_at ON orders (status, received_at)";
// REPLACE deletes any row with the same order_id and inserts a new one, so saving an id again
// resets its status to 'pending' and its printed_at to NULL.
constexpr const char* SQL_SAVE =
    "INSERT OR REPLACE INTO orders (order_id, received_at, status, payload) VALUES (?, ?, 'pending', ?)";
// An order_id that matches no row still completes with SQLITE_DONE, so order_store_update_status
// reports success for an unknown id.
constexpr const char* SQL_UPDATE_STATUS = "UPDATE orders SET status = ?, printed_at = ? WHERE order_id = ?";
// Parameters are status, limit and offset, in the same order that order_store_get_orders binds
// them.
constexpr const char* SQL_LIST_FILTERED =
    "SELECT order_id, received_at, printed_at, status, payload FROM orders WHERE status = ? "
    "ORDER BY received_at DESC LIMIT ? OFFSET ?";
// The same columns as the filtered list without the status parameter, so limit and offset become
// parameters 1 and 2.
constexpr const char* SQL_LIST_ALL =
    "SELECT order_id, received_at, printed_at, status, payload FROM orders "
    "ORDER BY received_at DESC LIMIT ? OFFSET ?";
constexpr const char* SQL_ONE =
    "SELECT order_id, received_at, printed_at, status, payload FROM orders WHERE order_id = ?";
constexpr const char* SQL_PAYLOAD = "SELECT payload FROM orders WHERE order_id = ?";
// RETURNING produces one row for each order the UPDATE changes, and order_store_fail_pending_ids
// collects its ids from those rows.
constexpr const char* SQL_FAIL_PENDING =
    "UPDATE orders SET status = 'failed' WHERE status = 'pending' RETURNING order_id";

// The statement is finalized when its stmt_ptr goes out of scope, so every early return releases
// it.
struct stmt_deleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_deleter>;

// Returns null when the SQL fails to prepare; a statement that SQLite may have set is finalized
// first, and finalizing a null statement does nothing.
stmt_ptr prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  return stmt_ptr(s);
}

// Binds a text parameter; a null text binds SQL NULL.
void bind_text(sqlite3_stmt* s, int index, const char* text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string only has to live until the
  // bind returns.
  if (text)
    sqlite3_bind_text(s, index, text, -1, SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(s, index);
}

// Null for an SQL NULL. The pointer is valid only until the statement is stepped again or
// finalized.
const char* column_text(sqlite3_stmt* s, int col) {
  return reinterpret_cast<const char*>(sqlite3_column_text(s, col));
}

// The column text, or fallback when the column is SQL NULL.
const char* text_or(sqlite3_stmt* s, int col, const char* fallback) {
  const char* t = column_text(s, col);
  return t ? t : fallback;
}

// The text is fetched before the byte count, which is the order SQLite needs for the count to
// describe that text. Gives null for an SQL NULL payload or for text that is not valid JSON.
cJSON* parse_payload(sqlite3_stmt* s, int col) {
  const char* text = column_text(s, col);
  if (!text) return nullptr;
  return cJSON_ParseWithLength(text, static_cast<size_t>(sqlite3_column_bytes(s, col)));
}

void add_text_or_null(cJSON* obj, const char* name, const char* text) {
  if (text)
    cJSON_AddStringToObject(obj, name, text);
  else
    cJSON_AddNullToObject(obj, name);
}

// A member of a JSON object; nothing for any other kind of value.
const cJSON* member(const cJSON* obj, const char* name) {
  // A null or non-object obj yields null instead of a lookup.
  return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
}

// One row of the list: the row's columns, then what the payload tells about the order.
cJSON* make_summary(sqlite3_stmt* s) {
  // Reads columns 0 to 4 in the order the SELECT lists them. The four row members are always
  // present; customer_name is added only when customer_info is an object, and item_count and total
  // only when the payload parses. For example, a payload of {"items":[a,b],"total":12.5} gives
  // item_count 2, total 12.5 and no customer_name.
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "order_id", text_or(s, 0, ""));
  cJSON_AddStringToObject(o, "received_at", text_or(s, 1, ""));
  add_text_or_null(o, "printed_at", column_text(s, 2));
  cJSON_AddStringToObject(o, "status", text_or(s, 3, "pending"));
  cjson_ptr payload(parse_payload(s, 4));
  if (payload) {
    const cJSON* customer = member(payload.get(), "customer_info");
    if (cJSON_IsObject(customer)) {
      const cJSON* name = member(customer, "name");
      cJSON_AddStringToObject(o, "customer_name", cJSON_IsString(name) && name->valuestring ? name->valuestring : "");
    }
    const cJSON* items = member(payload.get(), "items");
    cJSON_AddNumberToObject(o, "item_count", cJSON_IsArray(items) ? cJSON_GetArraySize(items) : 0);
    const cJSON* total = member(payload.get(), "total");
    cJSON_AddNumberToObject(o, "total", cJSON_IsNumber(total) ? total->valuedouble : 0);
  }
  return o;
}

// Sets a member, removing every member of that name the object held before.
void set_member(cJSON* obj, const char* name, cJSON* value) {
  while (cJSON_GetObjectItemCaseSensitive(obj, name)) cJSON_DeleteItemFromObjectCaseSensitive(obj, name);
  // The new value goes to the end of the object, after the loop above has removed every earlier
  // member with that name.
  cJSON_AddItemToObject(obj, name, value);
}

// The lambda runs once, on the first call (function-local statics are initialized once, even
// across threads). The path is cut to 1023 bytes.
const char* default_path() {
  static char path[1024];
  static const bool ready = [] {
    std::snprintf(path, sizeof path, "%s/orders.db", platform_config_dir());
    return true;
  }();
  (void)ready;
  return path;
}

// Used both when open fails and on close, so db may already be null here.
void free_store(order_store* store) {
  if (store->db) sqlite3_close(store->db);
  kc_mutex_destroy(&store->mutex);
  delete store;
}

}  // namespace

// A null path selects orders.db in the platform config directory. The mutex is initialized before
// anything can fail, so free_store can always destroy it.
order_store* order_store_open(const char* path) {
  if (!path) path = default_path();
  auto* store = new (std::nothrow) order_store;
  if (!store) return nullptr;
  kc_mutex_init(&store->mutex);

  // sqlite3_open_v2 may set a handle even when it fails, which lets the error text come from that
  // handle; a null handle means it could not allocate one.
  if (sqlite3_open_v2(path, &store->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    log_write(KC_LOG_ERROR, TAG, "Cannot open database: %s",
              store->db ? sqlite3_errmsg(store->db) : "out of memory");
    free_store(store);
    return nullptr;
  }
  sqlite3_exec(store->db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  // An acknowledged order must survive a power cut: sync the log on every commit.
  sqlite3_exec(store->db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);

  char* err = nullptr;
  // sqlite3_exec allocates err only on error; sqlite3_free accepts null.
  if (sqlite3_exec(store->db, SQL_CREATE, nullptr, nullptr, &err) != SQLITE_OK) {
    log_write(KC_LOG_ERROR, TAG, "Cannot create table: %s", err ? err : sqlite3_errmsg(store->db));
    sqlite3_free(err);
    free_store(store);
    return nullptr;
  }
  if (sqlite3_exec(store->db, SQL_INDEXES, nullptr, nullptr, &err) != SQLITE_OK) {
    // The store still works without them, only the order list gets slower.
    log_write(KC_LOG_WARN, TAG, "Cannot create indexes: %s", err ? err : sqlite3_errmsg(store->db));
    sqlite3_free(err);
  }
  log_write(KC_LOG_INFO, TAG, "Order store opened at %s", path);
  return store;
}

// Closing under the lock makes a call that already holds the mutex finish first. Setting db to
// null keeps free_store from closing it a second time.
void order_store_close(order_store* store) {
  if (!store) return;
  kc_mutex_lock(&store->mutex);
  sqlite3_close(store->db);
  store->db = nullptr;
  kc_mutex_unlock(&store->mutex);
  free_store(store);
}

// Returns 0 when the row is written and -1 when prepare or step fails. A null argument binds SQL
// NULL, which the NOT NULL columns reject.
int order_store_save(order_store* store, const char* order_id, const char* received_at, const char* payload) {
  kc_lock_guard hold(&store->mutex);
  stmt_ptr s = prepare(store->db, SQL_SAVE);
  if (!s) {
    log_write(KC_LOG_ERROR, TAG, "Prepare failed: %s", sqlite3_errmsg(store->db));
    return -1;
  }
  bind_text(s.get(), 1, order_id);
  bind_text(s.get(), 2, received_at);
  bind_text(s.get(), 3, payload);
  int rc = sqlite3_step(s.get());
  s.reset();
  if (rc != SQLITE_DONE) {
    log_write(KC_LOG_ERROR, TAG, "Save failed: %s", sqlite3_errmsg(store->db));
    return -1;
  }
  return 0;
}

// A null printed_at stores SQL NULL. Returns 0 whenever the UPDATE completes, whether or not a row
// matched.
int order_store_update_status(order_store* store, const char* order_id, const char* status, const char* printed_at) {
  kc_lock_guard hold(&store->mutex);
  stmt_ptr s = prepare(store->db, SQL_UPDATE_STATUS);
  if (!s) return -1;
  bind_text(s.get(), 1, status);
  bind_text(s.get(), 2, printed_at);
  bind_text(s.get(), 3, order_id);
  return sqlite3_step(s.get()) == SQLITE_DONE ? 0 : -1;
}

// limit below 1 becomes 50 and a negative offset becomes 0. For example, (0, -3, "") lists the
// newest 50 orders of every status. A failed prepare or a step error returns the rows collected so
// far (possibly none), never null, so an empty array does not prove the table is empty.
cJSON* order_store_get_orders(order_store* store, int limit, int offset, const char* status_filter) {
  if (limit < 1) limit = 50;
  if (offset < 1) offset = 0;
  cJSON* list = cJSON_CreateArray();
  kc_lock_guard hold(&store->mutex);
  // Both a null filter and an empty string select all statuses.
  bool filtered = status_filter && *status_filter;
  stmt_ptr s = prepare(store->db, filtered ? SQL_LIST_FILTERED : SQL_LIST_ALL);
  if (!s) return list;
  int next = 1;
  if (filtered) bind_text(s.get(), next++, status_filter);
  sqlite3_bind_int64(s.get(), next++, limit);
  sqlite3_bind_int64(s.get(), next++, offset);
  while (sqlite3_step(s.get()) == SQLITE_ROW) cJSON_AddItemToArray(list, make_summary(s.get()));
  return list;
}

// Returns the stored payload object with the row's order_id, received_at, printed_at and status
// written over any members of the same names. A payload that is not a JSON object is replaced by
// an empty object. Returns null when no row matches or prepare fails; the caller owns the result.
cJSON* order_store_get_order(order_store* store, const char* order_id) {
  kc_lock_guard hold(&store->mutex);
  stmt_ptr s = prepare(store->db, SQL_ONE);
  if (!s) return nullptr;
  bind_text(s.get(), 1, order_id);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return nullptr;
  cjson_ptr detail(parse_payload(s.get(), 4));
  if (!cJSON_IsObject(detail.get())) detail.reset(cJSON_CreateObject());
  // A non-null argument is used as the id; otherwise the id is taken from the row.
  set_member(detail.get(), "order_id", cJSON_CreateString(order_id ? order_id : text_or(s.get(), 0, "")));
  set_member(detail.get(), "received_at", cJSON_CreateString(text_or(s.get(), 1, "")));
  const char* printed_at = column_text(s.get(), 2);
  set_member(detail.get(), "printed_at", printed_at ? cJSON_CreateString(printed_at) : cJSON_CreateNull());
  set_member(detail.get(), "status", cJSON_CreateString(text_or(s.get(), 3, "pending")));
  return detail.release();
}

// Returns a strdup copy that the caller releases with free, or null when prepare fails or no row
// matches.
char* order_store_get_payload(order_store* store, const char* order_id) {
  kc_lock_guard hold(&store->mutex);
  stmt_ptr s = prepare(store->db, SQL_PAYLOAD);
  if (!s) return nullptr;
  bind_text(s.get(), 1, order_id);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return nullptr;
  const char* text = column_text(s.get(), 0);
  return text ? strdup(text) : nullptr;
}

// The pending rows change as the statement is stepped. If a step fails, the error is logged and
// null is returned, and cjson_ptr deletes the ids collected so far.
cJSON* order_store_fail_pending_ids(order_store* store) {
  kc_lock_guard hold(&store->mutex);
  stmt_ptr s = prepare(store->db, SQL_FAIL_PENDING);
  if (!s) {
    log_write(KC_LOG_ERROR, TAG, "Prepare failed: %s", sqlite3_errmsg(store->db));
    return nullptr;
  }
  cjson_ptr ids(cJSON_CreateArray());
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) cJSON_AddItemToArray(ids.get(), cJSON_CreateString(text_or(s.get(), 0, "")));
  if (rc != SQLITE_DONE) {
    log_write(KC_LOG_ERROR, TAG, "Update failed: %s", sqlite3_errmsg(store->db));
    return nullptr;
  }
  return ids.release();
}

// Returns the number of ids changed, or -1 when order_store_fail_pending_ids returns null; the
// array itself is deleted on return.
int order_store_fail_pending(order_store* store) {
  cjson_ptr ids(order_store_fail_pending_ids(store));
  return ids ? cJSON_GetArraySize(ids.get()) : -1;
}
