// The list download: brings each listed client file into the launcher folder, one after another,
// streaming it through a temporary file beside its destination and reporting progress.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "core/deployment.hpp"
#include "core/outcome.hpp"
#include "crypto/sha256.hpp"
#include "sync/manifest_paths.hpp"
#include "core/progress.hpp"

struct DownloadItem {
  NormalisedPath path;  // only a normalised path can name a file to write
  std::uint64_t size = 0;
  // Set when the manifest was signed: the received file must have this SHA-256 digest.
  std::optional<crypto::Sha256Digest> digest{};
  // Downloaded even when a file of its size is present (a repair found that file damaged).
  bool replace = false;
};

// Downloads the items in order from the client base URL (server_url + "/repo/client/") with one
// HTTP client, skipping a file whose local size already matches. Stops at the first failure with
// its French text; files finished before it stay, the failing file's temporary file stays
// (except after a wrong digest: those bytes are removed at once). A body stops being received
// as soon as it passes the item's size.
// An item with a digest whose temporary file is shorter than its size is continued: the bytes
// there are hashed and counted as done, the rest is asked for from their length on, and they are
// kept only when the server answers with exactly that part; any other answer starts the file over.
// Without a digest, nothing proves those bytes belong to this file, so it always starts over.
// `clock` paces the progress (at most one event per 200 ms while a file streams) and times the
// speed. No temporary file is ever one of the items or of `other_client_files` (the rest of the
// client, which an update does not download but must not overwrite either).
Outcome<void> download_list(const Deployment& deployment,
                            const std::filesystem::path& launcher_folder,
                            std::span<const DownloadItem> items, ProgressSink& progress,
                            const MonotonicClock& clock = monotonic_now,
                            std::span<const NormalisedPath> other_client_files = {});

// Reads `read` to its end into `hash` in large pieces, calling `on_bytes` with the count read so
// far after each piece (a failure from it stops the reading with that failure); gives the count.
Outcome<std::uint64_t> hash_stream(
    const std::function<Outcome<std::size_t>(std::span<char>)>& read, crypto::Sha256& hash,
    const std::function<Outcome<void>(std::uint64_t)>& on_bytes);

// The temporary file of a destination: its extension replaced by "part", or ".part" appended
// when it has none (Data/patch.MPQ -> Data/patch.part, Wow -> Wow.part, .cfg -> .cfg.part).
std::filesystem::path download_temporary_path(const std::filesystem::path& destination);
// True when a client file of this path could carry a temporary file's name: only those can
// stand in a temporary file's way, so only those need be passed as `other_client_files`.
bool could_be_a_temporary_name(const NormalisedPath& path);

// The same, with ".part" appended as often as needed until it names none of the `listed` files
// (the list's destinations, as unicode_lower of their path text).
std::filesystem::path download_temporary_path(const std::filesystem::path& destination,
                                              const std::unordered_set<std::string>& listed);
