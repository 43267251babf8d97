#include "release_names.h"

#include <array>
#include <filesystem>
#include <unordered_map>

#include "base/ascii.h"
#include "base/utf8.h"
#include "updater/install/verify.h"
#include "updater/text_escape.h"
#include "updater/windows_names.h"

namespace orvanta::publish {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Names Windows opens as devices, whatever extension follows them.
bool is_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  for (const std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
    if (iequals(stem, name)) return true;
  }
  for (const std::string_view prefix : {"COM", "LPT"}) {
    if (stem.size() < 4 || !iequals(stem.substr(0, 3), prefix)) continue;
    const std::string_view rest = stem.substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    // Superscript one, two and three count as digits here too.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

Result<void> check_component(std::string_view path, std::string_view component) {
  auto refuse = [&](const std::string& reason) { return fail(escape_control_characters(path) + ": " + reason); };
  if (component.empty() || component == ".") return refuse("an empty or `.` component");
  for (const char c : component) {
    // Refused by Windows in any file name.
    if (std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
      return refuse(std::string("the character `") + c + "` is not allowed in a Windows file name");
    }
    // A URL would end its path at `#`, and a server decodes `%`: the launcher
    // would ask for another file (and refuses the manifest).
    if (url_changing_character(std::string_view(&c, 1)) != '\0') {
      return refuse(std::string("the character `") + c + "` would change the file's URL");
    }
  }
  if (component.back() == '.' || component.back() == ' ') {
    return refuse("a name ending in a dot or a blank - Windows drops those");
  }
  if (is_device_name(component)) {
    // Appended to a named string: GCC 12 warns (-Wrestrict, wrongly) of the
    // insert that a literal + temporary string inlines to.
    std::string reason = "`";
    reason.append(component.substr(0, component.find('.'))).append("` is a device name on Windows");
    return refuse(reason);
  }
  return {};
}

}  // namespace

Result<void> check_release_path(std::string_view path) {
  auto refuse = [&](const std::string& reason) { return fail(escape_control_characters(path) + ": " + reason); };
  if (!is_valid_utf8(path)) return refuse("not a UTF-8 name");
  for (const char c : path) {
    if (is_control(static_cast<unsigned char>(c))) return refuse("a control character in a name");
  }
  if (path.find('\\') != std::string_view::npos) {
    return refuse("a backslash in a name - the launcher takes it for a folder separator");
  }
  if (path.find(':') != std::string_view::npos) {
    return refuse("a colon in a name - Windows takes it for a drive or stream name");
  }
  if (auto local = local_path(std::filesystem::path("install"), path); !local) return fail(std::move(local).error());
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (auto ok = check_component(path, component); !ok) return ok;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::vector<std::string> case_collisions(std::span<const std::string> paths) {
  std::vector<std::string> found;
  // The names as written, escaped: the fixed words hold nothing to escape.
  for (const SameFile& same : same_files_on_windows(paths))
    found.push_back(escape_control_characters(same_file_text(same)));
  return found;
}

namespace {

// The launcher's rule: the text after the last dot of the file name is
// replaced; a name without a dot, or whose only dot is its first character,
// gets the extension appended.
std::string with_extension(std::string_view path, std::string_view extension) {
  const std::size_t name_start = path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1;
  const std::size_t dot = path.rfind('.');
  std::string out;
  // In "v1.2/readme" the dot is at 2 and the name starts at 5, so the dot belongs to the folder
  // and the result is "v1.2/readme.part". "Game.exe" has its dot at 4 and becomes "Game.part".
  if (dot == std::string_view::npos || dot <= name_start) {
    out = std::string(path) + ".";
  } else {
    out = std::string(path.substr(0, dot + 1));
  }
  return out + std::string(extension);
}

}  // namespace

std::vector<std::string> update_name_clashes(std::span<const std::string> paths, std::vector<std::string>& warnings) {
  std::vector<std::string> found;
  std::unordered_map<std::string, const std::string*> by_key;
  for (const std::string& path : paths) by_key.emplace(windows_name_key(path), &path);
  std::unordered_map<std::string, const std::string*> part_owner;
  for (const std::string& path : paths) {
    const std::string key = windows_name_key(path);
    if (key == windows_name_key(".ovr_lock")) {
      found.push_back(escape_control_characters(path) + ": the name of the launcher's update lock file");
    }
    if (with_extension(key, windows_name_key("old-update")) == key) {
      found.push_back(escape_control_characters(path) +
                      ": a name ending in .old-update - the launcher deletes such files as "
                      "leftovers of its updates");
      continue;
    }
    const std::string part = with_extension(path, "part");
    const std::string part_key = windows_name_key(part);
    if (auto other = by_key.find(part_key); other != by_key.end() && *other->second != path) {
      found.push_back(escape_control_characters(*other->second) + ": the part file of " +
                      escape_control_characters(path) + " - the launcher downloads " + escape_control_characters(path) +
                      " into it");
    }
    auto [owner, inserted] = part_owner.try_emplace(part_key, &path);
    if (!inserted) {
      warnings.push_back(escape_control_characters(*owner->second) + " and " + escape_control_characters(path) +
                         ": one part file (" + escape_control_characters(part) +
                         ") for both - an interrupted download of one is fetched again by the other");
    }
  }
  return found;
}

}  // namespace orvanta::publish
