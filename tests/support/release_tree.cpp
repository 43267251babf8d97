/*
 * Builds a release's files, chunk indexes, packs and patches and stores them below a document
 * root. publish_release() handles one file at a time, gathering its sizes and digests into a
 * manifest entry, and signs the two descriptors once the entries are complete. Content flows
 * through each_piece(), which makes the same bytes from the same seed on each pass, so writing and
 * hashing agree without holding a large file in memory. Deliberate damage is applied where a thing
 * is stored or listed, while real_sha256 is taken from the undamaged content.
 */
#include "support/release_tree.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/temp_dir.h"
#include "updater/descriptors/descriptor_writer.h"
#include "updater/fetch/chunk_index.h"
#include "updater/fetch/chunk_pack.h"
#include "updater/fetch/file_patch.h"
#include "updater/settings.h"

namespace orvanta::test {
namespace {

constexpr std::size_t kPiece = 1 << 20;

// Incompressible bytes, as game files are, the same for the same seed.
class RandomBytes {
 public:
  // The state must not be zero, since the shifts and xors would then yield zeros forever; the
  // added constant keeps seed 0 usable.
  explicit RandomBytes(std::uint64_t seed) : x_(seed * 0x9e3779b97f4a7c15ull + 0x2545f4914f6cdd1dull) {}
  void fill(char* out, std::size_t n) {
    while (n > 0) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      std::uint64_t v = x_ * 0x2545f4914f6cdd1dull;
      // A short tail discards the rest of its value: 12 bytes use one value and half of the next,
      // and a later call starts with a third. Pieces before the last must therefore be multiples
      // of 8, as kPiece is, for the split not to alter the content.
      std::size_t take = n < 8 ? n : 8;
      std::memcpy(out, &v, take);
      out += take;
      n -= take;
    }
  }

 private:
  std::uint64_t x_;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init");
  }
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  // Finishes the digest, so the object takes no further update() afterwards.
  std::string hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // High half first: 0xa7 gives "a" and then "7".
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Streams a file's content through `sink` in pieces.
template <class Sink>
void each_piece(const ReleaseFile& f, Sink&& sink) {
  // random_size wins over bytes when both are set.
  if (!f.random_size) {
    sink(f.bytes.data(), f.bytes.size());
    return;
  }
  RandomBytes random(f.seed);
  std::string piece(kPiece, '\0');
  for (std::uint64_t left = *f.random_size; left > 0;) {
    // For 2.5 MiB the pieces are 1048576, 1048576 and 524288 bytes.
    std::size_t n = left < kPiece ? static_cast<std::size_t>(left) : kPiece;
    random.fill(piece.data(), n);
    sink(piece.data(), n);
    left -= n;
  }
}

// `server_path` below `root`, refusing one that would leave it.
std::filesystem::path under_root(const std::filesystem::path& root, const std::string& server_path) {
  // One leading slash is dropped because joining an absolute path would replace root. Normalizing
  // brings any escape to the front: "/a/../../x" becomes "../x", which the check below catches.
  auto rel = std::filesystem::path(server_path.substr(server_path.starts_with('/') ? 1 : 0)).lexically_normal();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") {
    throw std::invalid_argument("server path leaves the document root: " + server_path);
  }
  return root / rel;
}

void flip_a_bit(const std::filesystem::path& path) {
  std::string bytes = read_file(path);
  if (bytes.empty()) throw std::runtime_error("nothing to corrupt in " + path.string());
  // Changes the lowest bit of the middle byte, number 32 in a 64-byte signature, and leaves the
  // size alone.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  write_file(path, bytes);
}

