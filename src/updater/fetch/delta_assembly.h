#pragma once
// The delta fill's assembly: the part file written in file order, chunk by
// chunk, each checked against its digest before it counts (a seed's as it is
// copied, the server's as it arrives or once unpacked), so that the part file
// is a checked prefix of the new file at every moment, which a killed run's
// successor keeps. Private to the updater.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "fetch/delta_plan.h"
#include "fetch/part_writer.h"
#include "platform/platform.h"
#include "updater/fetch/chunk_pack.h"

namespace orvanta {

// Why the fill stopped short of its end.
struct FillError {
  enum class Kind {
    WholeFile,  // the whole-file download takes over; `text` says why
    Replan,     // a seed chunk failed its digest and comes from the server now: ask again
    EndsRun,    // the part file cannot be written: the run ends with `text`
  };
  Kind kind = Kind::WholeFile;
  std::string text;
};
template <class T>
using FillResult = expected<T, FillError>;

FillError whole_file(std::string text);

class Assembler {
 public:
  // `writer` holds the chunks before plan.first_chunk; `window` the last
  // bytes of them (up to the pack's window). `part_name` names the part file
  // in the text of a failed write ("{path}: {part}: {error}").
  Assembler(Plan& plan, PartWriter& writer, std::vector<unsigned char> window, std::string part_text);

  // The chunk written next, and how much of it the part file has already
  // (a raw chunk from the server may arrive in pieces).
  std::size_t next_chunk() const { return chunk_; }
  // Where what is fetched goes on: the first byte of the next chunk, or of
  // what is still missing of a raw chunk under way.
  std::uint64_t fetch_position() const;

  // Copies the seed's chunks up to (not including) `stop`; each must have a
  // seed. A seed chunk that fails its digest, or cannot be read, comes from
  // the server from then on: Replan.
  [[nodiscard]] FillResult<void> copy_seeds_until(std::size_t stop);
  // Bytes of what is fetched, from fetch_position() on, in pieces of any
  // size. A chunk that fails its digest or does not unpack: WholeFile.
  [[nodiscard]] FillResult<void> take(std::span<const unsigned char> bytes);
  // The connection has nothing more for now: what is held is written.
  [[nodiscard]] FillResult<void> flush();
  // A broken answer: a packed chunk half received is dropped (a raw one is
  // kept as far as it came).
  void drop_partial();

  std::uint64_t reused() const { return reused_; }
  std::uint64_t fetched() const { return fetched_; }

 private:
  FillResult<void> write_chunk(std::span<const unsigned char> bytes);
  FillError write_error(const std::string& error) const;

  Plan& plan_;
  PartWriter& writer_;
  std::vector<unsigned char> window_;  // the file's last bytes written, up to twice the pack's window
  std::string part_text_;
  std::size_t chunk_;
  // A chunk under way from the server: its bytes so far (packed), or the
  // count and digest of those written (raw).
  std::vector<unsigned char> pending_;
  std::uint64_t raw_done_ = 0;
  std::unique_ptr<Sha256> raw_hash_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::unique_ptr<ChunkUnpacker> unpacker_;
  std::vector<platform::File> seed_files_;
  std::uint64_t reused_ = 0;
  std::uint64_t fetched_ = 0;
};

}  // namespace orvanta
