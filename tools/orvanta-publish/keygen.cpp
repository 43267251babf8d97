/*
 * Makes a signing key pair, or reads a secret key file back, and prints the public key as hex on
 * stdout, with failures reported through print_failure. Both commands take the same --key option
 * and show their usage when it is missing.
 */
#include <cstdio>
#include <string>
#include <string_view>

#include "command_line.h"
#include "commands.h"
#include "key_file.h"
#include "platform/platform.h"
#include "publish/signing.h"

namespace orvanta::publish {

namespace {

// --key names the secret-key file in every command; --secret-key is its
// older name.
constexpr OptionRule KEY_OPTION[] = {{"--key", OptionRule::Kind::Nonempty, "--secret-key"}};

}  // namespace

int keygen_command(Args args) {
  auto parsed = parse_command_line(args, KEY_OPTION, 0);
  if (!parsed || !parsed->has("--key")) return print_usage("keygen");
  const KeyPair pair = generate_keypair();
  // Saved before anything is printed, so a public key on stdout has its secret key on disk. An
  // existing file makes this fail, and the new pair is dropped.
  if (auto written = write_secret_key_file(platform::path_from_utf8(parsed->text("--key")), pair.secret_key);
      !written) {
    return print_failure("keygen", written.error());
  }
  std::printf("%s\n", public_key_hex(pair.public_key).c_str());
  // A failed flush gives 1 although the key file stays; pubkey can print its public key again.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int pubkey_command(Args args) {
  auto parsed = parse_command_line(args, KEY_OPTION, 0);
  if (!parsed || !parsed->has("--key")) return print_usage("pubkey");
  auto key = read_secret_key_file(platform::path_from_utf8(parsed->text("--key")));
  if (!key) {
    return print_failure("pubkey", key.error());
  }
  std::printf("%s\n", public_key_hex(key->public_key()).c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace orvanta::publish
