/*
 * Takes apart HTTP multipart/byteranges replies as they stream in, without holding a whole part in
 * memory. byteranges_boundary gets the boundary from the Content-Type, and a ByteRangesParser
 * built with it is fed the body in pieces of any size. Text around the parts is gathered into
 * lines that drive a state machine, while part bytes go straight to the on_bytes callback, counted
 * down from the length in the part's Content-Range. After the last piece the caller needs
 * finish(), since feed() alone cannot tell a cut-off body from one still under way.
 */
#include "updater/fetch/byte_ranges.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"

namespace orvanta {
namespace {

// Lines of the preamble and of a part's head are short; anything longer is
// not a byte-range reply, and reading it must not grow without bound.
constexpr std::size_t kMaxLine = 1024;
// Limits for a stretch of text as a whole: many short lines without a delimiter, or a head with
// endless fields, would each pass kMaxLine.
constexpr std::size_t kMaxPreamble = 4096;
constexpr std::size_t kMaxHead = 4096;

// Leading decimal digits of `s` as a number; none for no digits or overflow.
std::optional<std::uint64_t> take_number(std::string_view& s) {
  std::size_t n = 0;
  std::uint64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    const unsigned digit = static_cast<unsigned>(s[n] - '0');
    // Tested before multiplying, so v cannot wrap. At v = 1844674407370955161 a 5 still fits and
    // gives UINT64_MAX, but for a 6 the bound drops to 1844674407370955160 and the number is
    // refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
    ++n;
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// `s` without trailing blanks: the transport padding a delimiter line may carry.
std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<void> malformed(std::string_view what) { return fail("malformed multipart body: " + std::string(what)); }

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  std::string_view s = value;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  s = trim_right(s);
  if (s.size() < 6 || !iequals(s.substr(0, 5), "bytes") || (s[5] != ' ' && s[5] != '\t')) return std::nullopt;
  s.remove_prefix(6);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  ContentRange range;
  const auto first = take_number(s);
  if (!first || !take(s, '-')) return std::nullopt;
  const auto last = take_number(s);
  if (!last || !take(s, '/') || *last < *first) return std::nullopt;
  range.first = *first;
  range.last = *last;
  // With an unknown total, complete_length keeps its default and there is nothing to check last
  // against.
  if (s == "*") return range;
  const auto complete = take_number(s);
  if (!complete || !s.empty() || *last >= *complete) return std::nullopt;
  range.complete_length = *complete;
  return range;
}

std::optional<std::string> byteranges_boundary(std::string_view content_type) {
  std::string_view s = content_type;
  const std::size_t semicolon = s.find(';');
  if (!iequals(trim(s.substr(0, semicolon)), "multipart/byteranges") || semicolon == std::string_view::npos) {
    return std::nullopt;
  }
  s.remove_prefix(semicolon + 1);
  while (!s.empty()) {
    std::size_t end = s.find(';');
    // A quoted value may hold a semicolon.
    const std::size_t equals = s.find('=');
    if (equals != std::string_view::npos && equals < end) {
      std::size_t v = equals + 1;
      while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
      // With an unclosed quote the inner find returns npos and so does the outer one: the
      // parameter runs to the end of the value, and a boundary is then refused below for its lone
      // quote.
      if (v < s.size() && s[v] == '"') end = s.find(';', s.find('"', v + 1));
    }
    const std::string_view param = s.substr(0, end);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(param.substr(0, eq)), "boundary")) {
      std::string boundary = trim(param.substr(eq + 1));
      if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
      } else if (boundary.find('"') != std::string::npos) {
        return std::nullopt;
      }
      // RFC 2046: 1 to 70 characters.
      if (boundary.empty() || boundary.size() > 70) return std::nullopt;
      return boundary;
    }
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return std::nullopt;
}

ByteRangesParser::ByteRangesParser(std::string boundary, OnPart on_part, OnBytes on_bytes)
    : delimiter_("--" + std::move(boundary)), on_part_(std::move(on_part)), on_bytes_(std::move(on_bytes)) {}

// Handles one complete line, which may end in LF or CRLF. Only the lines of a head and the
// delimiters matter; other preamble text is skipped.
Result<void> ByteRangesParser::take_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  switch (state_) {
    case State::Preamble:
    case State::AfterBody: {
      const std::string_view padded = trim_right(line);
      if (padded == delimiter_) {
        state_ = State::Headers;
        // The head gets its own allowance, and the range of the part before must not stand in for
        // one this part lacks.
        text_bytes_ = 0;
        range_.reset();
      } else if (padded.size() == delimiter_.size() + 2 && padded.starts_with(delimiter_) && padded.ends_with("--")) {
        // The closing delimiter is the usual one plus two dashes. From here on feed() ignores
        // whatever it is given.
        state_ = State::Epilogue;
      } else if (state_ == State::AfterBody && !line.empty()) {
        // Between a part's bytes and the next delimiter there is only the line end.
        return malformed("no delimiter after a part");
      }
      return {};
    }
    case State::Headers: {
      if (!line.empty()) {
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "Content-Range")) {
          range_ = parse_content_range(line.substr(colon + 1));
          if (!range_) return malformed("a part with a bad Content-Range");
        }
        return {};
      }
      // The empty line ends the head. Without a range there is no telling where the part's bytes
      // stop.
      if (!range_) return malformed("a part without a Content-Range");
      if (auto taken = on_part_(*range_); !taken) return taken;
      body_left_ = range_->last - range_->first + 1;
      state_ = State::Body;
      // A part of the largest range would wrap; ranges are never that long.
      if (body_left_ == 0) return malformed("a part of every byte");
      return {};
    }
    case State::Body:
    case State::Epilogue:
      break;
  }
  return {};
}

Result<void> ByteRangesParser::feed(std::span<const char> bytes) {
  while (!bytes.empty()) {
    if (state_ == State::Epilogue) return {};
    if (state_ == State::Body) {
      // Part bytes are taken by count and never searched for the delimiter, so data that happens
      // to contain it does no harm.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, bytes.size()));
      if (auto taken = on_bytes_(bytes.first(n)); !taken) return taken;
      bytes = bytes.subspan(n);
      body_left_ -= n;
      if (body_left_ == 0) {
        state_ = State::AfterBody;
        text_bytes_ = 0;
      }
      continue;
    }
    const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
    const bool line_ends = newline != bytes.end();
    const std::size_t n = static_cast<std::size_t>(newline - bytes.begin()) + (line_ends ? 1 : 0);
    text_bytes_ += n;
    // Checked before appending, so line_ stays within kMaxLine however the pieces are cut.
    if (line_.size() + n > kMaxLine || text_bytes_ > (state_ == State::Headers ? kMaxHead : kMaxPreamble)) {
      return malformed(state_ == State::Headers ? "a part head that is too long" : "no delimiter where one is due");
    }
    line_.append(bytes.data(), n);
    bytes = bytes.subspan(n);
    // The line goes on in the next piece; line_ keeps its start until then.
    if (!line_ends) continue;
    std::string line = std::exchange(line_, {});
    if (auto taken = take_line(line); !taken) return taken;
  }
  return {};
}

Result<void> ByteRangesParser::finish() const {
  // Only the closing delimiter shows that no further part was due, so ending right after a
  // complete part is still an error.
  if (state_ == State::Epilogue) return {};
  if (state_ == State::Body) return malformed("the body ends inside a part");
  return malformed("the body ends before its closing delimiter");
}

}  // namespace orvanta
