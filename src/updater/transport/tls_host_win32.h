#pragma once
// Whether a server certificate names the host a request went to, on Windows
// (internal to the transport: tls_trust_win32.cpp, and the Windows tests).
#include <string>

#include "transport/crypt_objects_win32.h"

namespace orvanta::detail {

// Empty when the server certificate of `chain` (its first element) names
// `host`; otherwise the text of the refusal, "SSL: no alternative certificate
// subject name matches target host name '{host}'", or "SSL certificate
// problem: host name check failed (0x{error})" when the system could not
// tell. The chain has been found sound against our own list already.
//   A host name is the system's to match (its SSL chain policy: the DNS
//   names of the certificate, a wildcard for one label on the left, the
//   common name only when there are no alternative names). An IP address
//   matches an IP address among the alternative names, byte for byte, and
//   nothing else.
std::string host_fault(PCCERT_CHAIN_CONTEXT chain, const std::string& host);

}  // namespace orvanta::detail
