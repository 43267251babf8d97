#pragma once
// One file fetched whole from the server into a part file: a release file's
// (download_file) or a patch's (patch_fill). What the part file holds is
// resumed with a Range request, the attempts are the policy's, the pieces go
// through the part writer, whose SHA-256 of them is the digest, so that a
// part file this fetch wrote is never read again. Private to the updater.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "fetch/part_writer.h"
#include "updater/fetch/download.h"
#include "updater/settings.h"

namespace orvanta {

// What is fetched, and how its failures read.
struct PartFetch {
  std::string url;
  std::filesystem::path part;  // the file it is fetched into
  std::uint64_t size = 0;
  std::string sha256;
  // Named in "GET {name}: {error}" when a request fails.
  std::string name;
  // Before the text of an attempt that failed otherwise ("{path}: " of a
  // release file; none of a patch, whose caller says what it is).
  std::string prefix;
  // Before the system's text of a failed write or read of the part file
  // (none of a release file; "{patch file}: " of a patch).
  std::string system_prefix;
  // A part file that cannot be opened for writing is deleted and the next
  // attempt starts it afresh, the run ending with what to close when even
  // that fails (a release file's); else the fetch fails with the system's
  // text (a patch's, which has other ways to its file).
  bool clear_unwritable = false;
  // The server's refusal (a status error) ends the attempts at once (a
  // patch's: asking again changes nothing); else it is retried as any.
  bool refusal_ends = false;
};

// Up to MAX_ATTEMPTS attempts at bringing the part file to `fetch.size`
// bytes, each resuming what the part file holds (a part file longer than
// the size is deleted first). Returns the hex SHA-256 of the completed part
// file: `fetch.sha256`, or another once the part file was fetched from its
// first byte (it is deleted then); a part file an earlier run left that fails
// the digest is deleted and fetched once more from its first byte. Fails with
// the last attempt's text when the attempts run out with the part file of
// another length ("{prefix}download did not complete" when none said why),
// with "{prefix}the server sent more than the listed {size} bytes" at once
// (no more than one byte past the size is read), or with "{system_prefix}
// {system error}" when the part file cannot be written or read.
[[nodiscard]] Result<std::string> fetch_part(const PartFetch& fetch, const Settings& settings,
                                             const DownloadOptions& options, ProgressSender& progress);

}  // namespace orvanta
