// Renders whose buffer cannot grow: run with a limited address space in a child
// process, so the growth that a large document needs fails for real.
#include "receipt/escpos.h"

#include "core/json_util.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long vm_size_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmSize:", 7) == 0) kb = std::strtol(line + 7, nullptr, 10);
  }
  std::fclose(f);
  return kb * 1024;
}

// Leaves room for headroom bytes (32 MiB unless told) more than the process uses now.
void limit_address_space(long headroom = 32L << 20) {
  rlimit rl{};
  rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(vm_size_bytes()) + static_cast<rlim_t>(headroom);
  if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(3);
}

TEST(AllocationFailure, ReceiptWhoseBufferCannotGrowIsNull) {
  EXPECT_EXIT(
      {
        // A 48 MiB text line needs a 64 MiB buffer.
        cjson_ptr layout(cJSON_CreateArray());
        cJSON* text = cJSON_CreateObject();
        cJSON_AddStringToObject(text, "type", "text");
        std::string content(48u << 20, 'x');
        cJSON_AddStringToObject(text, "content", content.c_str());
        content.clear();
        content.shrink_to_fit();
        cJSON_AddItemToArray(layout.get(), text);
        cjson_ptr order(cJSON_CreateObject());
        limit_address_space();
        escpos_buf* buf = escpos_render_with_footer_logo(layout.get(), order.get(), 48, "");
        std::_Exit(buf == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AllocationFailure, RenderStillWorksWithinTheLimit) {
  EXPECT_EXIT(
      {
        cjson_ptr layout(cJSON_Parse(R"([{"type":"text","content":"small"}])"));
        cjson_ptr order(cJSON_CreateObject());
        limit_address_space();
        escpos_buf* buf = escpos_render_with_footer_logo(layout.get(), order.get(), 48, "");
        std::_Exit(buf != nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AllocationFailure, PreviewWhoseBufferCannotGrowIsNull) {
  EXPECT_EXIT(
      {
        // A million empty lines need over 50 MB of HTML.
        cjson_ptr layout(cJSON_Parse(R"([{"type":"empty_line","count":1000000}])"));
        cjson_ptr order(cJSON_CreateObject());
        limit_address_space();
        char* html = escpos_render_preview(layout.get(), order.get(), 48);
        std::_Exit(html == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AllocationFailure, RasterStripThatCannotBePackedIsRefused) {
  EXPECT_EXIT(
      {
        // 8192 bytes per row x 8192 rows: 64 MiB of packed strip, with 4 MiB to spare.
        escpos_buf* buf = escpos_buf_new();
        uint8_t canvas[64];
        std::memset(canvas, 200, sizeof canvas);
        limit_address_space(4L << 20);
        const int rc = flush_strip(buf, canvas, sizeof canvas, 8 * 8192, 8192, 8192);
        bool cleared = true;
        for (uint8_t v : canvas) cleared = cleared && v == 0;
        std::_Exit(rc == -1 && buf->length == 0 && cleared ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
