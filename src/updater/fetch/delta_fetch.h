#pragma once
// The delta fill's requests: the server's runs of chunks as byte ranges of
// the pack (or of the file), several to a request where the server answers
// them at once, one a request (their number bounded) where it or a cache in
// front of it does not. Private to the updater.
#include <cstdint>
#include <optional>
#include <string>

#include "fetch/delta_assembly.h"
#include "fetch/delta_fill.h"
#include "fetch/delta_plan.h"

namespace orvanta {

// Ranges per request. Apache answers more than its MaxRanges (200 by
// default) with the whole file, and the header must stay well within the
// servers' line limits (8 KiB): 128 ranges of a 4 GiB file take under 3 KiB.
inline constexpr std::size_t MAX_RANGES_PER_REQUEST = 128;
// Requests left at most once a server answers one range a request: merged
// runs fetch some seed chunks again, fewer requests save their round trips.
inline constexpr std::size_t MAX_SINGLE_RANGE_REQUESTS = 32;
// A request must bring this many bytes (or all it asked for) to count as
// one that worked: a server that answers with a byte or two at a time uses
// up the attempts instead of keeping the fill going for hours.
inline constexpr std::uint64_t RANGE_BYTE_FLOOR = 64 * 1024;
// What one more range of a request for several costs: its part's head in the
// multipart answer and its place in the Range header. Closer ranges are one.
inline constexpr std::uint64_t RANGE_OVERHEAD = 160;

// Fetches every server chunk of the plan and copies the seed chunks between
// them, through `assembly`, until the whole file is in the part file. Where
// the server answers one range a request, ranges fewer than `request_bytes`
// apart are merged (a request costs more than the bytes between them).
[[nodiscard]] FillResult<void> fetch_chunks(const DeltaJob& job, Plan& plan, Assembler& assembly,
                                            const std::string& url, std::uint64_t request_bytes);

}  // namespace orvanta
