#pragma once
#include <cstdint>

namespace orvanta::test {

// A port on 127.0.0.1 that was free a moment ago: the servers of the tests
// listen on it, and a test that needs a refused connection leaves it closed.
// Throws std::runtime_error when no port can be had.
std::uint16_t free_port();

// Whether something accepts TCP connections on 127.0.0.1:{port} now.
bool accepts_connections(std::uint16_t port);

}  // namespace orvanta::test
