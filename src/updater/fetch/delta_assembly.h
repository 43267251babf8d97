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

  // The chunk written next.
  std::size_t next_chunk() const { return chunk_; }
  // Where what is fetched goes on: the next byte of the file (ranges of the
  // file), or the next chunk's first byte in the pack, or what is still
  // missing of its entry.
  std::uint64_t fetch_position() const;

  // Takes the seeds' bytes up to `position` of what is fetched, where the
  // server's next range begins; each of them must have a seed. A chunk with
  // a seed's bytes that fails its digest (or a seed that cannot be read)
  // comes from the server from then on: Replan.
  [[nodiscard]] FillResult<void> advance_to(std::uint64_t position);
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
  FillResult<void> finish_chunk();
  FillResult<void> copy_seed_chunks_until(std::size_t stop);
  bool read_seed(std::uint32_t seed, std::uint64_t offset, unsigned char* out, std::size_t n);
  FillError write_error(const std::string& error) const;

  Plan& plan_;
  PartWriter& writer_;
  std::vector<unsigned char> window_;  // the file's last bytes written, up to twice the pack's window
  std::string part_text_;
  std::size_t chunk_;
  // A chunk under way: its entry so far (pack), or (file) its bytes before
  // pos_ in buffer_, and how many of them a seed gave.
  std::vector<unsigned char> pending_;
  std::uint64_t pos_ = 0;
  std::uint64_t chunk_seeded_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  std::unique_ptr<ChunkUnpacker> unpacker_;
  std::vector<platform::File> seed_files_;
  std::uint64_t reused_ = 0;
  std::uint64_t fetched_ = 0;
};

}  // namespace orvanta
