#include "verify_server.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "cache_headers.h"
#include "file_patches.h"
#include "platform/platform.h"
#include "updater/sha256.h"
#include "base/hex.h"
#include "updater/fetch/file_patch.h"
#include <filesystem>
#include <random>
#include "updater/descriptors/release_check.h"
#include "updater/text_escape.h"

namespace orvanta::publish {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Looks at how the server hands out `path` and warns about a cache that may
// keep it, or that kept it: the second of two requests in a row shows
// whether a cache answered from its copy of the first. The failure of a
// refused request, none otherwise.
std::optional<TransportError> look_at_caching(const Settings& s, const TransportOptions& o, const std::string& path,
                                              ReleaseReport& report) {
  auto response = authorized_get(s.download_base_url + path, s, o).send();
  if (!response) return std::move(response).error();
  const CachingHeaders headers{response->header("Cache-Control"), response->header("Expires"), response->header("Date"),
                               response->header("Last-Modified")};
  if (auto warning = cache_warning(path, headers)) report.warnings.push_back(std::move(*warning));
  if (auto again = authorized_get(s.download_base_url + path, s, o).send()) {
    auto status = again->header("X-Cache-Status");
    if (!status) status = again->header("CF-Cache-Status");
    const CopyMarks marks{again->header("Age"), again->header("X-Varnish"), again->header("X-Cache"), status};
    if (auto warning = kept_copy_warning(path, marks)) report.warnings.push_back(std::move(*warning));
  }
  return std::nullopt;
}

// What to change when the first request was refused for the tools' own
// settings rather than for the release: a 401 is the user and password, an
// unknown authority the trusted list. None for any other failure.
std::optional<std::string> what_to_fix(const TransportError& e) {
  if (e.kind == TransportError::Kind::Status && e.status == 401) {
    return "fix: the server refused the user and password - they are DOWNLOAD_USER and DOWNLOAD_PASSWORD of the "
           "build's settings (ORVANTA_DOWNLOAD_USER and ORVANTA_DOWNLOAD_PASSWORD in the environment win over "
           "them), and the server's password file must hold the same pair";
  }
  if (e.kind == TransportError::Kind::Tls && e.unknown_authority) {
    return "fix: the server's certificate comes from an authority the build does not trust - build with "
           "ORVANTA_CA_BUNDLE set to a PEM file that holds it (or name that file in ORVANTA_CA_FILE for a run), "
           "and build the launchers the same way";
  }
  return std::nullopt;
}

std::string size_mismatch(const std::string& server_path, std::uint64_t expected, std::string_view got) {
  return server_path + ": size mismatch (expected " + std::to_string(expected) + " bytes, got " + std::string(got) +
         ")";
}

// The length of the file the server hands out at `server_path`, from a
// request for its first byte; the whole body is counted only when the server
// answers with a transformed one, and then no further than one byte past the
// listed size.
Result<std::uint64_t> served_length(const Settings& s, const TransportOptions& o, const FileEntry& entry,
                                    const std::string& server_path) {
  Request request = authorized_get(s.download_base_url + server_path, s, o);
  // A range of an empty file cannot be satisfied (416).
  if (entry.size > 0) request.add_header("Range", "bytes=0-0");
  auto response = std::move(request).send();
  // The launcher's own words for a file it cannot get.
  if (!response) return fail("GET " + entry.path + ": " + response.error().text);
  if (response->status() == 206) {
    // "bytes 0-0/{length}"
    if (auto range = response->header("Content-Range")) {
      const std::size_t slash = range->rfind('/');
      if (slash != std::string::npos) {
        if (auto length = number(std::string_view(*range).substr(slash + 1))) return *length;
      }
    }
  } else if (!response->header("Content-Encoding")) {
    if (auto length = response->header("Content-Length"); length && number(*length)) return *number(*length);
  }
  std::uint64_t counted = 0;
  auto body = std::move(*response).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
    counted += piece.size();
    return counted > entry.size ? SinkStep::Enough : SinkStep::More;
  });
  if (!body) return fail(entry.path + ": " + body.error().text);
  if (counted > entry.size) return fail(size_mismatch(server_path, entry.size, "more"));
  return counted;
}

