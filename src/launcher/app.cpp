#include "launcher/app.h"

#include "launcher/fonts.h"
#include "launcher/main_screen.h"
#include "launcher/textures.h"

namespace orvanta {

LauncherApp create_app(const AppEnvironment& env) {
  if (env.register_fonts) register_fonts(env.content_scale);
  LauncherApp app;
  for (std::size_t i = 0; i < app.games.size(); ++i) app.games[i] = load_game_state(i);
  for (std::size_t i = 0; i < app.games.size(); ++i) {
    if (env.runner) {
      start_check(app.games, i, env.runner);
    } else {
      start_check(app.games, i);
    }
  }
  return app;
}

bool update(LauncherApp& app) {
  bool redraw = drain_events(app.games);
  create_missing_textures(app);
  draw_main_screen(app);
  return redraw;
}

}  // namespace orvanta
