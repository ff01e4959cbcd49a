/*
 * Builds the JSON update feed for one release artifact and one platform. It checks the command
 * line, loads the artifact, then either signs it on the spot or reads an existing signature file.
 * Both routes meet at one parsed signature, whose trusted comment must name the given version and
 * platform and which is verified when a key is at hand. Only then is the output written, merged
 * with the other platforms of an existing feed for the same version. The artifact is held in
 * memory once, so signing and verifying work on the same bytes.
 */
#include <cstdio>
#include <filesystem>

#include "core/json.hpp"
#include "core/path_text.hpp"
#include "core/utf8.hpp"
#include "crypto/minisign.hpp"
#include "tools/publish/publish.hpp"
#include "update/semver.hpp"
#include "update/updater.hpp"

namespace publish {

namespace {

// This text is a printf format: the "%s" between the two raw literals receives this machine's
// platform key. A literal percent sign added anywhere in it has to be doubled.
const char* const feed_help =
    R"help(usage: vortelund-publish feed --version V (--notes TEXT | --notes-file FILE) --url URL
                              [--pub-date DATE] [--platform KEY] [--signature FILE]
                              [--secret-key FILE] [--public-key FILE] [--output FILE] ARTIFACT

Writes the launcher update feed (publish it as {server}/repo/launcher/latest.json):
  {"version": V, "notes": ..., "pub_date": ..., "platforms": {KEY: {"signature": ..., "url": URL}}}
where "signature" is the whole minisign signature file of ARTIFACT, base64-encoded.

