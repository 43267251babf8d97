#pragma once
#include <optional>
#include <span>
#include <string_view>

#include "launcher/texture.h"

namespace orvanta {
struct LauncherApp;

// Decodes a PNG or JPEG and uploads it as a texture; none when it does not
// decode (it is then tried again on the next frame).
std::optional<Texture> load_texture(std::string_view name, std::span<const unsigned char> bytes);

// Loads each tile texture and the logo that is still missing.
void create_missing_textures(LauncherApp& app);

}  // namespace orvanta
