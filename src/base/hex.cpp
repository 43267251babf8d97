/*
 * Writes each byte as two digits, the high four bits first, so 0x3A becomes "3a".
 */
#include "base/hex.h"

namespace orvanta {

std::string encode_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace orvanta
