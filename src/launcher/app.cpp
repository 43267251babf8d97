/*
 * Builds the launcher's state and runs it one frame at a time. Each frame applies background
 * events and input before drawing, so the screen already shows their effect.
 */
#include "launcher/app.h"

#include <imgui.h>

#include "launcher/fonts.h"
#include "launcher/launch.h"
#include "launcher/main_screen.h"
#include "launcher/textures.h"

namespace orvanta {

LauncherApp create_app(const AppEnvironment& env) {
  if (env.register_fonts) register_fonts(env.content_scale);
  LauncherApp app;
  app.runner = env.runner;
  app.verify_runner = env.runner;
  app.wake = env.wake;
  app.wake_at_once = env.wake_at_once;
  for (std::size_t i = 0; i < app.games.size(); ++i) app.games[i] = load_game_state(i);
  // A separate loop, so that every game's state is loaded before the first check starts.
  for (std::size_t i = 0; i < app.games.size(); ++i) start_check(app, i);
  return app;
}

void handle_keys(LauncherApp& app) {
  // Without key repeat, holding F2 toggles the log once.
  if (ImGui::IsKeyPressed(KEY_F2, false)) app.show_log = !app.show_log;
}

bool update(LauncherApp& app) {
  bool redraw = drain_events(app.games);
  // PLAY's answer, if it has come, acts before the frame is drawn.
  if (finish_play(app)) redraw = true;
  handle_keys(app);
  create_missing_textures(app);
  draw_main_screen(app);
  return redraw;
}

}  // namespace orvanta
