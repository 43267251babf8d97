#pragma once
// The publisher's secret-key file: the 32-byte seed as 64 hex digits and a
// newline, readable by its owner alone.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The public key that a --public-key argument names, as 64 hex digits: the
// digits themselves, or a file that holds them as keygen and pubkey print
// them (one final line end allowed). A file is read when one is there under
// that name. Fails with the texts of decode_public_key, after "{file}: " for a
// file, or "{file}: {system error}".
[[nodiscard]] Result<std::string> public_key_argument(std::string_view argument);

// The release key a check uses: --public-key's (public_key_argument) when
// given, else the one launchers of this build hold (the settings'). Fails
// with "--public-key: {text}" or "--public-key: none given, and this build
// holds none".
[[nodiscard]] Result<std::string> chosen_public_key(const std::optional<std::string>& argument);

}  // namespace orvanta::publish
