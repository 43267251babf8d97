#include "launcher/textures.h"

#include "launcher/app.h"

namespace orvanta {

std::optional<Texture> load_texture(std::string_view /*name*/, std::span<const unsigned char> /*bytes*/) {
  return std::nullopt;
}

void create_missing_textures(LauncherApp& /*app*/) {}

}  // namespace orvanta
