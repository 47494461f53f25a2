/*
 * Checks the growable escpos_buf. A new buffer starts empty with 4096 bytes of capacity. An append
 * that overflows it doubles the capacity until the data fits and keeps the bytes already held.
 * Zero-length appends change nothing. An append too large to allocate returns -1 and leaves the
 * length, the capacity and the data pointer as they were.
 */
#include "receipt/escpos.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

TEST(EscposBuf, NewBufferHas4096BytesAndIsEmpty) {
  escpos_buf_ptr buf(escpos_buf_new());
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->length, 0u);
  EXPECT_EQ(buf->capacity, 4096u);
}

TEST(EscposBuf, GrowsByDoublingAndKeepsContent) {
  escpos_buf_ptr buf(escpos_buf_new());
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(buf_append_raw(buf.get(), "AB", 2), 0);
  std::vector<uint8_t> big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(buf_append_raw(buf.get(), big.data(), big.size()), 0);
  EXPECT_EQ(buf->length, 5002u);
  // 2 + 5000 = 5002 bytes exceed 4096, so the capacity doubles once to 8192, which is already
  // enough.
  EXPECT_EQ(buf->capacity, 8192u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), 2), "AB");
  EXPECT_EQ(std::vector<uint8_t>(buf->data + 2, buf->data + 5002), big);

  // Fresh buffer, one append of 5000 bytes: a single doubling.
  escpos_buf_ptr fresh(escpos_buf_new());
  ASSERT_EQ(buf_append_raw(fresh.get(), big.data(), 5000), 0);
  EXPECT_EQ(fresh->length, 5000u);
  EXPECT_EQ(fresh->capacity, 8192u);
  // Exactly filling the capacity does not grow it.
  escpos_buf_ptr exact(escpos_buf_new());
  std::vector<uint8_t> full(4096, 0x0A);
  ASSERT_EQ(buf_append_raw(exact.get(), full.data(), full.size()), 0);
  // Growth happens only when the needed length exceeds the capacity, so 4096 bytes into 4096 keeps
  // it.
  EXPECT_EQ(exact->capacity, 4096u);
}

TEST(EscposBuf, ZeroBytesAndNullAreHarmless) {
  escpos_buf_ptr buf(escpos_buf_new());
  ASSERT_EQ(buf_append_raw(buf.get(), "x", 0), 0);
  ASSERT_EQ(buf_append_raw(buf.get(), nullptr, 0), 0);
  EXPECT_EQ(buf->length, 0u);
  EXPECT_EQ(buf->capacity, 4096u);
  // Freeing a null buffer must not crash.
  escpos_buf_free(nullptr);
}

TEST(EscposBuf, FailedGrowthLeavesBufferUnchanged) {
  escpos_buf_ptr buf(escpos_buf_new());
  ASSERT_EQ(buf_append_raw(buf.get(), "abc", 3), 0);
  uint8_t* data = buf->data;
  // No allocation can hold this; the size arithmetic must not wrap either.
  for (size_t huge : {SIZE_MAX, SIZE_MAX - 2, SIZE_MAX / 2 + 1}) {
    // With 3 bytes held, SIZE_MAX - 2 more sum to SIZE_MAX + 1, which wraps to 0 in size_t, and
    // SIZE_MAX wraps to 2. SIZE_MAX / 2 + 1 needs a capacity above half the range, which doubling
    // from 4096 can only pass by wrapping.
    EXPECT_EQ(buf_append_raw(buf.get(), "z", huge), -1) << huge;
    EXPECT_EQ(buf->length, 3u);
    EXPECT_EQ(buf->capacity, 4096u);
    EXPECT_EQ(buf->data, data);
  }
  // The buffer still accepts ordinary appends after the refused ones.
  EXPECT_EQ(buf_append_raw(buf.get(), "d", 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), buf->length), "abcd");
}
