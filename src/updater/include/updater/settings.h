#pragma once
// The launcher's settings: built in from the build configuration and
// overridable by ORVANTA_* environment variables, read once and then fixed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

struct Settings {
  std::string download_base_url;  // "https://host[:port]", no trailing "/"
  std::string download_user;
  std::string download_password;   // never logged or shown
  std::string release_public_key;  // 64 hex digits
  std::string game_server_host;
  // Where the launcher's own releases are, beginning with "/".
  std::string launcher_releases_path;
  // A PEM file that replaces the built-in list of trusted root authorities.
  std::optional<std::string> ca_file;
};

// The launcher's version, from the build (ORVANTA_VERSION), as it is written
// in LAUNCHER_VERSION_RECORD.
extern const std::string_view LAUNCHER_VERSION;

// Every program of this build carries its version in a record that the
// publisher's tool finds in the program file: this marker, the version, and
// zeros to the end of the record. A launcher release whose program says
// another version than the release would be fetched again at every start.
inline constexpr std::string_view LAUNCHER_VERSION_MARKER = "orvanta-launcher-version=";
inline constexpr std::size_t LAUNCHER_VERSION_RECORD_SIZE = 64;
extern const char LAUNCHER_VERSION_RECORD[LAUNCHER_VERSION_RECORD_SIZE];
// The build's releases path of the launcher's own releases, before any
// override: the path that launchers built from this configuration ask.
extern const std::string_view LAUNCHER_RELEASES_PATH;

// The build's values with the environment's overrides applied. Never fails:
// a missing value stays empty and the server's answer (401) tells the player.
Settings settings_from_environment();

// The process-wide settings, read from the environment on first use and then
// fixed for the whole run.
const Settings& settings();

}  // namespace orvanta
