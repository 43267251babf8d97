#pragma once
// Subcommands of orvanta-publish. Each takes the arguments that follow its
// name on the command line and returns the process exit status: 0 on success,
// 1 when the work failed (the reason on standard error), 2 for a usage error.
#include <span>

namespace orvanta::publish {

// keygen --secret-key FILE: makes a new Ed25519 key pair, writes the secret
// key to FILE (a new file, owner-only) and prints the public key as 64 hex
// digits on standard output.
int command_keygen(std::span<char*> args);

// sign FILE --key SECRET_KEY_FILE: writes FILE.sig, the 64-byte detached
// signature of FILE's exact bytes.
int command_sign(std::span<char*> args);

}  // namespace orvanta::publish
