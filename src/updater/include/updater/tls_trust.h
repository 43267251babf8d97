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

// Points `easy` at the context's root list (never at the system's store) and
// its shared TLS session and name caches (on OpenSSL, those of the calling
// thread). Fails with CURLE_OUT_OF_MEMORY when the thread's copy of the list
// cannot be made.
[[nodiscard]] CURLcode apply_trust(CURL* easy, TrustContext& trust);

}  // namespace orvanta::detail
