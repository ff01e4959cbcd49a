// The list download: brings the listed client files into the launcher folder through the transfer
// engine, each through a temporary file beside its destination, reporting progress.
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
#include "net/transfer_engine.hpp"
#include "sync/download_control.hpp"

struct DownloadItem {
  NormalisedPath path;  // only a normalised path can name a file to write
  std::uint64_t size = 0;
  // Set when the manifest was signed: the received file must have this SHA-256 digest.
  std::optional<crypto::Sha256Digest> digest{};
  // Downloaded even when a file of its size is present (a repair found that file damaged).
  bool replace = false;
  // The signed chunk index published beside the file, when there is one: with it and an older
  // copy of the file on disk, only the chunks that copy lacks are fetched.
  struct ChunkIndexRef {
    crypto::Sha256Digest digest{};
    std::uint64_t size = 0;
  };
  std::optional<ChunkIndexRef> chunks{};
};

// How a list download runs besides its items; tests shorten the pauses.
struct ListDownloadOptions {
  // Paces the progress (at most one event per 200 ms while bytes flow) and times the speed.
  MonotonicClock clock = monotonic_now;
  // The rest of the client, which this list does not download but whose names no temporary file
  // may take (only those that could_be_a_temporary_name need be given).
  std::span<const NormalisedPath> other_client_files{};
  // The player's cap and pause; none: no cap, no pause.
  DownloadControl* control = nullptr;
  net::TransferSettings transfer{};
};

// Brings the items into the launcher folder from the client base URL of the server
// (server_url + "/repo/client/") and of its mirrors, several transfers at once, a large file in
// ranges (net/transfer_engine.hpp states the rules of tries and failover). A file whose local
// size already matches is skipped unless it is to be replaced. Before the first byte, the bytes
// still to fetch are compared with the free space of the folder's volume.
// Each file streams into a temporary file beside its destination; only a complete file of the
// right size (and, when a digest is expected, of that digest) takes its final name. The ranges
// already in a temporary file are recorded beside it (the temporary name + ".ranges"), so a
// stopped or killed run leaves what it received for the next one. Without a digest nothing
// proves that those bytes belong to the file the server now has, so such a file starts over;
// with a digest, a temporary file an earlier launcher left without a record is continued from
// its length, and checked with the rest.
// The first failure stops every transfer and gives that file's French text; finished files stay,
// the others' temporary files and records stay, except bytes known to be wrong, removed at once.
// A pause of `options.control` ends it with download_paused_text. No temporary file is ever one
// of the items or of `other_client_files`.
Outcome<void> download_list(const Deployment& deployment,
                            const std::filesystem::path& launcher_folder,
                            std::span<const DownloadItem> items, ProgressSink& progress,
                            const ListDownloadOptions& options = {});

// Reads `read` to its end into `hash` in large pieces, calling `on_bytes` with the count read so
// far after each piece (a failure from it stops the reading with that failure); gives the count.
Outcome<std::uint64_t> hash_stream(
    const std::function<Outcome<std::size_t>(std::span<char>)>& read, crypto::Sha256& hash,
    const std::function<Outcome<void>(std::uint64_t)>& on_bytes);

// The temporary file of a destination: its extension replaced by "part", or ".part" appended
// when it has none (Data/patch.MPQ -> Data/patch.part, Wow -> Wow.part, .cfg -> .cfg.part).
std::filesystem::path download_temporary_path(const std::filesystem::path& destination);
// The record of the ranges already in a temporary file: its name + ".ranges" (written aside as
// ".ranges.new" first).
std::filesystem::path range_record_path(const std::filesystem::path& temporary);

// True when a client file of this path could carry the name of a temporary file or of its record:
// only those can stand in their way, so only those need be passed as `other_client_files`.
bool could_be_a_temporary_name(const NormalisedPath& path);

// The same, with ".part" appended as often as needed until neither it nor its record names one of
// the `listed` files (the list's destinations, as unicode_lower of their path text).
std::filesystem::path download_temporary_path(const std::filesystem::path& destination,
                                              const std::unordered_set<std::string>& listed);
