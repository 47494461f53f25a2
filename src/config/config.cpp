// The configuration record: defaults, config.json, and its JSON forms.
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/json_util.h"
#include "core/log.h"
#include "platform/platform.h"

namespace {

constexpr const char* TAG = "config";
// Upper bound in bytes (10 MiB). config_load checks it against the stat size and again while
// reading, and refuses larger files.
constexpr long long MAX_CONFIG_BYTES = 10LL * 1024 * 1024;

// Copies src into a fixed field, cut to the field's capacity less one byte.
void copy_text(char* dst, size_t cap, const char* src) {
  // Truncation is byte-wise and cap must be at least 1. With cap 16 and a 20-byte src, 15 bytes
  // are copied and dst[15] becomes the terminator, so dst always ends in a NUL.
  size_t n = std::strlen(src);
  if (n >= cap) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// N is deduced from the array type, so callers cannot pass a wrong capacity. This overload only
// binds to real char arrays, not pointers.
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  copy_text(dst, N, src);
}

// Null when obj is null or not an object, so lookups chain through absent parents. For example,
// read_int(member(j, "dashboard"), "port", 8742) yields 8742 when dashboard is missing or is a
// string.
const cJSON* member(const cJSON* obj, const char* name) {
  return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
}

// Null unless the member exists and is a string, so callers can tell an absent member from an
// empty string.
const char* string_member(const cJSON* obj, const char* name) {
  const cJSON* m = member(obj, name);
  return cJSON_IsString(m) && m->valuestring ? m->valuestring : nullptr;
}

template <size_t N>
void read_text(char (&dst)[N], const cJSON* obj, const char* name, const char* fallback) {
  // dst is always written: a missing or non-string member gives the fallback, overwriting any
  // earlier value.
  const char* s = string_member(obj, name);
  copy_text(dst, s ? s : fallback);
}

// cJSON's integer view: the fraction is dropped, values outside int32 saturate.
int32_t read_int(const cJSON* obj, const char* name, int32_t fallback) {
  const cJSON* m = member(obj, name);
  // Any non-number, including JSON null, gives the fallback. config_to_json writes null for
  // negative ids, so they read back as -1.
  return cJSON_IsNumber(m) ? static_cast<int32_t>(m->valueint) : fallback;
}

// There is no fallback: the field keeps its value unless the member is a number, which suits
// partial updates.
void set_if_number(int32_t* field, const cJSON* obj, const char* name) {
  const cJSON* m = member(obj, name);
  if (cJSON_IsNumber(m)) *field = static_cast<int32_t>(m->valueint);
}

// Bounds a stored count before looping over a fixed array: -3 becomes 0, and 25 with max 20
// becomes 20.
int clamp_count(int32_t n, int max) { return std::clamp<int32_t>(n, 0, max); }

void replace_sections(client_config* cfg, const cJSON* sections) {
  // The deep copy (recurse 1) gives cfg a tree independent of the caller's JSON. The old tree is
  // freed only once the copy exists.
  cJSON* copy = cJSON_Duplicate(sections, 1);
  if (!copy) return;  // out of memory: keep the current layout
  cJSON_Delete(cfg->sections);
  cfg->sections = copy;
}

void read_printers(client_config* cfg, const cJSON* printers) {
  // Items past KC_MAX_PRINTERS are ignored, so 25 items fill slots 0..19 and printer_count becomes
  // 20. An empty array sets it to 0. Slots at or past n keep old contents but lie outside
  // printer_count. Non-object items get all of parse_printer's fallbacks.
  int n = std::min(cJSON_GetArraySize(printers), KC_MAX_PRINTERS);
  int i = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, printers) {
    if (i >= n) break;
    parse_printer(&cfg->printers[i++], item);
  }
  cfg->printer_count = n;
}

