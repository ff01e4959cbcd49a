/*
 * Carries a launcher update from the feed to the installer. check_for_update fetches the feed and
 * decide_update turns it into an offer, into nothing when there is no newer version, or into a
 * failure. download_update gathers the offered file in memory and returns it once its signature
 * verifies and names the offered version and this system. install_update then hands those bytes to
 * an installer function. The steps share no state beyond the settings and the offer passed between
 * them, so the caller must keep their order.
 */
#include "update/updater.hpp"

#include <cctype>
#include <utility>

#include "crypto/minisign.hpp"
#include "net/byte_limits.hpp"
#include "update/semver.hpp"

namespace {

namespace text {
const char* const feed_path = "/repo/launcher/latest.json";
const char* const not_https = "Adresse de mise à jour refusée, HTTPS obligatoire (";
const char* const check_failed = "Vérification de mise à jour du launcher échouée (";
const char* const bad_feed = "Fichier de mise à jour du launcher invalide (";
const char* const no_platform = "Aucune version du launcher pour cette plateforme (";
const char* const download_failed = "Téléchargement de la mise à jour du launcher échoué (";
const char* const install_failed = "Installation de la mise à jour du launcher échouée: ";
const char* const not_bound =
    "Mise à jour du launcher refusée: sa signature ne la désigne pas comme la version ";
}  // namespace text

// The signed trusted comment must name the release the feed offers and this very system: a
// valid signature of an older release (a downgrade) or of another system's release (a Windows
// installer written over the Linux launcher) is refused.
Outcome<void> check_release_binding(std::string_view signature_base64, const UpdateOffer& offer,
                                    const UpdaterSettings& settings) {
  // Every way to fail gives this same message, whether the signature is unreadable, lacks a field
  // or names something else.
  const auto refused = [&] {
    return failure(std::string(text::not_bound) + offer.version + " pour " + settings.target);
  };
  // Whitespace around the base64, such as a final newline, is dropped before decoding. The cast
  // matters because std::isspace is undefined for negative char values.
  while (!signature_base64.empty() &&
         std::isspace(static_cast<unsigned char>(signature_base64.back())))
    signature_base64.remove_suffix(1);
  while (!signature_base64.empty() &&
         std::isspace(static_cast<unsigned char>(signature_base64.front())))
    signature_base64.remove_prefix(1);
  const auto file = minisign::base64_decode(signature_base64);
  if (!file) return refused();
  const auto signature = minisign::parse_signature(*file);
  if (!signature) return refused();
  const auto version = minisign::trusted_comment_value(signature->trusted_comment, "version");
  const auto target = minisign::trusted_comment_value(signature->trusted_comment, "target");
  // Both fields must be present and equal byte for byte. Precedence is not used here: a signature
  // naming "1.2.0" does not fit an offer of "1.2.0+5".
  if (!version || *version != offer.version || !target || *target != settings.target) {
    return refused();
  }
  return {};
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return scheme == "https://" && url.size() > 8;
}

Outcome<std::optional<std::string>> optional_string(const JsonRecord& feed, const char* key) {
  // A missing key and a JSON null both mean "no value", which is a success; a number or an object
  // is an error.
  if (!feed.contains(key) || feed.at(key).is_null()) return std::optional<std::string>();
  if (!feed.at(key).is_string()) return failure(std::string("`") + key + "` n'est pas un texte");
  return std::optional<std::string>(feed.at(key).get<std::string>());
}

// Last segment of the address, without query or fragment: names the saved installer.
std::string artifact_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace

std::string update_status_text(long status) { return "statut HTTP " + std::to_string(status); }

// The result serves twice, as the key looked up in the feed's `platforms` and as the target the
// signature must name. Its spelling must therefore match what releases are published under, for
// example "linux-x86_64".
std::string update_target() {
  // The build's own system and processor, fixed when it is compiled: a fact about this program,
  // not one the running system is asked for.
#if defined(_WIN32)
  const std::string os = "windows";
#elif defined(__APPLE__)
  const std::string os = "darwin";
#else
  const std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "-aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return os + "-i686";
#else
  return os + "-unknown";
#endif
}

UpdaterSettings updater_settings(const Deployment& deployment, std::string current_version) {
  UpdaterSettings s;
  s.endpoint = deployment.server_url + text::feed_path;
  s.public_key = deployment.updater_pubkey;
  s.current_version = std::move(current_version);
  s.target = update_target();
  return s;
}

// Makes no request, so the decision depends on the response and the settings alone. An empty
// optional means there is nothing to install; it is not an error.
Outcome<std::optional<UpdateOffer>> decide_update(const FeedResponse& response,
                                                  const UpdaterSettings& settings) {
  // Closes the parenthesis that the message prefixes leave open.
  const std::string where = settings.endpoint + "): ";
  // This must come before the JSON is parsed: a 204 has no body, and would be reported as
  // unreadable.
  if (response.status == 204) return std::optional<UpdateOffer>();
  if (response.status < 200 || response.status > 299) {
    return failure(text::check_failed + where + update_status_text(response.status));
  }
  const auto bad = [&](const std::string& why) { return failure(text::bad_feed + where + why); };

  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  JsonRecord feed = JsonRecord::parse(response.body, nullptr, false);
  if (feed.is_discarded()) return bad("JSON illisible");
  if (!feed.is_object()) return bad("un objet JSON est attendu");
  if (!feed.contains("version") || !feed.at("version").is_string()) {
    return bad("`version` manquant ou pas un texte");
  }
  const std::string version = feed.at("version").get<std::string>();
  auto announced = parse_semver(version);
  if (!announced) return bad(announced.error());
  auto notes = optional_string(feed, "notes");
  if (!notes) return bad(notes.error());
  auto pub_date = optional_string(feed, "pub_date");
  if (!pub_date) return bad(pub_date.error());

  auto running = parse_semver(settings.current_version);
  // Reported as a failed check and not as a bad feed, because the version at fault is the
  // launcher's own.
  if (!running) return failure(text::check_failed + where + running.error());
  // An equal or older version gives no offer, and 1.2.0+5 counts as equal to 1.2.0. Returning
  // before `platforms` is read means an up-to-date launcher does not fail over a feed that lacks
  // its system.
  if (compare_precedence(*announced, *running) <= 0) return std::optional<UpdateOffer>();

  if (!feed.contains("platforms") || !feed.at("platforms").is_object()) {
    return bad("`platforms` manquant ou pas un objet");
  }
  const auto& platforms = feed.at("platforms");
  if (!platforms.contains(settings.target)) {
    return failure(text::no_platform + settings.target + ") dans " + settings.endpoint);
  }
  const auto& entry = platforms.at(settings.target);
  const std::string entry_name = "`platforms." + settings.target;
  if (!entry.is_object()) return bad(entry_name + "` n'est pas un objet");
  // Both types are checked first because get<std::string>() throws on any other type.
  for (const char* key : {"url", "signature"}) {
    if (!entry.contains(key) || !entry.at(key).is_string()) {
      return bad(entry_name + "." + key + "` manquant ou pas un texte");
    }
  }
  UpdateOffer offer;
  offer.version = version;
  offer.notes = std::move(*notes);
  offer.pub_date = std::move(*pub_date);
  offer.url = entry.at("url").get<std::string>();
  offer.signature = entry.at("signature").get<std::string>();
  if (!is_https(offer.url)) return failure(text::not_https + offer.url + ")");
  // The feed is moved last: `platforms` and `entry` refer into it, and url and signature have to
  // be copied out beforehand.
  offer.raw_json = std::move(feed);
  return std::optional<UpdateOffer>(std::move(offer));
}

Outcome<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings,
                                                     UpdateTransport& transport) {
  // Checked before any request is made; the download address gets the same check in decide_update
  // and again in download_update.
  if (!is_https(settings.endpoint)) return failure(text::not_https + settings.endpoint + ")");
  auto response = transport.fetch_feed(settings.endpoint);
  if (!response) return failure(text::check_failed + settings.endpoint + "): " + response.error());
  return decide_update(*response, settings);
}

