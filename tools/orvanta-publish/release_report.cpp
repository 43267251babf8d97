/*
 * Collects what a check of a release found and turns it into printable lines. Path checks add
 * their problems to the report they are given, and the summary is printed only when no problem was
 * recorded.
 */
#include "release_report.h"

#include <cstdint>

#include "release_names.h"
#include "updater/text_escape.h"

namespace orvanta::publish {

std::vector<std::string> ReleaseReport::lines() const {
  // This line replaces all others: problems and warnings are not printed beside it.
  if (no_release) return {*no_release};
  std::vector<std::string> out = problems;
  for (const auto& w : warnings) out.push_back("warning: " + w);
  if (problems.empty()) out.push_back(summary);
  return out;
}

std::vector<const FileEntry*> check_manifest_paths(const Manifest& manifest, ReleaseReport& report) {
  std::vector<const FileEntry*> usable;
  std::vector<std::string> paths;
  paths.reserve(manifest.files.size());
  for (const FileEntry& entry : manifest.files) {
    // Added before the check, so a refused path still takes part in the collision search.
    paths.push_back(entry.path);
    if (auto ok = check_release_path(entry.path); !ok) {
      report.problem(std::move(ok).error());
    } else {
      // Points into manifest.files, so the manifest must outlive the returned list unchanged.
      usable.push_back(&entry);
    }
  }
  for (auto& collision : case_collisions(paths)) report.problem(std::move(collision));
  return usable;
}

std::string summary_line(std::string_view where, std::string_view latest_path, const Manifest& manifest,
                         std::string_view checked) {
  std::uint64_t bytes = 0;
  for (const FileEntry& entry : manifest.files) bytes += entry.size;
  return "ok: " + std::string(where) + std::string(latest_path) + " names " + manifest.version +
         (manifest.label ? " (" + escape_control_characters(*manifest.label) + ")" : std::string()) + ", " +
         std::to_string(manifest.files.size()) + " files, " + std::to_string(bytes) + " bytes; " +
         std::string(checked) + " check out";
}

}  // namespace orvanta::publish