// The folder part of a file path ("." for a bare file name).
std::string folder_of(const std::string& path) {
  // "a/b/config.json" gives "a/b", "/config.json" gives "/", and "config.json" gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    // write may accept fewer bytes than asked, so the loop advances by n until len reaches 0.
    // EINTR is retried; any other error fails.
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Writes text to path through a temporary file in the same folder (mode 0600),
// flushed to disk and renamed over the old file, so that a crash or a full disk
// leaves either the old file or the new one, never a half-written one.
bool write_file_atomically(const std::string& path, const std::string& text) {
  std::string folder = folder_of(path);
  // mkostemp replaces the six X's in place with a unique suffix and opens the file. O_CLOEXEC
  // closes the descriptor across exec.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The mode is set before any content is written. The && chain stops at the first failing step.
  // fsync makes the data durable before the rename can expose it.
  bool ok = fchmod(fd, 0600) == 0 && write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
  // A close error also fails the write, since close can report delayed write errors.
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) {
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced does not fail the call, because the rename has
    // already happened.
    if (dfd >= 0) {
      fsync(dfd);  // makes the rename itself durable
      close(dfd);
    }
    return true;
  }
  // On any failure the temporary file is removed and the target keeps its old content.
  unlink(tmp.c_str());
  return false;
}

// Deleter for std::unique_ptr<FILE>, so every early return in config_load closes the file.
struct file_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// Parses the layout anew on every call, so each caller owns an independent tree; the result is
// null if parsing fails.
cJSON* make_default_sections() {
  static const char* const layout =
      R"([{"type":"logo","image_path":""},)"
      R"({"type":"text","content":"Phone Order","align":"center","style":"double"},)"
      R"({"type":"separator"},)"
      R"({"type":"empty_line","count":1},)"
      R"({"type":"order_info"},)"
      R"({"type":"customer_info","show_name":true,"show_phone":true},)"
      R"({"type":"empty_line","count":1},)"
      R"({"type":"separator","style":"dash"},)"
      R"({"type":"empty_line","count":1},)"
      R"({"type":"items","show_variations":true,"show_modifiers":true},)"
      R"({"type":"empty_line","count":1},)"
      R"({"type":"separator","style":"dash"},)"
      R"({"type":"total"},)"
      R"({"type":"empty_line","count":1},)"
      R"({"type":"note"},)"
      R"({"type":"empty_line","count":1},)"
      R"({"type":"separator"}])";
  return cJSON_Parse(layout);
}

void config_init_defaults(client_config* cfg) {
  // Zeroing gives empty strings, zero counts and a null sections before the defaults below are
  // set.
  std::memset(static_cast<void*>(cfg), 0, sizeof *cfg);
  cfg->printer_count = 0;
  cfg->dashboard_port = 8742;
  cfg->reconnect_max_delay_seconds = 60;
  cfg->heartbeat_interval_seconds = 30;
  cfg->print_retry_max = 3;
  cfg->print_retry_delay_seconds = 10;
  cfg->ws_inactivity_timeout_seconds = 60;
  cfg->paper_width = 48;
  // May be null if allocation fails; config_to_json then substitutes a fresh default layout.
  cfg->sections = make_default_sections();
}

const char* config_default_path() {
  // The path is built once, on the first call; static local initialisation runs once even with
  // concurrent callers. The static buffer lives for the whole program, and paths longer than 1023
  // bytes are cut.
  static char path[1024];
  static const bool ready = [] {
    std::snprintf(path, sizeof path, "%s/config.json", platform_config_dir());
    return true;
  }();
  (void)ready;
  return path;
}

void parse_printer(printer_config* p, const cJSON* obj) {
  // Every field is written, so a non-object obj yields a printer made entirely of fallbacks:
  // network, port 9100, 5 s timeout, ids -1, width 0, route full.
  read_text(p->name, obj, "name", "");
  read_text(p->connection_type, obj, "connection_type", "network");
  read_text(p->host, obj, "host", "");
  p->port = read_int(obj, "port", 9100);
  p->timeout_seconds = read_int(obj, "timeout_seconds", 5);
  p->vendor_id = read_int(obj, "vendor_id", -1);
  p->product_id = read_int(obj, "product_id", -1);
  p->paper_width = read_int(obj, "paper_width", 0);
  read_text(p->route_mode, obj, "route_mode", "full");
  // Reset first, so a missing or non-array categories member leaves no categories.
  p->category_count = 0;
  const cJSON* cats = member(obj, "categories");
  if (!cJSON_IsArray(cats)) return;
  int examined = 0;
  const cJSON* c = nullptr;
  cJSON_ArrayForEach(c, cats) {
    // examined counts every element, string or not, so only the first 16 elements are looked at.
    // Non-strings are skipped without taking a slot, and category_count stays within
    // KC_MAX_CATEGORIES.
    if (examined++ >= KC_MAX_CATEGORIES) break;
    if (cJSON_IsString(c) && c->valuestring) copy_text(p->categories[p->category_count++], c->valuestring);
  }
}

