#pragma once
// The subcommands of orvanta-publish. Each gets the arguments after its name
// and returns the process's exit code: 0 done, 1 failed, 2 wrong usage (after
// printing its usage line through print_usage).
#include <span>
#include <string_view>

namespace orvanta::publish {

using Args = std::span<const std::string_view>;

// Prints "usage: orvanta-publish {name} {usage}" on standard error and returns 2.
int print_usage(std::string_view name);

int validate_command(Args args);

}  // namespace orvanta::publish
