/*
 * Turns a build folder, or the manifest of an earlier release, into the sorted file list a release
 * is made from, and decides which version texts are accepted. Both routes fill a Build, sort it by
 * path and pass it through the same name checks, so a release made again meets the same naming
 * rules as a new one. Name problems are gathered and returned as one sorted text, while a path or
 * folder that cannot be resolved or read ends the work at once. Nothing here writes to the disk.
 */
#include "release_build.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/platform.h"
#include "release_names.h"
#include "tree_files.h"
#include "updater/text_escape.h"

namespace orvanta::publish {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) { return platform::path_to_utf8(path); }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

}  // namespace

// Digits and dots are all that pass, and an empty piece is refused, so "..", "1..2" and "1.4."
// fail. Callers join the accepted text to the releases folder as a single folder name.
Result<void> check_version(std::string_view version) {
  auto refuse = [&] {
    return fail(escape_control_characters(version) +
                ": not a version the launcher reads in full - write one to three numbers with dots between them, "
                "such as 1.4.2");
  };
  std::size_t pieces = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = version.find('.', start);
    const std::string_view piece = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (piece.empty() || piece.size() > 10 || piece.find_first_not_of("0123456789") != std::string_view::npos) {
      return refuse();
    }
    // The length test above keeps std::stoull from overflowing and throwing: ten digits always fit
    // in 64 bits. 4294967295 passes here and 4294967296 is refused.
    if (std::stoull(std::string(piece)) > 4294967295ULL) return refuse();
    ++pieces;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces > 3) return refuse();
  return {};
}

Result<Build> scan_build(const fs::path& root) {
  auto info = platform::file_info(root);
  if (!info) return fail(utf8(root) + ": " + info.error());
  if (!info->is_directory) return fail(utf8(root) + ": not a folder");

  Build build;
  std::vector<std::string> problems;
  std::vector<std::pair<fs::path, std::string>> folders{{root, ""}};  // (folder, its path in the release)
  while (!folders.empty()) {
    // Taken out before the pop, since pushing subfolders below may reallocate the vector and a
    // reference into it would dangle.
    const auto [dir, prefix] = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    bool empty = true;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      empty = false;
      const std::string name = it->path().filename().native();
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      // Looks at the entry itself without following it, so a link to a folder is reported rather
      // than walked and cannot lead the scan in circles.
      const fs::file_status status = it->symlink_status(ec);
      if (ec) break;
      if (fs::is_symlink(status)) {
        problems.push_back(escape_control_characters(path) + ": a symbolic link - put the file itself into the build");
      } else if (fs::is_directory(status)) {
        folders.emplace_back(it->path(), path);
      } else if (!fs::is_regular_file(status)) {
        problems.push_back(escape_control_characters(path) + ": not a regular file");
      } else {
        build.files.push_back({path, it->path(), std::nullopt});
      }
    }
    // Catches a failure to open, step or query; going on would publish a release with files
    // missing.
    if (ec) return fail(utf8(dir) + ": " + platform::os_error_text(ec.value()));
    // The root has an empty prefix and is left out; callers see an empty build by its lack of
    // files. A folder holding just an empty folder is not listed, but the inner one is.
    if (empty && !prefix.empty()) build.empty_folders.push_back(prefix);
  }
  // Directory order is unspecified, and whole paths must be compared: "a.txt" sorts before "a/b"
  // because '.' is the byte before '/'.
  std::sort(build.files.begin(), build.files.end(),
            [](const BuildFile& a, const BuildFile& b) { return a.path < b.path; });
  std::sort(build.empty_folders.begin(), build.empty_folders.end());

  for (auto& problem : name_problems(build)) problems.push_back(std::move(problem));
  if (!problems.empty()) {
    std::sort(problems.begin(), problems.end());
    return fail(join_lines(problems));
  }
  return build;
}

// Takes the build by non-const reference because update_name_clashes adds to its warnings, which
// do not make the build fail.
std::vector<std::string> name_problems(Build& build) {
  std::vector<std::string> problems;
  const std::vector<std::string> paths = build_paths(build);
  for (const std::string& path : paths) {
    if (auto ok = check_release_path(path); !ok) problems.push_back(ok.error());
  }
  for (auto& collision : case_collisions(paths)) problems.push_back(std::move(collision));
  for (auto& clash : update_name_clashes(paths, build.warnings)) problems.push_back(std::move(clash));
  return problems;
}

Result<Build> build_from_release(const fs::path& tree, const Manifest& manifest) {
  Build build;
  for (const FileEntry& entry : manifest.files) {
    auto source = tree_path(tree, manifest.base_url + entry.path);
    if (!source) return fail(std::move(source).error());
    // The manifest entry travels along as `expected`; the file itself is not opened or compared
    // here.
    build.files.push_back({entry.path, std::move(*source), entry});
  }
  std::sort(build.files.begin(), build.files.end(),
            [](const BuildFile& a, const BuildFile& b) { return a.path < b.path; });
  std::vector<std::string> problems = name_problems(build);
  if (!problems.empty()) {
    std::sort(problems.begin(), problems.end());
    return fail(join_lines(problems));
  }
  return build;
}

std::vector<std::string> build_paths(const Build& build) {
  std::vector<std::string> paths;
  paths.reserve(build.files.size());
  for (const BuildFile& f : build.files) paths.push_back(f.path);
  return paths;
}

}  // namespace orvanta::publish
