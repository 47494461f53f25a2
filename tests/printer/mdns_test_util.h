// Builders for DNS messages used by the discovery tests and the fuzz corpus.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace mdns_test {

using bytes = std::vector<uint8_t>;

// Writes the low 16 bits of v big-endian, as DNS fields are: 0x8400 becomes 0x84 then 0x00, and
// any higher bits are dropped.
inline void put16(bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Twelve-byte DNS header with ID 0; the default flags 0x8400 set the response and
// authoritative-answer bits, while 0 marks a plain query.
inline bytes header(unsigned qd, unsigned an, unsigned ns, unsigned ar, unsigned flags = 0x8400) {
  bytes b;
  put16(b, 0);
  put16(b, flags);
  put16(b, qd);
  put16(b, an);
  put16(b, ns);
  put16(b, ar);
  return b;
}

// "a.b.c" as length-prefixed labels ending in 0.
inline bytes name(const std::string& dotted) {
  bytes b;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    // Each label gets a one-byte length; an empty string yields only the terminating zero, the
    // root name.
    b.push_back(static_cast<uint8_t>(dot - start));
    b.insert(b.end(), dotted.begin() + start, dotted.begin() + dot);
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}

inline bytes pointer(unsigned offset) {
  // The top two bits 11 mark a compression pointer and the other 14 bits hold the offset, so
  // pointer(12) is C0 0C, the first name after the header.
  return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)};
}

// Owner, type, class, a 32-bit TTL of 120 written as two halves, the data length and the data; the
// default class 0x8001 is IN with the top (mDNS cache-flush) bit set.
inline bytes record(const bytes& owner, unsigned type, const bytes& data, unsigned cls = 0x8001) {
  bytes b = owner;
  put16(b, type);
  put16(b, cls);
  put16(b, 0);
  put16(b, 120);  // TTL
  put16(b, static_cast<unsigned>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

inline bytes a_record(const bytes& owner, std::initializer_list<uint8_t> ip) {
  return record(owner, 1, bytes(ip));
}

inline bytes question(const std::string& dotted, unsigned type = 12) {
  bytes b = name(dotted);
  put16(b, type);
  put16(b, 1);
  return b;
}

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A reply as a printer's responder sends it: PTR answer, then SRV, TXT and A in
// the additional section, names compressed against the first occurrence.
inline bytes printer_reply(std::initializer_list<uint8_t> ip) {
  bytes head = header(0, 1, 0, 3);
  bytes ptr_owner = name("_pdl-datastream._tcp.local");  // at offset 12
  bytes instance = cat({{8}, bytes{'K', 'i', 't', 'c', 'h', 'e', 'n', '1'}, pointer(12)});
  bytes ptr = record(ptr_owner, 12, instance, 0x0001);
  // The PTR data starts after the 12-byte header, the 28-byte owner name and 10 bytes of type,
  // class, TTL and length, so at offset 50.
  size_t instance_offset = 12 + ptr_owner.size() + 10;
  bytes host = name("kitchen1.local");
  // Priority 0, weight 0, port 0x238C = 9100, then the target host name spelled out.
  bytes srv_data = cat({{0, 0, 0, 0, 0x23, 0x8c}, host});
  bytes srv = record(pointer(instance_offset), 33, srv_data);
  // The SRV record starts at 12 + 49 (the PTR record); its 2-byte pointer owner, 10 fixed bytes
  // and 6 bytes of priority, weight and port come before the host name, so the host name is at
  // offset 79.
  size_t host_offset = 12 + ptr.size() + (2 + 10) + 6;
  // A single zero byte is one empty TXT string.
  bytes txt = record(pointer(instance_offset), 16, {0});
  bytes a = a_record(pointer(host_offset), ip);
  return cat({head, ptr, srv, txt, a});
}

}  // namespace mdns_test
