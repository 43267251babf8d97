#pragma once
// How the descriptor reader's error texts name a value they found: numbers in
// the reader's own notation and strings as quoted literals. Apart from the
// reader, which only parses; the literals are written with the escaper of
// every text that leaves the program (text_escape.h).
#include <string>
#include <string_view>

#include "updater/descriptors/json_reader.h"

namespace orvanta::json {

// How a found value is named in "invalid type" and "invalid value" texts.
std::string describe_number(const Number& n);

// A double in its shortest round-trip digits, laid out in plain decimal (no
// exponent) and with ".0" when it has no fraction: 1024.0, 0.0000001, -0.0.
std::string plain_decimal(double value);

// `text` in double quotes with the escapes of a quoted literal: \" \\ \n \r
// \t \0, and \u{hex} for characters that are not printable or that extend the
// character before them. A byte that begins no well-formed UTF-8 character
// (which the reader never hands over) is written as \xNN.
std::string quoted_literal(std::string_view text);

}  // namespace orvanta::json
