// The launcher's self-update: the signed feed at {server}/repo/launcher/latest.json, the update
// decision, the download with its events, signature verification and the hand-off to the
// platform's installation step. The page drives it through the updater's built-in operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/deployment.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "net/rate_budget.hpp"
#include "platform/self_update.hpp"

struct UpdaterSettings {
  std::string endpoint;    // https only
  std::string public_key;  // minisign public key line; empty or invalid: nothing installs
  std::string current_version;
  std::string target;  // key of this build in the feed's `platforms`
};

// The feed's key for this build: "linux-x86_64", "windows-x86_64", ...
std::string update_target();
UpdaterSettings updater_settings(const Deployment& deployment, std::string current_version);

// One feed entry that is newer than the running launcher.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of a whole .minisig file
  JsonRecord raw_json;    // the whole feed, members in the server's order
};

struct FeedResponse {
  long status = 0;
  std::string body;
};

// "statut HTTP 404": how the updater names a status it does not accept.
std::string update_status_text(long status);

// What one fetched feed means: none when there is no newer version; a failure text for a bad
// status, an unreadable feed, or a newer version without an entry for this platform.
Outcome<std::optional<UpdateOffer>> decide_update(const FeedResponse& response,
                                                  const UpdaterSettings& settings);

// Download events to the caller's channel, in order: one `started`, `progress` per piece, one
// `finished`. A failure of the sink stops the download.
class DownloadEvents {
 public:
  virtual ~DownloadEvents() = default;
  virtual Outcome<void> started(std::optional<std::uint64_t> content_length) = 0;
  virtual Outcome<void> progress(std::uint64_t chunk_length) = 0;
  virtual Outcome<void> finished() = 0;
};

class UpdateTransport {
 public:
  virtual ~UpdateTransport() = default;
  // Status and body of a GET; a status of 400 and above is still an answer here.
  virtual Outcome<FeedResponse> fetch_feed(const std::string& url) = 0;
  // Streams a successful GET: `on_start` once with the announced length, `on_chunk` for each
  // piece. A failure of a callback stops the transfer and is given back unchanged.
  virtual Outcome<void> download(
      const std::string& url,
      const std::function<Outcome<void>(std::optional<std::uint64_t>)>& on_start,
      const std::function<Outcome<void>(std::string_view)>& on_chunk) = 0;
};

// net's HTTP client limited to HTTPS (redirects too), with the feed's and the release's byte
// limits and the deployment's time limits and certificates. The release arrives within
// `download_budget` (the player's cap, shared with the client's downloads) when one is given.
std::shared_ptr<UpdateTransport> https_update_transport(
    const Deployment& deployment, std::shared_ptr<net::RateBudget> download_budget = nullptr);

// Fetches the feed and decides.
Outcome<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings,
                                                     UpdateTransport& transport);

// Downloads the offer's artifact with its events and gives the bytes only once their signature
// verified with the configured key.
Outcome<std::string> download_update(const UpdateOffer& offer, const UpdaterSettings& settings,
                                     UpdateTransport& transport, DownloadEvents& events);

// Hands verified bytes to the system. The default is the platform's own step.
using UpdateInstaller = std::function<Outcome<platform::UpdateHandOff>(
    std::string_view verified_bytes, std::string_view artifact_name)>;
UpdateInstaller system_update_installer();
// Installs; the failure text names the step.
Outcome<platform::UpdateHandOff> install_update(const UpdateOffer& offer,
                                                std::string_view verified_bytes,
                                                const UpdateInstaller& installer);
