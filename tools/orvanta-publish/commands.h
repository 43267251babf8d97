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

// validate latest|manifest FILE: prints ok, or the reader's error text.
int validate_command(Args args);

// Every command names the secret-key file with --key (--secret-key is the
// same option).

// keygen --key FILE: makes a new Ed25519 key pair, writes the secret
// key to FILE (a new file, owner-only) and prints the public key as 64 hex
// digits on standard output.
int keygen_command(Args args);

// pubkey --key FILE: prints the public key of a secret key file as 64
// hex digits, as keygen did when it made the file.
int pubkey_command(Args args);

// sign FILE --key SECRET_KEY_FILE: writes FILE.sig, the 64-byte detached
// signature of FILE's exact bytes.
int sign_command(Args args);

// release BUILD_DIR --tree TREE (--game GAME | --releases-path PATH
// [--custom-path] | --launcher [--platform windows|linux] [--releases-path
// PATH [--custom-path]]) --version VERSION --key SECRET_KEY_FILE [--label TEXT]
// [--released TEXT] [--allow-empty]: copies the build into
// TREE{PATH}/{VERSION}/files/, writes and signs its manifest, then points
// TREE{PATH}/latest.json at it. Prints one line on success; on failure every
// problem on its own line on standard error. A refusal leaves the tree as it
// was; a failure after the release folder is in place says what to do.
int release_command(Args args);

// verify (TREE | https://HOST[:PORT]) [--game GAME | --releases-path PATH
// [--custom-path] | --launcher [--releases-path PATH [--custom-path]]]
// [--public-key KEY]: checks a served tree, or the live server through the
// launcher's own transport and settings, as a launcher would read it
// (signatures, formats, versions, paths, every file's size, and in a tree its
// digest). Without a releases path every one that launchers ask is checked,
// each under its name. KEY is 64 hex digits or a file holding them; without
// it, the key built into this program. Prints each problem on its own line,
// or one line beginning "ok: "; exits 1 when there is any problem. A releases
// path without latest.json gets one line beginning "no release yet: ".
int verify_command(Args args);

// upload TREE DEST [--rclone] [--game GAME | --releases-path PATH
// [--custom-path] | --launcher [--releases-path PATH [--custom-path]]]
// [--public-key KEY] [--url https://HOST[:PORT]]: for each releases path
// named (or each the tree holds a release of), checks it in the tree as
// verify does, refuses when DEST's latest.json names a higher version, then
// uploads the release folder complete, then latest.json, then its
// signature (rsync to [USER@]HOST:PATH or a folder; with --rclone, rclone to
// REMOTE:PATH), and checks the server at URL (the built-in download server
// by default) as verify does. Prints what it does and the server's "ok: "
// line; exits 1 when anything fails.
int upload_command(Args args);

}  // namespace orvanta::publish
