#pragma once
// A live download server, looked at as players see it: through the
// launcher's own transport, release check and settings.
#include <string>
#include <string_view>

#include "base/result.h"
#include "release_report.h"
#include "updater/settings.h"
#include "updater/transport/transport.h"

namespace orvanta::publish {

// The server's origin from a URL as a publisher writes it,
// "https://host[:port]" with or without a final "/". Fails with
// "{url}: not an https origin - write it like https://downloads.example.com
// (launchers add the paths themselves)".
[[nodiscard]] Result<std::string> server_origin(std::string_view url);

// The releases path `releases_path` of the server at `s.download_base_url`,
// read with the credentials, trust settings and release key of `s` exactly
// as a launcher reads it (the texts are the launcher's), then every listed
// file's presence and size (a request for its first byte, not the file), and
// each patch as file_patch_problems checks one in a tree: the patch and,
// once it is the listed one, its base are downloaded whole into a temporary
// folder and the one applied to the other. Warns when latest.json or its
// signature may be kept by a cache for more than a minute, or came from a
// cache's copy. A pointer document answered with 404 is "no release yet", as
// COMING SOON is for a launcher. When the first request is refused for the
// tools' own settings (a 401; a certificate from an authority the build does
// not trust), the launcher's text is followed by a line "fix: ..." that
// names the settings.
ReleaseReport check_server(const Settings& s, const std::string& releases_path, const TransportOptions& o = {});

}  // namespace orvanta::publish
