#pragma once
// Server text is data. Every text that leaves the program - a line of
// orvanta-update or orvanta-publish, a line of the launcher's log file, a text
// on the screen - goes through escape_control_characters where it leaves, so
// that nothing in it can move the cursor, clear the screen, start a line of its
// own or turn the text around it. Texts are made and passed on as they are;
// a text that already holds escapes where it was made (a quoted literal of the
// descriptor reader, a refused path) passes the exit unchanged, since the
// escaper's output holds nothing it would rewrite: no text is escaped twice.
#include <string>
#include <string_view>

namespace orvanta {

// `text` with these written out, everything else kept byte for byte:
// - the control characters U+0000 to U+001F, U+007F and U+0080 to U+009F as
//   "\u{hex}" in lower case, e.g. ESC as "\u{1b}" and a line feed as "\u{a}";
// - the bidirectional controls U+202A to U+202E and U+2066 to U+2069, which
//   reorder the text around them on a screen, also as "\u{hex}";
// - each byte that begins no well-formed UTF-8 character (a lone 0x9B, which a
//   terminal may take as ESC [, a cut or overlong sequence, an encoded
//   surrogate) as "\x" and two lower-case hex digits, one byte at a time.
// A backslash is never rewritten, so escaping the result again changes nothing.
std::string escape_control_characters(std::string_view text);

// escape_control_characters without a copy for what needs no escape: a view
// of `text` itself, or of `storage` holding its escaped form. For the screen,
// which draws each text again in every frame.
std::string_view escaped_view(std::string_view text, std::string& storage);

// Whether `text` holds a control character (U+0000 to U+001F, U+007F, U+0080
// to U+009F), also as a byte 0x80 to 0x9F that is no part of a well-formed
// character: what a name or label must not hold.
bool has_control_characters(std::string_view text);

// The escaper's walk, shared with the literal writers of error texts, which
// write out more than the exits do (json_reader_texts.cpp says why): appends `text` to
// `out` with each byte that begins no well-formed UTF-8 character as "\xNN",
// each character for which `write` returns true as `write` appended it, and
// every other character as it is. A writer that writes out at least what
// escape_control_characters does makes texts that pass it unchanged.
using CharacterWriter = bool (*)(std::string& out, char32_t c);
void append_escaped(std::string& out, std::string_view text, CharacterWriter write);

// Appends "\u{hex}" for `c`, in lower case without leading zeros.
void append_unicode_escape(std::string& out, char32_t c);

}  // namespace orvanta
