#include "updater/descriptors/descriptors.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "updater/descriptors/json_reader.h"
#include "updater/descriptors/json_reader_texts.h"

namespace orvanta {
namespace {

using json::Number;

// What the reader needs to know of a record: its name, its keys in table
// order, how many of them the positional form holds (the first ones), and
// which may be absent (a bit per key).
template <class Record>
struct Shape;

template <>
struct Shape<Latest> {
  static constexpr std::string_view EXPECTING = "struct Latest";
  static constexpr std::array<std::string_view, 2> KEYS = {"version", "manifest"};
  static constexpr std::size_t POSITIONAL = 2;
  static constexpr unsigned OPTIONAL_FIELDS = 0;
};

template <>
struct Shape<Manifest> {
  static constexpr std::string_view EXPECTING = "struct Manifest";
  static constexpr std::array<std::string_view, 6> KEYS = {"version",  "label",       "released",
                                                           "base_url", "total_bytes", "files"};
  static constexpr std::size_t POSITIONAL = 6;
  static constexpr unsigned OPTIONAL_FIELDS = 1u << 1;  // label
};

template <>
struct Shape<FileEntry> {
  static constexpr std::string_view EXPECTING = "struct FileEntry";
  static constexpr std::array<std::string_view, 6> KEYS = {"path",        "size",       "sha256",
                                                           "chunk_index", "chunk_pack", "patch"};
  // The chunk index came later, its pack and the patch later still: a fourth
  // element would make older launchers refuse the whole manifest, so only the
  // object form carries them.
  static constexpr std::size_t POSITIONAL = 3;
  static constexpr unsigned OPTIONAL_FIELDS = 1u << 3 | 1u << 4 | 1u << 5;  // chunk_index, chunk_pack, patch
};

template <>
struct Shape<FilePatchRef> {
  static constexpr std::string_view EXPECTING = "struct FilePatchRef";
  static constexpr std::array<std::string_view, 5> KEYS = {"base_sha256", "path", "size", "sha256", "base_path"};
  static constexpr std::size_t POSITIONAL = 4;
  static constexpr unsigned OPTIONAL_FIELDS = 1u << 4;  // base_path
};

template <>
struct Shape<ChunkIndexRef> {
  static constexpr std::string_view EXPECTING = "struct ChunkIndexRef";
  static constexpr std::array<std::string_view, 3> KEYS = {"path", "size", "sha256"};
  static constexpr std::size_t POSITIONAL = 3;
  static constexpr unsigned OPTIONAL_FIELDS = 0;
};

template <class Record>
constexpr bool is_optional_field(std::size_t field) {
  return (Shape<Record>::OPTIONAL_FIELDS & (1u << field)) != 0;
}

// The error of a record's array form that ends after `length` elements,
// such as "invalid length 1, expected struct Latest with 2 elements".
template <class Record>
std::string invalid_length_text(std::size_t length) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(Shape<Record>::EXPECTING) + " with " +
         std::to_string(Shape<Record>::POSITIONAL) + " elements";
}

class DescriptorReader {
 public:
  explicit DescriptorReader(std::string_view bytes) : in_(bytes) {}

  template <class Record>
  Result<Record> read_document() {
    Record record;
    if (!read_record(record)) return fail(in_.error_text());
    if (in_.peek_after_space() >= 0) {
      (void)in_.fail_peek(json::TRAILING_CHARACTERS);
      return fail(in_.error_text());
    }
    return record;
  }

 private:
  // A record in either form.
  template <class Record>
  bool read_record(Record& record) {
    const int c = in_.peek_after_space();
    if (c < 0) return in_.fail_peek(json::EOF_VALUE);
    if (c == '{') return read_object(record);
    if (c == '[') return read_array(record);
    return in_.fail_invalid_type(Shape<Record>::EXPECTING);
  }

  template <class Record>
  bool read_object(Record& record) {
    constexpr auto& keys = Shape<Record>::KEYS;
    in_.eat();
    unsigned seen = 0;
    bool first = true;
    for (;;) {
      int c = in_.peek_after_space();
      if (c == '}') break;
      if (c == ',' && !first) {
        in_.eat();
        c = in_.peek_after_space();
      } else if (c < 0) {
        return in_.fail_peek(json::EOF_OBJECT);
      } else if (first) {
        first = false;
      } else {
        return in_.fail_peek(json::EXPECTED_OBJECT_COMMA_OR_END);
      }
      if (c != '"') {
        return in_.fail_peek(c == '}' ? json::TRAILING_COMMA : c < 0 ? json::EOF_VALUE : json::KEY_MUST_BE_A_STRING);
      }
      in_.eat();
      if (!in_.parse_string(key_)) return false;
      std::size_t field = 0;
      while (field < keys.size() && keys[field] != key_) ++field;
      if (field == keys.size()) {
        if (!in_.parse_colon() || !in_.skip_value()) return false;
        continue;
      }
      // The key is checked before its value is looked at.
      if (seen & (1u << field)) return fail_in_object("duplicate field `" + key_ + "`");
      seen |= 1u << field;
      if (!in_.parse_colon() || !read_field(record, field)) return false;
    }
    for (std::size_t field = 0; field < keys.size(); ++field) {
      if (!(seen & (1u << field)) && !is_optional_field<Record>(field)) {
        return fail_in_object("missing field `" + std::string(keys[field]) + "`");
      }
    }
    in_.eat();  // '}'
    return true;
  }

