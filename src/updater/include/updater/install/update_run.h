#pragma once
// The whole body of a game's worker thread: release check, verification,
// downloads, replacement, clean-up and markers, reported as UpdateEvents.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "updater/events.h"
#include "updater/fetch/download.h"
#include "updater/install/verified_state.h"

namespace orvanta {

// What tests control; the defaults are the production behaviour.
struct UpdateOptions {
  const Settings* settings = nullptr;  // nullptr: settings()
  TransportOptions transport{};
  SleepFunction sleep;  // empty: really sleep between download attempts
  // Record the release in the folder's marker files at the end.
  bool write_markers = true;
  // Named by the message of a run that finds another one at work.
  std::string_view subject = "this game";
  // The folder's program file, as a manifest path: the release must list it,
  // or the run fails before any file is touched with "the release at
  // {releases_path} holds no {path} - not one for this system, nothing was
  // updated"; and it is put in place after every other file of the release,
  // so that a run cut short leaves the older program, which the next run
  // still sees as older, beside whatever it installed.
  std::string_view program_path{};
  // The bytes free on the volume of the install folder; empty: ask the
  // system (platform::free_space). A failed query lets the run go on.
  std::function<Result<std::uint64_t>(const std::filesystem::path& install_dir)> free_space{};
  // The allocation unit of that volume; empty: ask the system
  // (platform::allocation_unit). A failed query counts bytes as they are.
  std::function<Result<std::uint64_t>(const std::filesystem::path& install_dir)> allocation_unit{};
  // A full verification: every file of the right length is read, whatever
  // the folder's verified-state record says; the record is written anew.
  bool verify_all = false;
  // The folder's verified-state record: where it lies, its clock, and how
  // often a long install writes it (verified_state.h).
  RecordOptions record{};
  // Files the verification reads at once; 0: one per core (verify.h).
  unsigned hash_threads = 0;
  // What a request costs a delta fill (DownloadOptions::request_cost); none: measured.
  std::optional<std::chrono::milliseconds> request_cost{};
};

// Sends any number of Status, Progress and Log events and, last, exactly one
// Done. The files that the install folder's verified-state record vouches
// for are not read (unless options.verify_all); the record is written with
// every file found up to date or installed, at the end of the run (after a
// failure too) and every options.record.interval while files are installed.
// Before the first download it ends with "not enough disk space in
// {install_dir}: {n} MB needed, {m} MB free" when the files to fetch do not fit
// (see disk_space_needed). Never throws; a send whose receiver is gone is ignored.
void run_update(EventSender events, std::filesystem::path install_dir, std::optional<std::string> installed_version,
                std::string releases_path, const UpdateOptions& options = {});

// The most the volume must take at any moment while `listed` is installed in
// order into `install_dir`: each file's size less what its part file already
// holds, less the old copies of the files installed before it (a replaced
// file frees its old copy only once the new one is in place). A file rebuilt
// from a chunk index counts whole too: its part file is written in full,
// whatever share of it comes from the server. Every size is counted in whole
// `allocation_unit`s, as the volume stores it (300 files of 100 bytes take
// 300 units), and each folder that the files need and that does not exist
// yet takes one unit more.
std::uint64_t disk_space_needed(std::span<const FileEntry> listed, const std::filesystem::path& install_dir,
                                std::uint64_t allocation_unit = 1);

// A look at an install folder before its game starts (PLAY): the entries of
// `files` to download, as the run's verification finds them with the
// folder's verified-state record, so that an unchanged file costs one
// metadata query. When it had to read files, it records them, unless an
// update run holds the folder's lock. Never fails; every path must already
// have been accepted by local_path.
std::vector<FileEntry> check_installed_files(std::span<const FileEntry> files, const std::filesystem::path& install_dir,
                                             const RecordOptions& record = {});

// The same run with the sending end lent, for a caller that reports what
// escapes the run itself: exceptions other than std::bad_alloc reach it, and
// then no Done has been sent.
void run_update_with(EventSender& events, const std::filesystem::path& install_dir,
                     const std::optional<std::string>& installed_version, const std::string& releases_path,
                     const UpdateOptions& options = {});

}  // namespace orvanta
