/*
 * Finds paths in a list that Windows would open as one and the same file or folder. Each path is
 * reduced to a key with uniform separators, no empty or "." components, no trailing dots or
 * blanks, and upper-case letters; paths with equal keys collide. The collision search keys the
 * files and the folders above them, then normalizes a colliding pair again with fewer rules to
 * learn which one made them equal, and that reason picks the message text.
 */
#include "updater/windows_names.h"

#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

namespace orvanta {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

#ifdef _WIN32
// The system's own table, as its file systems fold names; one call per text,
// since a manifest holds thousands of names.
std::string upper(std::string_view text) {
  // Text that is not valid UTF-8 keeps its bytes, so it matches only an identical spelling. Empty
  // text leaves early because MultiByteToWideChar fails on a length of 0.
  if (text.empty() || !is_valid_utf8(text)) return std::string(text);
  const int size = static_cast<int>(text.size());
  const int wide_size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide_size <= 0) return std::string(text);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), wide_size);
  std::wstring folded(wide.size(), L'\0');
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), wide_size, folded.data(), wide_size, nullptr,
                    nullptr, 0) != wide_size) {
    return std::string(text);
  }
  const int out_size = WideCharToMultiByte(CP_UTF8, 0, folded.data(), wide_size, nullptr, 0, nullptr, nullptr);
  if (out_size <= 0) return std::string(text);
  std::string out(static_cast<std::size_t>(out_size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, folded.data(), wide_size, out.data(), out_size, nullptr, nullptr);
  return out;
}
#else
// C.UTF-8's simple upper-case mapping is what NTFS's table holds for the
// characters that matter; without that locale ASCII is folded alone.
char32_t upper(char32_t c) {
  // Created once, on the first call, and kept for the life of the process.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8_locale != static_cast<locale_t>(nullptr)) {
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8_locale));
  }
  return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c;
}

std::string upper(std::string_view text) {
  if (!is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_utf8(out, upper(next_scalar(text, i)));
  return out;
}
#endif

// The components joined by "/", with what Windows drops from each name
// dropped when `trim`, upper-cased when `fold`.
std::string normalized(std::string_view path, bool trim, bool fold) {
  // With both flags set, "Data//./Cars.pak. " gives "DATA/CARS.PAK": the empty and "." components
  // are skipped and the final dot and blank are trimmed.
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      if (trim) {
        while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.remove_suffix(1);
      }
      if (!out.empty()) out += '/';
      out += fold ? upper(component) : std::string(component);
    }
    if (end == path.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string windows_name_key(std::string_view path) { return normalized(path, true, true); }

std::vector<SameFile> same_files_on_windows(std::span<const std::string> paths) {
  std::vector<SameFile> found;
  struct Seen {
    std::string path;
    bool folder;
  };
  // Maps a key to the first path that had it. Later paths are reported against that one, so three
  // spellings of one file give two entries.
  std::unordered_map<std::string, Seen> seen;
  auto add = [&](std::string_view path, bool folder) {
    auto [it, inserted] = seen.try_emplace(windows_name_key(path), Seen{std::string(path), folder});
    if (inserted || (folder && it->second.folder)) return;  // folders may merge
    const std::string& first = it->second.path;
    // The strictest comparison comes first. "a/b" and "a\b" are equal without folding, so Twice;
    // "a/b" and "a/B" need upper-casing, so Case; "a/b." and "a/B" still differ after that, which
    // leaves TrailingDots.
    SameFile::Why why = SameFile::Why::TrailingDots;
    if (normalized(first, false, false) == normalized(path, false, false)) {
      why = SameFile::Why::Twice;
    } else if (normalized(first, false, true) == normalized(path, false, true)) {
      why = SameFile::Why::Case;
    }
    found.push_back(SameFile{first, std::string(path), why});
  };
  // The views point into the strings of `paths`, which must stay unchanged during the loop.
  std::unordered_set<std::string_view> folders;  // each folder is looked at once, not once per file in it
  for (const std::string& path : paths) {
    for (std::size_t i = 0; i < path.size(); ++i) {
      // A separator at index 0 has no folder name before it.
      if (!is_separator(path[i]) || i == 0) continue;
      const std::string_view folder = std::string_view(path).substr(0, i);
      if (folders.insert(folder).second) add(folder, true);
    }
    // A file "data" beside "data/a.pak" is reported in either order, since only two folders may
    // share a key.
    add(path, false);
  }
  return found;
}

std::string same_file_text(const SameFile& same) {
  const std::string both = same.first + " and " + same.second;
  switch (same.why) {
    case SameFile::Why::Twice:
      return same.first == same.second ? same.first + ": listed twice" : both + ": one file listed twice";
    case SameFile::Why::Case:
      return both + ": the same file on Windows, which ignores case in names";
    case SameFile::Why::TrailingDots:
      break;
  }
  return both + ": the same file on Windows, which drops trailing dots and blanks from names";
}

char url_changing_character(std::string_view path) {
  // In a URL "?" starts the query, "#" the fragment and "%" an escape; '\0' means the path has
  // none of them.
  const std::size_t at = path.find_first_of("?#%");
  return at == std::string_view::npos ? '\0' : path[at];
}

bool is_top_level_name_on_windows(std::string_view path, std::string_view name) {
  // Whole keys are compared, so "./Settings.CFG." matches "settings.cfg" but "data/settings.cfg"
  // does not.
  return windows_name_key(path) == windows_name_key(name);
}

}  // namespace orvanta
