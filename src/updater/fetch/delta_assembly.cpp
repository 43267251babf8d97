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
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(plan.index.params.max_size)) {
  if (plan_.use_pack) unpacker_ = std::make_unique<ChunkUnpacker>();
}

std::uint64_t Assembler::fetch_position() const {
  if (chunk_ >= plan_.sources.size()) return plan_.fetched_size();
  return plan_.fetched_at(chunk_) + (plan_.use_pack ? pending_.size() : raw_done_);
}

FillError Assembler::write_error(const std::string& error) const {
  return FillError{FillError::Kind::EndsRun, part_text_ + ": " + error};
}

FillResult<void> Assembler::write_chunk(std::span<const unsigned char> bytes) {
  if (auto w = writer_.add(bytes); !w) return unexpected(write_error(w.error()));
  if (plan_.use_pack && plan_.index.window > 0) {
    window_.insert(window_.end(), bytes.begin(), bytes.end());
    if (window_.size() > 2 * std::size_t{plan_.index.window}) {
      window_.erase(window_.begin(), window_.end() - plan_.index.window);
    }
  }
  ++chunk_;
  return {};
}

FillResult<void> Assembler::copy_seeds_until(std::size_t stop) {
  if (seed_files_.size() < plan_.seeds.size()) seed_files_.resize(plan_.seeds.size());
  while (chunk_ < stop) {
    const ChunkSource source = plan_.sources[chunk_];
    const IndexedChunk& c = plan_.index.chunks[chunk_];
    if (source.seed == FROM_SERVER) return unexpected(whole_file("the server answered other byte ranges than were asked for"));
    platform::File& file = seed_files_[source.seed];
    bool good = true;
    if (!file.is_open()) {
      auto opened = platform::File::open_read(plan_.seeds[source.seed]);
      if (opened) file = std::move(*opened);
      good = opened.has_value();
    }
    for (std::size_t got = 0; good && got < c.length;) {
      auto n = file.read_at(source.offset + got, buffer_.get() + got, c.length - got);
      good = n && *n > 0;
      if (good) got += *n;
    }
    // A seed that changed since it was cut, or a fingerprint that met
    // another chunk: this chunk's bytes come from the server instead.
    if (!good || chunk_digest({buffer_.get(), c.length}) != c.digest) {
      plan_.sources[chunk_] = ChunkSource{};
      return unexpected(FillError{FillError::Kind::Replan, {}});
    }
    if (auto w = write_chunk({buffer_.get(), c.length}); !w) return w;
    reused_ += c.length;
  }
  return {};
}

FillResult<void> Assembler::take(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    if (chunk_ >= plan_.sources.size()) return unexpected(whole_file("the server sent more bytes than the range holds"));
    const IndexedChunk& c = plan_.index.chunks[chunk_];
    if (plan_.use_pack) {
      const std::size_t n = std::min<std::size_t>(bytes.size(), c.packed_length - pending_.size());
      pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      fetched_ += n;
      if (pending_.size() < c.packed_length) continue;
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
    // A raw chunk is written as it comes; its digest is checked at its end.
    if (!raw_hash_) raw_hash_ = std::make_unique<Sha256>();
    const std::size_t n = std::min<std::size_t>(bytes.size(), c.length - raw_done_);
    raw_hash_->update(bytes.data(), n);
    if (auto w = writer_.add(bytes.first(n)); !w) return unexpected(write_error(w.error()));
    bytes = bytes.subspan(n);
    raw_done_ += n;
    fetched_ += n;
    if (raw_done_ < c.length) continue;
    const Sha256::Digest digest = raw_hash_->finish();
    raw_hash_.reset();
    raw_done_ = 0;
    if (digest != c.digest) {
      return unexpected(whole_file("chunk " + std::to_string(chunk_) + " from the server is not the file's"));
    }
    ++chunk_;
  }
  return {};
}

FillResult<void> Assembler::flush() {
  if (auto w = writer_.write_held(); !w) return unexpected(write_error(w.error()));
  return {};
}

void Assembler::drop_partial() { pending_.clear(); }

}  // namespace orvanta
