#pragma once
// The frame loop's entry points: the app made once, then driven once per
// frame on the UI thread.
#include <functional>

#include "launcher/app_state.h"

namespace orvanta {

// What the frame loop needs from the platform side, so that the app can run
// headlessly in tests with an injected update run and no GL.
struct AppEnvironment {
  float content_scale = 1.0f;  // fonts are baked at this many pixels per point
  bool register_fonts = true;
  UpdateRunner runner;         // empty: run_update; also the full verification's run when given
  std::function<void()> wake;  // LauncherApp::wake
  std::function<void()> wake_at_once;  // LauncherApp::wake_at_once
};

// Registers the fonts, loads both games' states and starts both checks
// (game 0 first). Never fails.
LauncherApp create_app(const AppEnvironment& env = {});

// F2 turns the log view on and off.
void handle_keys(LauncherApp& app);

// One frame: events, PLAY's answer (finish_play), keys, missing textures,
// then the main screen. Returns true when another frame is wanted
// REDRAW_INTERVAL from now.
bool update(LauncherApp& app);

}  // namespace orvanta
