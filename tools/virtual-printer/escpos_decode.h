// Decoder of the ESC/POS streams the agent writes: a plain-text transcript
// with commands and rasters marked, and a picture of the paper.
//
// Transcript: printable bytes (and UTF-8) are copied as they are, LF is a
// line break, commands appear in braces where they occur:
//   {INIT}  {ALIGN left|center|right}  {SIZE WxH}  {BOLD on|off}
//   {FEED n}\n  {CUT full|partial}\n  {RASTER <dots>x<rows>}\n
// A raster that the stream ends inside is marked "truncated"; any other
// command or control byte is shown as {?<hex bytes>} and decoding goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct escpos_paper {
  int width = 0;                // dots
  int height = 0;               // rows
  std::vector<uint8_t> pixels;  // width x height grey levels, 255 is paper, 0 is ink
};

struct escpos_decode_options {
  // Text columns of the paper at 8 dots per character; 0 takes the longest
  // text line of the stream. The paper is never narrower than its widest raster.
  int width_chars = 0;
  std::string font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  std::string bold_font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
  bool draw_paper = true;
};

struct escpos_decoded {
  std::string transcript;
  escpos_paper paper;
  int rasters = 0;   // GS v 0 images seen
  int cuts = 0;      // GS V commands seen
  int unknown = 0;   // commands and control bytes shown as {?..}
  bool paper_clipped = false;  // the picture reached its size limit
};

escpos_decoded escpos_decode(const uint8_t* data, size_t size, const escpos_decode_options& options = {});

// Writes the paper as an 8-bit greyscale PNG; 0 on success, -1 on failure.
int escpos_write_png(const escpos_paper& paper, const std::string& path);
