// Logo raster: decoding, nearest-neighbour scaling, bit packing, the GS v 0
// framing, refused formats and sizes, and the split of very tall images.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "receipt/escpos.h"
#include "support/sandbox.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

using bytes = std::vector<uint8_t>;

bytes contents(const escpos_buf* b) { return bytes(b->data, b->data + b->length); }

escpos_buf_ptr new_buf() {
  escpos_buf_ptr b(escpos_buf_new());
  EXPECT_TRUE(b);
  return b;
}

std::string write_grey_png(const sandbox_dir& dir, const std::string& name, int w, int h,
                           const std::vector<uint8_t>& px) {
  std::string path = dir.file(name);
  EXPECT_NE(stbi_write_png(path.c_str(), w, h, 1, px.data(), w), 0);
  return path;
}

// The bytes image_render_logo appends for one raster of bpr x rows.
bytes framed(int bpr, int rows, const bytes& data) {
  bytes out = {0x1B, 0x61, 0x01, 0x1D, 0x76, 0x30, 0x00};
  out.push_back(bpr & 0xFF);
  out.push_back((bpr >> 8) & 0xFF);
  out.push_back(rows & 0xFF);
  out.push_back((rows >> 8) & 0xFF);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), {0x1B, 0x61, 0x00});
  return out;
}

struct render_result {
  int rc;
  bytes out;
  std::string log;
};

render_result render(const std::string& path, int width_chars) {
  auto b = new_buf();
  testing::internal::CaptureStderr();
  int rc = image_render_logo(b.get(), path.c_str(), width_chars);
  std::string log = testing::internal::GetCapturedStderr();
  return {rc, contents(b.get()), log};
}

TEST(ImageRaster, ScalesToWidthAndFramesOneCentredRaster) {
  sandbox_dir dir;
  struct scase {
    const char* name;
    int w, h;
    uint8_t grey;
    int width_chars;
    int expect_rows;
    uint8_t expect_byte;
  } cases[] = {
      {"1x1 grey 127 prints solid", 1, 1, 127, 48, 384, 0xFF},
      {"1x1 grey 128 stays white", 1, 1, 128, 48, 384, 0x00},
      {"100x50 at 48 chars", 100, 50, 0, 48, 192, 0xFF},
      {"16 chars gives 16 bytes per row", 40, 20, 255, 16, 64, 0x00},
      {"rows truncate toward zero", 3, 2, 0, 1, 5, 0xFF},  // 8 * 2 / 3 = 5.33
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = write_grey_png(dir, "img.png", c.w, c.h, std::vector<uint8_t>(size_t(c.w) * c.h, c.grey));
    auto r = render(path, c.width_chars);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, framed(c.width_chars, c.expect_rows,
                            bytes(size_t(c.width_chars) * c.expect_rows, c.expect_byte)));
    char expect_log[256];
    snprintf(expect_log, sizeof expect_log, "Logo rendered: %s (%dx%d -> %dx%d, %d bytes)", path.c_str(), c.w, c.h,
             c.width_chars * 8, c.expect_rows, c.width_chars * c.expect_rows);
    EXPECT_NE(r.log.find(expect_log), std::string::npos) << r.log;
  }
}

TEST(ImageRaster, PacksLeftmostPixelIntoBitSevenAndSamplesNearestNeighbour) {
  sandbox_dir dir;
  // 16 x 4 source at 1 char (8 dots): every target pixel (x, y) takes the
  // source pixel (2x, 2y), so only even columns of rows 0 and 2 matter.
  std::vector<uint8_t> px(16 * 4, 255);
  auto set = [&](int x, int y, uint8_t v) { px[size_t(y) * 16 + x] = v; };
  set(0, 0, 0);     // -> bit 7 of row 0
  set(1, 0, 0);     // odd column: skipped
  set(14, 0, 100);  // -> bit 0 of row 0
  set(6, 2, 127);   // -> bit 4 of row 1 (127 is still a dot)
  set(8, 2, 128);   // 128 is white
  set(4, 1, 0);     // odd row: skipped
  auto r = render(write_grey_png(dir, "p.png", 16, 4, px), 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, framed(1, 2, {0x81, 0x10}));
}

TEST(ImageRaster, ReadsJpegAndBmpAndDropsAlpha) {
  sandbox_dir dir;
  // Transparent pixels that store black print black; white opaque stays white.
  std::vector<uint8_t> rgba = {0, 0, 0, 0, 255, 255, 255, 255};
  std::string png = dir.file("alpha.png");
  ASSERT_NE(stbi_write_png(png.c_str(), 2, 1, 4, rgba.data(), 8), 0);
  std::vector<uint8_t> black(8 * 8, 0);
  std::string bmp = dir.file("black.bmp"), jpg = dir.file("black.jpg");
  ASSERT_NE(stbi_write_bmp(bmp.c_str(), 8, 8, 1, black.data()), 0);
  ASSERT_NE(stbi_write_jpg(jpg.c_str(), 8, 8, 1, black.data(), 95), 0);

  auto r = render(png, 1);  // 8 x 4 dots: left half black
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, framed(1, 4, bytes(4, 0xF0)));
  for (const auto& p : {bmp, jpg}) {
    SCOPED_TRACE(p);
    r = render(p, 2);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, framed(2, 16, bytes(32, 0xFF)));
  }
}

