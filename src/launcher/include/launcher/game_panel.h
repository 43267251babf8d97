#pragma once
// The panel of the selected game under the tiles: its details, progress,
// status and buttons, the banner, and the log view when it is on.
#include <string_view>

#include "launcher/draw.h"
#include "launcher/game_state.h"

namespace orvanta {
struct LauncherApp;

// Where everything of the panel goes, from the full-window panel's content
// rectangle and the bottom of the tiles.
struct PanelLayout {
  Rect panel;             // 22 from the sides and bottom, 16 below the tiles
  float text_x = 0;       // left edge of rows, progress bar and status
  Rect primary_button;    // PLAY, in the 180-point button column
  Rect secondary_button;  // CHECK FOR UPDATES
  Rect progress_track;    // ends 20 points before the button column
  Rect log_area;          // under the status line, left of the buttons
};
PanelLayout panel_layout(const Rect& content, float tile_bottom);

// The buttons' labels and enabled states for a phase.
struct ButtonStates {
  std::string_view primary_label;
  bool primary_enabled = false;
  bool check_enabled = false;
};
ButtonStates button_states(GamePhase phase);

// The filled share of the progress bar: full when Ready, else the game's
// progress held to 0 ... 1 (a value that is not a number shows empty).
float progress_fraction(GamePhase phase, float progress);

// Colours and starting label size of a button.
struct ButtonStyle {
  ImU32 fill = 0;
  ImU32 edge = 0;
  ImU32 text = 0;
  float start_size = 0;
};
ButtonStyle button_style(bool primary, bool enabled, bool hovered);

// The largest size from `start_size` down in 0.5-point steps, not below 9, at
// which `text` in "bold" is at most `max_width` wide; 9 when none is.
float fit_label_size(std::string_view text, float start_size, float max_width);

// A labelled value: the letter-spaced label in "bold" 10.5 at (x, y), the value
// in the proportional face 12.5 at x + 92, both left-centre.
void draw_info_row(ImDrawList* draw, float x, float y, std::string_view label, std::string_view value, ImU32 color);

// The launcher's chamfered button in the current window. Its identity is its
// label. Returns true when it is enabled and was clicked (pointer or keyboard
// activation) in this frame.
bool draw_button(const Rect& rect, std::string_view label, bool primary, bool enabled);

// The banner under the buttons: its text and the rectangle of its wrapped block.
inline constexpr std::string_view BANNER_TEXT = "NEW updates have been released, check them out & enjoy";
inline constexpr float BANNER_WRAP = 180;
Rect banner_block(const PanelLayout& layout);

// The one item of the menu that a right click on CHECK FOR UPDATES opens
// while that button is enabled (or the Menu key or Shift+F10 while the
// keyboard focus is on it): a check that reads every file of the game
// (start_full_verification). The item is a secondary button as wide as
// CHECK FOR UPDATES and as tall, with its top left corner at the pointer
// (from the keyboard: 4 points below the button, the focus on the item).
inline constexpr std::string_view VERIFY_ALL_LABEL = "VERIFY ALL FILES";
inline constexpr const char* VERIFY_MENU_ID = "##verify-menu";

// Draws the panel below `tile_bottom` inside `content` (the full-window
// panel's content rectangle); PLAY and CHECK FOR UPDATES act on the selected
// game, and so does the menu of CHECK FOR UPDATES. The phase is read once,
// before any of them acts.
void draw_game_panel(LauncherApp& app, const Rect& content, float tile_bottom);

}  // namespace orvanta
