#pragma once
// ASCII-only text helpers for protocol text (header names and values), where
// the locale must not change what counts as a letter or a blank.
#include <string>
#include <string_view>

namespace orvanta {

// True when `a` and `b` are equal with A-Z and a-z taken as the same letters.
bool iequals(std::string_view a, std::string_view b);

// `s` without leading blanks (space, tab) and trailing blanks or line ends
// (space, tab, CR, LF): the shape of an HTTP header field's name and value.
std::string trim(std::string_view s);

}  // namespace orvanta