int config_load(client_config* cfg, const char* path) {
  // Defaults come first, so on every return, -1 included, cfg holds a usable record, with fields
  // absent from the file at their defaults.
  config_init_defaults(cfg);
  if (!path) path = config_default_path();

  struct stat st;
  // When stat fails, a default file is written at path and loading counts as success.
  if (stat(path, &st) != 0) {
    log_write(KC_LOG_INFO, TAG, "No config file found, creating defaults at %s", path);
    config_save(cfg, path);
    return 0;
  }
  // Directories and other non-regular files are refused without being touched.
  if (!S_ISREG(st.st_mode)) {
    log_write(KC_LOG_ERROR, TAG, "Cannot read config %s: not a regular file", path);
    return -1;
  }
  // This is checked again while reading, because the file can grow between stat and read.
  if (st.st_size > MAX_CONFIG_BYTES) {
    log_write(KC_LOG_ERROR, TAG, "Config file %s is too large (%lld bytes, limit %lld); not loaded", path,
              static_cast<long long>(st.st_size), MAX_CONFIG_BYTES);
    return -1;
  }

  std::unique_ptr<FILE, file_closer> f(std::fopen(path, "rb"));
  if (!f) {
    // The file exists but cannot be read: keep it, it may hold the pairing.
    log_write(KC_LOG_ERROR, TAG, "Cannot read config %s: %s", path, std::strerror(errno));
    return -1;
  }
  std::string text;
  char buf[65536];
  size_t n;
  // Reads in 64 KiB chunks. The loop ends at end of file or on error, which ferror below tells
  // apart.
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    text.append(buf, n);
    if (static_cast<long long>(text.size()) > MAX_CONFIG_BYTES) {
      log_write(KC_LOG_ERROR, TAG, "Config file %s is too large (limit %lld bytes); not loaded", path,
                MAX_CONFIG_BYTES);
      return -1;
    }
  }
  if (std::ferror(f.get())) {
    log_write(KC_LOG_ERROR, TAG, "Cannot read config %s: %s", path, std::strerror(errno));
    return -1;
  }
  f.reset();
  // An empty file is treated like a missing one and overwritten with defaults.
  if (text.empty()) {
    log_write(KC_LOG_INFO, TAG, "No config file found, creating defaults at %s", path);
    config_save(cfg, path);
    return 0;
  }

  // Parses exactly text.size() bytes.
  cjson_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
  if (!root) {
    log_write(KC_LOG_ERROR, TAG, "Failed to parse config JSON");
    return -1;
  }
  const cJSON* j = root.get();

  const cJSON* server = member(j, "server");
  read_text(cfg->server_url, server, "url", "");
  read_text(cfg->restaurant_id, server, "restaurant_id", "");
  read_text(cfg->api_key, server, "api_key", "");
  read_text(cfg->restaurant_name, server, "restaurant_name", "");

  const cJSON* printers = member(j, "printers");
  const cJSON* single = member(j, "printer");
  // A non-empty printers array wins. Otherwise a single printer object with a non-empty host
  // string fills slot 0. With neither, printer_count stays 0.
  if (cJSON_IsArray(printers) && cJSON_GetArraySize(printers) > 0) {
    read_printers(cfg, printers);
  } else if (cJSON_IsObject(single) && string_member(single, "host") && *string_member(single, "host")) {
    parse_printer(&cfg->printers[0], single);
    cfg->printer_count = 1;
  }

  cfg->dashboard_port = read_int(member(j, "dashboard"), "port", 8742);

  // A missing dashboard or service object falls through member's null to these same defaults.
  const cJSON* service = member(j, "service");
  cfg->reconnect_max_delay_seconds = read_int(service, "reconnect_max_delay_seconds", 60);
  cfg->heartbeat_interval_seconds = read_int(service, "heartbeat_interval_seconds", 30);
  cfg->print_retry_max = read_int(service, "print_retry_max", 3);
  cfg->print_retry_delay_seconds = read_int(service, "print_retry_delay_seconds", 10);
  cfg->ws_inactivity_timeout_seconds = read_int(service, "ws_inactivity_timeout_seconds", 60);

  const cJSON* receipt = member(j, "receipt");
  // With no receipt object at all, the width stays 48 from the defaults.
  if (cJSON_IsObject(receipt)) {
    // A receipt object without a usable width means the narrow 58 mm paper.
    cfg->paper_width = read_int(receipt, "paper_width", 32);
    const cJSON* sections = member(receipt, "sections");
    // A non-array sections member keeps the default layout.
    if (cJSON_IsArray(sections)) replace_sections(cfg, sections);
  }

  read_text(cfg->updated_at, j, "updated_at", "");

  log_write(KC_LOG_INFO, TAG, "Config loaded from %s", path);
  return 0;
}

