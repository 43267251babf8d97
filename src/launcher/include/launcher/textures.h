#pragma once
// Embedded pictures turned into GPU textures on the first frame.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "launcher/texture.h"

namespace orvanta {
struct LauncherApp;

// 8-bit RGBA pixels, rows top to bottom, colour premultiplied by alpha.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// One straight-alpha channel value premultiplied in linear light: decoded
// with the sRGB curve, scaled by alpha / 255, encoded again and rounded.
// Alpha 0 gives 0 and alpha 255 gives `channel` unchanged.
std::uint8_t premultiply_channel(std::uint8_t channel, std::uint8_t alpha);

// Premultiplies straight-alpha RGBA pixels in place; fully transparent
// pixels become transparent black.
void premultiply_alpha(std::span<std::uint8_t> rgba);

// Decodes a PNG or JPEG (recognised by content) to premultiplied RGBA; none
// when the bytes do not decode. No GL involved.
std::optional<Image> decode_picture(std::span<const unsigned char> bytes);

// Puts a decoded picture on the GPU; none when that fails.
using TextureUploader = std::function<std::optional<Texture>(std::string_view name, const Image& image)>;

// The OpenGL upload: linear filtering both ways, clamped edges, no mipmaps.
// Needs a current GL context.
std::optional<Texture> upload_texture(std::string_view name, const Image& image);

// Decodes a PNG or JPEG and uploads it as a texture; none when it does not
// decode (it is then tried again on the next frame).
std::optional<Texture> load_texture(std::string_view name, std::span<const unsigned char> bytes,
                                    const TextureUploader& upload = upload_texture);

// Draws a texture whose colours are premultiplied by alpha (as load_texture
// makes them) with the matching blend mode; ImGui's renderer blends straight
// alpha, which would darken soft edges a second time.
void draw_premultiplied_image(ImDrawList* draw, ImTextureID id, ImVec2 p0, ImVec2 p1);

// The tile picture of GAMES[game] (game 0 or 1): a baseline JPEG, 880 x 520.
// The pictures live here, with the window, and not in the catalogue, which the
// headless tool shares.
std::span<const unsigned char> tile_picture(std::size_t game);

// Loads each tile texture that is still missing, in catalogue order, then the
// logo if it is missing.
void create_missing_textures(LauncherApp& app, const TextureUploader& upload = upload_texture);

}  // namespace orvanta
