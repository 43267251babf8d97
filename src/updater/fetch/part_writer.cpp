#include "fetch/part_writer.h"

#include <algorithm>
#include <thread>

#include "base/hex.h"
#include "updater/install/verify.h"

namespace orvanta {

void ProgressSender::send(std::uint64_t file_bytes) {
  if (total_ > 0) {
    const double share = static_cast<double>(std::min(file_bytes, total_)) / static_cast<double>(total_);
    file_bytes = from_ + static_cast<std::uint64_t>(share * static_cast<double>(span_));
  }
  const std::uint64_t done =
      file_bytes > UINT64_MAX - progress_.bytes_done ? UINT64_MAX : file_bytes + progress_.bytes_done;
  events_.send(
      event::Progress{static_cast<float>(done) / static_cast<float>(progress_.bytes_total), done, progress_.bytes_total});
}

void AttemptPolicy::pause(std::chrono::milliseconds d) const {
  if (sleep_) {
    sleep_(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Result<std::unique_ptr<Sha256>> hash_prefix(platform::File& file, std::uint64_t length) {
  auto hash = std::make_unique<Sha256>();
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(CHUNK_SIZE);
  for (std::uint64_t at = 0; at < length;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, length - at));
    auto got = file.read_at(at, buffer.get(), want);
    if (!got) return fail(std::move(got).error());
    if (*got == 0) return std::unique_ptr<Sha256>();
    hash->update(buffer.get(), *got);
    at += *got;
  }
  return hash;
}

PartWriter::PartWriter(platform::File file, std::uint64_t length, std::unique_ptr<Sha256> hash,
                       ProgressSender& progress)
    : file_(std::move(file)),
      written_(length),
      hash_(std::move(hash)),
      progress_(&progress),
      buffer_(std::make_unique_for_overwrite<char[]>(CHUNK_SIZE)) {}

Result<void> PartWriter::add(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), CHUNK_SIZE - held_);
    std::copy_n(bytes.data(), n, buffer_.get() + held_);
    held_ += n;
    bytes = bytes.subspan(n);
    if (held_ == CHUNK_SIZE) {
      if (auto w = write_held(); !w) return w;
    }
  }
  return {};
}

Result<void> PartWriter::write_held() {
  if (held_ == 0) return {};
  if (auto w = file_.write_all(std::string_view(buffer_.get(), held_)); !w) return w;
  hash_->update(buffer_.get(), held_);
  written_ += held_;
  held_ = 0;
  progress_->send(written_);
  return {};
}

Result<void> PartWriter::close() {
  auto held = write_held();
  auto closed = file_.close();
  if (!held) return held;
  return closed;
}

std::string digest_hex(Sha256& hash) {
  const Sha256::Digest d = hash.finish();
  return encode_hex(d.data(), d.size());
}

}  // namespace orvanta
