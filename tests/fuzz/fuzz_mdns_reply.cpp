// libFuzzer target: one received mDNS datagram through the discovery reply parser.
// The parser must stay inside the datagram whatever it holds; every entry it adds
// must be a well-formed network entry for a dotted IPv4 address, listed once.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "core/json_util.h"
#include "core/log.h"
#include "printer/discovery_internal.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_level(KC_LOG_WARN);  // one INFO line per address found would drown the run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized copy, so that any read past the datagram is caught.
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[size ? size : 1]);
  if (size) memcpy(datagram.get(), data, size);

  cjson_ptr result(cJSON_CreateArray());
  // One address already found by the probe: the parser must not add it again.
  cJSON_AddItemToArray(result.get(), discovery_network_entry("192.168.1.50", "tcp_scan"));
  mdns_parse_reply(datagram.get(), size, result.get());

  std::set<std::string> hosts;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, result.get()) {
    const cJSON* host = cJSON_GetObjectItemCaseSensitive(item, "host");
    if (!cJSON_IsString(host)) abort();
    in_addr addr;
    if (inet_pton(AF_INET, host->valuestring, &addr) != 1) abort();
    if (!hosts.insert(host->valuestring).second) abort();
    const cJSON* port = cJSON_GetObjectItemCaseSensitive(item, "port");
    if (!cJSON_IsNumber(port) || port->valueint != 9100) abort();
  }
  return 0;
}
