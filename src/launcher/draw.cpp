/*
 * Measures and paints text and cut-corner boxes on Dear ImGui draw lists. Text goes through
 * escaped_view both when measured and when drawn, so a measured width matches what appears on
 * screen.
 */
#include "launcher/draw.h"

#include <algorithm>
#include <cfloat>

#include "base/utf8.h"
#include "updater/text_escape.h"

namespace orvanta {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 1 for a byte that does
// not start a well-formed one.
std::size_t scalar_length(std::string_view s, std::size_t i) {
  // A malformed byte has length 0; counting it as 1 keeps the loop in spaced_text moving forward.
  return std::max<std::size_t>(well_formed_length(s, i), 1);
}

}  // namespace

std::string spaced_text(std::string_view text) {
  static constexpr std::string_view HAIR_SPACE = "\xe2\x80\x8a";
  std::string out;
  // Enough for ASCII, where each gap adds three bytes: "PLAY" takes 4 + 3 * 3 = 13 of 16.
  out.reserve(text.size() * 4);
  for (std::size_t i = 0; i < text.size();) {
    if (i > 0) out += HAIR_SPACE;
    std::size_t n = scalar_length(text, i);
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::array<ImVec2, 6> chamfer_outline(const Rect& r) {
  // Clockwise from the top edge, cutting only the top-left and bottom-right corners; the shape
  // stays convex, as AddConvexPolyFilled requires.
  return {ImVec2(r.x0 + CHAMFER, r.y0), ImVec2(r.x1, r.y0), ImVec2(r.x1, r.y1 - CHAMFER),
          ImVec2(r.x1 - CHAMFER, r.y1), ImVec2(r.x0, r.y1), ImVec2(r.x0, r.y0 + CHAMFER)};
}

void draw_chamfer_box(ImDrawList* draw, const Rect& rect, ImU32 fill, ImU32 edge) {
  auto points = chamfer_outline(rect);
  draw->AddConvexPolyFilled(points.data(), static_cast<int>(points.size()), fill);
  draw->AddPolyline(points.data(), static_cast<int>(points.size()), edge, ImDrawFlags_Closed, 1.0f);
}

ImVec2 text_size(Family family, float size, std::string_view text) {
  ImFont* font = font_for(family, size);
  if (font == nullptr) return ImVec2(0, 0);
  std::string storage;
  // The view may point into `storage`, which must therefore outlive it.
  text = escaped_view(text, storage);
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void draw_text(ImDrawList* draw, Family family, float size, ImVec2 at, Anchor anchor, ImU32 color,
               std::string_view text) {
  ImFont* font = font_for(family, size);
  if (font == nullptr || text.empty()) return;
  // The screen is one of the exits: a status or label may quote a server.
  std::string storage;
  text = escaped_view(text, storage);
  ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  float x = at.x;
  // For text 100 wide at x = 200, RightCentre starts at 100 and Centre at 150.
  if (anchor == Anchor::RightCentre) x -= extent.x;
  if (anchor == Anchor::Centre) x -= extent.x * 0.5f;
  draw->AddText(font, size, ImVec2(x, at.y - extent.y * 0.5f), color, text.data(), text.data() + text.size());
}

}  // namespace orvanta
