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
inline constexpr char NOTE_PREFIX[] = "Note: ";

// A new receipt for the order (null when the order is null or the buffer cannot grow).
escpos_buf* escpos_render(const cJSON* layout, const cJSON* order, int width);
// escpos_render with the footer logo read from footer_logo_path instead of the
// resource folder beside the executable; null or "" leaves the footer image out.
escpos_buf* escpos_render_with_footer_logo(const cJSON* layout, const cJSON* order, int width,
                                           const char* footer_logo_path);
cJSON* escpos_filter_job_by_categories(const cJSON* order, const char* categories, int count, int stride);
escpos_buf* escpos_render_filtered(const cJSON* layout, const cJSON* order, int width, const char* categories,
                                   int count, int stride);
void format_timestamp(const char* timestamp, char out[64]);
// Text emission used by the sections; each returns 0, or -1 when the buffer could not grow.
int emit_align(escpos_buf* buf, const char* align);
int emit_text_line(escpos_buf* buf, const char* text, int width);
int emit_one_segment(escpos_buf* buf, const char* line, int width);

// HTML preview: a new NUL-terminated text (free()), or null.
char* escpos_render_preview(const cJSON* layout, const cJSON* order, int width);

// Logo raster.
int image_render_logo(escpos_buf* buf, const char* path, int width_chars);

// CJK text raster.
int cjk_text_init(const char* font_path);
void cjk_text_shutdown();
int cjk_text_needs_raster(const char* line);
int cjk_render_text_line(escpos_buf* buf, const char* line, int width_dots, int pixel_height);
// Appends one GS v 0 strip of rows x bytes_per_row bytes taken from a canvas of
// one grey level per dot (stride dots per row; a dot of 128 or more prints),
// then clears the canvas. 0, or -1 when the buffer could not grow.
int flush_strip(escpos_buf* buf, uint8_t* canvas, size_t canvas_size, int stride, int bytes_per_row, int rows);
// Appends the line unchanged and a line feed. 0, or -1 (buffer unchanged) when it could not grow.
int emit_raw_fallback(escpos_buf* buf, const char* line);
