// The ESC/POS byte buffer and the fixed command sequences.
#include "receipt/escpos.h"

#include "receipt/receipt_internal.h"

#include <cstdlib>
#include <cstring>

const uint8_t CMD_INIT[2] = {0x1B, 0x40};
const uint8_t CMD_ALIGN_LEFT[3] = {0x1B, 0x61, 0x00};
const uint8_t CMD_ALIGN_CENTER[3] = {0x1B, 0x61, 0x01};
const uint8_t CMD_ALIGN_RIGHT[3] = {0x1B, 0x61, 0x02};
const uint8_t CMD_DOUBLE_SIZE[3] = {0x1D, 0x21, 0x11};
const uint8_t CMD_NORMAL_SIZE[3] = {0x1D, 0x21, 0x00};
const uint8_t CMD_BOLD_ON[3] = {0x1B, 0x45, 0x01};
const uint8_t CMD_BOLD_OFF[3] = {0x1B, 0x45, 0x00};
const uint8_t CMD_FEED_5[3] = {0x1B, 0x64, 0x05};
const uint8_t CMD_CUT_PAPER[3] = {0x1D, 0x56, 0x00};
const uint8_t CMD_RASTER[4] = {0x1D, 0x76, 0x30, 0x00};

namespace {
constexpr size_t kInitialCapacity = 4096;

// Failed growths on this thread. A render compares the count before and after,
// so a failure inside any helper that appends (logo, raster text) is noticed.
thread_local unsigned long t_grow_failures = 0;
}  // namespace

unsigned long buf_grow_failures() { return t_grow_failures; }

escpos_buf* escpos_buf_new() {
  auto* buf = static_cast<escpos_buf*>(std::malloc(sizeof(escpos_buf)));
  if (!buf) return nullptr;
  buf->data = static_cast<uint8_t*>(std::malloc(kInitialCapacity));
  if (!buf->data) {
    std::free(buf);
    return nullptr;
  }
  buf->length = 0;
  buf->capacity = kInitialCapacity;
  return buf;
}

int buf_append_raw(escpos_buf* buf, const void* bytes, size_t count) {
  if (!buf) return -1;
  if (count == 0) return 0;
  if (!bytes) return -1;
  if (count > SIZE_MAX - buf->length) {
    ++t_grow_failures;
    return -1;
  }
  size_t need = buf->length + count;
  size_t cap = buf->capacity;
  if (cap == 0) cap = kInitialCapacity;
  while (cap < need) {
    if (cap > SIZE_MAX / 2) {
      ++t_grow_failures;
      return -1;
    }
    cap *= 2;
  }
  if (cap != buf->capacity || !buf->data) {
    void* grown = std::realloc(buf->data, cap);
    if (!grown) {
      ++t_grow_failures;
      return -1;  // the old block and the record are untouched
    }
    buf->data = static_cast<uint8_t*>(grown);
    buf->capacity = cap;
  }
  std::memcpy(buf->data + buf->length, bytes, count);
  buf->length = need;
  return 0;
}

void escpos_buf_free(escpos_buf* buf) {
  if (!buf) return;
  std::free(buf->data);
  std::free(buf);
}
