#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "console.h"

namespace orvanta {
namespace {

// The console belongs to the player's shell, which goes on after this
// program: its code page and output mode as they were before, put back once.
HANDLE saved_out = nullptr;
DWORD saved_mode = 0;
UINT saved_code_page = 0;
std::atomic<bool> saved{false};

void restore_console() {
  if (!saved.exchange(false)) return;
  SetConsoleMode(saved_out, saved_mode);
  SetConsoleOutputCP(saved_code_page);
}

// Ctrl+C, Ctrl+Break and closing the window end the process through the
// system's own handler, which runs no atexit function: the console is put
// back first, and FALSE hands the event on to that handler.
BOOL WINAPI on_console_event(DWORD) {
  restore_console();
  return FALSE;
}

}  // namespace

bool prepare_console_output() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // Not a console (a file, a pipe, or none): plain lines, bytes as they are.
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  saved_out = out;
  saved_mode = mode;
  saved_code_page = GetConsoleOutputCP();
  saved = true;
  std::atexit(restore_console);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  // Texts are UTF-8 throughout; without this the console shows them in its
  // OEM code page.
  SetConsoleOutputCP(CP_UTF8);
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  // Consoles before Windows 10 refuse the flag: they would print the escape
  // sequences literally.
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace orvanta
