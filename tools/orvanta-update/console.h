#pragma once
// Standard output as the update tool uses it.

namespace orvanta {

// Prepares standard output and tells whether it can show the live progress
// bar: true on a terminal that understands the bar's escape sequences. On
// Windows it switches the console to UTF-8 and turns on virtual-terminal
// processing; a console that refuses gets plain lines, as a file or pipe does.
// The console's code page and mode are put back at exit, and on Ctrl+C,
// Ctrl+Break or a closed window.
bool prepare_console_output();

}  // namespace orvanta
