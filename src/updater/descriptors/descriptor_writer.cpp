/*
 * Writes the two descriptors as JSON by joining strings, with json_string quoting each text value.
 * Optional parts that are absent are left out, not written as null. The key names must stay those
 * that the descriptor reader looks up, since it skips unknown keys and fails on missing required
 * ones.
 */
#include "updater/descriptors/descriptor_writer.h"

#include <cstdio>

namespace orvanta {

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// The keys a file, its chunk indexes and a patch share, in their order.
template <class Record>
std::string path_size_sha256(const Record& r) {
  return "\"path\": " + json_string(r.path) + ", \"size\": " + std::to_string(r.size) +
         ", \"sha256\": " + json_string(r.sha256);
}

}  // namespace

std::string latest_json(const Latest& latest) {
  return "{\n  \"version\": " + json_string(latest.version) + ",\n  \"manifest\": " + json_string(latest.manifest) +
         "\n}\n";
}

std::string manifest_json(const Manifest& manifest) {
  std::string out = "{\n  \"version\": " + json_string(manifest.version) + ",\n";
  if (manifest.label) out += "  \"label\": " + json_string(*manifest.label) + ",\n";
  out += "  \"released\": " + json_string(manifest.released) + ",\n";
  out += "  \"base_url\": " + json_string(manifest.base_url) + ",\n";
  out += "  \"total_bytes\": " + std::to_string(manifest.total_bytes) + ",\n";
  if (manifest.files.empty()) {
    out += "  \"files\": []\n}\n";
    return out;
  }
  out += "  \"files\": [\n";
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& f = manifest.files[i];
    out += "    {" + path_size_sha256(f);
    // The pairs hold pointers to the optionals, so no record is copied: *ref is the optional and
    // **ref the record in it.
    for (const auto& [key, ref] : {std::pair{"chunk_index", &f.chunk_index}, std::pair{"chunk_pack", &f.chunk_pack}}) {
      if (*ref) out += std::string(", \"") + key + "\": {" + path_size_sha256(**ref) + "}";
    }
    if (f.patch) {
      const FilePatchRef& p = *f.patch;
      out += ", \"patch\": {\"base_sha256\": " + json_string(p.base_sha256) + ", " + path_size_sha256(p);
      if (p.base_path) out += ", \"base_path\": " + json_string(*p.base_path);
      out += "}";
    }
    out += "}";
    // No comma after the last entry: JSON doesn't allow one, and the reader reports it as an
    // error.
    out += i + 1 < manifest.files.size() ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

}  // namespace orvanta
