/*
 * Keeps the launcher's version as a marked record in the program file and reads it back from
 * there, and builds the updater's settings from build-time values that environment variables may
 * replace. settings() reads the environment at its first call and returns that same object from
 * then on. LAUNCHER_VERSION is set during dynamic initialisation, so another file's static
 * initialisers must not rely on it.
 */
#include "updater/settings.h"

#include "build_settings.h"
#include "platform/platform.h"

namespace orvanta {

#define ORVANTA_LAUNCHER_VERSION_RECORD "orvanta-launcher-version=" ORVANTA_BUILD_LAUNCHER_VERSION
static_assert(std::string_view(ORVANTA_LAUNCHER_VERSION_RECORD).starts_with(LAUNCHER_VERSION_MARKER));
// sizeof counts the closing NUL, so a record that passes still ends in one inside the array.
static_assert(sizeof ORVANTA_LAUNCHER_VERSION_RECORD <= LAUNCHER_VERSION_RECORD_SIZE);
extern const char LAUNCHER_VERSION_RECORD[LAUNCHER_VERSION_RECORD_SIZE] = ORVANTA_LAUNCHER_VERSION_RECORD;

namespace {
// The version as the record in the program file says it, read when the
// program starts: what the program takes for its version and what the
// publisher's tool reads can never differ.
std::string_view version_in_record() {
  // volatile forces the bytes to be loaded at run time; the compiler could otherwise fold in the
  // constant.
  const volatile char* digits = LAUNCHER_VERSION_RECORD + LAUNCHER_VERSION_MARKER.size();
  std::size_t n = 0;
  while (LAUNCHER_VERSION_MARKER.size() + n < LAUNCHER_VERSION_RECORD_SIZE && digits[n] != '\0') ++n;
  return {LAUNCHER_VERSION_RECORD + LAUNCHER_VERSION_MARKER.size(), n};
}
}  // namespace

extern const std::string_view LAUNCHER_VERSION = version_in_record();
extern const std::string_view LAUNCHER_RELEASES_PATH = ORVANTA_BUILD_LAUNCHER_RELEASES_PATH;

namespace {
// A value returned by env_var wins even if it is empty; the built-in one serves only when there is
// none.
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
  // Unlike the settings above, an empty variable counts as unset here.
  if (auto ca = platform::env_var("ORVANTA_CA_FILE"); ca && !ca->empty()) s.ca_file = *ca;
  return s;
}

const Settings& settings() {
  static const Settings fixed = settings_from_environment();
  return fixed;
}

}  // namespace orvanta
