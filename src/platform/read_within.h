#pragma once
// The part of read_plain_file (file_stamp.h) that every system does the same
// way, over each system's open and read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"

namespace orvanta::platform::detail {

// What `read(buffer, size)` gives (Result<std::size_t>: up to `size` bytes,
// 0 at the end) until its end, of a file `length` bytes long when it was
// opened. The length may change while it is read: no more than `max_bytes`
// is ever kept. Fails with "longer than {max_bytes} bytes", or with read's
// error text.
template <class Read>
Result<std::string> read_within(std::uint64_t length, std::size_t max_bytes, Read&& read) {
  const auto longer = [max_bytes] { return fail("longer than " + std::to_string(max_bytes) + " bytes"); };
  if (length > max_bytes) return longer();
  // One byte more than the limit is asked for, to see a file that grew.
  std::string out(static_cast<std::size_t>(length) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > max_bytes) return longer();
      out.resize(std::min<std::size_t>(max_bytes + 1, out.size() + 65536));
    }
    auto got = read(out.data() + have, out.size() - have);
    if (!got) return fail(std::move(got).error());
    if (*got == 0) break;
    have += *got;
  }
  if (have > max_bytes) return longer();
  out.resize(have);
  return out;
}

}  // namespace orvanta::platform::detail
