/*
 * Rebuilds a file chunk by chunk, in order, from seed files on disk and bytes sent by a server.
 * The caller uses advance_to() to reach the start of a served range, filling the gap from seeds,
 * and take() to hand over the range's bytes; flush() pushes out what the writer still holds. With
 * a pack the server's bytes are compressed frames, otherwise they are the file's own. A chunk
 * reaches the writer only after its digest matched. Failures say whether to plan again, to fall
 * back to the whole file, or to end the run.
 */
#include "fetch/delta_assembly.h"

#include <algorithm>
#include <cstring>

namespace orvanta {

FillError whole_file(std::string text) { return FillError{FillError::Kind::WholeFile, std::move(text)}; }

Assembler::Assembler(Plan& plan, PartWriter& writer, std::vector<unsigned char> window, std::string part_text)
    : plan_(plan),
      writer_(writer),
      window_(std::move(window)),
      part_text_(std::move(part_text)),
      chunk_(plan.first_chunk),
      pos_(plan.offsets[plan.first_chunk]),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(plan.index.params.max_size)) {
  if (plan_.use_pack) unpacker_ = std::make_unique<ChunkUnpacker>();
}

// The place where the next served byte belongs: an offset in the file, or in the pack when one is
// used. A half-received frame counts, so fetching can go on in its middle.
std::uint64_t Assembler::fetch_position() const {
  if (!plan_.use_pack) return pos_;
  if (chunk_ >= plan_.sources.size()) return plan_.fetched_size();
  return plan_.fetched_at(chunk_) + pending_.size();
}

FillError Assembler::write_error(const std::string& error) const {
  return FillError{FillError::Kind::EndsRun, part_text_ + ": " + error};
}

FillResult<void> Assembler::write_chunk(std::span<const unsigned char> bytes) {
  if (auto w = writer_.add(bytes); !w) return unexpected(write_error(w.error()));
  if (plan_.use_pack && plan_.index.window > 0) {
    // Later frames need the bytes before them, whether those came from a seed or the server.
    // Trimming waits until twice the window is held, which saves moving the buffer for each chunk:
    // with a window of 1000, it grows to 2000 and is cut to the last 1000 once it goes beyond.
    window_.insert(window_.end(), bytes.begin(), bytes.end());
    if (window_.size() > 2 * std::size_t{plan_.index.window}) {
      window_.erase(window_.begin(), window_.end() - plan_.index.window);
    }
  }
  ++chunk_;
  return {};
}

// Opens a seed on first use and keeps it open for later reads. A file that ends before n bytes
// counts as a failure, as it is shorter than when it was planned.
bool Assembler::read_seed(std::uint32_t seed, std::uint64_t offset, unsigned char* out, std::size_t n) {
  if (seed_files_.size() < plan_.seeds.size()) seed_files_.resize(plan_.seeds.size());
  platform::File& file = seed_files_[seed];
  if (!file.is_open()) {
    auto opened = platform::File::open_read(plan_.seeds[seed]);
    if (!opened) return false;
    file = std::move(*opened);
  }
  for (std::size_t got = 0; got < n;) {
    auto read = file.read_at(offset + got, out + got, n - got);
    if (!read || *read == 0) return false;
    got += *read;
  }
  return true;
}

FillResult<void> Assembler::copy_seed_chunks_until(std::size_t stop) {
  while (chunk_ < stop) {
    const ChunkSource source = plan_.sources[chunk_];
    const IndexedChunk& c = plan_.index.chunks[chunk_];
    // The gap before a served range may hold seed chunks only; one due from the server means a
    // range was left out.
    if (source.seed == FROM_SERVER) {
      return unexpected(whole_file("the server answered other byte ranges than were asked for"));
    }
    // A seed that changed since it was cut, or a fingerprint that met
    // another chunk: this chunk's bytes come from the server instead.
    if (!read_seed(source.seed, source.offset, buffer_.get(), c.length) ||
        chunk_digest({buffer_.get(), c.length}) != c.digest) {
      plan_.sources[chunk_] = ChunkSource{};
      return unexpected(FillError{FillError::Kind::Replan, {}});
    }
    if (auto w = write_chunk({buffer_.get(), c.length}); !w) return w;
    reused_ += c.length;
  }
  return {};
}

// The chunk under way is complete in buffer_: written when it is the file's.
FillResult<void> Assembler::finish_chunk() {
  const IndexedChunk& c = plan_.index.chunks[chunk_];
  if (chunk_digest({buffer_.get(), c.length}) == c.digest) {
    // Seed bytes count as reused only once the chunk has proved right, so a rejected chunk does
    // not inflate the figure.
    reused_ += chunk_seeded_;
    chunk_seeded_ = 0;
    return write_chunk({buffer_.get(), c.length});
  }
  // With no seed bytes in the chunk the server alone is to blame, and asking again by chunk would
  // not help.
  if (chunk_seeded_ == 0) {
    return unexpected(whole_file("chunk " + std::to_string(chunk_) + " from the server is not the file's"));
  }
  // A seed's bytes in it were not the file's: all of it from the server.
  plan_.patches.erase(chunk_);
  plan_.sources[chunk_] = ChunkSource{};
  // Back to the chunk's start: the bytes in buffer_ are given up and will be fetched anew.
  pos_ = plan_.offsets[chunk_];
  chunk_seeded_ = 0;
  return unexpected(FillError{FillError::Kind::Replan, {}});
}

