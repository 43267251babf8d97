// The latency proxy as a program, for trying a far server by hand:
//   latency_proxy UPSTREAM_PORT ROUND_TRIP_MS [MBIT_PER_S]
// prints the port it listens on (127.0.0.1) and forwards until stdin closes.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "latency_proxy.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: latency_proxy UPSTREAM_PORT ROUND_TRIP_MS [MBIT_PER_S]\n");
    return 2;
  }
  long upstream = std::strtol(argv[1], nullptr, 10);
  long round_trip = std::strtol(argv[2], nullptr, 10);
  const double mbit = argc == 4 ? std::strtod(argv[3], nullptr) : 0.0;
  if (upstream <= 0 || upstream > 65535 || round_trip < 0) {
    std::fprintf(stderr, "latency_proxy: a port (1-65535) and a round trip in ms (>= 0)\n");
    return 2;
  }
  try {
    orvanta::bench::LatencyProxy proxy(static_cast<std::uint16_t>(upstream), std::chrono::milliseconds(round_trip),
                                       static_cast<std::uint64_t>(mbit * 1e6 / 8));
    std::printf("%u\n", static_cast<unsigned>(proxy.port()));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
