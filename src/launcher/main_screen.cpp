/*
 * Paints the launcher's whole window each frame: a header, one tile per game and the game panel
 * below them. draw_main_screen opens a borderless ImGui window over the viewport and hands its
 * content rectangle to the drawing functions, which share one draw list, so later shapes cover
 * earlier ones. tile_rect is the single source of tile geometry: the click region, the picture and
 * the panel's top edge all come from it. A click on a tile is stored in app.selected, which
 * decides how the tile is painted further down the same function.
 */
#include "launcher/main_screen.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "launcher/app_state.h"
#include "launcher/focus.h"
#include "launcher/game_panel.h"
#include "launcher/textures.h"
#include "updater/catalogue.h"

namespace orvanta {
namespace {

constexpr float MARGIN = 22;        // outer margin of header, tiles and panel
constexpr float GUTTER = 16;        // between the two tiles
constexpr float TILES_TOP = 96;     // header, rule and heading above the tiles
constexpr float BELOW_TILES = 190;  // gap, game panel and bottom margin
constexpr float MIN_TILE_HEIGHT = 150;

void draw_header(ImDrawList* draw, const Rect& c) {
  draw_text(draw, Family::Bold, 15, ImVec2(c.x0 + MARGIN, c.y0 + 20), Anchor::LeftCentre, COLOR_TEXT,
            spaced_text("ORVANTA / LAUNCHER"));
  draw_text(draw, Family::Bold, 11, ImVec2(c.x1 - MARGIN, c.y0 + 20), Anchor::RightCentre, COLOR_TEXT_SECONDARY,
            spaced_text("01 SELECT GAME / 02 UPDATE / 03 PLAY"));
  draw->AddLine(ImVec2(c.x0, c.y0 + 40), ImVec2(c.x1, c.y0 + 40), COLOR_RULE, 1.0f);
  draw_text(draw, Family::Display, 30, ImVec2(c.x0 + MARGIN, c.y0 + 70), Anchor::LeftCentre, COLOR_TEXT, "SELECT GAME");
}

void draw_tile(LauncherApp& app, ImDrawList* draw, const Rect& content, std::size_t i) {
  const GameEntry& entry = GAMES[i];
  const GameState& game = app.games[i];
  const Rect r = tile_rect(content, i);

  // The region's id comes from the panel's id stack, "tile" and the index,
  // so it is stable across frames and differs between the tiles.
  ImGui::PushID("tile");
  ImGui::PushID(static_cast<int>(i));
  ImGui::SetCursorScreenPos(ImVec2(r.x0, r.y0));
  bool clicked = ImGui::InvisibleButton("##region", ImVec2(r.width(), r.height()));
  // The |= runs focusable_item() even after a mouse click, where || would skip it. This helper and
  // the next two take no id, so keep them directly behind the button they ask about.
  clicked |= focusable_item();
  const bool hovered = item_pointer_hovered();
  const bool focus_ring = item_has_visible_focus();
  ImGui::PopID();
  ImGui::PopID();
  if (clicked) app.selected = i;
  bool selected = app.selected == i;
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  if (app.tile_textures[i]) {
    const Texture& tex = *app.tile_textures[i];
    UvRect uv = cover_uv(r, static_cast<float>(tex.width), static_cast<float>(tex.height));
    draw->AddImage(tex.id, ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), uv.uv0, uv.uv1,
                   selected || hovered ? COLOR_WHITE : COLOR_TILE_DIM);
  }

  // The shade goes over the picture but under the logo and texts, which stay at full brightness.
  for (int b = 0; b < SHADE_BANDS; ++b) {
    Rect band = shade_band_rect(r, b);
    draw->AddRectFilled(ImVec2(band.x0, band.y0), ImVec2(band.x1, band.y1), shade_color(shade_band_alpha(b)));
  }

  // The picture and shade fill the full rectangle, so two corners are covered in the background
  // colour to look cut off. This has to follow both, and the outline then runs over the cut edges.
  draw->AddTriangleFilled(ImVec2(r.x0, r.y0), ImVec2(r.x0 + CHAMFER, r.y0), ImVec2(r.x0, r.y0 + CHAMFER),
                          COLOR_BACKGROUND);
  draw->AddTriangleFilled(ImVec2(r.x1, r.y1), ImVec2(r.x1, r.y1 - CHAMFER), ImVec2(r.x1 - CHAMFER, r.y1),
                          COLOR_BACKGROUND);

  auto outline = chamfer_outline(r);
  ImU32 edge = selected ? COLOR_ACCENT : hovered ? COLOR_ACCENT_LIGHT : COLOR_RULE;
  draw->AddPolyline(outline.data(), static_cast<int>(outline.size()), edge, ImDrawFlags_Closed, selected ? 2.0f : 1.0f);

  // Only the second tile carries the logo, and the width test guards the division below. A tile
  // 420 wide gets a logo 218.4 wide; from 500 on the cap of 260 holds.
  if (i == 1 && app.logo_texture && app.logo_texture->width > 0) {
    const Texture& logo = *app.logo_texture;
    float w = std::min(0.52f * r.width(), 260.0f);
    float h = w * static_cast<float>(logo.height) / static_cast<float>(logo.width);
    draw_premultiplied_image(draw, logo.id, ImVec2(r.x1 - 14 - w, r.y0 + 12), ImVec2(r.x1 - 14, r.y0 + 12 + h));
  }