// The pack of `index`'s chunks of the file's real content at {stem}.pack,
// and the index that lists them at {stem}.pack-index.
ChunkIndexRef write_pack(const std::filesystem::path& root, const std::string& stem, const ReleaseFile& f,
                         ChunkIndex index) {
  const std::string content = f.content();
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  // A low level and a small window: the tests' packs are made in a moment,
  // and a launcher takes whatever window the index lists.
  constexpr std::uint32_t kWindow = 64 * 1024;
  ChunkPacker packer(3);
  std::string pack;
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    IndexedChunk& c = index.chunks[i];
    // The packer also gets up to 64 KiB of the content just before the chunk. At offset 0 that is
    // nothing, at 20000 it is 20000 bytes, and at 100000 it is the 65536 bytes from 34464 on.
    const std::uint64_t before = std::min<std::uint64_t>(kWindow, at);
    auto entry = packer.pack({bytes + at, c.length}, {bytes + at - before, static_cast<std::size_t>(before)});
    if (!entry) throw std::runtime_error("cannot pack " + f.path + ": " + entry.error());
    // This comes before the length is taken, so the index describes the entry as changed.
    if (f.repack) f.repack(i, *entry);
    c.packed_length = static_cast<std::uint32_t>(entry->size());
    // Blocks start afresh with each chunk: 10000 bytes at a block size of 4096 give 4096, 4096 and
    // 1808. The test for 0 also keeps the loop from standing still. The hashes cover the unpacked
    // content, so repack does not affect them.
    for (std::uint64_t b = 0; f.block_size > 0 && b < c.length; b += f.block_size) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(f.block_size, c.length - b));
      index.block_hashes.push_back(block_hash({bytes + at + b, n}));
    }
    pack += *entry;
    at += c.length;
  }
  index.has_pack = true;
  index.pack_size = pack.size();
  index.window = kWindow;
  index.block_size = f.block_size;
  write_file(under_root(root, stem + ".pack"), pack);
  const std::string encoded = encode_chunk_index(index);
  write_file(under_root(root, stem + ".pack-index"), encoded);
  return ChunkIndexRef{stem + ".pack-index", encoded.size(), sha256_hex(encoded)};
}

}  // namespace

ReleaseFile ReleaseFile::text(std::string path, std::string bytes) {
  ReleaseFile f;
  f.path = std::move(path);
  f.bytes = std::move(bytes);
  return f;
}

ReleaseFile ReleaseFile::random(std::string path, std::uint64_t size, std::uint64_t seed) {
  ReleaseFile f;
  f.path = std::move(path);
  f.random_size = size;
  f.seed = seed;
  return f;
}

std::uint64_t ReleaseFile::size() const { return random_size ? *random_size : bytes.size(); }

std::string ReleaseFile::content() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size()));
  each_piece(*this, [&](const char* p, std::size_t n) { out.append(p, n); });
  return out;
}

void ReleaseFile::write_to(const std::filesystem::path& to) const {
  // A bare file name has no parent folder to create.
  if (to.has_parent_path()) std::filesystem::create_directories(to.parent_path());
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  each_piece(*this, [&](const char* p, std::size_t n) { out.write(p, static_cast<std::streamsize>(n)); });
  // Closing flushes the buffer, so a failed last write shows in the stream only after this.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + to.string());
}

