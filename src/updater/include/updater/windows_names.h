#pragma once
// Release paths as Windows sees them. The launcher installs on Windows and
// fetches each file by its URL, so two manifest paths that are one file
// there, or a path whose URL names another file, make a release that cannot
// install: each run would fetch one of the two again, or get a 404. The
// launcher refuses such a manifest and the publisher such a release, by these
// rules.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// The path as Windows compares names: its components (separated by "/" or
// "\", empty and "." ones skipped, as local_path does) joined by "/", each
// upper-cased character by character as its file systems fold case, and
// without the trailing dots and blanks that Windows drops from a name. Bytes
// that are not UTF-8 are left as they are.
std::string windows_name_key(std::string_view path);

// Two paths, or a path and a folder of another path (a file "Data" and a
// folder "data" cannot both exist), that name one file on Windows.
struct SameFile {
  enum class Why {
    Twice,         // written alike, or apart only in their separators
    Case,          // apart in case alone
    TrailingDots,  // apart in trailing dots or blanks (and perhaps case)
  };
  std::string first;   // as written, the earlier in the list
  std::string second;  // as written
  Why why;
};

// Every pair of `paths` (with their folders) that names one file on Windows,
// in the order the second of each pair comes in `paths`. Folders may be
// named alike by many paths; only a file meeting a file or a folder counts.
std::vector<SameFile> same_files_on_windows(std::span<const std::string> paths);

// What is wrong with such a pair, the paths as written: "{a}: listed twice",
// "{a} and {b}: one file listed twice", "{a} and {b}: the same file on
// Windows, which ignores case in names" or "... which drops trailing dots
// and blanks from names".
std::string same_file_text(const SameFile& same);

// The first character of `path` that would make its URL name another file
// ("?" starts a query, "#" a fragment, and a server decodes "%"), or '\0'.
char url_changing_character(std::string_view path);

// Whether `path` is the install folder's `name` (a file directly inside it)
// as Windows compares names.
bool is_top_level_name_on_windows(std::string_view path, std::string_view name);

}  // namespace orvanta
