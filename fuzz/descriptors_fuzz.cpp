// libFuzzer target for the descriptor reader. Besides "no crash, no leak, no
// undefined behaviour" it checks what every caller relies on:
//  - an error text is one of the reader's messages followed by a position
//    that lies inside the input;
//  - an accepted record holds valid UTF-8 and reads back equal from our own
//    rendering of it in object form and in positional form;
//  - whatever is accepted as a record is also skipped as an unknown value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "updater/descriptors/descriptors.h"

namespace {

using namespace orvanta;

// Feeds each fuzz input to both record parsers and follows one of two paths. A refusal has its
// error text taken apart into message and position. An accepted record has its strings checked
// first, is then rendered twice, parsed again and compared, and at last its raw input is nested
// inside another record. A broken rule ends in an abort, which libFuzzer reports as a crash with
// that input. Nothing is kept from one input to the next.
[[noreturn]] void die(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "invariant broken: %s\n  detail: %s\n  input size: %zu\n", what, detail.c_str(), input.size());
  std::abort();
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

// Splits the error at its last " at line ", so a message that itself held that phrase would still
// be cut at the real position.
void check_error(const std::string& error, std::string_view input) {
  const auto at = error.rfind(" at line ");
  if (at == std::string::npos) die("error without a position", input, error);
  unsigned long line = 0;
  unsigned long column = 0;
  char tail = 0;
  if (std::sscanf(error.c_str() + at, " at line %lu column %lu%c", &line, &column, &tail) != 2) {
    die("malformed position", input, error);
  }
  // The position must name a point of the input: the line exists, and its
  // first `column` bytes exist and hold no line feed.
  std::size_t start = 0;
  for (unsigned long l = 1; l < line; ++l) {
    const auto nl = input.find('\n', start);
    if (nl == std::string_view::npos) die("line beyond the input", input, error);
    start = nl + 1;
  }
  if (line == 0 || start + column > input.size() || input.substr(start, column).find('\n') != std::string_view::npos) {
    die("column beyond its line", input, error);
  }
  const std::string_view message(error.data(), at);
  // These are compared whole, so a message reworded or added in the reader stops the fuzzer until
  // it is listed here.
  static constexpr std::string_view EXACT[] = {"EOF while parsing a list",
                                               "EOF while parsing an object",
                                               "EOF while parsing a string",
                                               "EOF while parsing a value",
                                               "expected `:`",
                                               "expected `,` or `]`",
                                               "expected `,` or `}`",
                                               "expected ident",
                                               "expected value",
                                               "invalid escape",
                                               "invalid number",
                                               "number out of range",
                                               "invalid unicode code point",
                                               "control character (\\u0000-\\u001F) found while parsing a string",
                                               "key must be a string",
                                               "lone leading surrogate in hex escape",
                                               "trailing comma",
                                               "trailing characters",
                                               "unexpected end of hex escape"};
  for (auto m : EXACT) {
    if (message == m) return;
  }
  // These messages go on with varying text, so only their beginnings are compared. The last one
  // admits negative integers only.
  if (starts_with_any(message, {"missing field `", "duplicate field `", "invalid length ",
                                "invalid type: ", "invalid value: integer `-"})) {
    return;
  }
  die("unknown message", input, error);
}

// A JSON string literal for `text`; with `ascii`, everything outside ASCII
// becomes \u escapes (surrogate pairs above the basic plane).
std::string quote(std::string_view text, bool ascii) {
  static const char* HEX = "0123456789abcdef";
  std::string out = "\"";
  auto escape_unit = [&](unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(u >> shift) & 0xF];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      escape_unit(c);
      ++i;
    } else if (c < 0x80 || !ascii) {
      // Without `ascii`, the bytes of a longer UTF-8 sequence pass through here one at a time,
      // unchanged.
      out += static_cast<char>(c);
      ++i;
    } else {
      // This branch has no increment of its own: next_scalar moves `i` past the whole sequence.
      const char32_t cp = next_scalar(text, i);
      if (cp >= 0x10000) {
        // U+1F600 less 0x10000 is 0xF600: its upper bits give D83D, its low ten bits DE00.
        escape_unit(0xD800 + ((cp - 0x10000) >> 10));
        escape_unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        escape_unit(cp);
      }
    }
  }
  return out + "\"";
}

