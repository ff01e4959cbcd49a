/*
 * Creates signing key pairs and signs files in minisign's formats, and builds the trusted comments
 * that the other commands put into their signatures. keygen picks one of two purposes, which
 * decides the default file names and the build setting it prints, and writes the secret key before
 * the public one. sign reads key and data, composes a one-line comment, signs, and verifies its
 * own result before writing anything. The comment helpers define the field names that the feed
 * command later looks for, so both sides must change together.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "core/path_text.hpp"
#include "crypto/minisign.hpp"
#include "tools/publish/publish.hpp"

namespace publish {

namespace {

// Printed with fputs and not as a format, so percent signs may be added here as they are.
const char* const keygen_help =
    R"help(usage: vortelund-publish keygen --for releases|manifests [--public-key FILE]
                                [--secret-key FILE] [--force]

Makes a new Ed25519 key pair, in minisign's file formats. A server needs two pairs, each
feeding its own build setting of the launcher:

  --for releases      signs launcher releases (`sign`, `feed`); build the launcher with
                      -DLAUNCHER_UPDATER_PUBKEY="$(tail -n 1 vortelund-update.pub)"
                      default files: vortelund-update.pub, vortelund-update.key
  --for manifests     signs the client manifests (`manifest --secret-key`); build the launcher
                      with -DLAUNCHER_MANIFEST_PUBKEY="$(tail -n 1 vortelund-manifest.pub)"
                      default files: vortelund-manifest.pub, vortelund-manifest.key
  --public-key FILE   where to write the public key (default: the pair's file above)
  --secret-key FILE   where to write the secret key (default: the pair's file above)
  --force             replace existing key files

The public key file holds a comment line and the key line, the one the build setting takes.

The secret key is stored UNENCRYPTED (minisign's format with no key derivation, as
`minisign -G -W` writes it), readable by its owner only. Keep it offline: anyone holding the
releases' key can publish a launcher that every player installs, and anyone holding the
manifests' key can publish client files that every player runs. `minisign -S -W -s FILE` can
use it too.
)help";

// The two pairs a deployment needs, and the launcher setting each public key goes into.
struct KeyPurpose {
  // Compared exactly with the value of --for, so letter case counts.
  std::string_view name;
  // The default names are this stem plus ".pub" and ".key", relative to the current folder.
  std::string_view file_stem;
  // Appears in the command keygen prints, after "-D" and before the public key line.
  std::string_view build_option;
};
constexpr KeyPurpose key_purposes[] = {
    {"releases", "vortelund-update", "LAUNCHER_UPDATER_PUBKEY"},
    {"manifests", "vortelund-manifest", "LAUNCHER_MANIFEST_PUBKEY"},
};

const char* const sign_help =
    R"help(usage: vortelund-publish sign --secret-key FILE [--output FILE] [--trusted-comment TEXT]
                              [--version V --platform KEY] FILE

Signs FILE and writes its signature to FILE.minisig (or --output): a prehashed Ed25519
signature (minisign's "ED" form) with the trusted comment "timestamp:<unix time>	file:<name>	hashed"
unless --trusted-comment gives another one-line text.

  --secret-key FILE   the secret key from `vortelund-publish keygen --for releases` or
                      `minisign -G -W` (unencrypted keys only)
  --output FILE       where to write the signature (default: FILE.minisig)
  --version V         a launcher release: adds "version:V" and "target:KEY" to the trusted
  --platform KEY      comment; a launcher installs a release only when both name the version
                      its feed offers and its own system (linux-x86_64, windows-x86_64)

Check it with: minisign -V -p vortelund-update.pub -m FILE
)help";

}  // namespace

// Fields are separated by tabs and just the last part of the path is used, for instance
// "timestamp:1700000000", "file:setup.exe", "hashed". The manifest command relies on the file
// field to tie each signature to one manifest name.
std::string default_trusted_comment(const std::filesystem::path& file) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return "timestamp:" + std::to_string(now.count()) + "\tfile:" + path_text(file.filename()) +
         "\thashed";
}

// Adds two tab-separated fields after whatever the comment already holds. The platform is stored
// under the name "target", which is the name the feed command asks for.
std::string release_trusted_comment(const std::string& comment, std::string_view version,
                                    std::string_view platform) {
  return comment + "\tversion:" + std::string(version) + "\ttarget:" + std::string(platform);
}

int keygen(const std::vector<std::string>& words) {
  auto args = parse_arguments(words, {"--for", "--public-key", "--secret-key"}, {"--force"});
  if (!args) return usage_error("keygen", args.error());
  if (args->help) {
    std::fputs(keygen_help, stdout);
    return 0;
  }
  if (!args->positional.empty())
    return usage_error("keygen", "unexpected argument " + args->positional[0]);
  // Named every time: a pair made for one setting and built into the other fails only later,
  // on the players' machines.
  const std::string* wanted = args->value("--for");
  if (!wanted) {
    return usage_error("keygen",
                       "say which pair: --for releases (LAUNCHER_UPDATER_PUBKEY) or --for "
                       "manifests (LAUNCHER_MANIFEST_PUBKEY)");
  }
  const KeyPurpose* purpose = nullptr;
  // No match leaves the pointer null, which the next test turns into a usage error.
  for (const auto& candidate : key_purposes) {
    if (candidate.name == *wanted) purpose = &candidate;
  }
  if (!purpose) {
    return usage_error("keygen", "--for takes releases or manifests, not \"" + *wanted + "\"");
  }
  // A string_view cannot be joined to a suffix with "+", hence the string copy.
  const std::string stem(purpose->file_stem);
  const std::filesystem::path pub =
      args->value("--public-key") ? *args->value("--public-key") : stem + ".pub";
  const std::filesystem::path sec =
      args->value("--secret-key") ? *args->value("--secret-key") : stem + ".key";
  // Both paths are checked before a key is generated, so one existing file stops the run with the
  // other untouched.
  if (!args->has("--force")) {
    for (const auto& path : {pub, sec}) {
      std::error_code error;
      // A lookup that fails counts as existing: if the tool cannot tell whether a key is there, it
      // refuses instead of risking an overwrite. A lost secret key cannot be made again.
      if (std::filesystem::exists(path, error) || error) {
        return failed(path_text(path) + " already exists (use --force to replace it)");
      }
    }
  }
  const auto pair = minisign::generate_key_pair();
  // The secret key goes first: if it cannot be written, no public key is left behind without its
  // other half. The last argument asks write_file for its owner-only handling.
  if (auto ok = write_file(sec, minisign::secret_key_file(pair.secret_key), true); !ok)
    return failed(ok.error());
  if (auto ok = write_file(pub, minisign::public_key_file(pair.public_key)); !ok)
    return failed(ok.error());
  // The table holds string_views, and "%s" needs null-terminated text, so both are copied.
  const std::string name(purpose->name), option(purpose->build_option);
  // Prints the key id, the two paths and the public key line; the secret key itself does not reach
  // the terminal.
  std::printf(
      "key %s for %s\npublic key:  %s\nsecret key:  %s (unencrypted, owner only)\n\n"
      "Build the launcher with -D%s=\"%s\"\n",
      minisign::key_id_text(pair.public_key.key_id).c_str(), name.c_str(), path_text(pub).c_str(),
      path_text(sec).c_str(), option.c_str(), minisign::public_key_line(pair.public_key).c_str());
  return 0;
}

int sign(const std::vector<std::string>& words) {
  auto args = parse_arguments(
      words, {"--secret-key", "--output", "--trusted-comment", "--version", "--platform"}, {});
  if (!args) return usage_error("sign", args.error());
  if (args->help) {
    std::fputs(sign_help, stdout);
    return 0;
  }
  if (args->positional.size() != 1) return usage_error("sign", "give exactly one file to sign");
  if (!args->value("--secret-key")) return usage_error("sign", "--secret-key is required");
  const std::filesystem::path file = args->positional[0];

  auto key_text = read_file(*args->value("--secret-key"));
  if (!key_text) return failed(key_text.error());
  // The key is parsed before the file to sign is loaded, so a wrong key file is reported without
  // reading a possibly large artifact.
  auto key = minisign::parse_secret_key(*key_text);
  if (!key) return failed(path_text(*args->value("--secret-key")) + ": " + key.error());
  auto data = read_file(file);
  if (!data) return failed(data.error());

  const auto* given = args->value("--trusted-comment");
  // The default comment takes its time and file name from this call; a given text replaces it
  // whole, including the file field.
  std::string comment = given ? *given : default_trusted_comment(file);
  const auto* version = args->value("--version");
  const auto* platform = args->value("--platform");
  // The two null tests differ exactly when one option is present and the other is not. Half a pair
  // would give a release comment that the feed command rejects.
  if ((version == nullptr) != (platform == nullptr)) {
    return usage_error("sign", "give --version and --platform together");
  }
  // Applied to a given comment as well, so "--trusted-comment x" with a version and platform gives
  // "x", "version:..." and "target:..." separated by tabs.
  if (version) comment = release_trusted_comment(comment, *version, *platform);
  // The signature format stores the comment on a single line, so a line break would split it. The
  // check comes after all parts are joined because a file name, version or platform can bring one
  // in too.
  if (comment.find_first_of("\r\n") != std::string::npos) {
    return usage_error("sign", "the trusted comment must be one line");
  }
  const std::string signature = minisign::sign(*data, *key, comment);
  // Never publish a signature that the launcher would refuse.
  auto parsed = minisign::parse_signature(signature);
  // The left test guards the dereference on the right. The signature text is parsed back, so this
  // also covers its written form and not just the raw signature.
  if (!parsed || !minisign::verify(*data, *parsed, minisign::public_key_of(*key))) {
    return failed("the new signature does not verify");
  }
  // Appends to the name and does not replace the extension: "app.tar.gz" becomes
  // "app.tar.gz.minisig".
  const std::filesystem::path output = args->value("--output")
                                           ? std::filesystem::path(*args->value("--output"))
                                           : std::filesystem::path(file.string() + ".minisig");
  // A signature is meant to be public, so it takes write_file's ordinary route without owner-only
  // permissions.
  if (auto ok = write_file(output, signature); !ok) return failed(ok.error());
  std::printf("%s signed with key %s: %s\n", path_text(file).c_str(),
              minisign::key_id_text(key->key_id).c_str(), path_text(output).c_str());
  return 0;
}

}  // namespace publish
