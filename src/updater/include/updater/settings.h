#pragma once
// The launcher's settings: built in from the build configuration and
// overridable by ORVANTA_* environment variables, read once and then fixed.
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

// The launcher's version, from the build (the project's version).
extern const std::string_view LAUNCHER_VERSION;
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