int config_save(const client_config* cfg, const char* path) {
  // mask 0 keeps the real api_key, so the saved file reloads intact.
  if (!path) path = config_default_path();
  cjson_ptr json(config_to_json(cfg, 0));
  // Null when either building or printing fails; both are reported as a serialization error.
  cstr_ptr text(json ? cJSON_Print(json.get()) : nullptr);
  if (!text) {
    log_write(KC_LOG_ERROR, TAG, "Failed to serialize config");
    return -1;
  }
  std::string content(text.get());
  content += '\n';
  if (!write_file_atomically(path, content)) {
    log_write(KC_LOG_ERROR, TAG, "Cannot write config to %s", path);
    return -1;
  }
  log_write(KC_LOG_INFO, TAG, "Config saved to %s", path);
  return 0;
}

// Returns a new tree the caller owns. With mask nonzero, a non-empty api_key is written as "***",
// which config_update_from_json recognises and ignores. An empty key stays empty even when masked.
cJSON* config_to_json(const client_config* cfg, int mask) {
  cjson_ptr root(cJSON_CreateObject());
  if (!root) return nullptr;

  cJSON* server = cJSON_AddObjectToObject(root.get(), "server");
  cJSON_AddStringToObject(server, "url", cfg->server_url);
  cJSON_AddStringToObject(server, "restaurant_id", cfg->restaurant_id);
  cJSON_AddStringToObject(server, "api_key", mask && cfg->api_key[0] ? "***" : cfg->api_key);
  cJSON_AddStringToObject(server, "restaurant_name", cfg->restaurant_name);

  cJSON* printers = cJSON_AddArrayToObject(root.get(), "printers");
  // Clamped so a corrupt count cannot read past printers.
  int count = clamp_count(cfg->printer_count, KC_MAX_PRINTERS);
  for (int i = 0; i < count; ++i) {
    const printer_config& p = cfg->printers[i];
    cJSON* o = cJSON_CreateObject();
    cJSON_AddItemToArray(printers, o);
    cJSON_AddStringToObject(o, "name", p.name);
    cJSON_AddStringToObject(o, "connection_type", p.connection_type);
    cJSON_AddStringToObject(o, "host", p.host);
    cJSON_AddNumberToObject(o, "port", p.port);
    cJSON_AddNumberToObject(o, "timeout_seconds", p.timeout_seconds);
    // Negative ids become null, which read_int turns back into -1 on load.
    if (p.vendor_id < 0)
      cJSON_AddNullToObject(o, "vendor_id");
    else
      cJSON_AddNumberToObject(o, "vendor_id", p.vendor_id);
    if (p.product_id < 0)
      cJSON_AddNullToObject(o, "product_id");
    else
      cJSON_AddNumberToObject(o, "product_id", p.product_id);
    // Width 0 is omitted and reloads as parse_printer's fallback 0.
    if (p.paper_width > 0) cJSON_AddNumberToObject(o, "paper_width", p.paper_width);
    cJSON_AddStringToObject(o, "route_mode", p.route_mode);
    int cats = clamp_count(p.category_count, KC_MAX_CATEGORIES);
    // The categories key is omitted when there are none; parse_printer then reads none back.
    if (cats > 0) {
      cJSON* arr = cJSON_AddArrayToObject(o, "categories");
      for (int c = 0; c < cats; ++c) cJSON_AddItemToArray(arr, cJSON_CreateString(p.categories[c]));
    }
  }

  cJSON* dashboard = cJSON_AddObjectToObject(root.get(), "dashboard");
  cJSON_AddNumberToObject(dashboard, "port", cfg->dashboard_port);

  cJSON* service = cJSON_AddObjectToObject(root.get(), "service");
  cJSON_AddNumberToObject(service, "reconnect_max_delay_seconds", cfg->reconnect_max_delay_seconds);
  cJSON_AddNumberToObject(service, "heartbeat_interval_seconds", cfg->heartbeat_interval_seconds);
  cJSON_AddNumberToObject(service, "print_retry_max", cfg->print_retry_max);
  cJSON_AddNumberToObject(service, "print_retry_delay_seconds", cfg->print_retry_delay_seconds);
  cJSON_AddNumberToObject(service, "ws_inactivity_timeout_seconds", cfg->ws_inactivity_timeout_seconds);

  cJSON* receipt = cJSON_AddObjectToObject(root.get(), "receipt");
  cJSON_AddNumberToObject(receipt, "paper_width", cfg->paper_width);
  // Copying gives the result and cfg separate section trees. A null sections is replaced by the
  // default layout.
  cJSON* sections = cfg->sections ? cJSON_Duplicate(cfg->sections, 1) : make_default_sections();
  // Without sections the whole result is dropped and null is returned.
  if (!sections) return nullptr;
  cJSON_AddItemToObject(receipt, "sections", sections);

  // updated_at is written only when set; otherwise config_load reads it back as empty.
  if (cfg->updated_at[0]) cJSON_AddStringToObject(root.get(), "updated_at", cfg->updated_at);
  return root.release();
}

