// Process entry and the window loop: GLFW + Dear ImGui over OpenGL 3.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb_image.h>
#if defined(_WIN32)
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "launcher/app.h"
#include "launcher/self_update_worker.h"
#include "orvanta_assets.h"
#include "platform/app_identity.h"
#include "platform/platform.h"
#include "platform/single_instance.h"
#include "platform/uninstall_entry.h"
#include "updater/catalogue.h"
#include "updater/install/replace.h"
#include "updater/self_update/launcher_folders.h"
#include "updater/self_update/self_update.h"
#include "updater/settings.h"

namespace {
using namespace orvanta;
using Clock = std::chrono::steady_clock;

std::string g_glfw_error;
void on_glfw_error(int code, const char* description) {
  g_glfw_error = std::string(description ? description : "unknown") + " (GLFW error " + std::to_string(code) + ")";
}

// Input of the last wait, so that the loop can draw the extra frames the GLFW
// backend needs to apply the pointer shape (it lags one frame behind).
bool g_input_seen = false;
void on_cursor_pos(GLFWwindow*, double, double) { g_input_seen = true; }
void on_mouse_button(GLFWwindow*, int, int, int) { g_input_seen = true; }
void on_scroll(GLFWwindow*, double, double) { g_input_seen = true; }
void on_key(GLFWwindow*, int, int, int, int) { g_input_seen = true; }
void on_char(GLFWwindow*, unsigned int) { g_input_seen = true; }
void on_enter(GLFWwindow*, int) { g_input_seen = true; }
void on_focus(GLFWwindow*, int) { g_input_seen = true; }

// Set by a worker with news before it posts an empty event: such a wake-up
// draws at once when the loop is idle, but does not hurry a frame that the
// redraw interval has already scheduled.
std::atomic<bool> g_worker_woke{false};
void wake_from_worker() {
  g_worker_woke.store(true);
  glfwPostEmptyEvent();
}

// News the player waits for (PLAY's answer): the next frame is drawn at once,
// a frame already scheduled or not.
void wake_at_once() { glfwPostEmptyEvent(); }

struct Icon {
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  ~Icon() { stbi_image_free(pixels); }
};

//-----------------------------------------------------------------------------
// The window
//-----------------------------------------------------------------------------

struct Window {
  GLFWwindow* handle = nullptr;
  float scale = 1.0f;  // the primary monitor's content scale: pixels per point
};

// The window of 900 x 600 points (at least 760 x 520) with the program's icon
// and a current OpenGL 3.0 context. Fails with GLFW's text when the window
// system or the window cannot be had (GLFW is then terminated).
Result<Window> create_window() {
  Icon icon;
  int comp = 0;
  icon.pixels = stbi_load_from_memory(ICON_PNG, static_cast<int>(ICON_PNG_SIZE), &icon.width, &icon.height, &comp, 4);
  if (icon.pixels == nullptr) icon.width = icon.height = 0;

  glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() == GLFW_FALSE) return fail("failed to initialize the window system: " + g_glfw_error);

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  float scale = 1.0f;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    float sx = 1.0f, sy = 1.0f;
    glfwGetMonitorContentScale(monitor, &sx, &sy);
    if (sx > 0.0f) scale = sx;
  }
  // GLFW scales the initial size by the monitor's content scale itself.
  GLFWwindow* window = glfwCreateWindow(900, 600, APP_NAME, nullptr, nullptr);
  if (window == nullptr) {
    std::string cause = g_glfw_error;
    glfwTerminate();
    return fail("failed to create the window: " + cause);
  }
  glfwSetWindowSizeLimits(window, static_cast<int>(760 * scale), static_cast<int>(520 * scale), GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  if (icon.pixels != nullptr) {
    GLFWimage image{icon.width, icon.height, icon.pixels};
    glfwSetWindowIcon(window, 1, &image);
  } else {
    glfwSetWindowIcon(window, 0, nullptr);
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  // Our callbacks first: the backend chains to them.
  glfwSetCursorPosCallback(window, on_cursor_pos);
  glfwSetMouseButtonCallback(window, on_mouse_button);
  glfwSetScrollCallback(window, on_scroll);
  glfwSetKeyCallback(window, on_key);
  glfwSetCharCallback(window, on_char);
  glfwSetCursorEnterCallback(window, on_enter);
  glfwSetWindowFocusCallback(window, on_focus);
  return Window{window, scale};
}

#if defined(_WIN32)
// What a taskbar pin of the window starts: the starter at the top of the
// install folder when this program runs from one of its version folders
// (the folder goes at a later update, the starter stays); none otherwise,
// which leaves Windows' own choice, this program.
std::filesystem::path program_to_relaunch() {
  auto folder = running_program_folder();
  if (!folder) return {};
  auto root = launcher_root_of(*folder);
  if (!root || *root == *folder) return {};
  return *root / platform::path_from_utf8(LAUNCHER_PROGRAM);
}
#endif

//-----------------------------------------------------------------------------
// Frames
//-----------------------------------------------------------------------------

// When the next frame is due: a frame is due at `deadline` while a check
// runs; otherwise only input wakes the loop.
struct FrameSchedule {
  bool has_deadline = false;
  Clock::time_point deadline{};
  int extra_frames = 2;
};

// Returns when the next frame is to be drawn: at once for the extra frames
// after input, at the deadline or on any window event while a check runs, on
// any event (a worker's news included) otherwise.
void wait_for_next_frame(FrameSchedule& schedule) {
  g_input_seen = false;
  if (schedule.extra_frames > 0) {
    --schedule.extra_frames;
    glfwPollEvents();
  } else if (schedule.has_deadline) {
    for (;;) {
      g_worker_woke.store(false);
      auto left = std::chrono::duration<double>(schedule.deadline - Clock::now()).count();
      if (left <= 0) break;
      glfwWaitEventsTimeout(left);
      if (g_input_seen || !g_worker_woke.load()) break;  // input, or a window event such as a resize
    }
    glfwPollEvents();
  } else {
    glfwWaitEvents();
  }
  if (g_input_seen) schedule.extra_frames = 2;
}

// One frame of the app, laid out in logical points and drawn at the window's
// pixel scale. True when the app asks for another frame REDRAW_INTERVAL from now.
bool draw_frame(const Window& window, LauncherApp& app) {
  ImGuiIO& io = ImGui::GetIO();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // Draw in logical points; the framebuffer carries the content scale.
  const float scale = window.scale;
  int fb_w = 0, fb_h = 0;
  glfwGetFramebufferSize(window.handle, &fb_w, &fb_h);
  io.DisplaySize = ImVec2(static_cast<float>(fb_w) / scale, static_cast<float>(fb_h) / scale);
  io.DisplayFramebufferScale = ImVec2(scale, scale);
  if (io.MousePos.x != -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);
  ImGui::NewFrame();
  bool redraw = update(app);
  ImGui::Render();

  glViewport(0, 0, fb_w, fb_h);
  glClearColor(0x08 / 255.0f, 0x09 / 255.0f, 0x0c / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window.handle);
  return redraw;
}

//-----------------------------------------------------------------------------
// run_launcher
//-----------------------------------------------------------------------------

Result<void> run_launcher() {
  // Setup
  auto created = create_window();
  if (!created) return fail(std::move(created).error());
  const Window window = *created;
#if defined(_WIN32)
  // Taken off again before the window goes, as Windows asks.
  std::optional<platform::WindowAppIdentity> identity;
  identity.emplace(glfwGetWin32Window(window.handle), program_to_relaunch(), APP_NAME);
#endif

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the window is saved between runs
  io.LogFilename = nullptr;
  // Arrow keys move between the tiles and buttons, Space activates.
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui::StyleColorsDark();
  ImGui_ImplGlfw_InitForOpenGL(window.handle, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  AppEnvironment env;
  env.content_scale = window.scale;
  env.wake = wake_from_worker;
  env.wake_at_once = wake_at_once;
  // Dropped before the GL context goes: its textures are freed through GL.
  std::optional<LauncherApp> app_holder(create_app(env));
  LauncherApp& app = *app_holder;
  // After both games' checks have started: the launcher's own update.
  start_self_update();

  // Main loop
  FrameSchedule schedule;
  while (glfwWindowShouldClose(window.handle) == GLFW_FALSE) {
    wait_for_next_frame(schedule);
    const bool redraw = draw_frame(window, app);
    schedule.has_deadline = redraw;
    if (redraw) schedule.deadline = Clock::now() + REDRAW_INTERVAL;
  }

  // Cleanup
  app_holder.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
#if defined(_WIN32)
  identity.reset();
#endif
  glfwDestroyWindow(window.handle);
  glfwTerminate();
  return {};
}

}  // namespace

int main() {
  if (auto supported = platform::check_system_version(APP_NAME); !supported) {
    platform::show_error_message(APP_NAME, supported.error());
    return 1;
  }
#if defined(_WIN32)
  // One program on the taskbar with the starter and the shortcuts, from the
  // first window on (a refusal changes nothing else).
  (void)platform::claim_launcher_app_id();
#endif
  // One launcher at a time: a second start hands over to the open window.
  const auto instance = platform::claim_launcher_instance(base_folder());
  if (instance.already_running) {
    platform::bring_launcher_forward(APP_NAME);
    std::fputs("Orvanta Launcher is already running: this start ends and its window stays.\n", stderr);
    return 0;
  }
  // The launcher's own update replaced the program: Apps & features follows.
  // An installed launcher's entry names its root, and follows the version
  // that is current there (an older one started by hand says nothing).
  if (auto folder = running_program_folder()) {
    if (auto root = launcher_root_of(*folder); !root) {
      platform::follow_uninstall_entry_version(platform::LAUNCHER_UNINSTALL_KEY, *folder, LAUNCHER_VERSION);
    } else if (read_current_version(*root) == platform::path_to_utf8(folder->filename())) {
      platform::follow_uninstall_entry_version(platform::LAUNCHER_UNINSTALL_KEY, *root, LAUNCHER_VERSION);
    }
  }
  auto result = run_launcher();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  // Workers are never joined: end now, without running static destructors
  // under threads that may still be downloading into their part files, but
  // not while one of them is between the two renames of a replacement.
  exit_after_replacements(0);
}