TEST(ImageRaster, UnusableFilesAppendNothing) {
  sandbox_dir dir;
  // A valid 1x1 GIF: stb_image could read it, but this build carries no GIF decoder.
  const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF,
                         0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
  std::string gif_path = dir.file("logo.gif");
  write_file(gif_path, std::string(reinterpret_cast<const char*>(gif), sizeof gif));
  std::string junk = dir.file("junk.png");
  write_file(junk, "\x89PNG\r\n\x1a\nnot really");
  for (const auto& p : {gif_path, junk, dir.file("missing.png")}) {
    SCOPED_TRACE(p);
    auto r = render(p, 48);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.log.find("[image] WARN: Cannot load image: " + p), std::string::npos) << r.log;
  }

  auto b = new_buf();
  EXPECT_EQ(image_render_logo(nullptr, gif_path.c_str(), 48), -1);
  EXPECT_EQ(image_render_logo(b.get(), nullptr, 48), -1);
  EXPECT_EQ(image_render_logo(b.get(), "", 48), -1);
  EXPECT_EQ(b->length, 0u);
}

TEST(ImageRaster, NoRowsGivesAnEmptyRasterHeader) {
  sandbox_dir dir;
  auto square = write_grey_png(dir, "sq.png", 4, 4, std::vector<uint8_t>(16, 0));
  auto wide = write_grey_png(dir, "wide.png", 1000, 1, std::vector<uint8_t>(1000, 0));
  struct {
    std::string path;
    int width_chars;
    int expect_bpr;
  } cases[] = {{square, 0, 0}, {square, -3, 0}, {wide, 1, 1}};  // 8 * 1 / 1000 = 0 rows
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width_chars);
    auto r = render(c.path, c.width_chars);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, framed(c.expect_bpr, 0, {}));
  }
}

// A source whose rows alternate black and white, so any row lost or repeated
// at a raster boundary shows.
std::vector<uint8_t> striped_column(int h) {
  std::vector<uint8_t> px(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) px[size_t(y)] = (y % 2) ? 255 : 0;
  return px;
}

TEST(ImageRaster, TallImagesSplitIntoRastersOfAtMost65535Rows) {
  sandbox_dir dir;
  // 1 x 10000 at 1 char: 8 x 80000 dots, each source row eight target rows.
  auto r = render(write_grey_png(dir, "tall.png", 1, 10000, striped_column(10000)), 1);
  ASSERT_EQ(r.rc, 0);
  bytes rows(80000);
  for (int y = 0; y < 80000; ++y) rows[size_t(y)] = ((y / 8) % 2) ? 0x00 : 0xFF;

  bytes expect = {0x1B, 0x61, 0x01};
  size_t first = 0;
  for (int n : {65535, 80000 - 65535}) {
    expect.insert(expect.end(), {0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, uint8_t(n & 0xFF), uint8_t(n >> 8)});
    expect.insert(expect.end(), rows.begin() + first, rows.begin() + first + n);
    first += size_t(n);
  }
  expect.insert(expect.end(), {0x1B, 0x61, 0x00});
  EXPECT_EQ(r.out, expect);
  EXPECT_NE(r.log.find("-> 8x80000, 80000 bytes)"), std::string::npos) << r.log;
}

TEST(ImageRaster, RefusesRastersOver16MiB) {
  sandbox_dir dir;
  // 1 x h at 64 chars: 512 x 512h dots, 64 bytes per row: h = 512 is exactly 16 MiB.
  auto at_limit = write_grey_png(dir, "limit.png", 1, 512, striped_column(512));
  auto over = write_grey_png(dir, "over.png", 1, 513, striped_column(513));

  auto r = render(at_limit, 64);
  EXPECT_EQ(r.rc, 0);
  // 262144 rows: four rasters of 65535 rows and one of 4.
  EXPECT_EQ(r.out.size(), 3 + 5 * 8 + 16u * 1024 * 1024 + 3);

  r = render(over, 64);
  EXPECT_EQ(r.rc, -1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.log.find("[image] ERROR: Image too large to print: " + over), std::string::npos) << r.log;

  // A row wider than the 16-bit bytes-per-row field is refused as well.
  r = render(at_limit, 65536);
  EXPECT_EQ(r.rc, -1);
  EXPECT_TRUE(r.out.empty());
}

TEST(ImageRaster, AppendsAfterWhatTheBufferHolds) {
  sandbox_dir dir;
  auto path = write_grey_png(dir, "dot.png", 1, 1, {0});
  auto b = new_buf();
  ASSERT_EQ(buf_append_raw(b.get(), "AB", 2), 0);
  ASSERT_EQ(image_render_logo(b.get(), path.c_str(), 1), 0);
  bytes expect = {'A', 'B'};
  auto logo = framed(1, 8, bytes(8, 0xFF));
  expect.insert(expect.end(), logo.begin(), logo.end());
  EXPECT_EQ(contents(b.get()), expect);
}

}  // namespace
