#pragma once
// A Win32 handle as a value that closes itself, after Rust std's OwnedHandle:
// movable, not copyable, and closed by the closer of its kind (CloseHandle for
// files, processes and threads; FindClose for a directory listing). One type
// for every handle of the Win32 sources, so no return path and no exception
// can leave one open. The public header holds it only inside File and
// FileLock; it needs no <windows.h> (a handle is a void* there too).
#include <utility>

namespace orvanta::platform {

// The closers, defined in the Win32 source. True when the system closed the
// handle without an error.
struct CloseHandleCloser {
  static bool close(void* handle) noexcept;
};
struct FindCloseCloser {
  static bool close(void* handle) noexcept;
};

template <class Closer>
class BasicOwnedHandle {
 public:
  BasicOwnedHandle() = default;
  // Takes `handle` over. Both of the system's "no handle" values (null, as
  // CreateProcess leaves it, and INVALID_HANDLE_VALUE, as CreateFile and
  // FindFirstFile return it) make an empty one.
  explicit BasicOwnedHandle(void* handle) noexcept : handle_(is_handle(handle) ? handle : nullptr) {}
  BasicOwnedHandle(BasicOwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  BasicOwnedHandle& operator=(BasicOwnedHandle&& other) noexcept {
    if (this != &other) {
      (void)close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  BasicOwnedHandle(const BasicOwnedHandle&) = delete;
  BasicOwnedHandle& operator=(const BasicOwnedHandle&) = delete;
  ~BasicOwnedHandle() { (void)close(); }

  bool valid() const { return handle_ != nullptr; }
  void* get() const { return handle_; }
  // Closes the handle now; false when the system reports an error (the
  // handle is gone either way). True when there was none.
  bool close() noexcept {
    void* h = std::exchange(handle_, nullptr);
    return h == nullptr || Closer::close(h);
  }
  // Hands the handle over to an owner of another kind (one that lives as
  // long as the process, say), leaving this one empty.
  [[nodiscard]] void* release() noexcept { return std::exchange(handle_, nullptr); }

 private:
  static bool is_handle(void* h) { return h != nullptr && h != reinterpret_cast<void*>(-1); }
  void* handle_ = nullptr;
};

using OwnedHandle = BasicOwnedHandle<CloseHandleCloser>;
using OwnedFindHandle = BasicOwnedHandle<FindCloseCloser>;

}  // namespace orvanta::platform
