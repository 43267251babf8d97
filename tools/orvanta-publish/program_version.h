#pragma once
// The version a launcher program file was built as, read from the file.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvanta::publish {

// The version in the launcher version record (LAUNCHER_VERSION_RECORD) of the
// program `bytes`. Fails with "no version record - not a launcher built from
// this source" or "more than one version ({a}, {b})".
[[nodiscard]] Result<std::string> program_version(std::string_view bytes);

// A launcher release must hold a program built as its version, or launchers
// would install it and, finding themselves still older than the release,
// fetch it again at every start. Fails with "{program}: {text of
// program_version}" or "{program}: built as version {built}, not {version} -
// launchers would fetch this release again at every start; build it with
// -DORVANTA_VERSION={version}".
[[nodiscard]] Result<void> check_program_version(const std::filesystem::path& program, std::string_view version);

}  // namespace orvanta::publish
