#pragma once
// Deciding which files of a release are missing or damaged in an install
// folder. Reads only: changes no file and creates no folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/descriptors/descriptors.h"

namespace orvanta {

// Bytes per read when hashing (and per receive buffer when downloading).
inline constexpr std::size_t CHUNK_SIZE = 1048576;

// The place on disk of a manifest path: its components, separated by / or \,
// appended to `install_dir`. Empty and "." components are skipped.
// Fails with "{path}: refusing a path outside the install folder" for a path
// that is absolute, begins with a separator, holds a colon (drive letters,
// device and stream names) or has a ".." component, and with
// "{path}: refusing a path that names no file" for an empty path or one that
// ends in a separator or "." (it would name a folder), and with
// "{path}: refusing a path with a control character" (the path's control
// characters written as "\u{hex}") for a path holding NUL or another control
// character.
[[nodiscard]] Result<std::filesystem::path> local_path(const std::filesystem::path& install_dir,
                                                       std::string_view manifest_path);

// The SHA-256 digest of a file's content as 64 lower-case hex digits, or the
// system's error text when it cannot be opened or read.
[[nodiscard]] Result<std::string> file_digest_hex(const std::filesystem::path& path);

// Sees the bytes that hashing one file reads, in order: the entry, the
// offset and the block, then an empty block at the file's end. Called on the
// thread that hashes the file, for every file hashed (the files of the right
// length), before its digest is known.
using HashObserver =
    std::function<void(const FileEntry& entry, std::uint64_t offset, std::span<const unsigned char> block)>;

// Copies of the entries, in manifest order, whose local file is missing,
// unreadable, of another length or of another digest (compared byte for byte,
// so upper-case digits never match). A file of the wrong length is never
// opened. Never fails: whatever goes wrong with a file lists it. Every path
// must already have been accepted by local_path.
// `observer` (none by default) sees the bytes as they are hashed.
std::vector<FileEntry> files_to_download(std::span<const FileEntry> files, const std::filesystem::path& install_dir,
                                         const HashObserver& observer = {});

}  // namespace orvanta
