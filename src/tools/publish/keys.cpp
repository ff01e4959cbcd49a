#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/path_text.hpp"
#include "crypto/minisign.hpp"
#include "tools/publish/publish.hpp"

namespace publish {

namespace {

const char* const keygen_help =
    R"help(usage: vortelund-publish keygen [--public-key FILE] [--secret-key FILE] [--force]

Makes a new Ed25519 key pair for signing launcher releases, in minisign's file formats.

  --public-key FILE   where to write the public key (default: vortelund-update.pub)
  --secret-key FILE   where to write the secret key (default: vortelund-update.key)
  --force             replace existing key files

The public key file holds a comment line and the key line. Build the launcher with the key
line: -DLAUNCHER_UPDATER_PUBKEY="$(tail -n 1 vortelund-update.pub)".

The secret key is stored UNENCRYPTED (minisign's format with no key derivation, as
`minisign -G -W` writes it), readable by its owner only. Keep it offline; anyone holding it
can publish a launcher that every player installs. `minisign -S -W -s FILE` can use it too.
)help";

const char* const sign_help =
    R"help(usage: vortelund-publish sign --secret-key FILE [--output FILE] [--trusted-comment TEXT]
                              [--version V --platform KEY] FILE

Signs FILE and writes its signature to FILE.minisig (or --output): a prehashed Ed25519
signature (minisign's "ED" form) with the trusted comment "timestamp:<unix time>	file:<name>	hashed"
unless --trusted-comment gives another one-line text.

  --secret-key FILE   the secret key from `vortelund-publish keygen` or `minisign -G -W`
                      (unencrypted keys only)
  --output FILE       where to write the signature (default: FILE.minisig)
  --version V         a launcher release: adds "version:V" and "target:KEY" to the trusted
  --platform KEY      comment; a launcher installs a release only when both name the version
                      its feed offers and its own system (linux-x86_64, windows-x86_64)

Check it with: minisign -V -p vortelund-update.pub -m FILE
)help";

}  // namespace

std::string default_trusted_comment(const std::filesystem::path& file) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return "timestamp:" + std::to_string(now.count()) + "\tfile:" + path_text(file.filename()) +
         "\thashed";
}

std::string release_trusted_comment(const std::string& comment, std::string_view version,
                                    std::string_view platform) {
  return comment + "\tversion:" + std::string(version) + "\ttarget:" + std::string(platform);
}

int keygen(const std::vector<std::string>& words) {
  auto args = parse_arguments(words, {"--public-key", "--secret-key"}, {"--force"});
  if (!args) return usage_error("keygen", args.error());
  if (args->help) {
    std::fputs(keygen_help, stdout);
    return 0;
  }
  if (!args->positional.empty())
    return usage_error("keygen", "unexpected argument " + args->positional[0]);
  const std::filesystem::path pub =
      args->value("--public-key") ? *args->value("--public-key") : "vortelund-update.pub";
  const std::filesystem::path sec =
      args->value("--secret-key") ? *args->value("--secret-key") : "vortelund-update.key";
  if (!args->has("--force")) {
    for (const auto& path : {pub, sec}) {
      std::error_code error;
      if (std::filesystem::exists(path, error) || error) {
        return failed(path_text(path) + " already exists (use --force to replace it)");
      }
    }
  }
  const auto pair = minisign::generate_key_pair();
  if (auto ok = write_file(sec, minisign::secret_key_file(pair.secret_key), true); !ok)
    return failed(ok.error());
  if (auto ok = write_file(pub, minisign::public_key_file(pair.public_key)); !ok)
    return failed(ok.error());
  std::printf(
      "key %s\npublic key:  %s\nsecret key:  %s (unencrypted, owner only)\n\n"
      "Build the launcher with -DLAUNCHER_UPDATER_PUBKEY=\"%s\"\n",
      minisign::key_id_text(pair.public_key.key_id).c_str(), path_text(pub).c_str(),
      path_text(sec).c_str(), minisign::public_key_line(pair.public_key).c_str());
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
  auto key = minisign::parse_secret_key(*key_text);
  if (!key) return failed(path_text(*args->value("--secret-key")) + ": " + key.error());
  auto data = read_file(file);
  if (!data) return failed(data.error());

  const auto* given = args->value("--trusted-comment");
  std::string comment = given ? *given : default_trusted_comment(file);
  const auto* version = args->value("--version");
  const auto* platform = args->value("--platform");
  if ((version == nullptr) != (platform == nullptr)) {
    return usage_error("sign", "give --version and --platform together");
  }
  if (version) comment = release_trusted_comment(comment, *version, *platform);
  if (comment.find_first_of("\r\n") != std::string::npos) {
    return usage_error("sign", "the trusted comment must be one line");
  }
  const std::string signature = minisign::sign(*data, *key, comment);
  // Never publish a signature that the launcher would refuse.
  auto parsed = minisign::parse_signature(signature);
  if (!parsed || !minisign::verify(*data, *parsed, minisign::public_key_of(*key))) {
    return failed("the new signature does not verify");
  }
  const std::filesystem::path output = args->value("--output")
                                           ? std::filesystem::path(*args->value("--output"))
                                           : std::filesystem::path(file.string() + ".minisig");
  if (auto ok = write_file(output, signature); !ok) return failed(ok.error());
  std::printf("%s signed with key %s: %s\n", path_text(file).c_str(),
              minisign::key_id_text(key->key_id).c_str(), path_text(output).c_str());
  return 0;
}

}  // namespace publish
