// Receipt rendering: the ESC/POS byte buffer and commands, the renderer,
// the HTML preview, the logo raster and the CJK text raster.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <memory>

struct escpos_buf {
  uint8_t* data;
  size_t length;
  size_t capacity;
};

extern const uint8_t CMD_INIT[2];
extern const uint8_t CMD_ALIGN_LEFT[3];
extern const uint8_t CMD_ALIGN_CENTER[3];
extern const uint8_t CMD_ALIGN_RIGHT[3];
extern const uint8_t CMD_DOUBLE_SIZE[3];
extern const uint8_t CMD_NORMAL_SIZE[3];
extern const uint8_t CMD_BOLD_ON[3];
extern const uint8_t CMD_BOLD_OFF[3];
extern const uint8_t CMD_FEED_5[3];
extern const uint8_t CMD_CUT_PAPER[3];
extern const uint8_t CMD_RASTER[4];

// A new buffer with 4096 bytes allocated and length 0, or null.
escpos_buf* escpos_buf_new();
// Appends count bytes; 0 on success, -1 (buffer unchanged) when it cannot grow.
int buf_append_raw(escpos_buf* buf, const void* bytes, size_t count);
void escpos_buf_free(escpos_buf* buf);

struct escpos_buf_deleter {
  void operator()(escpos_buf* b) const { escpos_buf_free(b); }
};
using escpos_buf_ptr = std::unique_ptr<escpos_buf, escpos_buf_deleter>;

// Renderer.
escpos_buf* escpos_render(const cJSON* layout, const cJSON* order, int width);
cJSON* escpos_filter_job_by_categories(const cJSON* order, const char* categories, int count, int stride);
escpos_buf* escpos_render_filtered(const cJSON* layout, const cJSON* order, int width, const char* categories,
                                   int count, int stride);
void format_timestamp(const char* timestamp, char out[64]);

// HTML preview: a new NUL-terminated text (free()), or null.
char* escpos_render_preview(const cJSON* layout, const cJSON* order, int width);

// Logo raster.
int image_render_logo(escpos_buf* buf, const char* path, int width_chars);

// CJK text raster.
int cjk_text_init(const char* font_path);
void cjk_text_shutdown();
int cjk_text_needs_raster(const char* line);
int cjk_render_text_line(escpos_buf* buf, const char* line, int width_dots, int pixel_height);
