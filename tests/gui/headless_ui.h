#pragma once
// Dear ImGui driven without a window or GL: one context with the launcher's
// fonts, frames run on demand with a given pointer state, and a copy of each
// frame's draw data to assert on.
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <optional>
#include <vector>

#include "launcher/draw.h"

namespace orvanta::test {

// One draw command: its texture and its vertices in index order (each vertex
// once). Callbacks carry no vertices.
struct DrawnCmd {
  ImTextureID texture = nullptr;
  bool callback = false;
  std::vector<ImDrawVert> vertices;
};

struct Frame {
  std::vector<DrawnCmd> cmds;
  ImGuiMouseCursor cursor = ImGuiMouseCursor_Arrow;
  ImVec2 white_uv;  // UV of the atlas's white pixel: untextured shapes use it

  // Vertices of commands drawn with `texture`.
  std::vector<ImDrawVert> textured(ImTextureID texture) const;
  // Vertices of untextured shapes with exactly `color` lying inside `area`.
  std::vector<ImDrawVert> shapes(ImU32 color, const Rect& area) const;
  // Vertices of text glyphs lying inside `area`.
  std::vector<ImDrawVert> glyphs(const Rect& area) const;
};

// Smallest rectangle around `vertices` (all zero when there are none).
Rect bounds(const std::vector<ImDrawVert>& vertices);

class HeadlessUi {
 public:
  // A context of `display` points with the launcher's fonts registered for
  // `content_scale` pixels per point. Shapes are drawn without anti-aliasing so that their vertices
  // are their exact geometry.
  explicit HeadlessUi(ImVec2 display = ImVec2(900, 600), float content_scale = 1.0f);
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  void set_display(ImVec2 display);

  // Runs one frame with the pointer at `mouse` (none: outside the window)
  // and the primary button held when `down`. A click registers in the frame
  // in which the button is released. Nothing is hovered in the first frame
  // that shows a window, so the first call runs one frame of `draw` before.
  Frame frame(const std::function<void()>& draw, std::optional<ImVec2> mouse = std::nullopt, bool down = false);

  // Press and release at `at`: two frames; returns the second.
  Frame click(const std::function<void()>& draw, ImVec2 at);

  // Keys (with Shift, Ctrl and Alt) and the mouse wheel are released before
  // every frame; `input` sets those held or turned in this one
  // (io.KeysDown[...] by GLFW key code, io.KeyShift, io.MouseWheel).
  using Input = std::function<void(ImGuiIO&)>;
  Frame frame_with(const std::function<void()>& draw, const Input& input, std::optional<ImVec2> mouse = std::nullopt);

 private:
  Frame run(const std::function<void()>& draw, std::optional<ImVec2> mouse, bool down, const Input& input = {});

  ImGuiContext* context_ = nullptr;
  bool warmed_up_ = false;
};

// Geometry helpers of the screen tests.
inline Rect grow(const Rect& r, float d) { return {r.x0 - d, r.y0 - d, r.x1 + d, r.y1 + d}; }
inline ImVec2 centre(const Rect& r) { return ImVec2((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2); }
inline void expect_rect(const Rect& actual, const Rect& expected, float tolerance = 0.01f) {
  EXPECT_NEAR(actual.x0, expected.x0, tolerance);
  EXPECT_NEAR(actual.y0, expected.y0, tolerance);
  EXPECT_NEAR(actual.x1, expected.x1, tolerance);
  EXPECT_NEAR(actual.y1, expected.y1, tolerance);
}

}  // namespace orvanta::test