  template <class Record>
  bool read_array(Record& record) {
    in_.eat();
    bool first = true;
    for (std::size_t field = 0; field < Shape<Record>::POSITIONAL; ++field) {
      const int more = next_element(first);
      if (more < 0) return false;
      if (more == 0) {
        if (is_optional_field<Record>(field)) continue;
        in_.eat();  // the ']' of the short array: the error points past it
        return in_.fail_here(invalid_length_text<Record>(field));
      }
      if (!read_field(record, field)) return false;
    }
    const int c = in_.peek_after_space();
    if (c == ']') {
      in_.eat();
      return true;
    }
    if (c == ',') {
      in_.eat();
      return in_.fail_peek(in_.peek_after_space() == ']' ? json::TRAILING_COMMA : json::TRAILING_CHARACTERS);
    }
    return in_.fail_peek(c < 0 ? json::EOF_LIST : json::TRAILING_CHARACTERS);
  }

  // Whether an array has another element: 1 yes, 0 no (the cursor is then on
  // its ']'), -1 on error.
  int next_element(bool& first) {
    const int c = in_.peek_after_space();
    if (c == ']') return 0;
    if (c >= 0 && first) {
      first = false;
      return 1;
    }
    std::string_view error = json::EXPECTED_LIST_COMMA_OR_END;
    if (c < 0) {
      error = json::EOF_LIST;
    } else if (c == ',') {
      in_.eat();
      const int d = in_.peek_after_space();
      if (d >= 0 && d != ']') return 1;
      error = d < 0 ? json::EOF_VALUE : json::TRAILING_COMMA;
    }
    (void)in_.fail_peek(error);
    return -1;
  }

  // A missing or duplicate field is an error of the whole object: it points
  // past the white space after where it was found, and past the closing
  // brace when that comes next.
  bool fail_in_object(const std::string& message) {
    if (in_.peek_after_space() == '}') in_.eat();
    return in_.fail_here(message);
  }

  bool read_field(Latest& r, std::size_t field) { return read_text(field == 0 ? r.version : r.manifest); }

  bool read_field(Manifest& r, std::size_t field) {
    switch (field) {
      case 0:
        return read_text(r.version);
      case 1:
        return read_optional_text(r.label);
      case 2:
        return read_text(r.released);
      case 3:
        return read_text(r.base_url);
      case 4:
        return read_u64(r.total_bytes);
      default:
        return read_entries(r.files);
    }
  }

  // A file, its chunk indexes and a patch are described alike: path, size,
  // sha256.
  template <class Record>
  bool read_path_size_sha256(Record& r, std::size_t field) {
    switch (field) {
      case 0:
        return read_text(r.path);
      case 1:
        return read_u64(r.size);
      default:
        return read_text(r.sha256);
    }
  }

  bool read_field(FileEntry& r, std::size_t field) {
    if (field == 5) return read_optional_record(r.patch);
    if (field == 4) return read_optional_record(r.chunk_pack);
    return field == 3 ? read_optional_record(r.chunk_index) : read_path_size_sha256(r, field);
  }

  bool read_field(ChunkIndexRef& r, std::size_t field) { return read_path_size_sha256(r, field); }

  // A patch names its base first; its own path, size and sha256 follow.
  bool read_field(FilePatchRef& r, std::size_t field) {
    if (field == 0) return read_text(r.base_sha256);
    if (field == 4) return read_optional_text(r.base_path);
    return read_path_size_sha256(r, field - 1);
  }

  template <class Record>
  bool read_optional_record(std::optional<Record>& out) {
    return read_nullable(out, [this](Record& r) { return read_record(r); });
  }

  bool read_text(std::string& out) {
    const int c = in_.peek_after_space();
    if (c < 0) return in_.fail_peek(json::EOF_VALUE);
    if (c != '"') return in_.fail_invalid_type("a string");
    in_.eat();
    return in_.parse_string(out);
  }

  bool read_optional_text(std::optional<std::string>& out) {
    return read_nullable(out, [this](std::string& text) { return read_text(text); });
  }

  // null for none, else the value as `read_value` reads it.
  template <class T, class ReadValue>
  bool read_nullable(std::optional<T>& out, ReadValue read_value) {
    if (in_.peek_after_space() == 'n') {
      in_.eat();
      out.reset();
      return in_.parse_ident("ull");
    }
    return read_value(out.emplace());
  }

  bool read_u64(std::uint64_t& out) {
    const int c = in_.peek_after_space();
    if (c < 0) return in_.fail_peek(json::EOF_VALUE);
    if (c != '-' && (c < '0' || c > '9')) return in_.fail_invalid_type("u64");
    if (c == '-') in_.eat();
    Number n;
    if (!in_.parse_integer(c != '-', n)) return false;
    switch (n.kind) {
      case Number::Kind::Unsigned:
        out = n.unsigned_value;
        return true;
      case Number::Kind::Negative:
        return in_.fail_here("invalid value: " + json::describe_number(n) + ", expected u64");
      case Number::Kind::Float:
        break;
    }
    return in_.fail_here("invalid type: " + json::describe_number(n) + ", expected u64");
  }

  bool read_entries(std::vector<FileEntry>& out) {
    const int c = in_.peek_after_space();
    if (c < 0) return in_.fail_peek(json::EOF_VALUE);
    if (c != '[') return in_.fail_invalid_type("a sequence");
    in_.eat();
    out.clear();
    bool first = true;
    for (;;) {
      const int more = next_element(first);
      if (more < 0) return false;
      if (more == 0) break;
      if (!read_record(out.emplace_back())) return false;
    }
    in_.eat();  // ']'
    return true;
  }

  json::Reader in_;
  std::string key_;
};

}  // namespace

Result<Latest> parse_latest(std::string_view bytes) { return DescriptorReader(bytes).read_document<Latest>(); }

Result<Manifest> parse_manifest(std::string_view bytes) { return DescriptorReader(bytes).read_document<Manifest>(); }

}  // namespace orvanta
