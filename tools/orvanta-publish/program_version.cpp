#include "program_version.h"

#include <algorithm>
#include <vector>

#include "platform/platform.h"
#include "tree_files.h"
#include "updater/settings.h"
#include "updater/text_escape.h"
#include "updater/version.h"

namespace orvanta::publish {

Result<std::string> program_version(std::string_view bytes) {
  std::vector<std::string> found;
  const std::size_t room = LAUNCHER_VERSION_RECORD_SIZE - LAUNCHER_VERSION_MARKER.size();
  for (std::size_t at = bytes.find(LAUNCHER_VERSION_MARKER); at != std::string_view::npos;
       at = bytes.find(LAUNCHER_VERSION_MARKER, at + 1)) {
    const std::string_view rest = bytes.substr(at + LAUNCHER_VERSION_MARKER.size(), room);
    const std::size_t end = rest.find('\0');
    // The marker alone (a text that names it) is no record: a record holds a
    // version and ends within its size.
    if (end == std::string_view::npos || end == 0) continue;
    const std::string_view version = rest.substr(0, end);
    if (version.find_first_not_of("0123456789.") != std::string_view::npos) continue;
    if (std::find(found.begin(), found.end(), version) == found.end()) found.emplace_back(version);
  }
  if (found.empty()) return fail("no version record - not a launcher built from this source");
  if (found.size() > 1) return fail("more than one version (" + found[0] + ", " + found[1] + ")");
  return found[0];
}

Result<void> check_program_version(const std::filesystem::path& program, std::string_view version) {
  const std::string name = platform::path_to_utf8(program);
  // Opened as the other build files are: a pipe swapped in for the program
  // since the build was scanned is refused, not waited on.
  auto file = PlainFile::open(program);
  if (!file) return fail(std::move(file).error());
  auto bytes = file->read_all();
  if (!bytes) return fail(std::move(bytes).error());
  auto built = program_version(*bytes);
  if (!built) return fail(name + ": " + built.error());
  if (version_triple(*built) != version_triple(version)) {
    return fail(name + ": built as version " + *built + ", not " + escape_control_characters(version) +
                " - launchers would fetch this release again at every start; build it with -DORVANTA_VERSION=" +
                escape_control_characters(version));
  }
  return {};
}

}  // namespace orvanta::publish