  --version V          the release's semantic version (SemVer 2.0.0, for instance 1.0.1)
  --notes TEXT         release notes; --notes-file FILE reads them from a UTF-8 file
  --url URL            https address where ARTIFACT will be served
  --pub-date DATE      RFC 3339 date and time (default: now, in UTC)
  --platform KEY       linux-x86_64 or windows-x86_64 (default: this machine's, )help"
    "%s"
    R"help()
                       On Linux the artifact is the launcher executable itself; on Windows
                       it is an installer that the launcher starts.
  --signature FILE     ARTIFACT's signature (default: ARTIFACT.minisig), made by
                       `vortelund-publish sign --version V --platform KEY`: its trusted comment
                       must name the version and the platform, or the launcher refuses it
  --secret-key FILE    sign ARTIFACT now instead of reading a signature file
  --public-key FILE    check the signature against this key before writing the feed
  --output FILE        default: latest.json

When --output already holds a feed for the same version, its other platforms are kept, so one
feed can carry the Linux and the Windows release.
)help";

}  // namespace

int feed(const std::vector<std::string>& words) {
  auto args =
      parse_arguments(words,
                      {"--version", "--notes", "--notes-file", "--url", "--pub-date", "--platform",
                       "--signature", "--secret-key", "--public-key", "--output"},
                      {});
  // Command line mistakes return through usage_error with status 2, while files and keys that fail
  // return through failed with status 1. Nothing is written before the very end, so any early
  // return leaves an existing feed as it was.
  if (!args) return usage_error("feed", args.error());
  if (args->help) {
    std::printf(feed_help, update_target().c_str());
    return 0;
  }
  if (args->positional.size() != 1) return usage_error("feed", "give exactly one artifact");
  const std::filesystem::path artifact = args->positional[0];
  const std::string* version = args->value("--version");
  const std::string* url = args->value("--url");
  if (!version) return usage_error("feed", "--version is required");
  if (!url) return usage_error("feed", "--url is required");
  if (auto v = parse_semver(*version); !v)
    return usage_error("feed", "--version is not a semantic version: " + *version);
  if (!url->starts_with("https://") || url->size() <= 8) {
    return usage_error("feed",
                       "--url must be an https address (the launcher refuses anything else)");
  }
  if (args->value("--notes") && args->value("--notes-file")) {
    return usage_error("feed", "give --notes or --notes-file, not both");
  }
  std::string notes;
  // A null pointer means the option is absent, so an empty "--notes=" is accepted as empty notes
  // and does not fall through to the error.
  if (const auto* text = args->value("--notes")) {
    notes = *text;
  } else if (const auto* file = args->value("--notes-file")) {
    auto read = read_file(*file);
    if (!read) return failed(read.error());
    notes = *read;
  } else {
    return usage_error("feed", "--notes or --notes-file is required");
  }
  if (!utf8_valid(notes)) return usage_error("feed", "the notes are not UTF-8 text");
  const std::string pub_date =
      args->value("--pub-date") ? *args->value("--pub-date") : utc_now_rfc3339();
  if (!is_rfc3339(pub_date))
    return usage_error("feed", "--pub-date is not an RFC 3339 date: " + pub_date);
  // The same string is used for the signed comment, the comparison with it and the key in the
  // feed, so all three agree.
  const std::string platform =
      args->value("--platform") ? *args->value("--platform") : update_target();
  if (platform != "linux-x86_64" && platform != "windows-x86_64") {
    return usage_error("feed", "--platform must be linux-x86_64 or windows-x86_64");
  }
  if (args->value("--signature") && args->value("--secret-key")) {
    return usage_error("feed", "give --signature or --secret-key, not both");
  }

  auto data = read_file(artifact);
  if (!data) return failed(data.error());

  std::string signature_file;
  // The key to verify with: derived from the secret key, read from --public-key, or left empty
  // when neither is given, in which case the signature is reported as unchecked.
  std::optional<minisign::PublicKey> check_key;
  if (const auto* secret_path = args->value("--secret-key")) {
    auto text = read_file(*secret_path);
    if (!text) return failed(text.error());
    auto secret = minisign::parse_secret_key(*text);
    if (!secret) return failed(path_text(*secret_path) + ": " + secret.error());
    // The comment gets its version and target fields here, so a signature made on this route is
    // built to pass the comparison further down, which is not skipped for it.
    signature_file = minisign::sign(
        *data, *secret,
        release_trusted_comment(default_trusted_comment(artifact), *version, platform));
    check_key = minisign::public_key_of(*secret);
  } else {
    // The suffix is appended to the full name, so "setup.exe" is looked up as "setup.exe.minisig".
    const std::filesystem::path path = args->value("--signature")
                                           ? std::filesystem::path(*args->value("--signature"))
                                           : std::filesystem::path(artifact.string() + ".minisig");
    auto text = read_file(path);
    if (!text) return failed(text.error() + " (sign the artifact first, or give --secret-key)");
    signature_file = *text;
  }
  if (const auto* public_path = args->value("--public-key")) {
    auto text = read_file(*public_path);
    if (!text) return failed(text.error());
    auto key = minisign::parse_public_key(*text);
    if (!key) return failed(path_text(*public_path) + ": " + key.error());
    // With both keys given, their ids must match. The public key then replaces the derived one, so
    // verification uses the key that was handed in.
    if (check_key && check_key->key_id != key->key_id) {
      return failed("the secret key and the public key are not a pair");
    }
    check_key = *key;
  }
  auto parsed = minisign::parse_signature(signature_file);
  if (!parsed) return failed("signature of " + path_text(artifact) + ": " + parsed.error());
  // The launcher refuses a release whose signed comment does not name this version and system.
  const auto signed_version = minisign::trusted_comment_value(parsed->trusted_comment, "version");
  const auto signed_target = minisign::trusted_comment_value(parsed->trusted_comment, "target");
  // The right-hand sides always hold a value, so a lookup that yields none counts as a mismatch,
  // just like a different version or platform. The version is compared as text, character for
  // character.
  if (signed_version != std::optional<std::string_view>(*version) ||
      signed_target != std::optional<std::string_view>(platform)) {
    return failed("the signature of " + path_text(artifact) + " does not name version:" + *version +
                  " and target:" + platform + " in its trusted comment (sign it with --version " +
                  *version + " --platform " + platform + ", or give --secret-key)");
  }
  if (check_key) {
    // Covers a signature file that belongs to other bytes or another key: its comment may name the
    // right release and still fail here.
    if (auto ok = minisign::verify(*data, *parsed, *check_key); !ok) {
      return failed("signature of " + path_text(artifact) + ": " + ok.error());
    }
  } else {
    std::fprintf(stderr, "note: signature by key %s not checked (give --public-key to check it)\n",
                 minisign::key_id_text(parsed->key_id).c_str());
  }

  const std::filesystem::path output =
      args->value("--output") ? *args->value("--output") : "latest.json";
  JsonRecord platforms = JsonRecord::object();
  std::error_code error;
  // With the error_code form, a failed lookup does not throw and counts as no previous feed.
  if (std::filesystem::exists(output, error)) {
    auto previous_text = read_file(output);
    // Parsing is told not to throw: unreadable or malformed content gives a value that is not an
    // object, and the feed then starts afresh.
    const JsonRecord previous =
        previous_text ? JsonRecord::parse(*previous_text, nullptr, false) : JsonRecord();
    // The order of the tests matters, since members are looked up only once the value is known to
    // be an object. With a Linux entry for 1.0.1 on disk, a Windows run for 1.0.1 gives two
    // platforms, while a run for 1.0.2 drops the old entry and gives one.
    if (previous.is_object() && previous.value("version", JsonRecord()) == *version &&
        previous.contains("platforms") && previous.at("platforms").is_object()) {
      platforms = previous.at("platforms");
      platforms.erase(platform);
    }
  }
  // The entire signature file is encoded, comment lines included, so its line breaks do not have
  // to survive as JSON text.
  platforms[platform] = {{"signature", minisign::base64_encode(signature_file)}, {"url", *url}};
  JsonRecord document = {
      {"version", *version}, {"notes", notes}, {"pub_date", pub_date}, {"platforms", platforms}};
  // Replaces the old feed by renaming, so a failure while writing leaves the previous file in
  // place.
  if (auto ok = write_file(output, document.dump(2) + "\n"); !ok) return failed(ok.error());
  std::printf("%s: version %s for %s (%zu platform%s)\n", path_text(output).c_str(),
              version->c_str(), platform.c_str(), platforms.size(),
              platforms.size() > 1 ? "s" : "");
  return 0;
}

}  // namespace publish
