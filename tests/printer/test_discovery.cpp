// Discovery internals: the mDNS query and reply parser, the probe targets, the
// sort order, and the result without any network.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "printer/discovery_internal.h"
#include "printer/mdns_test_util.h"
#include "printer/printer.h"
#include "support/capture.h"

using namespace mdns_test;

namespace {

// Parses data from a heap block of exactly its size, so that AddressSanitizer
// reports any read past the end; returns the hosts of the result in order.
std::vector<std::string> parse(const bytes& data, cJSON* result = nullptr) {
  // Without a caller-supplied array the parse writes into a fresh one owned here; when one is
  // supplied, entries already in it are returned as well.
  cjson_ptr owned;
  if (!result) {
    owned.reset(cJSON_CreateArray());
    result = owned.get();
  }
  // An empty datagram still gets a one-byte block, but the parser is given length 0.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() ? data.size() : 1]);
  if (!data.empty()) memcpy(exact.get(), data.data(), data.size());
  mdns_parse_reply(exact.get(), data.size(), result);
  std::vector<std::string> hosts;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, result) {
    // Every entry the parser adds is expected to carry a string host.
    hosts.push_back(cJSON_GetObjectItem(item, "host")->valuestring);
  }
  return hosts;
}

std::string print(const cJSON* j) {
  // cstr_ptr frees the printed text; a failed print gives an empty string.
  cstr_ptr text(cJSON_PrintUnformatted(j));
  return text ? text.get() : "";
}

}  // namespace

TEST(DiscoveryQuery, IsTheFixed44BytePtrQuestion) {
  uint8_t buf[512];
  // 12 header bytes, the 28-byte name _pdl-datastream._tcp.local and 4 bytes for type 12 (PTR) and
  // class 1 make 44; the flags are 0 because this is a query.
  ASSERT_EQ(mdns_build_query(buf, sizeof buf), 44);
  bytes expected = cat({header(1, 0, 0, 0, 0), question("_pdl-datastream._tcp.local")});
  ASSERT_EQ(expected.size(), 44u);
  EXPECT_EQ(bytes(buf, buf + 44), expected);
}

