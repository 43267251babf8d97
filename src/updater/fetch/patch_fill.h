#pragma once
// The part file of a release file made from an installed file and the
// entry's patch from the release before: the patch is fetched into a file of
// its own beside the part file (by fetch_part, as a whole file is: resumed,
// retried), checked by its size and SHA-256, and applied to the installed
// file through the part writer, whose SHA-256 of what it writes must be the
// entry's. Private to the updater; the delta fill tries it first where it is
// the cheapest way.
#include <filesystem>
#include <optional>
#include <string>

#include "fetch/delta_assembly.h"
#include "fetch/delta_fill.h"

namespace orvanta {

// Where the patch of the file at `local` is fetched to: its part file's name
// with the extension "part-patch" (data/a.pak -> data/a.part-patch).
std::filesystem::path patch_part_path(const std::filesystem::path& local);

// The entry's patch (job.entry.patch, which must be set) applied to `base`,
// which held the patch's base when the run last knew its digest. None: the
// part file holds the entry's bytes, "  {path}: patched from {base} ({} MB
// downloaded)" is logged and the patch's file is gone. Else the reason the
// patch failed ("patch {server path}: {why}"), the part file and the patch's
// file both gone; a server's refusal is not tried again, a connection that
// fails is, up to MAX_ATTEMPTS. EndsRun only when the part file cannot be
// written: "{path}: {part file}: {system error}".
[[nodiscard]] FillResult<std::optional<std::string>> fill_from_patch(const DeltaJob& job,
                                                                     const std::filesystem::path& base);

}  // namespace orvanta
