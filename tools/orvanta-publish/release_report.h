#pragma once
// What a check of one releases path found, in a tree on disk or on a live
// server: the same lines either way, in the order a launcher meets them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/descriptors/descriptors.h"

namespace orvanta::publish {

struct ReleaseReport {
  // Everything a launcher would refuse, one line each.
  std::vector<std::string> problems;
  // What works today but may not tomorrow (a cache that keeps latest.json).
  std::vector<std::string> warnings;
  // The line for a releases path without any release: launchers show COMING
  // SOON, and nothing is wrong.
  std::optional<std::string> no_release;
  // The line for a release that checks out.
  std::string summary;
  // latest.json as read, once its signature checked out.
  std::optional<Latest> latest;

  void problem(std::string text) { problems.push_back(std::move(text)); }
  // The lines to print, in order.
  std::vector<std::string> lines() const;
};

// The checks of a verified manifest's paths that need no file: every path as
// a launcher installs it (check_release_path) and no two that are one file on
// Windows. Returns the paths that may be looked up.
std::vector<const FileEntry*> check_manifest_paths(const Manifest& manifest, ReleaseReport& report);

// "ok: {where}{latest path} names {version} ({label}), {n} files, {bytes}
// bytes; {checked} check out".
std::string summary_line(std::string_view where, std::string_view latest_path, const Manifest& manifest,
                         std::string_view checked);

}  // namespace orvanta::publish
