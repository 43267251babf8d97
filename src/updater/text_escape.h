#pragma once
// Server text is data: before it reaches a terminal, its control characters
// are written out so that they cannot move the cursor, clear the screen or
// start a line of their own.
#include <string>
#include <string_view>

namespace orvanta {

// `text` with every control character (U+0000 to U+001F, U+007F and, as UTF-8,
// U+0080 to U+009F) written as "\u{hex}" in lower case, e.g. ESC as "\u{1b}"
// and a line feed as "\u{a}". Everything else is kept byte for byte.
std::string escape_control_characters(std::string_view text);

// Whether `text` holds a character that escape_control_characters rewrites.
bool has_control_characters(std::string_view text);

}  // namespace orvanta
