// Letter spacing, chamfered outlines and the decoding of embedded pictures
// into premultiplied textures, all without a GPU.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/app.h"
#include "launcher/catalogue.h"
#include "launcher/draw.h"
#include "launcher/textures.h"
#include "orvanta_assets.h"

namespace orvanta {
namespace {

TEST(SpacedText, PutsOneHairSpaceBetweenNeighbouringCharacters) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"A", "A"},
      {"PLAY", "P\u200aL\u200aA\u200aY"},
      {"a b", "a\u200a \u200ab"},
      {"Ä1", "Ä\u200a1"},
      {"\U0001F3C1!", "\U0001F3C1\u200a!"},
      {"\xff"
       "A",
       "\xff\u200a"
       "A"},  // a stray byte counts as one character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(spaced_text(c.text), c.expected);
  }
  // "PLAY" becomes seven characters: four letters and three hair spaces.
  EXPECT_EQ(spaced_text("PLAY").size(), 4u + 3u * 3u);
}

TEST(ChamferOutline, CutsTheTopLeftAndBottomRightCornersClockwise) {
  auto p = chamfer_outline(Rect{10, 20, 110, 70});
  const ImVec2 expected[] = {{22, 20}, {110, 20}, {110, 58}, {98, 70}, {10, 70}, {10, 32}};
  for (std::size_t i = 0; i < p.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(p[i].x, expected[i].x);
    EXPECT_FLOAT_EQ(p[i].y, expected[i].y);
  }
  // Clockwise on screen (y down) means a positive signed area in these
  // coordinates, which anti-aliased convex fills rely on.
  float area = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const ImVec2& a = p[i];
    const ImVec2& b = p[(i + 1) % p.size()];
    area += a.x * b.y - b.x * a.y;
  }
  EXPECT_GT(area, 0);
}

TEST(Premultiply, ScalesColourByAlphaInLinearLight) {
  struct Case {
    int channel, alpha, expected;
  };
  const Case cases[] = {
      {200, 0, 0},                       // fully transparent: black
      {37, 255, 37},                     // opaque: unchanged
      {200, 254, 200}, {255, 128, 188},  // a straight product would give 128
      {128, 128, 93},  {100, 64, 50},   {255, 1, 13}, {10, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channel << " at alpha " << c.alpha);
    EXPECT_EQ(premultiply_channel(static_cast<std::uint8_t>(c.channel), static_cast<std::uint8_t>(c.alpha)),
              c.expected);
  }

  std::vector<std::uint8_t> rgba = {200, 100, 50, 0, 200, 100, 50, 255, 255, 128, 0, 128};
  premultiply_alpha(rgba);
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{0, 0, 0, 0, 200, 100, 50, 255, 188, 93, 0, 128}));
}

std::span<const unsigned char> bytes_of(const unsigned char* data, std::size_t size) { return {data, size}; }

struct Size {
  int width = 0, height = 0;
};

// The size a PNG (its IHDR chunk) or a JPEG (its start-of-frame segment)
// states in its own header; zero when neither is found.
Size stated_size(std::span<const unsigned char> b) {
  const auto be16 = [&](std::size_t i) { return b[i] << 8 | b[i + 1]; };
  if (b.size() >= 24 && b[0] == 0x89 && b[1] == 'P') return {be16(16) << 16 | be16(18), be16(20) << 16 | be16(22)};
  for (std::size_t i = 2; i + 9 < b.size() && b[i] == 0xFF; i += 2 + static_cast<std::size_t>(be16(i + 2))) {
    if (b[i + 1] >= 0xC0 && b[i + 1] <= 0xC2) return {be16(i + 7), be16(i + 5)};
  }
  return {};
}

