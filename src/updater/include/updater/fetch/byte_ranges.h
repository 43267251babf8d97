#pragma once
// Byte-range replies (RFC 9110, section 14): the Content-Range header of a
// 206 reply, and the multipart/byteranges body that answers a request for
// several ranges, read as a stream of parts so that no part is ever held
// whole in memory.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvanta {

// "bytes {first}-{last}/{complete length or *}".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;                        // inclusive, >= first
  std::optional<std::uint64_t> complete_length;  // none for "*"
  bool operator==(const ContentRange&) const = default;
};

// A Content-Range value, or none when it is not a satisfied byte range
// ("bytes */1000" is the form of a 416 and gives none too).
std::optional<ContentRange> parse_content_range(std::string_view value);

// The boundary of a Content-Type "multipart/byteranges; boundary=..." (the
// parameter may be quoted), or none for any other media type or a missing or
// malformed boundary.
std::optional<std::string> byteranges_boundary(std::string_view content_type);

// Reads a multipart/byteranges body fed in pieces of any size. For each part
// it calls `on_part` with the part's Content-Range, then `on_bytes` with the
// part's bytes (in pieces); either may stop the body with its error, which
// feed() returns unchanged. The parser's own errors read
// "malformed multipart body: {what}".
class ByteRangesParser {
 public:
  using OnPart = std::function<Result<void>(const ContentRange&)>;
  using OnBytes = std::function<Result<void>(std::span<const char>)>;

  ByteRangesParser(std::string boundary, OnPart on_part, OnBytes on_bytes);

  [[nodiscard]] Result<void> feed(std::span<const char> bytes);
  // After the last piece: fails unless the closing delimiter has been read.
  [[nodiscard]] Result<void> finish() const;

 private:
  enum class State { Preamble, Headers, Body, AfterBody, Epilogue };
  [[nodiscard]] Result<void> take_line(std::string_view line);

  std::string delimiter_;  // "--" followed by the boundary
  OnPart on_part_;
  OnBytes on_bytes_;
  State state_ = State::Preamble;
  std::string line_;                   // the line being gathered
  std::size_t text_bytes_ = 0;         // of the preamble, a part's head, or what follows a part
  std::optional<ContentRange> range_;  // of the part whose headers are being read
  std::uint64_t body_left_ = 0;
};

}  // namespace orvanta
