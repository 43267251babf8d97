#pragma once
// The options of the subcommands: each command lists its options once, and
// one parser applies the same rules to all of them. And the one way their
// texts reach a terminal.
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::publish {

struct OptionRule {
  enum class Kind {
    Flag,      // no value
    Value,     // a value, which may be empty
    Nonempty,  // a value that must not be empty
  };
  std::string_view name;  // "--key"
  Kind kind;
  std::string_view alias;  // another name for the same option ("--secret-key"), or empty
};

// What a command line said, option names given by their rule's `name`.
struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> flags;

  bool has(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;
  // The value, or "" when the option was not given.
  std::string text(std::string_view name) const;
};

// None when the arguments break a rule: an option that is not in `rules`, an
// option given twice (under either name), a value missing at the end or empty
// where it must not be, more than `max_positional` plain arguments, or a plain
// argument that begins with "-" (it could only be a mistyped option).
std::optional<ParsedArgs> parse_command_line(std::span<const std::string_view> args, std::span<const OptionRule> rules,
                                             std::size_t max_positional);

// Prints `text` on `to`, each of its lines (split at "\n"; a line end at the
// very end ends the last line) after `prefix` and through
// escape_control_characters: a text may carry a server's or a file's bytes,
// which must not move the cursor or start a line of their own.
void print_lines(std::FILE* to, std::string_view prefix, std::string_view text);

// Prints a failure's text, one "orvanta-publish {command}: {line}" on
// standard error per line of it, and returns 1, the exit status of a failure.
int print_failure(std::string_view command, std::string_view text);

}  // namespace orvanta::publish
