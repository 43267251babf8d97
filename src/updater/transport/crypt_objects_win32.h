#pragma once
// The system's certificate objects as values that free themselves, as
// platform::OwnedHandle does for handles: certificate contexts, chain
// contexts, certificate stores and chain engines. Windows only; internal to
// the transport (tls_trust_win32.cpp, tls_host_win32.cpp).
// winsock2.h (curl's header includes it) must come before windows.h, and
// wincrypt.h after it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "platform/owned_handle.h"

namespace orvanta::detail {

struct CertificateFreer {
  static bool close(void* object) noexcept { return CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(object)); }
};
struct ChainFreer {
  static bool close(void* object) noexcept {
    CertFreeCertificateChain(static_cast<PCCERT_CHAIN_CONTEXT>(object));
    return true;
  }
};
struct StoreCloser {
  static bool close(void* object) noexcept { return CertCloseStore(static_cast<HCERTSTORE>(object), 0); }
};
struct EngineFreer {
  static bool close(void* object) noexcept {
    CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(object));
    return true;
  }
};

// One object of the system's pointer type `T`, freed by `Freer`; empty when
// the call that should have made it returned null.
template <class T, class Freer>
class CryptObject {
 public:
  CryptObject() = default;
  explicit CryptObject(T object) noexcept : owned_(const_cast<void*>(static_cast<const void*>(object))) {}

  T get() const { return static_cast<T>(owned_.get()); }
  explicit operator bool() const { return owned_.valid(); }
  // Hands the object to an owner that frees it otherwise (or never, as the
  // trust contexts that live as long as the process).
  [[nodiscard]] T release() noexcept { return static_cast<T>(owned_.release()); }

 private:
  platform::BasicOwnedHandle<Freer> owned_;
};

using OwnedCertificate = CryptObject<PCCERT_CONTEXT, CertificateFreer>;
using OwnedChain = CryptObject<PCCERT_CHAIN_CONTEXT, ChainFreer>;
using OwnedStore = CryptObject<HCERTSTORE, StoreCloser>;
using OwnedEngine = CryptObject<HCERTCHAINENGINE, EngineFreer>;

}  // namespace orvanta::detail
