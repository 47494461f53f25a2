/*
 * Tests the configuration module through its entry points: config_load turns a JSON file into a
 * client_config, config_save writes one back, config_to_json builds the tree,
 * config_update_from_json applies partial updates, and parse_printer fills one printer. Most tests
 * write a file into a fresh sandbox folder, load it with standard error captured, and then check
 * the return code, the log text, the record's fields, and whether the file on disk changed. Table
 * tests run each case under SCOPED_TRACE with its own record, so a failure names the case and
 * every section tree is freed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/json_util.h"
#include "support/capture.h"
#include "support/sandbox.h"

namespace {

// Every default path of this process lies in a folder of its own, never in the real home.
[[maybe_unused]] const sandbox_dir& home_ready = sandbox_home();

// A loaded record that frees its layout tree.
struct loaded_config {
  // Zero-initialised so that sections stays null if loading never sets it, and freeing null does
  // nothing.
  client_config cfg{};
  // Holds config_load's result: 0 when the record was filled, -1 for a file that must not be
  // loaded.
  int rc = 0;
  std::string log;
  ~loaded_config() { cJSON_Delete(cfg.sections); }
};

void load(loaded_config& out, const std::string& path) {
  // Everything config_load prints to standard error ends up in log. rc is set through the
  // reference capture.
  out.log = capture_stderr([&] { out.rc = config_load(&out.cfg, path.c_str()); });
}

// cJSON_Parse gives null on invalid text, so the pointer is empty and callers assert on it.
cjson_ptr parse(const std::string& text) { return cjson_ptr(cJSON_Parse(text.c_str())); }

std::string print(const cJSON* j) {
  cstr_ptr s(cJSON_PrintUnformatted(j));
  // Returns an empty string when printing fails, instead of building a std::string from null.
  return s ? s.get() : "";
}

std::vector<std::string> member_names(const cJSON* obj) {
  std::vector<std::string> names;
  const cJSON* m = nullptr;
  // Only call this on objects, because array elements have no member name.
  cJSON_ArrayForEach(m, obj) names.emplace_back(m->string);
  return names;
}

// The third argument makes the key comparison case-sensitive.
bool same_json(const cJSON* a, const cJSON* b) { return cJSON_Compare(a, b, 1); }

class ConfigFile : public ::testing::Test {
 protected:
  sandbox_dir dir;
  // dir is declared above path and so constructed first; swapping the two members would call file
  // on an unconstructed folder.
  std::string path = dir.file("config.json");
};

TEST_F(ConfigFile, MissingFileCreatesTheDefaultsInFullForm) {
  loaded_config c;
  load(c, path);
  EXPECT_EQ(c.rc, 0);
  EXPECT_NE(c.log.find("No config file found, creating defaults at " + path), std::string::npos) << c.log;
  EXPECT_NE(c.log.find("Config saved to " + path), std::string::npos);

  EXPECT_STREQ(c.cfg.server_url, "");
  EXPECT_EQ(c.cfg.printer_count, 0);
  EXPECT_EQ(c.cfg.dashboard_port, 8742);
  EXPECT_EQ(c.cfg.reconnect_max_delay_seconds, 60);
  EXPECT_EQ(c.cfg.heartbeat_interval_seconds, 30);
  EXPECT_EQ(c.cfg.print_retry_max, 3);
  EXPECT_EQ(c.cfg.print_retry_delay_seconds, 10);
  EXPECT_EQ(c.cfg.ws_inactivity_timeout_seconds, 60);
  EXPECT_EQ(c.cfg.paper_width, 48);

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, so the type bits do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read_file(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // A newline followed by a tab shows the file was printed formatted, not compact.
  EXPECT_NE(text.find("\n\t"), std::string::npos) << "written formatted";

  cjson_ptr j = parse(text);
  ASSERT_TRUE(j);
  // The member order is compared, not just whether the members are present.
  EXPECT_EQ(member_names(j.get()), (std::vector<std::string>{"server", "printers", "dashboard", "service", "receipt"}));
  EXPECT_EQ(member_names(cJSON_GetObjectItem(j.get(), "server")),
            (std::vector<std::string>{"url", "restaurant_id", "api_key", "restaurant_name"}));
  EXPECT_EQ(print(cJSON_GetObjectItem(j.get(), "printers")), "[]");
  EXPECT_EQ(print(cJSON_GetObjectItem(j.get(), "dashboard")), R"({"port":8742})");
  EXPECT_EQ(print(cJSON_GetObjectItem(j.get(), "service")),
            R"({"reconnect_max_delay_seconds":60,"heartbeat_interval_seconds":30,"print_retry_max":3,)"
            R"("print_retry_delay_seconds":10,"ws_inactivity_timeout_seconds":60})");
  const cJSON* receipt = cJSON_GetObjectItem(j.get(), "receipt");
  EXPECT_EQ(cJSON_GetObjectItem(receipt, "paper_width")->valueint, 48);
  cjson_ptr defaults(make_default_sections());
  // The stored layout must match a freshly built default tree in full.
  EXPECT_TRUE(same_json(cJSON_GetObjectItem(receipt, "sections"), defaults.get()));
}

TEST(ConfigDefaults, SeventeenSectionsInOrder) {
  cjson_ptr s(make_default_sections());
  ASSERT_TRUE(cJSON_IsArray(s.get()));
  EXPECT_EQ(print(s.get()),
            R"([{"type":"logo","image_path":""},)"
            R"({"type":"text","content":"Phone Order","align":"center","style":"double"},)"
            R"({"type":"separator"},{"type":"empty_line","count":1},{"type":"order_info"},)"
            R"({"type":"customer_info","show_name":true,"show_phone":true},{"type":"empty_line","count":1},)"
            R"({"type":"separator","style":"dash"},{"type":"empty_line","count":1},)"
            R"({"type":"items","show_variations":true,"show_modifiers":true},{"type":"empty_line","count":1},)"
            R"({"type":"separator","style":"dash"},{"type":"total"},{"type":"empty_line","count":1},)"
            R"({"type":"note"},{"type":"empty_line","count":1},{"type":"separator"}])");
  cjson_ptr again(make_default_sections());
  // Compares pointers only, which shows that two calls give two separately owned trees.
  EXPECT_NE(s.get(), again.get()) << "each call hands out a new tree";
}

TEST(ConfigDefaults, DefaultPathIsInThePerUserFolder) {
  EXPECT_EQ(std::string(config_default_path()), sandbox_home().path() + "/.kestrova-client/config.json");
  // Two calls return the same char pointer, so the path string is built once and reused.
  EXPECT_EQ(config_default_path(), config_default_path()) << "computed once";
}

// Files that must not be loaded keep their content, and the record keeps the defaults.
TEST_F(ConfigFile, UnusableFilesAreLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* log;
  } cases[] = {
      {"not JSON", [](const std::string& p) { write_file(p, "{"); }, "ERROR: Failed to parse config JSON"},
      {"over 10 MiB",
       [](const std::string& p) {
         // The text is valid JSON, but the 10 MiB padding plus the wrapper goes over the limit, so
         // only the size rule rejects it.
         std::string big = R"({"server":{"url":"wss://x"},"pad":")" + std::string(10 * 1024 * 1024, 'a') + "\"}";
         write_file(p, big);
       },
       "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(path);
    // This snapshot proves that a refused load writes nothing.
    std::string before = read_file(path);
    loaded_config l;
    load(l, path);
    EXPECT_EQ(l.rc, -1);
    EXPECT_NE(l.log.find(c.log), std::string::npos) << l.log;
    EXPECT_EQ(l.log.find("Config saved"), std::string::npos);
    EXPECT_EQ(read_file(path), before);
    EXPECT_STREQ(l.cfg.server_url, "");
    EXPECT_EQ(l.cfg.paper_width, 48);
    EXPECT_EQ(l.cfg.dashboard_port, 8742);
    ASSERT_TRUE(l.cfg.sections);
    // The defaults are still in place: 17 sections, width 48, and port 8742.
    EXPECT_EQ(cJSON_GetArraySize(l.cfg.sections), 17);
  }
}

TEST_F(ConfigFile, ExactlyTenMiBIsStillRead) {
  std::string head = R"({"dashboard":{"port":9001},"pad":")";
  // Subtracting 2 leaves room for the closing quote and brace, so head plus padding plus 2 comes
  // to exactly 10485760 bytes. This is the largest size still accepted.
  std::string text = head + std::string(10 * 1024 * 1024 - head.size() - 2, ' ') + "\"}";
  ASSERT_EQ(text.size(), 10u * 1024 * 1024);
  write_file(path, text);
  loaded_config l;
  load(l, path);
  EXPECT_EQ(l.rc, 0);
  EXPECT_EQ(l.cfg.dashboard_port, 9001);
}

TEST_F(ConfigFile, EmptyFileIsFilledWithTheDefaults) {
  // An empty file is treated like a missing one: the defaults are loaded and written over it.
  write_file(path, "");
  loaded_config l;
  load(l, path);
  EXPECT_EQ(l.rc, 0);
  EXPECT_NE(l.log.find("No config file found, creating defaults at " + path), std::string::npos);
  cjson_ptr j = parse(read_file(path));
  ASSERT_TRUE(j);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(j.get(), "dashboard"), "port")->valueint, 8742);
}

TEST_F(ConfigFile, AFolderInPlaceOfTheFileIsNotReplaced) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  loaded_config l;
  load(l, path);
  // A folder at the path makes loading fail, and the folder is not replaced by a file.
  EXPECT_EQ(l.rc, -1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

std::string printers_json(int n) {
  std::string s = "[";
  // Adds a comma before every element except the first. For n=2 this gives
  // [{"name":"P0"},{"name":"P1"}].
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"name":"P)") + std::to_string(i) + R"("})";
  return s + "]";
}

// One file per case, checked on the loaded record.
TEST_F(ConfigFile, LoadRules) {
  struct Case {
    const char* name;
    std::string json;
    std::function<void(const client_config&)> check;
  } cases[] = {
      {"server members", R"({"server":{"url":"wss://a/b","restaurant_id":"r1","api_key":"k","restaurant_name":"Chez"}})",
       [](const client_config& c) {
         EXPECT_STREQ(c.server_url, "wss://a/b");
         EXPECT_STREQ(c.restaurant_id, "r1");
         EXPECT_STREQ(c.api_key, "k");
         EXPECT_STREQ(c.restaurant_name, "Chez");
       }},
      {"wrong types count as absent",
       R"({"server":{"url":5,"api_key":null},"dashboard":{"port":"80"},"service":{"print_retry_max":"9"},"printers":{"name":"x"}})",
       [](const client_config& c) {
         EXPECT_STREQ(c.server_url, "");
         EXPECT_STREQ(c.api_key, "");
         EXPECT_EQ(c.dashboard_port, 8742);
         EXPECT_EQ(c.print_retry_max, 3);
         EXPECT_EQ(c.printer_count, 0);
       }},
      {"600-character url keeps 511", R"({"server":{"url":")" + std::string(600, 'u') + R"("}})",
       [](const client_config& c) { EXPECT_EQ(std::string(c.server_url), std::string(511, 'u')); }},
      {"25 printers load 20", R"({"printers":)" + printers_json(25) + "}",
       [](const client_config& c) {
         EXPECT_EQ(c.printer_count, 20);
         EXPECT_STREQ(c.printers[19].name, "P19");
       }},
      {"empty printers falls back to printer with host",
       R"({"printers":[],"printer":{"name":"Old","host":"10.0.0.9","port":9101}})",
       [](const client_config& c) {
         ASSERT_EQ(c.printer_count, 1);
         EXPECT_STREQ(c.printers[0].name, "Old");
         EXPECT_STREQ(c.printers[0].host, "10.0.0.9");
         EXPECT_EQ(c.printers[0].port, 9101);
       }},
      {"printers not an array falls back too", R"({"printers":"x","printer":{"host":"h"}})",
       [](const client_config& c) { EXPECT_EQ(c.printer_count, 1); }},
      {"printer with empty host is no printer", R"({"printer":{"name":"Old","host":""}})",
       [](const client_config& c) { EXPECT_EQ(c.printer_count, 0); }},
      {"printers array wins over printer", R"({"printers":[{"name":"New"}],"printer":{"host":"h"}})",
       [](const client_config& c) {
         ASSERT_EQ(c.printer_count, 1);
         EXPECT_STREQ(c.printers[0].name, "New");
       }},
      {"printer element not an object has defaults", R"({"printers":[7]})",
       [](const client_config& c) {
         ASSERT_EQ(c.printer_count, 1);
         const printer_config& p = c.printers[0];
         EXPECT_STREQ(p.connection_type, "network");
         EXPECT_EQ(p.port, 9100);
         EXPECT_EQ(p.timeout_seconds, 5);
         EXPECT_EQ(p.vendor_id, -1);
         EXPECT_EQ(p.product_id, -1);
         EXPECT_EQ(p.paper_width, 0);
         EXPECT_STREQ(p.route_mode, "full");
         EXPECT_EQ(p.category_count, 0);
       }},
      {"fraction dropped, zero kept, big numbers saturate",
       R"({"printers":[{"port":9100.9,"vendor_id":null,"timeout_seconds":1e12}],"service":{"print_retry_max":0,"heartbeat_interval_seconds":-5}})",
       [](const client_config& c) {
         EXPECT_EQ(c.printers[0].port, 9100);
         EXPECT_EQ(c.printers[0].vendor_id, -1);
         EXPECT_EQ(c.printers[0].timeout_seconds, INT_MAX);
         EXPECT_EQ(c.print_retry_max, 0);
         EXPECT_EQ(c.heartbeat_interval_seconds, -5);
       }},
      {"empty receipt object means width 32", R"({"receipt":{}})",
       [](const client_config& c) {
         EXPECT_EQ(c.paper_width, 32);
         EXPECT_EQ(cJSON_GetArraySize(c.sections), 17);
       }},
      {"no receipt keeps 48", R"({"dashboard":{"port":1}})", [](const client_config& c) { EXPECT_EQ(c.paper_width, 48); }},
      {"sections object ignored", R"({"receipt":{"paper_width":42,"sections":{"type":"note"}}})",
       [](const client_config& c) {
         EXPECT_EQ(c.paper_width, 42);
         EXPECT_EQ(cJSON_GetArraySize(c.sections), 17);
       }},
      {"sections string ignored", R"({"receipt":{"sections":"[]"}})",
       [](const client_config& c) { EXPECT_EQ(cJSON_GetArraySize(c.sections), 17); }},
      {"sections array replaces the layout", R"({"receipt":{"sections":[{"type":"note"}]}})",
       [](const client_config& c) { EXPECT_EQ(print(c.sections), R"([{"type":"note"}])"); }},
      {"updated_at", R"({"updated_at":"2026-01-02T03:04:05Z"})",
       [](const client_config& c) { EXPECT_STREQ(c.updated_at, "2026-01-02T03:04:05Z"); }},
      {"JSON that is not an object loads the defaults", "[1,2]",
       [](const client_config& c) {
         EXPECT_EQ(c.dashboard_port, 8742);
         EXPECT_EQ(c.paper_width, 48);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own file and loads it into a new record.
    write_file(path, c.json);
    loaded_config l;
    load(l, path);
    EXPECT_EQ(l.rc, 0) << l.log;
    EXPECT_NE(l.log.find("Config loaded from " + path), std::string::npos);
    c.check(l.cfg);
    // Loading must leave the file byte for byte as it was.
    EXPECT_EQ(read_file(path), c.json) << "loading never rewrites the file";
  }
}

TEST(ParsePrinter, CategoriesExamineSixteenAndSkipNonStrings) {
  // Twenty entries, with a number in third place. Only the first 16 are examined; the number is
  // skipped, which leaves 15 strings: c1, c2, then c4 through c16.
  std::string json = R"({"categories":["c1","c2",3)";
  for (int i = 4; i <= 20; ++i) json += ",\"c" + std::to_string(i) + "\"";
  json += "]}";
  cjson_ptr j = parse(json);
  printer_config p;
  // Every byte is filled, so any field parse_printer failed to reset would show up in the checks
  // below.
  std::memset(&p, 0x5a, sizeof p);  // stale content must not survive
  parse_printer(&p, j.get());
  ASSERT_EQ(p.category_count, 15);
  EXPECT_STREQ(p.categories[0], "c1");
  EXPECT_STREQ(p.categories[1], "c2");
  EXPECT_STREQ(p.categories[2], "c4");
  EXPECT_STREQ(p.categories[14], "c16");
  EXPECT_STREQ(p.name, "");
  EXPECT_STREQ(p.host, "");
  EXPECT_STREQ(p.route_mode, "full");
}

TEST(ParsePrinter, LongCategoryIsCutTo127) {
  // Of 300 characters, only the first 127 are kept.
  cjson_ptr j = parse(R"({"categories":[")" + std::string(300, 'k') + "\"]}");
  printer_config p{};
  parse_printer(&p, j.get());
  ASSERT_EQ(p.category_count, 1);
  EXPECT_EQ(std::string(p.categories[0]), std::string(127, 'k'));
}

void fill_sample(client_config& c) {
  // The defaults are set first so sections is allocated, and each caller frees it. The first
  // printer uses ids -1 and width 0, the second real ids and width 42.
  config_init_defaults(&c);
  std::strcpy(c.server_url, "wss://orders.example/ws");
  std::strcpy(c.restaurant_id, "rest-7");
  std::strcpy(c.api_key, "secret-key");
  std::strcpy(c.restaurant_name, "Dragon");
  c.printer_count = 2;
  printer_config& a = c.printers[0];
  std::strcpy(a.name, "Kitchen");
  std::strcpy(a.connection_type, "network");
  std::strcpy(a.host, "127.0.0.1");
  a.port = 9100;
  a.timeout_seconds = 5;
  a.vendor_id = -1;
  a.product_id = -1;
  a.paper_width = 0;
  std::strcpy(a.route_mode, "categories");
  a.category_count = 2;
  std::strcpy(a.categories[0], "Hot");
  std::strcpy(a.categories[1], "Drinks");
  printer_config& b = c.printers[1];
  std::strcpy(b.name, "Bar");
  std::strcpy(b.connection_type, "usb");
  b.port = 9100;
  b.timeout_seconds = 3;
  // In JSON these appear as 1208 and 514.
  b.vendor_id = 0x04b8;
  b.product_id = 0x0202;
  b.paper_width = 42;
  std::strcpy(b.route_mode, "full");
  c.dashboard_port = 9000;
  c.print_retry_max = 0;
  c.paper_width = 32;
  std::strcpy(c.updated_at, "2026-05-01T10:00:00Z");
}

TEST(ConfigJson, PrinterMembersInOrderWithOptionalOnes) {
  client_config c;
  fill_sample(c);
  // A mask of 0 writes the key unmasked.
  cjson_ptr j(config_to_json(&c, 0));
  ASSERT_TRUE(j);
  EXPECT_EQ(member_names(j.get()),
            (std::vector<std::string>{"server", "printers", "dashboard", "service", "receipt", "updated_at"}));
  const cJSON* printers = cJSON_GetObjectItem(j.get(), "printers");
  // Ids of -1 are written as null, and paper_width 0 is left out. The second printer has no
  // categories member because its count is 0.
  EXPECT_EQ(print(cJSON_GetArrayItem(printers, 0)),
            R"({"name":"Kitchen","connection_type":"network","host":"127.0.0.1","port":9100,"timeout_seconds":5,)"
            R"("vendor_id":null,"product_id":null,"route_mode":"categories","categories":["Hot","Drinks"]})");
  EXPECT_EQ(print(cJSON_GetArrayItem(printers, 1)),
            R"({"name":"Bar","connection_type":"usb","host":"","port":9100,"timeout_seconds":3,)"
            R"("vendor_id":1208,"product_id":514,"paper_width":42,"route_mode":"full"})");
  cJSON_Delete(c.sections);
}

// With sections null, the JSON gets a new 17-element default layout. An empty updated_at leaves
// that member out.
TEST(ConfigJson, NullSectionsGiveAFreshDefaultLayout) {
  client_config c;
  config_init_defaults(&c);
  cJSON_Delete(c.sections);
  c.sections = nullptr;
  cjson_ptr j(config_to_json(&c, 0));
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(j.get(), "receipt"), "sections")), 17);
  EXPECT_FALSE(cJSON_HasObjectItem(j.get(), "updated_at"));
}

TEST(ConfigJson, KeyMasking) {
  struct Case {
    const char* key;
    int mask;
    const char* shown;
  } cases[] = {{"", 1, ""}, {"secret", 1, "***"}, {"secret", 0, "secret"}, {"", 0, ""}};
  for (const auto& c : cases) {
    client_config cfg;
    config_init_defaults(&cfg);
    std::strcpy(cfg.api_key, c.key);
    cjson_ptr j(config_to_json(&cfg, c.mask));
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(j.get(), "server"), "api_key")->valuestring, c.shown)
        << "key '" << c.key << "' mask " << c.mask;
    cJSON_Delete(cfg.sections);
  }
}

TEST_F(ConfigFile, SaveAndLoadRoundTrip) {
  client_config c;
  fill_sample(c);
  std::string log = capture_stderr([&] { EXPECT_EQ(config_save(&c, path.c_str()), 0); });
  EXPECT_NE(log.find("Config saved to " + path), std::string::npos);
  std::string text = read_file(path);
  // Saving never masks the key.
  EXPECT_NE(text.find("\"secret-key\""), std::string::npos) << "the file holds the key in clear";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  loaded_config l;
  load(l, path);
  ASSERT_EQ(l.rc, 0);
  cjson_ptr a(config_to_json(&c, 0)), b(config_to_json(&l.cfg, 0));
  // Equal printed JSON shows that every written field survived the round trip.
  EXPECT_EQ(print(a.get()), print(b.get()));
  EXPECT_EQ(l.cfg.printers[0].paper_width, 0);
  // The null ids read back as -1, and the second printer, saved without a categories member, loads
  // with none.
  EXPECT_EQ(l.cfg.printers[0].vendor_id, -1);
  EXPECT_EQ(l.cfg.printers[1].category_count, 0);
  cJSON_Delete(c.sections);
}

// Saving replaces the file whole and leaves nothing else behind in the folder.
TEST_F(ConfigFile, SaveReplacesAtomically) {
  write_file(path, std::string(5000, 'x'));
  // The old content is 5000 bytes with mode 0644.
  chmod(path.c_str(), 0644);
  client_config c;
  config_init_defaults(&c);
  capture_stderr([&] { ASSERT_EQ(config_save(&c, path.c_str()), 0); });
  cjson_ptr j = parse(read_file(path));
  EXPECT_TRUE(j) << "no trace of the old content";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode becomes 0600 although the old file was 0644, so the file is replaced rather than
  // rewritten in place.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Only config.json remains in the folder, so no temporary file is left behind.
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  cJSON_Delete(c.sections);
}

TEST(ConfigSave, UnwritableFolderFailsAndKeepsTheOldFile) {
  sandbox_dir dir;
  client_config c;
  config_init_defaults(&c);

  // A folder that is really a file: nothing can be created below it.
  write_file(dir.file("notadir"), "x");
  // The parent is a regular file, so nothing can be created below it.
  std::string bad = dir.file("notadir") + "/config.json";
  std::string log = capture_stderr([&] { EXPECT_EQ(config_save(&c, bad.c_str()), -1); });
  EXPECT_NE(log.find("ERROR: Cannot write config to " + bad), std::string::npos) << log;

  // Root ignores directory permissions, so the read-only case runs only for other users.
  if (geteuid() != 0) {
    // A read-only folder: the old file stays as it was.
    std::string ro = dir.file("ro");
    mkdir(ro.c_str(), 0755);
    write_file(ro + "/config.json", "{\"keep\":1}");
    // In a 0555 folder no file can be created or renamed, but the old file stays readable.
    chmod(ro.c_str(), 0555);
    log = capture_stderr([&] { EXPECT_EQ(config_save(&c, (ro + "/config.json").c_str()), -1); });
    EXPECT_NE(log.find("Cannot write config to " + ro + "/config.json"), std::string::npos);
    EXPECT_EQ(read_file(ro + "/config.json"), "{\"keep\":1}");
    // Write permission is restored so the sandbox can be removed afterwards.
    chmod(ro.c_str(), 0755);
  }
  cJSON_Delete(c.sections);
}

TEST_F(ConfigFile, MissingFileInAnUnwritablePlaceStillLoadsDefaults) {
  write_file(dir.file("notadir"), "x");
  loaded_config l;
  // The defaults still load with rc 0; failing to write them is only logged.
  load(l, dir.file("notadir") + "/config.json");
  EXPECT_EQ(l.rc, 0);
  EXPECT_NE(l.log.find("Cannot write config to"), std::string::npos);
  EXPECT_EQ(l.cfg.dashboard_port, 8742);
}

// Update objects from the dashboard or the service.
TEST(ConfigUpdate, Rules) {
  struct Case {
    const char* name;
    std::string update;
    // Holds the expected return of config_update_from_json: 1 only when the URL or restaurant_id
    // differs, 0 otherwise.
    int changed;
    std::function<void(const client_config&)> check;
  } cases[] = {
      {"masked key keeps the key", R"({"server":{"api_key":"***"}})", 0,
       [](const client_config& c) { EXPECT_STREQ(c.api_key, "secret-key"); }},
      {"empty key clears it", R"({"server":{"api_key":""}})", 0,
       [](const client_config& c) { EXPECT_STREQ(c.api_key, ""); }},
      {"key and name alone are no server change", R"({"server":{"api_key":"k2","restaurant_name":"N2"}})", 0,
       [](const client_config& c) {
         EXPECT_STREQ(c.api_key, "k2");
         EXPECT_STREQ(c.restaurant_name, "N2");
       }},
      {"same url is no change", R"({"server":{"url":"wss://orders.example/ws"}})", 0, nullptr},
      {"url differing only in case is a change", R"({"server":{"url":"WSS://orders.example/ws"}})", 1,
       [](const client_config& c) { EXPECT_STREQ(c.server_url, "WSS://orders.example/ws"); }},
      {"other restaurant is a change", R"({"server":{"restaurant_id":"rest-8"}})", 1,
       [](const client_config& c) { EXPECT_STREQ(c.restaurant_id, "rest-8"); }},
      {"empty printers removes all", R"({"printers":[]})", 0,
       [](const client_config& c) { EXPECT_EQ(c.printer_count, 0); }},
      {"printers replaced", R"({"printers":[{"name":"Only","categories":["A"]}]})", 0,
       [](const client_config& c) {
         ASSERT_EQ(c.printer_count, 1);
         EXPECT_STREQ(c.printers[0].name, "Only");
         EXPECT_EQ(c.printers[0].category_count, 1);
       }},
      {"25 printers keep 20", R"({"printers":)" + printers_json(25) + "}", 0,
       [](const client_config& c) { EXPECT_EQ(c.printer_count, 20); }},
      {"numbers replace, other types are ignored",
       R"({"dashboard":{"port":8800},"service":{"print_retry_max":5,"heartbeat_interval_seconds":"9"},"receipt":{"paper_width":"x"}})",
       0,
       [](const client_config& c) {
         EXPECT_EQ(c.dashboard_port, 8800);
         EXPECT_EQ(c.print_retry_max, 5);
         EXPECT_EQ(c.heartbeat_interval_seconds, 30);
         EXPECT_EQ(c.paper_width, 32);
         // The update has no printers member, so both sample printers remain. The string
         // paper_width is ignored, keeping 32.
         EXPECT_EQ(c.printer_count, 2);
       }},
      {"sections object or string ignored", R"({"receipt":{"sections":{"a":1}}})", 0,
       [](const client_config& c) { EXPECT_EQ(cJSON_GetArraySize(c.sections), 17); }},
      {"sections array replaces", R"({"receipt":{"sections":[{"type":"total"}],"paper_width":48}})", 0,
       [](const client_config& c) {
         EXPECT_EQ(print(c.sections), R"([{"type":"total"}])");
         EXPECT_EQ(c.paper_width, 48);
       }},
      {"updated_at is never taken", R"({"updated_at":"1999-01-01T00:00:00Z"})", 0,
       [](const client_config& c) { EXPECT_STREQ(c.updated_at, "2026-05-01T10:00:00Z"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_config cfg;
    // Each case starts from a fresh sample record and frees its sections at the end.
    fill_sample(cfg);
    cjson_ptr u = parse(c.update);
    ASSERT_TRUE(u);
    EXPECT_EQ(config_update_from_json(&cfg, u.get()), c.changed);
    if (c.check) c.check(cfg);
    cJSON_Delete(cfg.sections);
  }
}

}  // namespace
