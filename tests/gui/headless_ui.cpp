/*
 * Runs Dear ImGui frames on demand and copies what they draw, so that tests can inspect geometry
 * without a window. The constructor prepares a context and font atlas; frame, frame_with and click
 * then all go through run, which sets the input, calls the draw function, renders and returns a
 * Frame. The first frame or frame_with call on an instance draws once extra, and the flag for that
 * is shared between them. The Frame queries filter the copied vertices, and bounds turns a result
 * into a rectangle.
 */
#include "gui/headless_ui.h"

#include <algorithm>
#include <cfloat>
#include <iterator>

#include "launcher/fonts.h"

namespace orvanta::test {
namespace {

// Edges count as inside, so a shape that exactly fills the area keeps its corner vertices.
bool inside(const ImDrawVert& v, const Rect& r) {
  return v.pos.x >= r.x0 && v.pos.x <= r.x1 && v.pos.y >= r.y0 && v.pos.y <= r.y1;
}

}  // namespace

std::vector<ImDrawVert> Frame::textured(ImTextureID texture) const {
  std::vector<ImDrawVert> out;
  for (const DrawnCmd& cmd : cmds) {
    if (!cmd.callback && cmd.texture == texture) out.insert(out.end(), cmd.vertices.begin(), cmd.vertices.end());
  }
  return out;
}

std::vector<ImDrawVert> Frame::shapes(ImU32 color, const Rect& area) const {
  std::vector<ImDrawVert> out;
  for (const DrawnCmd& cmd : cmds) {
    if (cmd.callback || cmd.texture != nullptr) continue;
    for (const ImDrawVert& v : cmd.vertices) {
      // A null texture means the font atlas, which holds both text and plain shapes. Only the UV
      // tells them apart: shapes sample the white pixel, and glyphs() takes whatever does not.
      if (v.col == color && v.uv.x == white_uv.x && v.uv.y == white_uv.y && inside(v, area)) out.push_back(v);
    }
  }
  return out;
}

std::vector<ImDrawVert> Frame::glyphs(const Rect& area) const {
  std::vector<ImDrawVert> out;
  for (const DrawnCmd& cmd : cmds) {
    if (cmd.callback || cmd.texture != nullptr) continue;
    for (const ImDrawVert& v : cmd.vertices) {
      if ((v.uv.x != white_uv.x || v.uv.y != white_uv.y) && inside(v, area)) out.push_back(v);
    }
  }
  return out;
}

Rect bounds(const std::vector<ImDrawVert>& vertices) {
  if (vertices.empty()) return {};
  // Starts inverted so that the first vertex replaces all four sides.
  Rect r{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
  for (const ImDrawVert& v : vertices) {
    r.x0 = std::min(r.x0, v.pos.x);
    r.y0 = std::min(r.y0, v.pos.y);
    r.x1 = std::max(r.x1, v.pos.x);
    r.y1 = std::max(r.y1, v.pos.y);
  }
  return r;
}

HeadlessUi::HeadlessUi(ImVec2 display, float content_scale) {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);  // CreateContext keeps an existing one current
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = display;
  // A fixed step makes time-based behaviour advance equally on every run.
  io.DeltaTime = 1.0f / 60.0f;
  // Keyboard navigation as the window sets it up, with the GLFW key codes
  // its backend maps.
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.KeyMap[ImGuiKey_Tab] = 258;
  io.KeyMap[ImGuiKey_LeftArrow] = 263;
  io.KeyMap[ImGuiKey_RightArrow] = 262;
  io.KeyMap[ImGuiKey_UpArrow] = 265;
  io.KeyMap[ImGuiKey_DownArrow] = 264;
  io.KeyMap[ImGuiKey_Space] = 32;
  io.KeyMap[ImGuiKey_Enter] = 257;
  io.KeyMap[ImGuiKey_Escape] = 256;
  io.KeyMap[ImGuiKey_KeyPadEnter] = 335;
  register_fonts(content_scale);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Builds the atlas, which NewFrame requires, so it must follow the font registration. The pixels
  // themselves are not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  ImGuiStyle& style = ImGui::GetStyle();
  // Anti-aliasing would add fringe vertices outside the true edges.
  style.AntiAliasedLines = false;
  style.AntiAliasedLinesUseTex = false;
  style.AntiAliasedFill = false;
}

HeadlessUi::~HeadlessUi() { ImGui::DestroyContext(context_); }

void HeadlessUi::set_display(ImVec2 display) { ImGui::GetIO().DisplaySize = display; }

Frame HeadlessUi::frame(const std::function<void()>& draw, std::optional<ImVec2> mouse, bool down) {
  if (!warmed_up_) {
    warmed_up_ = true;
    run(draw, std::nullopt, false);
  }
  return run(draw, mouse, down);
}

Frame HeadlessUi::run(const std::function<void()>& draw, std::optional<ImVec2> mouse, bool down, const Input& input) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = mouse ? *mouse : ImVec2(-FLT_MAX, -FLT_MAX);
  io.MouseDown[0] = down;
  std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
  io.KeyShift = io.KeyCtrl = io.KeyAlt = false;
  // The GLFW backend clears these every frame; the keyboard mapping fills them in.
  std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);
  io.MouseWheel = 0;
  // Runs after the resets, which would otherwise erase its keys, and before NewFrame, which reads
  // them.
  if (input) input(io);
  ImGui::NewFrame();
  draw();
  Frame out;
  out.cursor = ImGui::GetMouseCursor();
  out.white_uv = ImGui::GetFontTexUvWhitePixel();
  ImGui::Render();
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      DrawnCmd drawn;
      drawn.texture = cmd.TextureId;
      drawn.callback = cmd.UserCallback != nullptr;
      if (!drawn.callback) {
        std::vector<bool> seen(static_cast<std::size_t>(list->VtxBuffer.Size), false);
        for (unsigned int e = 0; e < cmd.ElemCount; ++e) {
          // Indices are relative to the command's vertex offset. With offset 100, a quad indexed
          // 0,1,2,0,2,3 reads vertices 100 to 103, each kept once.
          std::size_t v = cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + e)];
          if (seen[v]) continue;
          seen[v] = true;
          drawn.vertices.push_back(list->VtxBuffer[static_cast<int>(v)]);
        }
      }
      out.cmds.push_back(std::move(drawn));
    }
  }
  return out;
}

// On a first call draw runs twice, but input applies only to the second run.
Frame HeadlessUi::frame_with(const std::function<void()>& draw, const Input& input, std::optional<ImVec2> mouse) {
  if (!warmed_up_) {
    warmed_up_ = true;
    run(draw, std::nullopt, false);
  }
  return run(draw, mouse, false, input);
}

// Side effects in draw happen in both frames, and the press frame's result is discarded.
Frame HeadlessUi::click(const std::function<void()>& draw, ImVec2 at) {
  frame(draw, at, true);
  return frame(draw, at, false);
}

}  // namespace orvanta::test
