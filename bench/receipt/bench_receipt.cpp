// Receipts per second: the sample order with the default layout, as text only, with the
// footer logo, with five CJK item lines, and a receipt carrying a 576 x 400-dot logo.
#include "core/json_util.h"
#include "core/log.h"
#include "receipt/escpos.h"
#include "receipt_fixtures.h"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Paths are fixed at build time from KC_SOURCE_DIR.
const std::string kResources = std::string(KC_SOURCE_DIR) + "/resources";
const std::string kFooterLogo = kResources + "/kestrova_print_logo.png";
const std::string kFont = kResources + "/fonts/NotoSansCJK-SC-Subset.otf";

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// bytes keeps the size of the last render only. The rate counter divides iterations by elapsed
// time to give receipts per second. A failed render skips the benchmark and returns at once.
void render_loop(benchmark::State& state, const cJSON* layout, const cJSON* order, int width, const char* footer) {
  size_t bytes = 0;
  for (auto _ : state) {
    escpos_buf* buf = escpos_render_with_footer_logo(layout, order, width, footer);
    if (!buf) {
      state.SkipWithError("render failed");
      return;
    }
    bytes = buf->length;
    benchmark::DoNotOptimize(buf->data);
    escpos_buf_free(buf);
  }
  state.counters["receipts/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["bytes/receipt"] = static_cast<double>(bytes);
}

// state.range(0) is the paper width in characters, run once with 48 and once with 32.
void BM_TextReceipt(benchmark::State& state) {
  cjson_ptr layout(cJSON_Parse(kDefaultLayoutJson)), order(cJSON_Parse(kSampleOrderJson));
  render_loop(state, layout.get(), order.get(), static_cast<int>(state.range(0)), "");
}
BENCHMARK(BM_TextReceipt)->Arg(48)->Arg(32);

void BM_TextPreview(benchmark::State& state) {
  cjson_ptr layout(cJSON_Parse(kDefaultLayoutJson)), order(cJSON_Parse(kSampleOrderJson));
  for (auto _ : state) {
    // The preview is HTML, released with free.
    char* html = escpos_render_preview(layout.get(), order.get(), 48);
    benchmark::DoNotOptimize(html);
    free(html);
  }
  state.counters["previews/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextPreview);

void BM_ReceiptWithFooterLogo(benchmark::State& state) {
  // Skipped rather than failed when the logo file is absent.
  if (!readable(kFooterLogo)) {
    state.SkipWithError("resources/kestrova_print_logo.png missing");
    return;
  }
  cjson_ptr layout(cJSON_Parse(kDefaultLayoutJson)), order(cJSON_Parse(kSampleOrderJson));
  render_loop(state, layout.get(), order.get(), 48, kFooterLogo.c_str());
}
BENCHMARK(BM_ReceiptWithFooterLogo);

void BM_ReceiptFiveCjkItems(benchmark::State& state) {
  // The font must load before CJK names can render, and it is unloaded after the loop.
  if (cjk_text_init(kFont.c_str()) != 0) {
    state.SkipWithError("CJK font missing");
    return;
  }
  cjson_ptr layout(cJSON_Parse(kDefaultLayoutJson)), order(cJSON_Parse(kSampleOrderJson));
  cJSON* items = cJSON_CreateArray();
  // Five names as UTF-8 byte escapes, two of them followed by ASCII text.
  const char* names[5] = {"\xE7\x89\x9B\xE8\x82\x89\xE9\x9D\xA2", "\xE5\xAF\xBF\xE5\x8F\xB8 sushi",
                          "\xEB\xB9\x84\xEB\xB9\x94\xEB\xB0\xA5", "\xE9\xA5\xBA\xE5\xAD\x90 x12",
                          "\xE3\x83\xA9\xE3\x83\xBC\xE3\x83\xA1\xE3\x83\xB3"};
  for (const char* name : names) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "item_name", name);
    cJSON_AddNumberToObject(item, "quantity", 1);
    cJSON_AddNumberToObject(item, "unit_price", 12.5);
    cJSON_AddItemToArray(items, item);
  }
  // Replacing the item frees the old items array, and the order then owns the new one.
  cJSON_ReplaceItemInObjectCaseSensitive(order.get(), "items", items);
  render_loop(state, layout.get(), order.get(), 48, "");
  cjk_text_shutdown();
}
BENCHMARK(BM_ReceiptFiveCjkItems);

void BM_Logo576x400(benchmark::State& state) {
  // A 576 x 400 grey gradient with a black frame, printed at 72 characters = 576 dots.
  const std::string path = "/tmp/kc_bench_logo_576x400_" + std::to_string(getpid()) + ".png";
  // One grey byte per pixel. An 8-pixel black frame surrounds a diagonal gradient: pixel (100, 50)
  // gets 150.
  std::vector<unsigned char> px(576 * 400);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 576; ++x)
      px[static_cast<size_t>(y * 576 + x)] =
          (x < 8 || y < 8 || x >= 568 || y >= 392) ? 0 : static_cast<unsigned char>((x + y) % 256);
  // One channel, with a row stride of 576 bytes.
  if (!stbi_write_png(path.c_str(), 576, 400, 1, px.data(), 576)) {
    state.SkipWithError("cannot write the test image");
    return;
  }
  // The layout holds only a logo block, so the time is mostly the image path.
  std::string layout_text = R"([{"type":"logo","image_path":")" + path + R"("}])";
  cjson_ptr layout(cJSON_Parse(layout_text.c_str())), order(cJSON_Parse(kSampleOrderJson));
  render_loop(state, layout.get(), order.get(), 72, "");
  // Removed after the run. The name carries the pid so parallel runs do not share the file.
  unlink(path.c_str());
}
BENCHMARK(BM_Logo576x400);

// The logo and CJK paths log one INFO line per image; keep the figures readable.
struct quiet_logs {
  // The global is built during static initialisation, before any benchmark runs, so the level is
  // already WARN when they start.
  quiet_logs() { log_set_level(KC_LOG_WARN); }
} g_quiet;

}  // namespace
