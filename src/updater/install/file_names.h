#pragma once
// Names of the files the installer keeps next to a game file (its part file,
// its old-update leftover). Private to the updater.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace orvanta {

using NativeString = std::filesystem::path::string_type;

// The position of the dot that starts the extension, or npos when the name has
// none (no dot, or only a leading one as in ".hidden").
std::size_t extension_dot(const NativeString& name);

// `path` with the text after the last dot of its file name replaced by
// `extension`, or with "." and `extension` appended when the name has no
// extension by extension_dot's rule.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

}  // namespace orvanta