// The server's file at `server_path` into the new file `to`: its length and
// SHA-256, or the launcher's words for a failed request ("GET {path}: ..."),
// the system's for the file, or "{path}: more than {max} bytes" for one that
// runs past `max` (read no further).
struct Fetched {
  std::uint64_t length = 0;
  std::string sha256;
};
Result<Fetched> fetch_to_file(const Settings& s, const TransportOptions& o, const std::string& server_path,
                              std::uint64_t max, const std::filesystem::path& to) {
  auto file = platform::File::create(to);
  if (!file) return fail(platform::path_to_utf8(to) + ": " + file.error());
  auto response = authorized_get(s.download_base_url + server_path, s, o).send();
  if (!response) return fail("GET " + server_path + ": " + response.error().text);
  Sha256 hash;
  Fetched got;
  auto body = std::move(*response).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
    got.length += piece.size();
    if (got.length > max) return SinkStep::Enough;
    hash.update(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    if (auto w = file->write_all(std::string_view(piece.data(), piece.size())); !w) return fail(std::move(w).error());
    return SinkStep::More;
  });
  if (!body) return fail(server_path + ": " + body.error().text);
  if (auto closed = file->close(); !closed) return fail(platform::path_to_utf8(to) + ": " + closed.error());
  if (got.length > max) return fail(server_path + ": more than " + std::to_string(max) + " bytes");
  const Sha256::Digest d = hash.finish();
  got.sha256 = encode_hex(d.data(), d.size());
  return got;
}

// The entry's patch as the server hands it out, applied to its base as the
// server hands that out: the problems, as file_patch_problems words them.
std::vector<std::string> served_patch_problems(const Settings& s, const TransportOptions& o, const FileEntry& entry) {
  const FilePatchRef& ref = *entry.patch;
  if (!ref.base_path) return {ref.path + ": names no base_path to check it with"};
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec) /
                   ("orvanta-verify-" + std::to_string(std::random_device()()) + std::to_string(std::random_device()()));
  if (ec || !std::filesystem::create_directory(dir, ec)) {
    return {ref.path + ": no folder to check it in (" + platform::os_error_text(ec.value()) + ")"};
  }
  std::vector<std::string> problems;
  // The base (up to PATCH_MAX_FILE_SIZE) is fetched only for a patch that
  // is the listed one.
  if (auto patch = fetch_to_file(s, o, ref.path, ref.size, dir / "patch"); !patch) {
    problems.push_back(std::move(patch).error());
  } else if (patch->length != ref.size) {
    problems.push_back(size_mismatch(ref.path, ref.size, std::to_string(patch->length)));
  } else if (patch->sha256 != ref.sha256) {
    problems.push_back(ref.path + ": hash mismatch (expected " + ref.sha256 + ", got " + patch->sha256 + ")");
  } else if (auto base = fetch_to_file(s, o, *ref.base_path, PATCH_MAX_FILE_SIZE, dir / "base"); !base) {
    problems.push_back(std::move(base).error());
  } else {
    problems = applied_patch_problems(entry, dir / "patch", dir / "base", base->sha256);
  }
  std::filesystem::remove_all(dir, ec);
  return problems;
}

}  // namespace

Result<std::string> server_origin(std::string_view url) {
  std::string_view rest = url;
  const bool https = rest.starts_with("https://");
  if (https) rest.remove_prefix(8);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (!https || rest.empty() || rest.find_first_of("/?#@\\ ") != std::string_view::npos) {
    return fail(escape_control_characters(url) +
                ": not an https origin - write it like https://downloads.example.com (launchers add the paths "
                "themselves)");
  }
  return "https://" + std::string(rest);
}

ReleaseReport check_server(const Settings& s, const std::string& releases_path, const TransportOptions& o) {
  ReleaseReport report;
  const std::string latest_path = releases_path + "/latest.json";
  const std::optional<TransportError> refused = look_at_caching(s, o, latest_path, report);
  if (!refused) look_at_caching(s, o, latest_path + ".sig", report);

  auto latest = check_latest(releases_path, std::nullopt, s, o);
  if (!latest) {
    if (refused && refused->kind == TransportError::Kind::Status && refused->status == 404) {
      report.warnings.clear();
      report.no_release = "no release yet: " + latest.error();
    } else {
      // The launcher's own words first, as a launcher meets the server.
      std::string text = std::move(latest).error();
      if (auto fix = refused ? what_to_fix(*refused) : std::nullopt) text += "\n" + *fix;
      report.problem(std::move(text));
    }
    return report;
  }
  report.latest = *latest;
  auto manifest = fetch_manifest(*latest, releases_path, s, o);
  if (!manifest) {
    report.problem(std::move(manifest).error());
    return report;
  }
  for (const FileEntry* entry : check_manifest_paths(*manifest, report)) {
    const std::string server_path = manifest->base_url + entry->path;
    auto length = served_length(s, o, *entry, server_path);
    if (!length) {
      report.problem(std::move(length).error());
    } else if (*length != entry->size) {
      report.problem(size_mismatch(server_path, entry->size, std::to_string(*length)));
    } else if (entry->patch) {
      for (auto& p : served_patch_problems(s, o, *entry)) report.problem(std::move(p));
    }
  }
  report.summary = summary_line(s.download_base_url, latest_path, *manifest, "signatures and sizes");
  return report;
}

}  // namespace orvanta::publish