Outcome<std::string> download_update(const UpdateOffer& offer, const UpdaterSettings& settings,
                                     UpdateTransport& transport, DownloadEvents& events) {
  // A key that can verify nothing makes the download pointless: say so before fetching.
  if (auto key = minisign::update_public_key(settings.public_key); !key)
    return failure(key.error());
  if (!is_https(offer.url)) return failure(text::not_https + offer.url + ")");

  std::string bytes;
  const auto on_start = [&](std::optional<std::uint64_t> length) -> Outcome<void> {
    // Refuses an oversized file before its body is read. With no announced length, the check in
    // on_chunk is what holds the limit.
    if (length && *length > byte_limits::launcher_artifact) {
      return failure(byte_limits::too_large_text(byte_limits::launcher_artifact));
    }
    // The announced length is the server's word: memory grows with the bytes that come.
    return events.started(length);
  };
  const auto on_chunk = [&](std::string_view chunk) -> Outcome<void> {
    // Compares with the room left rather than adding sizes, which could overflow. With a limit of
    // 100 and 90 bytes held, a chunk of 11 is refused. The subtraction cannot wrap, as `bytes`
    // never grows past the limit.
    if (chunk.size() > byte_limits::launcher_artifact - bytes.size()) {
      return failure(byte_limits::too_large_text(byte_limits::launcher_artifact));
    }
    bytes.append(chunk);
    return events.progress(chunk.size());
  };
  if (auto done = transport.download(offer.url, on_start, on_chunk); !done) {
    return failure(text::download_failed + offer.url + "): " + done.error());
  }
  // Marks the end of the transfer, not acceptance: the signature is checked afterwards, so a
  // failure can still follow this event.
  if (auto finished = events.finished(); !finished) {
    return failure(text::download_failed + offer.url + "): " + finished.error());
  }
  if (auto verified = minisign::verify_update(bytes, offer.signature, settings.public_key);
      !verified) {
    return failure(verified.error());
  }
  // Must follow verify_update, because the version and target are read out of the signature text
  // itself and mean nothing until that text has been verified.
  if (auto bound = check_release_binding(offer.signature, offer, settings); !bound) {
    return failure(bound.error());
  }
  return bytes;
}

UpdateInstaller system_update_installer() { return platform::install_launcher_update; }

// No signature is checked here, so the caller must pass the bytes download_update returned for
// this same offer. The installer is a parameter, and system_update_installer() supplies the
// platform's own.
Outcome<platform::UpdateHandOff> install_update(const UpdateOffer& offer,
                                                std::string_view verified_bytes,
                                                const UpdateInstaller& installer) {
  auto handed = installer(verified_bytes, artifact_name(offer.url));
  if (!handed) return failure(text::install_failed + handed.error());
  return *handed;
}
