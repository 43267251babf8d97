/*
 * Sorts arguments into flags, values and positionals by the caller's rules, storing each option
 * under its rule's main name so that lookups need no knowledge of aliases. The first broken rule
 * ends the parse with an empty result. The printing functions split a text before escaping it, so
 * each line gets its own prefix.
 */
#include "command_line.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "updater/text_escape.h"

namespace orvanta::publish {

bool ParsedArgs::has(std::string_view name) const {
  return values.contains(name) || std::find(flags.begin(), flags.end(), name) != flags.end();
}

std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  if (auto it = values.find(name); it != values.end()) return it->second;
  return std::nullopt;
}

std::string ParsedArgs::text(std::string_view name) const { return value(name).value_or(std::string()); }

std::optional<ParsedArgs> parse_command_line(std::span<const std::string_view> args, std::span<const OptionRule> rules,
                                             std::size_t max_positional) {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto rule = std::find_if(rules.begin(), rules.end(), [&](const OptionRule& s) {
      return s.name == arg || (!s.alias.empty() && s.alias == arg);
    });
    if (rule == rules.end()) {
      if (arg.starts_with('-') || parsed.positional.size() == max_positional) return std::nullopt;
      parsed.positional.emplace_back(arg);
      continue;
    }
    // Looks up the main name, so "--key a --secret-key b" is refused when the two are aliases.
    if (parsed.has(rule->name)) return std::nullopt;
    if (rule->kind == OptionRule::Kind::Flag) {
      parsed.flags.emplace_back(rule->name);
      continue;
    }
    if (i + 1 == args.size()) return std::nullopt;
    // The next argument is taken whatever it looks like: after "--key", "--label" becomes the
    // value and is not read as an option.
    const std::string_view value = args[++i];
    if (value.empty() && rule->kind == OptionRule::Kind::Nonempty) return std::nullopt;
    parsed.values.emplace(std::string(rule->name), std::string(value));
  }
  return parsed;
}

void print_lines(std::FILE* to, std::string_view prefix, std::string_view text) {
  // Only one line end is dropped: "a\n" prints one line, "a\n\n" prints a second, empty one.
  if (text.ends_with('\n')) text.remove_suffix(1);
  for (;;) {
    const std::size_t end = text.find('\n');
    const std::string line = escape_control_characters(text.substr(0, end));
    std::fprintf(to, "%.*s%s\n", static_cast<int>(prefix.size()), prefix.data(), line.c_str());
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

int print_failure(std::string_view command, std::string_view text) {
  print_lines(stderr, "orvanta-publish " + std::string(command) + ": ", text);
  return 1;
}

}  // namespace orvanta::publish