// Each case is a datagram plus the hosts, in order, that the parser should add to an empty result;
// truncated data and oversized counts must end parsing without reading past the block.
TEST(DiscoveryParser, RepliesOfEveryShape) {
  const bytes owner = name("kitchen.local");
  struct Case {
    const char* what;
    bytes data;
    std::vector<std::string> hosts;
  } cases[] = {
      {"printer reply: PTR, SRV, TXT, A with compressed names", printer_reply({192, 168, 1, 50}),
       {"192.168.1.50"}},
      {"question echoed before the answer",
       cat({header(1, 1, 0, 0), question("_pdl-datastream._tcp.local"),
            a_record(pointer(12), {10, 0, 0, 9})}),
       {"10.0.0.9"}},
      {"same address in answer and additional section adds one entry",
       cat({header(0, 1, 0, 1), a_record(owner, {10, 0, 0, 5}), a_record(pointer(12), {10, 0, 0, 5})}),
       {"10.0.0.5"}},
      {"two addresses in order",
       cat({header(0, 2, 0, 0), a_record(owner, {10, 0, 0, 7}), a_record(pointer(12), {10, 0, 0, 3})}),
       {"10.0.0.7", "10.0.0.3"}},
      {"address record of any name counts (a computer, not a printer)",
       cat({header(0, 1, 0, 0), a_record(name("laptop.local"), {10, 0, 0, 66})}),
       {"10.0.0.66"}},
      {"bytes print unsigned", cat({header(0, 1, 0, 0), a_record(owner, {255, 254, 128, 0})}),
       {"255.254.128.0"}},
      {"authority section is not examined",
       cat({header(0, 0, 1, 0), a_record(owner, {10, 0, 0, 1})}), {}},
      {"IPv6 address record ignored",
       cat({header(0, 1, 0, 0), record(owner, 28, bytes(16, 1))}), {}},
      {"type 1 with data length 6 ignored, next record still read",
       cat({header(0, 2, 0, 0), record(owner, 1, {1, 2, 3, 4, 5, 6}), a_record(pointer(12), {10, 0, 0, 8})}),
       {"10.0.0.8"}},
      {"zero counts", cat({header(0, 0, 0, 0), a_record(owner, {10, 0, 0, 1})}), {}},
      {"empty datagram", {}, {}},
      {"shorter than a header", bytes(11, 0xff), {}},
      {"header only, counts 65535", header(0xffff, 0xffff, 0xffff, 0xffff), {}},
      {"65535 questions then garbage", cat({header(0xffff, 1, 0, 0), bytes(40, 0x01)}), {}},
      {"counts 65535 over one real record",
       cat({header(0, 0xffff, 0, 0xffff), a_record(owner, {10, 0, 0, 4})}), {"10.0.0.4"}},
      {"label length runs past the end", cat({header(0, 1, 0, 0), bytes{63, 'a', 'b'}}), {}},
      {"label length runs past the end in the question",
       cat({header(1, 1, 0, 0), bytes{200 - 64, 'x'}, bytes(12, 0)}), {}},
      {"compression pointer byte at the last offset",
       cat({header(1, 1, 0, 0), bytes{0xC0}}), {}},
      {"compression pointer byte at the last offset after a question",
       cat({header(1, 1, 0, 0), question("a.local"), bytes(9, 0), bytes{0xC0}}), {}},
      {"address data cut short",
       [&] {
         // Drops the last address byte, so the record declares 4 data bytes but only 3 remain.
         bytes b = cat({header(0, 1, 0, 0), a_record(owner, {10, 0, 0, 1})});
         b.resize(b.size() - 1);
         return b;
       }(),
       {}},
      {"record header cut short",
       cat({header(0, 1, 0, 0), owner, bytes{0, 1, 0, 1, 0, 0, 0, 0, 0}}), {}},
      {"second record header incomplete",
       cat({header(0, 2, 0, 0), record(owner, 16, {}), bytes{0xC0, 0x0C, 0, 1, 0, 1}}), {}},
      {"data length 65535 on the first record",
       [&] {
         bytes b = cat({header(0, 2, 0, 0), a_record(owner, {10, 0, 0, 2}), a_record(owner, {10, 0, 0, 3})});
         // Type, class and TTL take 8 bytes after the owner name, so these two bytes are the first
         // record's data length, set to 65535; the expected result is empty, not even the first
         // address.
         b[12 + owner.size() + 8] = 0xff;
         b[12 + owner.size() + 9] = 0xff;
         return b;
       }(),
       {}},
  };
  // The case's description travels with each failure, so the failing shape is named among many.
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.data), c.hosts) << c.what;
  }
}

TEST(DiscoveryParser, AddressAlreadyFoundByTheProbeStaysTcpScan) {
  cjson_ptr result(cJSON_CreateArray());
  // Seeds the result as the TCP probe would, with .5 already found.
  cJSON_AddItemToArray(result.get(), discovery_network_entry("10.0.0.5", "tcp_scan"));
  auto hosts = parse(cat({header(0, 2, 0, 0), a_record(name("p.local"), {10, 0, 0, 5}),
                          a_record(pointer(12), {10, 0, 0, 6})}),
                     result.get());
  // .5 is not added a second time and keeps source tcp_scan; only .6 is appended, with source mdns
  // and the default port 9100.
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(print(result.get()),
            R"([{"connection_type":"network","host":"10.0.0.5","port":9100,"hostname":null,"name":null,"source":"tcp_scan"},)"
            R"({"connection_type":"network","host":"10.0.0.6","port":9100,"hostname":null,"name":null,"source":"mdns"}])");
}