PublishedRelease publish_release(const std::filesystem::path& root, const ReleaseSigner& signer,
                                 const ReleaseRecipe& recipe) {
  PublishedRelease r;
  const std::string release_dir = recipe.releases_path + "/" + recipe.version;
  r.latest_path = recipe.releases_path + "/latest.json";
  r.manifest_path = recipe.manifest_path.value_or(release_dir + "/manifest.json");
  r.base_url = recipe.base_url.value_or(release_dir + "/files/");

  Manifest m;
  m.version = recipe.version;
  m.label = recipe.label;
  m.released = recipe.released;
  m.base_url = r.base_url;
  for (const ReleaseFile& f : recipe.files) {
    Sha256 sha;
    if (f.on_server) {
      const auto at = under_root(root, r.file_path(f.path));
      if (f.served) {
        write_file(at, *f.served);
      } else {
        f.write_to(at);
      }
    }
    each_piece(f, [&](const char* p, std::size_t n) { sha.update(p, n); });
    r.real_sha256.push_back(sha.hex());
    // A listed override changes the manifest alone; real_sha256 keeps the true digest.
    FileEntry e{f.path, f.listed_size.value_or(f.size()), f.listed_sha256.value_or(r.real_sha256.back())};
    if (f.chunk_index) {
      const std::string index_path = release_dir + "/chunks/" + f.path + ".chunks";
      const auto content = under_root(root, r.file_path(f.path));
      // index_file() reads from disk, so the real content has to lie there for a moment even if
      // the server is to lack it or hold other bytes. The remove and the write of served below put
      // the intended state back.
      if (!f.on_server || f.served) f.write_to(content);  // the index is made from the real content
      auto index = index_file(content, f.chunker);
      if (!index) throw std::runtime_error("cannot index " + f.path + ": " + index.error());
      const std::string bytes = encode_chunk_index(*index);
      // served_index replaces only the stored bytes; the size and digest listed by default still
      // come from the genuine index.
      write_file(under_root(root, index_path), f.served_index.value_or(bytes));
      if (!f.on_server) std::filesystem::remove(content);
      if (f.served) write_file(content, *f.served);
      e.chunk_index = ChunkIndexRef{index_path, f.listed_index_size.value_or(bytes.size()),
                                    f.listed_index_sha256.value_or(sha256_hex(bytes))};
      if (f.pack) e.chunk_pack = write_pack(root, release_dir + "/chunks/" + f.path, f, *index);
    }
    if (f.patch_from) {
      const std::string target = f.content();
      auto to_span = [](const std::string& b) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(b.data()), b.size());
      };
      // A low level: the tests' patches are made in a moment.
      auto made = make_patch(to_span(*f.patch_from), to_span(target), PatchMaking{.level = 3});
      if (!made || !*made) throw std::runtime_error("cannot patch " + f.path);
      std::string patch = std::move(**made);
      if (f.repatch) f.repatch(patch);
      // Taken after repatch, so name, size and digest all fit the changed patch. served_patch, by
      // contrast, is stored under this same name and no longer matches it.
      const std::string digest = sha256_hex(patch);
      const std::string patch_path = release_dir + "/patches/" + digest + ".patch";
      if (f.patch_on_server) write_file(under_root(root, patch_path), f.served_patch.value_or(patch));
      e.patch = FilePatchRef{f.listed_patch_base.value_or(sha256_hex(*f.patch_from)), patch_path, patch.size(), digest,
                             f.patch_base_path};
    }
    // Sums the listed sizes, so listed_size shifts the total too.
    m.total_bytes += e.size;
    m.files.push_back(std::move(e));
  }
  r.entries = m.files;
  r.manifest_json = manifest_json(m);
  r.latest_json = latest_json(Latest{recipe.latest_version.value_or(recipe.version), r.manifest_path});

  signer.write_signed(root, r.manifest_path, r.manifest_json);
  signer.write_signed(root, r.latest_path, r.latest_json);
  // The flip has to follow write_signed(), which creates the .sig file; the JSON itself stays as
  // signed.
  if (recipe.corrupt_manifest_signature) flip_a_bit(under_root(root, r.manifest_path + ".sig"));
  if (recipe.corrupt_latest_signature) flip_a_bit(under_root(root, r.latest_path + ".sig"));
  return r;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Sha256 sha;
  std::string piece(kPiece, '\0');
  // The last read usually comes up short and ends the loop, but gcount() still gives the bytes it
  // got, so the tail is hashed. An exact multiple of the piece size ends with a harmless update of
  // 0 bytes.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    sha.update(piece.data(), static_cast<std::size_t>(in.gcount()));
  }
  return sha.hex();
}

std::string as_launcher_version(std::string program, std::string_view version) {
  const std::string_view marker = LAUNCHER_VERSION_MARKER;
  std::string record(marker);
  record += version;
  // Padding with zero bytes to the fixed size lets the replacement below leave the rest of the
  // program at its old offsets.
  record.resize(LAUNCHER_VERSION_RECORD_SIZE, '\0');
  bool replaced = false;
  for (std::size_t at = program.find(marker); at != std::string::npos; at = program.find(marker, at + 1)) {
    // A record holds digits after the marker; the marker alone is no record.
    const std::size_t digits = at + marker.size();
    if (digits >= program.size() || program[digits] < '0' || program[digits] > '9') continue;
    program.replace(at, record.size(), record);
    replaced = true;
  }
  // The zero byte sets the appended record apart from the text before it.
  if (!replaced) program += std::string(1, '\0') + record;
  return program;
}

}  // namespace orvanta::test