TEST(DecodePicture, EmbeddedPicturesDecodeWhole) {
  struct Case {
    const char* name;
    std::span<const unsigned char> bytes;
    bool opaque;
  };
  const Case cases[] = {
      {"icon", bytes_of(ICON_PNG, ICON_PNG_SIZE), false},
      {"logo", bytes_of(LOGO_PNG, LOGO_PNG_SIZE), false},
      {"racing tile", bytes_of(TILE_RACING_JPG, TILE_RACING_JPG_SIZE), true},
      {"brimlo tile", bytes_of(TILE_BRIMLO_JPG, TILE_BRIMLO_JPG_SIZE), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_picture(c.bytes);
    ASSERT_TRUE(image);
    // Neither scaled nor cropped: the size its file states.
    const Size size = stated_size(c.bytes);
    ASSERT_GT(size.width, 0);
    EXPECT_EQ(image->width, size.width);
    EXPECT_EQ(image->height, size.height);
    ASSERT_EQ(image->rgba.size(), static_cast<std::size_t>(image->width) * image->height * 4);
    std::size_t transparent = 0, partial = 0, coloured_transparent = 0;
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
      std::uint8_t a = image->rgba[i + 3];
      if (a == 0) ++transparent;
      if (a > 0 && a < 255) ++partial;
      // Premultiplied: nothing is left under a fully transparent pixel.
      if (a == 0 && (image->rgba[i] | image->rgba[i + 1] | image->rgba[i + 2]) != 0) ++coloured_transparent;
    }
    EXPECT_EQ(coloured_transparent, 0u);
    if (c.opaque) {
      EXPECT_EQ(transparent + partial, 0u);
    } else {
      EXPECT_GT(transparent, 0u);  // real transparency around the picture
      EXPECT_GT(partial, 0u);      // and soft edges
    }
  }
}

TEST(DecodePicture, BytesThatDoNotDecodeGiveNothing) {
  const std::string png_start(reinterpret_cast<const char*>(LOGO_PNG), 200);
  const std::string cases[] = {"", "not a picture", png_start};
  int uploads = 0;
  TextureUploader upload = [&](std::string_view, const Image&) -> std::optional<Texture> {
    ++uploads;
    return Texture{};
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    std::span data(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_FALSE(decode_picture(data));
    EXPECT_FALSE(load_texture("logo", data, upload));
  }
  EXPECT_EQ(uploads, 0);  // nothing reaches the GPU
}

struct Upload {
  std::string name;
  std::vector<std::uint8_t> rgba;
};

TEST(CreateMissingTextures, LoadsTheTilesInOrderThenTheLogoAndOnlyWhatIsMissing) {
  std::vector<Upload> uploads;
  bool fail = false;
  std::uintptr_t next_id = 1;
  TextureUploader upload = [&](std::string_view name, const Image& image) -> std::optional<Texture> {
    uploads.push_back({std::string(name), image.rgba});
    if (fail) return std::nullopt;
    return Texture{reinterpret_cast<ImTextureID>(next_id++), image.width, image.height, nullptr};
  };
  LauncherApp app;

  // An upload that fails leaves the textures missing; the next frame tries again.
  fail = true;
  create_missing_textures(app, upload);
  EXPECT_EQ(uploads.size(), 3u);
  EXPECT_FALSE(app.games[0].tile_texture || app.games[1].tile_texture || app.logo_texture);

  fail = false;
  uploads.clear();
  create_missing_textures(app, upload);
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].name, "ORVANTA RACING");
  EXPECT_EQ(uploads[1].name, "ORVANTA BRIMLO");
  EXPECT_EQ(uploads[2].name, "logo");
  // Each from its own picture, and each kept where it belongs.
  EXPECT_TRUE(uploads[0].rgba == decode_picture(GAMES[0].tile_image)->rgba);
  EXPECT_TRUE(uploads[1].rgba == decode_picture(GAMES[1].tile_image)->rgba);
  EXPECT_TRUE(uploads[2].rgba == decode_picture(bytes_of(LOGO_PNG, LOGO_PNG_SIZE))->rgba);
  ASSERT_TRUE(app.games[0].tile_texture && app.games[1].tile_texture && app.logo_texture);
  EXPECT_EQ(app.games[0].tile_texture->id, reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
  EXPECT_EQ(app.games[1].tile_texture->id, reinterpret_cast<ImTextureID>(std::uintptr_t{2}));
  EXPECT_EQ(app.logo_texture->id, reinterpret_cast<ImTextureID>(std::uintptr_t{3}));

  // Later frames find them present.
  uploads.clear();
  create_missing_textures(app, upload);
  EXPECT_TRUE(uploads.empty());

  app.games[1].tile_texture.reset();
  create_missing_textures(app, upload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].name, "ORVANTA BRIMLO");
}

}  // namespace
}  // namespace orvanta
