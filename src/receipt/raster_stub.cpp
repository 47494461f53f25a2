// STUB: delete when the logo and CJK rasters land.
#include "receipt/escpos.h"
int image_render_logo(escpos_buf*, const char*, int) { return -1; }
int cjk_text_init(const char*) { return -1; }
void cjk_text_shutdown() {}
int cjk_text_needs_raster(const char*) { return 0; }
int cjk_render_text_line(escpos_buf*, const char*, int, int) { return -1; }
