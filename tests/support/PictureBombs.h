// Pictures that claim many pixels from a few bytes, as a caller may upload them: a GIF whose
// logical screen surrounds a 1 x 1 frame (the screen outside the frame is transparent), and
// RLE BMPs whose run data leaves pixels out (they keep colour index 0).
#pragma once

#include <cstdint>
#include <string>

namespace quarn::test_support {

inline void PutLe16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF), s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A GIF whose AWidth x AHeight screen (colour table black, white) has one white pixel at
// its top left, the only frame, and nothing else.
inline std::string ScreenGif(uint16_t AWidth, uint16_t AHeight) {
  std::string s = "GIF89a";
  s += std::string(7, '\0');
  PutLe16(s, 6, AWidth);
  PutLe16(s, 8, AHeight);
  s[10] = static_cast<char>(0x80);  // a global colour table of two entries
  s += std::string("\0\0\0\xFF\xFF\xFF", 6);
  s += std::string("\x2C\0\0\0\0\x01\0\x01\0\0", 10);  // the 1 x 1 frame at (0, 0)
  s += std::string("\x02\x02\x4C\x01\0\x3B", 6);          // its one pixel (index 1), the end
  return s;
}

// An 8-bit RLE BMP of AWidth x AHeight pixels with two colours, white (index 0) and red
// (index 1), whose run data is ARuns.
inline std::string RleBmp(int32_t AWidth, int32_t AHeight, const std::string& ARuns) {
  std::string s(14 + 40 + 8, '\0');
  s[0] = 'B', s[1] = 'M';
  PutLe32(s, 10, 14 + 40 + 8);
  PutLe32(s, 14, 40);
  PutLe32(s, 18, static_cast<uint32_t>(AWidth));
  PutLe32(s, 22, static_cast<uint32_t>(AHeight));
  PutLe16(s, 26, 1);
  PutLe16(s, 28, 8);
  PutLe32(s, 30, 1);  // RLE8
  PutLe32(s, 46, 2);  // two colours
  s[54] = s[55] = s[56] = static_cast<char>(0xFF);
  s[60] = static_cast<char>(0xFF);
  s += ARuns;
  PutLe32(s, 2, static_cast<uint32_t>(s.size()));
  return s;
}

// Run data that ends the bitmap at once: every pixel white.
inline std::string RleEnded() { return std::string("\0\x01", 2); }

// Run data for one red pixel in the bottom left corner and one in the top right of an
// AWidth x AHeight bitmap (rows are stored bottom-up), moved between by deltas, then the end.
inline std::string RleTwoCorners(int32_t AWidth, int32_t AHeight) {
  std::string runs("\x01\x01", 2);
  for (int32_t dx = AWidth - 2, dy = AHeight - 1; dx > 0 || dy > 0;) {
    const int32_t x = dx < 255 ? dx : 255, y = dy < 255 ? dy : 255;
    runs += std::string("\0\x02", 2) + static_cast<char>(x) + static_cast<char>(y);
    dx -= x, dy -= y;
  }
  return runs + std::string("\x01\x01\0\x01", 4);
}

}  // namespace quarn::test_support
