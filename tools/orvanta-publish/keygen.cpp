/*
 * Makes a signing key pair, or shows the public half of a stored one. Both commands go through the
 * secret key file and print only the public key on standard output, with errors on standard error,
 * so the output can be captured as it is.
 */
#include <cstdio>
#include <string>
#include <string_view>

#include "commands.h"
#include "key_file.h"
#include "platform/platform.h"
#include "updater/signing.h"

namespace orvanta::publish {

int keygen_command(Args args) {
  std::string secret_key_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--secret-key" && i + 1 < args.size() && secret_key_path.empty()) {
      secret_key_path = std::string(args[++i]);
    } else {
      // Clearing the path sends an unknown, repeated or valueless option to the usage line below.
      secret_key_path.clear();
      break;
    }
  }
  if (secret_key_path.empty()) {
    return print_usage("keygen");
  }
  const KeyPair pair = generate_keypair();
  // The file comes first, so no public key is printed unless its secret half was stored.
  if (auto written = write_secret_key_file(platform::path_from_utf8(secret_key_path), pair.secret_key); !written) {
    std::fprintf(stderr, "orvanta-publish keygen: %s\n", written.error().c_str());
    return 1;
  }
  std::printf("%s\n", public_key_hex(pair.public_key).c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int pubkey_command(Args args) {
  if (args.size() != 2 || args[0] != "--secret-key" || args[1].empty()) return print_usage("pubkey");
  auto key = read_secret_key_file(platform::path_from_utf8(args[1]));
  if (!key) {
    std::fprintf(stderr, "orvanta-publish pubkey: %s\n", key.error().c_str());
    return 1;
  }
  std::printf("%s\n", public_key_hex(key->public_key()).c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace orvanta::publish
