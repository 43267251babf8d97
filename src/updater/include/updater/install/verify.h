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
#include "updater/install/verified_state.h"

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

// Sees each block of a file as file_digest_hex reads it, in order.
using BlockObserver = std::function<void(std::span<const unsigned char> block)>;

// The SHA-256 digest of a file's content as 64 lower-case hex digits, or the
// system's error text when it cannot be opened or read. The file is read in
// blocks of CHUNK_SIZE into a buffer kept by the calling thread, and each
// block is handed to `observe` (when given) before the next is read.
[[nodiscard]] Result<std::string> file_digest_hex(const std::filesystem::path& path,
                                                  const BlockObserver& observe = {});

// Sees the bytes that hashing one file reads, in order: the entry, the
// offset and the block, then an empty block at the file's end (when it was
// read to it). Called on the thread that hashes the file, for every file
// read, before its digest is known; several threads call it at once for
// different files.
using HashObserver =
    std::function<void(const FileEntry& entry, std::uint64_t offset, std::span<const unsigned char> block)>;

// The most files a verification reads at once, whatever the number of cores:
// each holds a CHUNK_SIZE buffer.
inline constexpr unsigned MAX_HASH_THREADS = 16;

// How a verification goes about the files; the defaults are the production
// behaviour.
struct VerifyOptions {
  // The files it vouches for (VerifiedState::vouches_for) are not read. None:
  // every file of the right length is read.
  const VerifiedState* record = nullptr;
  // At most this many files are read at once, each on a thread of its own;
  // 0: one per core, at most MAX_HASH_THREADS.
  unsigned threads = 0;
  // Sees the bytes of each file read (none: nothing does).
  HashObserver observer{};
};

// What a verification found.
struct Verification {
  // Copies of the entries to download, in manifest order (files_to_download).
  std::vector<FileEntry> listed;
  // The files found up to date, in manifest order, with the stamps that make
  // them so: what the folder's record is to hold. A file that changed while
  // it was read is up to date when its digest matched, but is not here.
  std::vector<VerifiedFile> verified;
  // The listed files that were read, with the digest they have and the stamp
  // they had meanwhile (left out when they changed while they were read): a
  // changed file's old content, known without reading it again (a patch's
  // base, say).
  std::vector<VerifiedFile> read_changed;
  // The files read in full, and their bytes.
  std::size_t files_read = 0;
  std::uint64_t bytes_read = 0;
};

// files_to_download with the record's help: a file that is missing, not a
// plain file or of the wrong length costs one metadata query; one the record
// vouches for costs that query too; every other file is read and hashed,
// several at once when there are several. Never fails. Every path must
// already have been accepted by local_path.
Verification verify_files(std::span<const FileEntry> files, const std::filesystem::path& install_dir,
                          const VerifyOptions& options = {});

// Copies of the entries, in manifest order, whose local file is missing,
// unreadable, of another length or of another digest (compared byte for byte,
// so upper-case digits never match). A file of the wrong length is never
// opened. Never fails: whatever goes wrong with a file lists it. Every path
// must already have been accepted by local_path. Reads every file of the
// right length (verify_files without a record).
std::vector<FileEntry> files_to_download(std::span<const FileEntry> files, const std::filesystem::path& install_dir);

}  // namespace orvanta
