/*
 * Turns the built-in pictures into OpenGL textures and draws those with transparency.
 * create_missing_textures passes each picture's bytes to load_texture, which decodes them,
 * multiplies colour by alpha and gives the result to the uploader. Pixels stay premultiplied from
 * then on, so translucent ones need the blending that draw_premultiplied_image sets. Uploading and
 * freeing both call GL and need its context current.
 */
#include "launcher/textures.h"

#include <GL/gl.h>
#include <stb_image.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

#include "launcher/app_state.h"
#include "orvanta_assets.h"
#include "updater/catalogue.h"

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F  // OpenGL 1.2; Windows' <GL/gl.h> stops at 1.1
#endif

namespace orvanta {
namespace {

double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double linear_to_srgb(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

const std::array<double, 256>& linear_table() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = srgb_to_linear(i / 255.0);
    return t;
  }();
  return table;
}

// Colour already contains alpha, so the source factor is one; GL_SRC_ALPHA would apply alpha twice
// and darken soft edges.
void use_premultiplied_blending(const ImDrawList*, const ImDrawCmd*) { glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); }

}  // namespace

std::uint8_t premultiply_channel(std::uint8_t channel, std::uint8_t alpha) {
  if (alpha == 0) return 0;
  if (alpha == 255) return channel;
  // The product is taken in linear light: channel 255 at alpha 128 becomes 188, where multiplying
  // the sRGB bytes directly would give 128.
  double linear = linear_table()[channel] * (alpha / 255.0);
  return static_cast<std::uint8_t>(std::lround(linear_to_srgb(linear) * 255.0));
}

void premultiply_alpha(std::span<std::uint8_t> rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    std::uint8_t a = rgba[i + 3];
    if (a == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) rgba[i + c] = premultiply_channel(rgba[i + c], a);
  }
}

std::optional<Image> decode_picture(std::span<const unsigned char> bytes) {
  // stb_image takes the length as an int, so a larger size must be turned away before the cast.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  int w = 0, h = 0, components = 0;
  // The final 4 forces RGBA whatever the file holds, which the copy's size below relies on.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &components, 4), stbi_image_free);
  if (!pixels || w <= 0 || h <= 0) return std::nullopt;
  Image image;
  image.width = w;
  image.height = h;
  image.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  premultiply_alpha(image.rgba);
  return image;
}

std::optional<Texture> upload_texture(std::string_view /*name*/, const Image& image) {
  // The name only labels a texture; GL 1.1 has nowhere to put it.
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  GLuint id = 0;
  glGenTextures(1, &id);
  if (id == 0) return std::nullopt;
  glBindTexture(GL_TEXTURE_2D, id);
  // There are no mipmaps, and GL's default minifying filter would need them for the texture to be
  // usable.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Unpack settings are context-wide and may have been changed elsewhere; these two match tightly
  // packed RGBA rows.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));

  Texture texture;
  texture.id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));
  texture.width = image.width;
  texture.height = image.height;
  // The pointer is null, but shared_ptr still runs its deleter, so the GL texture goes with the
  // last copy of this owner.
  texture.owner = std::shared_ptr<void>(nullptr, [id](void*) { glDeleteTextures(1, &id); });
  return texture;
}

std::optional<Texture> load_texture(std::string_view name, std::span<const unsigned char> bytes,
                                    const TextureUploader& upload) {
  auto image = decode_picture(bytes);
  if (!image) return std::nullopt;
  return upload(name, *image);
}

void draw_premultiplied_image(ImDrawList* draw, ImTextureID id, ImVec2 p0, ImVec2 p1) {
  // Callbacks run in draw-list order at render time, so the blend change reaches this image and
  // not what was queued before it.
  draw->AddCallback(use_premultiplied_blending, nullptr);
  draw->AddImage(id, p0, p1);
  // Back to the renderer's own state (and its straight-alpha blending).
  draw->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

std::span<const unsigned char> tile_picture(std::size_t game) {
  return game == 0 ? std::span<const unsigned char>(TILE_RACING_JPG, TILE_RACING_JPG_SIZE)
                   : std::span<const unsigned char>(TILE_BRIMLO_JPG, TILE_BRIMLO_JPG_SIZE);
}

void create_missing_textures(LauncherApp& app, const TextureUploader& upload) {
  for (std::size_t i = 0; i < app.games.size(); ++i) {
    // A picture that failed stays empty and is tried again on the next call; loaded ones are
    // skipped.
    if (!app.tile_textures[i]) app.tile_textures[i] = load_texture(GAMES[i].title, tile_picture(i), upload);
  }
  if (!app.logo_texture)
    app.logo_texture = load_texture("logo", std::span<const unsigned char>(LOGO_PNG, LOGO_PNG_SIZE), upload);
}

}  // namespace orvanta
