#pragma once
// Numbers as little-endian bytes whatever the machine: the byte order of the
// launcher's binary files (chunk indexes, the verified-state record), so that
// a file reads the same on every system.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta {

// Appends the low `width` bytes of `v` (1 to 8), the lowest first.
inline void put_le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put_u32(std::string& out, std::uint32_t v) { put_le(out, v, 4); }
inline void put_u64(std::string& out, std::uint64_t v) { put_le(out, v, 8); }

// The `width`-byte number (1 to 8) at `at` of `bytes`, which must hold it.
inline std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace orvanta
