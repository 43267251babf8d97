#pragma once
// The trusted root authorities of the transport, parsed once per process and
// shared by every request (internal to the transport).
#include <curl/curl.h>

#include <optional>
#include <string>

#include "base/result.h"

namespace orvanta::detail {

struct TrustContext;

// The trust for requests: the built-in root list, or the PEM file `ca_file`
// in its place. The context lives until the process ends. Fails with a text
// naming the file when `ca_file` cannot be read or holds no certificate.
[[nodiscard]] Result<TrustContext*> trust_context(const std::optional<std::string>& ca_file);

// One transfer's check of the server: where the TLS library leaves the
// certificate check to us (Schannel), the reason a server was refused lands
// in `failure` and the transfer ends before its request is sent.
struct TlsCheck {
  CURL* easy = nullptr;
  TrustContext* trust = nullptr;
  std::string failure;
  // The failure is a chain that reaches no authority of the list.
  bool unknown_authority = false;
};

// The transport's whole TLS policy for `easy`, the same on every system:
// TLS 1.2 at least (1.3 where both ends have it); the server's certificate
// chains to the context's root list (never the system's store), an
// intermediate in the list counting as an anchor; it is made for server
// authentication and names the host. Also the shared TLS session and name
// caches (on OpenSSL, those of the calling thread). `check` lives as long as
// the transfer. Fails with CURLE_OUT_OF_MEMORY when the thread's copy of the
// list cannot be made.
[[nodiscard]] CURLcode apply_trust(CURL* easy, TrustContext& trust, TlsCheck& check);

// Whether the TLS failure of the ended transfer `easy` (checked with `check`)
// is a server chain that reaches no authority of the list: an issuer that is
// not in it, or a self-signed certificate. False for any other failure.
bool unknown_authority(CURL* easy, const TlsCheck& check);

}  // namespace orvanta::detail
