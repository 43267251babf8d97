#pragma once
// A file's content as read-only memory, for reading it where a library needs
// it in one piece (a patch's base) without copying it into the heap: the
// pages come from the system's file cache as they are touched, and the
// mapping is dropped when the value is destroyed. One header, a POSIX and a
// Win32 source.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.h"

namespace orvanta::platform {

class MappedFile {
 public:
  // The whole of the plain file at `path`, opened with full sharing (a game
  // may hold it). An empty file maps to no bytes. Fails with the system's
  // error text, or "not a plain file". On POSIX a file that another process
  // cuts shorter while it is mapped ends this one with SIGBUS when the lost
  // pages are read; Windows refuses to cut a mapped file.
  [[nodiscard]] static Result<MappedFile> open(const std::filesystem::path& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const unsigned char> bytes() const { return {data_, size_}; }

 private:
  void unmap() noexcept;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orvanta::platform
