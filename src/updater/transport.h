#pragma once
// Time limits of the download server's requests.
#include <chrono>

namespace orvanta {

// The defaults are the production values; tests pass small ones so that
// time-outs take milliseconds.
struct TransportOptions {
  // Name resolution, TCP and TLS set-up together.
  std::chrono::milliseconds connect_timeout{30000};
  // Longest wait for any byte of the response once connected.
  std::chrono::milliseconds read_timeout{120000};
};

}  // namespace orvanta