// Targets are .1 to .254 of a.b.c; the own address is left out only when it is one of those, so
// own 0 or 255 gives 254 targets, and own 254 gives 253 targets ending at .253.
TEST(DiscoveryTargets, SlashTwentyFourWithoutTheOwnAddress) {
  struct Case {
    unsigned a, b, c, own;
    int count;
    const char* first;
    const char* last;
    const char* absent;  // null: nothing skipped
  } cases[] = {
      {192, 168, 1, 254, 253, "192.168.1.1", "192.168.1.253", "192.168.1.254"},
      {10, 0, 0, 7, 253, "10.0.0.1", "10.0.0.254", "10.0.0.7"},
      {10, 0, 0, 0, 254, "10.0.0.1", "10.0.0.254", nullptr},
      {10, 0, 0, 255, 254, "10.0.0.1", "10.0.0.254", nullptr},
  };
  for (const auto& c : cases) {
    // The context only points into these vectors, which must outlive it; the fill sets ctx.count
    // to the number it returns and next_index to 0.
    std::vector<scan_target> targets(DISCOVERY_MAX_TARGETS);
    std::vector<scan_result> results(DISCOVERY_MAX_TARGETS);
    scan_context ctx{};
    ctx.targets = targets.data();
    ctx.results = results.data();
    ASSERT_EQ(discovery_fill_targets(&ctx, c.a, c.b, c.c, c.own), c.count) << c.first;
    EXPECT_EQ(ctx.count, c.count);
    EXPECT_EQ(ctx.next_index, 0);
    EXPECT_STREQ(targets[0].address, c.first);
    EXPECT_STREQ(targets[c.count - 1].address, c.last);
    if (c.absent) {
      for (int i = 0; i < c.count; ++i) EXPECT_STRNE(targets[i].address, c.absent);
    }
  }
}

namespace {
// Builds a USB entry of the shape the sort keys read, with numeric vendor_id and product_id.
cJSON* usb_entry(int vid, int pid) {
  cJSON* e = cJSON_CreateObject();
  cJSON_AddStringToObject(e, "connection_type", "usb");
  cJSON_AddNumberToObject(e, "vendor_id", vid);
  cJSON_AddNumberToObject(e, "product_id", pid);
  cJSON_AddStringToObject(e, "name", "Epson");
  cJSON_AddStringToObject(e, "source", "usb");
  return e;
}
}  // namespace

// Network keys are net:host:port, USB keys usb:vid:pid in four hex digits (1208 and 514 give 04b8
// and 0202); a missing or non-numeric id prints as ffffffff, a non-numeric port as 0, a non-string
// host as empty, and an entry whose connection_type is not the string usb counts as network.
TEST(DiscoverySort, Keys) {
  struct Case {
    const char* json;
    const char* key;
  } cases[] = {
      {R"({"connection_type":"network","host":"192.168.1.2","port":9100})", "net:192.168.1.2:9100"},
      {R"({"connection_type":"usb","vendor_id":1208,"product_id":514})", "usb:04b8:0202"},
      {R"({"connection_type":"usb"})", "usb:ffffffff:ffffffff"},
      {R"({"connection_type":"usb","vendor_id":"04b8","product_id":7})", "usb:ffffffff:0007"},
      {R"({"host":"10.0.0.1","port":"9100"})", "net:10.0.0.1:0"},
      {R"({"connection_type":5,"host":7})", "net::0"},
  };
  for (const auto& c : cases) {
    cjson_ptr item(cJSON_Parse(c.json));
    char key[128];
    // The key is written into the caller's buffer, 128 bytes here.
    printer_sort_key(item.get(), key);
    EXPECT_STREQ(key, c.key) << c.json;
  }
}

