/*
 * Tells whether standard output is a terminal, without changing any setting.
 */
#include <unistd.h>

#include "console.h"

namespace orvanta {

bool prepare_console_output() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace orvanta
