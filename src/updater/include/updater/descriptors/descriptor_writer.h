#pragma once
// The descriptors as the publisher writes them: pretty-printed JSON, one file
// entry per line, ending with a newline. The launcher reads any JSON; this
// shape is for the people who look at the files.
#include <string>
#include <string_view>

#include "updater/descriptors/descriptors.h"

namespace orvanta {

// A JSON string literal of a UTF-8 text: quotes, backslashes and control
// characters escaped, everything else as it is. `text` must be valid UTF-8.
std::string json_string(std::string_view text);

// latest.json for `latest`.
std::string latest_json(const Latest& latest);

// The manifest for `manifest`; `label` is left out when it is none, and so
// is the `chunk_index` of a file that has none.
std::string manifest_json(const Manifest& manifest);

}  // namespace orvanta
