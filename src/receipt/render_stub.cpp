// STUB: delete when the buffer, renderer and preview land.
#include "receipt/escpos.h"
#include <cstdlib>
// Each command array is declared with its exact length, so sizeof on one gives the number of bytes
// it holds.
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
// No buffer is ever created here: this returns null on every call.
escpos_buf* escpos_buf_new() { return nullptr; }
// Every append fails with -1, whatever the buffer, data or count.
int buf_append_raw(escpos_buf*, const void*, size_t) { return -1; }
// A null buffer is ignored; otherwise the data block is released before the struct that points to
// it.
void escpos_buf_free(escpos_buf* b) { if (b) { free(b->data); free(b); } }
// Rendering, filtering, filtered rendering and preview all return null, so every caller takes its
// failure path.
escpos_buf* escpos_render(const cJSON*, const cJSON*, int) { return nullptr; }
cJSON* escpos_filter_job_by_categories(const cJSON*, const char*, int, int) { return nullptr; }
escpos_buf* escpos_render_filtered(const cJSON*, const cJSON*, int, const char*, int, int) { return nullptr; }
// Writes only a terminating NUL, leaving out as an empty string.
void format_timestamp(const char*, char out[64]) { out[0] = 0; }
char* escpos_render_preview(const cJSON*, const cJSON*, int) { return nullptr; }
