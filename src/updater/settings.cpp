#include "updater/settings.h"

#include "build_settings.h"
#include "platform/platform.h"

namespace orvanta {

extern const std::string_view LAUNCHER_VERSION = ORVANTA_BUILD_LAUNCHER_VERSION;
extern const std::string_view LAUNCHER_RELEASES_PATH = ORVANTA_BUILD_LAUNCHER_RELEASES_PATH;

namespace {
std::string setting(const char* env_name, const char* built_in) {
  if (auto v = platform::env_var(env_name)) return *v;
  return built_in;
}
}  // namespace

Settings settings_from_environment() {
  Settings s;
  s.download_base_url = setting("ORVANTA_DOWNLOAD_BASE_URL", ORVANTA_BUILD_DOWNLOAD_BASE_URL);
  s.download_user = setting("ORVANTA_DOWNLOAD_USER", ORVANTA_BUILD_DOWNLOAD_USER);
  s.download_password = setting("ORVANTA_DOWNLOAD_PASSWORD", ORVANTA_BUILD_DOWNLOAD_PASSWORD);
  s.release_public_key = setting("ORVANTA_RELEASE_PUBLIC_KEY", ORVANTA_BUILD_RELEASE_PUBLIC_KEY);
  s.game_server_host = setting("ORVANTA_GAME_SERVER_HOST", ORVANTA_BUILD_GAME_SERVER_HOST);
  s.launcher_releases_path = setting("ORVANTA_LAUNCHER_RELEASES_PATH", ORVANTA_BUILD_LAUNCHER_RELEASES_PATH);
  if (auto ca = platform::env_var("ORVANTA_CA_FILE"); ca && !ca->empty()) s.ca_file = *ca;
  return s;
}

const Settings& settings() {
  static const Settings fixed = settings_from_environment();
  return fixed;
}

}  // namespace orvanta