FillResult<void> Assembler::advance_to(std::uint64_t position) {
  if (plan_.use_pack) {
    if (position == fetch_position()) return {};
    // The start of a chunk after the one under way.
    const auto& at = plan_.packed;
    // In a pack a range must begin at a frame. With frames at 0, 300 and 500, position 300 is
    // chunk 1, while 400 finds 500, does not match and is refused.
    const auto it = std::lower_bound(at.begin(), at.end(), position);
    const auto chunk = static_cast<std::size_t>(it - at.begin());
    if (it == at.end() || *it != position || chunk < chunk_) {
      return unexpected(whole_file("the server answered other byte ranges than were asked for"));
    }
    // A half-received frame is of no use here: either it is sent again from its start, or its
    // chunk is passed over and must come from a seed.
    pending_.clear();
    return copy_seed_chunks_until(chunk);
  }
  if (position < pos_) return unexpected(whole_file("the server answered other byte ranges than were asked for"));
  while (pos_ < position) {
    const ByteSource source = source_at(plan_, chunk_, pos_);
    if (source.seed == FROM_SERVER) {
      return unexpected(whole_file("the server answered other byte ranges than were asked for"));
    }
    const auto n = static_cast<std::size_t>(std::min(source.end, position) - pos_);
    if (!read_seed(source.seed, source.offset, buffer_.get() + (pos_ - plan_.offsets[chunk_]), n)) {
      plan_.patches.erase(chunk_);
      plan_.sources[chunk_] = ChunkSource{};
      pos_ = plan_.offsets[chunk_];
      chunk_seeded_ = 0;
      return unexpected(FillError{FillError::Kind::Replan, {}});
    }
    pos_ += n;
    chunk_seeded_ += n;
    // Seed bytes may complete a chunk whose beginning came from the server, so the check belongs
    // here as well as in take().
    if (pos_ == plan_.offsets[chunk_ + 1]) {
      if (auto done = finish_chunk(); !done) return done;
    }
  }
  return {};
}

FillResult<void> Assembler::take(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    if (chunk_ >= plan_.sources.size()) return unexpected(whole_file("the server sent more bytes than the range holds"));
    const IndexedChunk& c = plan_.index.chunks[chunk_];
    if (plan_.use_pack) {
      // Frames are collected whole, since a piece from the network may end inside one or hold
      // several.
      const std::size_t n = std::min<std::size_t>(bytes.size(), c.packed_length - pending_.size());
      pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      fetched_ += n;
      if (pending_.size() < c.packed_length) continue;
      // The window may hold up to twice its nominal size, so only its tail is passed on. Near the
      // start of the file there is less, and the first chunk has no prefix.
      const std::size_t before = std::min<std::size_t>(plan_.index.window, window_.size());
      auto unpacked = unpacker_->unpack(pending_, {window_.data() + window_.size() - before, before},
                                        {buffer_.get(), c.length});
      if (!unpacked) {
        return unexpected(whole_file("chunk " + std::to_string(chunk_) + " of the pack " + unpacked.error()));
      }
      if (chunk_digest({buffer_.get(), c.length}) != c.digest) {
        return unexpected(whole_file("chunk " + std::to_string(chunk_) + " of the pack is not the file's"));
      }
      pending_.clear();
      if (auto w = write_chunk({buffer_.get(), c.length}); !w) return w;
      continue;
    }
    // The file's bytes, whatever the plan said of them (a server may send a
    // range that covers seed chunks too): checked with their chunk.
    const std::uint64_t in_chunk = pos_ - plan_.offsets[chunk_];
    // Stops at the chunk's end, as buffer_ holds one chunk; the loop carries the remainder into
    // the next.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), c.length - in_chunk));
    std::memcpy(buffer_.get() + in_chunk, bytes.data(), n);
    bytes = bytes.subspan(n);
    pos_ += n;
    fetched_ += n;
    if (pos_ == plan_.offsets[chunk_ + 1]) {
      if (auto done = finish_chunk(); !done) return done;
    }
  }
  return {};
}

FillResult<void> Assembler::flush() {
  if (auto w = writer_.write_held(); !w) return unexpected(write_error(w.error()));
  return {};
}

// Moves fetch_position() back to the start of the current frame. Without a pack nothing is
// pending, and a partly filled chunk stays in buffer_.
void Assembler::drop_partial() { pending_.clear(); }

}  // namespace orvanta
