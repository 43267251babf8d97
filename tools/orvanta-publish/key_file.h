#pragma once
// The publisher's secret-key file: the 32-byte seed as 64 hex digits and a
// newline, readable by its owner alone.
#include <filesystem>

#include "base/result.h"
#include "publish/signing.h"

namespace orvanta::publish {

// Creates `path` (which must not exist yet) with mode 0600 from the start and
// writes the key. Fails with "{path}: {reason}"; a half-written file is removed.
[[nodiscard]] Result<void> write_secret_key_file(const std::filesystem::path& path, const SecretKey& key);

// Reads a key written by write_secret_key_file. Refuses a file that its group
// or others may read, and anything but 64 hex digits with an optional final
// newline; every text begins with "{path}: ".
[[nodiscard]] Result<SecretKey> read_secret_key_file(const std::filesystem::path& path);

}  // namespace orvanta::publish