  draw_text(draw, Family::Bold, 17, ImVec2(r.x0 + 16, r.y0 + 18), Anchor::LeftCentre, COLOR_ACCENT_LIGHT, entry.number);
  draw_text(draw, Family::Display, 24, ImVec2(r.x0 + 16, r.y1 - 44), Anchor::LeftCentre, COLOR_TEXT, entry.title);
  draw_text(draw, Family::Bold, 11, ImVec2(r.x0 + 17, r.y1 - 20), Anchor::LeftCentre, COLOR_TEXT_SECONDARY,
            spaced_text(entry.subtitle));
  draw_text(draw, Family::Bold, 11, ImVec2(r.x1 - 16, r.y1 - 20), Anchor::RightCentre, phase_color(game.phase),
            spaced_text(phase_word(game.phase)));
  if (focus_ring) draw_focus_ring(draw, r);
}

}  // namespace

Rect tile_rect(const Rect& c, std::size_t index) {
  // The 60 is both margins and the gutter (22 + 22 + 16) and must change with them. Content 900
  // wide gives tiles of 420, at 22 to 442 and 458 to 878.
  float tw = (c.width() - 60) / 2;
  // Content 600 high leaves 600 - 286 = 314 for a tile. Below 436 the minimum of 150 holds, and
  // what lies under the tiles moves past the space reserved for it.
  float th = std::max(c.height() - (TILES_TOP + BELOW_TILES), MIN_TILE_HEIGHT);
  float x0 = c.x0 + MARGIN + static_cast<float>(index) * (tw + GUTTER);
  float y0 = c.y0 + TILES_TOP;
  return {x0, y0, x0 + tw, y0 + th};
}

Rect shade_band_rect(const Rect& tile, int band) {
  float th = tile.height();
  // Band 0 starts 38% down the tile and top(SHADE_BANDS) is its bottom edge. The cast keeps the
  // division from being done in integers.
  auto top = [&](int b) { return tile.y0 + th * (0.38f + 0.62f * (static_cast<float>(b) / SHADE_BANDS)); };
  // Bands meet edge to edge: ImGui fills rectangles without anti-aliasing, so
  // shared edges leave no gap, while an overlap would draw a darker line at
  // every seam. Only the last band reaches one point past the tile.
  float bottom = band + 1 < SHADE_BANDS ? top(band + 1) : top(SHADE_BANDS) + 1;
  return {tile.x0, top(band), tile.x1, bottom};
}

int shade_band_alpha(int band) {
  // Squaring makes the shade start unseen and deepen towards the bottom: band 0 has alpha 0, a
  // band halfway down 60, and the last stays under 240.
  double t = static_cast<double>(band) / SHADE_BANDS;
  return static_cast<int>(std::min(std::max(240.0 * t * t, 0.0), 255.0));
}

UvRect cover_uv(const Rect& tile, float tex_w, float tex_h) {
  float tw = tile.width(), th = tile.height();
  if (!(tex_w > 0 && tex_h > 0)) return {ImVec2(0, 0), ImVec2(1, 1)};
  // The larger ratio makes the picture fill the tile in both directions, and the excess is cropped
  // equally on both sides. A 400 x 200 picture on a 200 x 200 tile has k = 1 and shows u from 0.25
  // to 0.75 with all of v.
  float k = std::max(tw / tex_w, th / tex_h);
  float u = (1 - std::min(tw / (tex_w * k), 1.0f)) / 2;
  float v = (1 - std::min(th / (tex_h * k), 1.0f)) / 2;
  return {ImVec2(u, v), ImVec2(1 - u, 1 - v)};
}

std::string_view phase_word(GamePhase phase) {
  switch (phase) {
    case GamePhase::Idle:
      return "";
    case GamePhase::Updating:
      return "UPDATING";
    case GamePhase::Ready:
      return "READY";
    case GamePhase::Error:
      return "ERROR";
    case GamePhase::ComingSoon:
      return "COMING SOON";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers that check
  // enum switches can report a phase missing above.
  return "";
}

ImU32 phase_color(GamePhase phase) {
  switch (phase) {
    case GamePhase::Updating:
      return COLOR_ACCENT_LIGHT;
    case GamePhase::Ready:
      return COLOR_READY;
    case GamePhase::Error:
      return COLOR_ERROR;
    case GamePhase::Idle:
    case GamePhase::ComingSoon:
      break;
  }
  return COLOR_TEXT_SECONDARY;
}

void draw_main_screen(LauncherApp& app) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(0, 0));
  // The window's #08090c background is the GL clear colour: a full-window
  // rectangle would cost a whole blended layer per frame in software GL.
  ImGui::Begin("##main", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoScrollWithMouse);
  // Begin has already read the four values, so they are popped here, before they can affect child
  // windows. The count must match the pushes.
  ImGui::PopStyleVar(4);

  ImVec2 pos = ImGui::GetWindowPos();
  ImVec2 cmin = ImGui::GetWindowContentRegionMin();
  ImVec2 cmax = ImGui::GetWindowContentRegionMax();
  // ImGui gives the content region relative to the window, while draw lists take screen
  // coordinates, hence the added position.
  const Rect content{pos.x + cmin.x, pos.y + cmin.y, pos.x + cmax.x, pos.y + cmax.y};
  ImDrawList* draw = ImGui::GetWindowDrawList();

  draw_header(draw, content);
  for (std::size_t i = 0; i < app.games.size(); ++i) draw_tile(app, draw, content, i);
  // Tile height does not depend on the index, so the first tile's bottom edge serves for both.
  draw_game_panel(app, content, tile_rect(content, 0).y1);

  ImGui::End();
}

}  // namespace orvanta
