/*
 * Swaps or adds a file name's extension purely on the path text, without touching the disk.
 */
#include "file_names.h"

namespace orvanta {

std::size_t extension_dot(const NativeString& name) {
  auto dot = name.rfind('.');
  return dot == 0 ? NativeString::npos : dot;
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  NativeString name = path.filename().native();
  auto dot = extension_dot(name);
  if (dot == NativeString::npos) {
    name.push_back('.');
  } else {
    // Keeps the dot: "data.pak" shrinks to "data." and, given "part", becomes "data.part".
    name.resize(dot + 1);
  }
  name.append(extension.begin(), extension.end());
  return path.parent_path() / name;
}

}  // namespace orvanta
