// Test data made of bytes: content that a byte-for-byte comparison can tell apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn::test_support {

// Bytes that differ by position and seed (every byte value occurs).
inline std::string PatternBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

}  // namespace quarn::test_support