TEST(DiscoverySort, NetworkByKeyTextThenUsbByIds) {
  cjson_ptr list(cJSON_CreateArray());
  cJSON_AddItemToArray(list.get(), usb_entry(0x04b8, 0x0202));
  cJSON_AddItemToArray(list.get(), discovery_network_entry("192.168.1.2", "tcp_scan"));
  cJSON_AddItemToArray(list.get(), usb_entry(0x0519, 0x0001));
  cJSON_AddItemToArray(list.get(), discovery_network_entry("192.168.1.10", "mdns"));
  cJSON_AddItemToArray(list.get(), discovery_network_entry("192.168.1.1", "tcp_scan"));
  cJSON_AddItemToArray(list.get(), usb_entry(0x04b8, 0x0e15));
  cJSON_AddItemToArray(list.get(), discovery_network_entry("192.168.1.100", "tcp_scan"));
  // Keys compare as text: ':' (0x3A) sorts after '0', which puts .100 before .10 before .1 and
  // leaves .2 last; every net: key precedes every usb: key.
  discovery_sort(list.get());
  std::vector<std::string> keys;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list.get()) {
    char key[128];
    printer_sort_key(item, key);
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"net:192.168.1.100:9100", "net:192.168.1.10:9100",
                                            "net:192.168.1.1:9100", "net:192.168.1.2:9100",
                                            "usb:04b8:0202", "usb:04b8:0e15", "usb:0519:0001"}));
}

// An empty array and a one-element array must come out exactly as they went in.
TEST(DiscoverySort, EmptyAndSingleArraysUnchanged) {
  cjson_ptr empty(cJSON_CreateArray());
  discovery_sort(empty.get());
  EXPECT_EQ(print(empty.get()), "[]");
  cjson_ptr one(cJSON_CreateArray());
  cJSON_AddItemToArray(one.get(), usb_entry(1, 2));
  std::string before = print(one.get());
  discovery_sort(one.get());
  EXPECT_EQ(print(one.get()), before);
}

TEST(DiscoveryVendors, KnownVendorTable) {
  struct Case {
    uint16_t vid;
    const char* name;
  } cases[] = {
      {0x04B8, "Epson"},   {0x0519, "Star Micronics"},  {0x1D90, "Citizen"},
      {0x1504, "Bixolon"}, {0x0DD4, "Custom"},          {0x0416, "Winbond (POS-X)"},
      {0x20D1, "Rongta"},  {0x0FE6, "ICS (Kontron)"},   {0x0483, "STMicroelectronics"},
      {0x1FC9, "NXP"},     {0x0525, "Netchip"},         {0x28E9, "GoDEX"},
      {0x0B00, "Sewoo"},   {0x1d6b, nullptr},           {0x0000, nullptr},
  };
  for (const auto& c : cases) {
    // Unknown vendors, such as 0x1d6b and 0, give a null pointer rather than an empty name.
    const char* got = discovery_vendor_name(c.vid);
    if (c.name) {
      EXPECT_STREQ(got, c.name) << std::hex << c.vid;
    } else {
      EXPECT_EQ(got, nullptr) << std::hex << c.vid;
    }
  }
}

// A namespace of its own with not even loopback up: no route to anywhere.
TEST(DiscoverPrinters, NoLocalAddressGivesEmptyArrayAndWarning) {
  std::string output;
  std::string result_text;
  bool isolated = false;
  // unshare moves only the calling thread into the new network namespace, so the worker loses its
  // network while the test thread keeps its own.
  std::thread worker([&] {
    // Only this thread (and the threads it starts) moves to the new namespace.
    if (unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    output = capture_stderr([&] {
      cjson_ptr result(discover_printers());
      result_text = result ? print(result.get()) : "null";
    });
  });
  worker.join();
  // isolated is read only after join, which orders the read after the worker's write.
  if (!isolated) GTEST_SKIP() << "cannot create a network namespace (unshare: need CAP_SYS_ADMIN)";
  // Without a local address the result is still an array, though empty, and neither the mDNS query
  // nor the subnet scan starts.
  EXPECT_EQ(result_text, "[]");
  EXPECT_NE(output.find("[discovery] WARN: Cannot determine local IP for subnet scan"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("Starting mDNS discovery"), std::string::npos) << output;
  EXPECT_EQ(output.find("Scanning subnet"), std::string::npos) << output;
}