int config_update_from_json(client_config* cfg, const cJSON* obj) {
  // Returns 1 only when the server url or restaurant_id changes value; other fields update without
  // raising it. Only members present with the right JSON type are applied.
  int changed = 0;
  const cJSON* server = member(obj, "server");
  if (cJSON_IsObject(server)) {
    if (const char* url = string_member(server, "url")) {
      if (std::strcmp(url, cfg->server_url) != 0) changed = 1;
      copy_text(cfg->server_url, url);
    }
    if (const char* id = string_member(server, "restaurant_id")) {
      if (std::strcmp(id, cfg->restaurant_id) != 0) changed = 1;
      copy_text(cfg->restaurant_id, id);
    }
    if (const char* key = string_member(server, "api_key")) {
      // "***" is the masked form from config_to_json(cfg, 1), so echoing a masked record back
      // leaves the stored key unchanged.
      if (std::strcmp(key, "***") != 0) copy_text(cfg->api_key, key);
    }
    if (const char* name = string_member(server, "restaurant_name")) copy_text(cfg->restaurant_name, name);
  }

  const cJSON* printers = member(obj, "printers");
  // Unlike config_load, any array here replaces the whole printer list, and an empty array clears
  // it to 0 printers.
  if (cJSON_IsArray(printers)) read_printers(cfg, printers);

  const cJSON* dashboard = member(obj, "dashboard");
  if (cJSON_IsObject(dashboard)) set_if_number(&cfg->dashboard_port, dashboard, "port");

  const cJSON* service = member(obj, "service");
  if (cJSON_IsObject(service)) {
    set_if_number(&cfg->reconnect_max_delay_seconds, service, "reconnect_max_delay_seconds");
    set_if_number(&cfg->heartbeat_interval_seconds, service, "heartbeat_interval_seconds");
    set_if_number(&cfg->print_retry_max, service, "print_retry_max");
    set_if_number(&cfg->print_retry_delay_seconds, service, "print_retry_delay_seconds");
    set_if_number(&cfg->ws_inactivity_timeout_seconds, service, "ws_inactivity_timeout_seconds");
  }

  const cJSON* receipt = member(obj, "receipt");
  if (cJSON_IsObject(receipt)) {
    set_if_number(&cfg->paper_width, receipt, "paper_width");
    const cJSON* sections = member(receipt, "sections");
    if (cJSON_IsArray(sections)) replace_sections(cfg, sections);
  }
  return changed;
}