// The object form names its fields in the reverse of the positional order, so reading it back also
// shows that the order of keys does not matter.
std::string render(const FileEntry& e, bool positional) {
  if (positional) return "[" + quote(e.path, true) + "," + std::to_string(e.size) + "," + quote(e.sha256, true) + "]";
  return "{\"sha256\":" + quote(e.sha256, false) + ",\"size\":" + std::to_string(e.size) +
         ",\"path\":" + quote(e.path, false) + "}";
}

std::string render(const Latest& r, bool positional) {
  if (positional) return "[" + quote(r.version, true) + " , " + quote(r.manifest, true) + "]";
  return "{\n\"manifest\": " + quote(r.manifest, false) + ",\"version\":" + quote(r.version, false) + "}";
}

std::string render(const Manifest& r, bool positional) {
  std::string files = "[";
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    if (i) files += ",";
    // Entries alternate between the two forms, and the other rendering swaps them: entry 0 is
    // positional in a positional manifest and an object in an object one.
    files += render(r.files[i], (i % 2 == 0) == positional);
  }
  files += "]";
  // A positional record must fill the label's place, so a missing label is written as null there;
  // the object form leaves the key out.
  const std::string label = r.label ? quote(*r.label, positional) : "null";
  if (positional) {
    return "[" + quote(r.version, true) + "," + label + "," + quote(r.released, true) + "," + quote(r.base_url, true) +
           "," + std::to_string(r.total_bytes) + "," + files + "]";
  }
  std::string out = "{\"files\":" + files + ",\"total_bytes\":" + std::to_string(r.total_bytes) +
                    ",\"base_url\":" + quote(r.base_url, false) + ",\"released\":" + quote(r.released, false) +
                    ",\"version\":" + quote(r.version, false);
  if (r.label) out += ",\"label\":" + label;
  return out + "}";
}

void check_text(std::string_view text, std::string_view input) {
  if (!is_valid_utf8(text)) die("accepted text is not UTF-8", input, std::string(text));
}

void check_texts(const Latest& r, std::string_view input) {
  check_text(r.version, input);
  check_text(r.manifest, input);
}

void check_texts(const Manifest& r, std::string_view input) {
  check_text(r.version, input);
  if (r.label) check_text(*r.label, input);
  check_text(r.released, input);
  check_text(r.base_url, input);
  for (const auto& f : r.files) {
    check_text(f.path, input);
    check_text(f.sha256, input);
  }
}

template <class Record, class Parse>
void check(std::string_view input, Parse parse) {
  auto got = parse(input);
  if (!got) {
    check_error(got.error(), input);
    return;
  }
  // Comes before rendering, because quote decodes these strings as UTF-8.
  check_texts(*got, input);
  for (bool positional : {false, true}) {
    const std::string again = render(*got, positional);
    auto back = parse(again);
    if (!back) die("rendering not accepted", input, again + " -> " + back.error());
    if (!(*back == *got)) die("rendering reads back different", input, again);
  }
  // The input goes in byte for byte as the value of "x", with both fields of Latest supplied, so a
  // failure comes from skipping that value. Manifest inputs are wrapped in a Latest as well.
  auto skipped = parse_latest("{\"x\":" + std::string(input) + ",\"version\":\"v\",\"manifest\":\"m\"}");
  if (!skipped) die("accepted record not skipped as an unknown value", input, skipped.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check<Latest>(input, [](std::string_view b) { return parse_latest(b); });
  check<Manifest>(input, [](std::string_view b) { return parse_manifest(b); });
  return 0;
}
