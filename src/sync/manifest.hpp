// The manifests of the distribution server: the record, its strict reading rules, the fetch from
// the server and the two copies kept in the launcher folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/deployment.hpp"
#include "core/outcome.hpp"

// The chunk index the server publishes beside a large file (its name + ".chunks"): the index's
// own digest and size, so a signed manifest vouches for it too.
struct ManifestChunkIndex {
  std::string hash;
  std::uint64_t size = 0;
  bool operator==(const ManifestChunkIndex&) const = default;
};

struct ManifestFileEntry {
  std::string hash;  // carried along, never compared
  std::uint64_t size = 0;
  // "chunks": optional, as an object {"hash", "size"} or positionally [hash, size]; a manifest
  // without it is read as before.
  std::optional<ManifestChunkIndex> chunks{};
};

// The entries of a manifest, ascending by the bytes of the path as the server wrote it, each path
// once. Walking it is walking the manifest in its defined order. The paths are kept end to end in
// storage of the files' own, so a large manifest stays compact and is walked at memory speed; the
// views stay valid as long as the files do (moves included).
class ManifestFiles {
 public:
  using value_type = std::pair<std::string_view, ManifestFileEntry>;
  using const_iterator = std::vector<value_type>::const_iterator;

  // One entry as a reader met it: its path is `length` bytes at `offset` of the reader's text.
  struct Written {
    std::size_t offset;
    std::size_t length;
    ManifestFileEntry entry;
  };

  ManifestFiles() = default;
  ManifestFiles(const ManifestFiles& other);
  ManifestFiles& operator=(const ManifestFiles& other);
  ManifestFiles(ManifestFiles&&) noexcept = default;
  ManifestFiles& operator=(ManifestFiles&&) noexcept = default;
  ~ManifestFiles() = default;

  // Entries in the order written, their paths taken from `paths`; of two equal paths the later
  // one is kept.
  static ManifestFiles from_written(std::string paths, std::vector<Written> written);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The entry of exactly this path, or null.
  const ManifestFileEntry* find(std::string_view path) const;
  // Adds the entry in its place, or replaces the entry of an equal path.
  void insert_or_assign(std::string_view path, ManifestFileEntry entry);

 private:
  // Copies the paths into one new block in walking order.
  void repack();

  // Blocks of path text; each std::string stays where it is, so views into it survive moves.
  std::vector<std::unique_ptr<std::string>> storage_;
  std::vector<value_type> entries_;
};

struct InstallManifest {
  std::string version;      // "_version"
  std::string last_update;  // "lastUpdate"
  ManifestFiles files;
};

// A manifest together with the text it was read from, byte for byte.
struct ManifestWithText {
  InstallManifest manifest;
  std::string text;
  // The .minisig text that came with it: verified when fetched with a manifest key, as found on
  // disk for the stored manifest (verified again before it is believed); empty without one.
  std::string signature;
};

inline constexpr std::string_view stored_manifest_name = "old-manifest.json";
inline constexpr std::string_view required_manifest_name = "required-manifest.json";
// Beside the stored manifest: the signature that proves when it was published.
inline constexpr std::string_view stored_signature_name = "old-manifest.json.minisig";
inline constexpr std::string_view older_manifest_text =
    "Manifest plus ancien que le client installé";

// Addresses of the three manifests on the distribution server.
std::string install_manifest_url(const Deployment& deployment);
std::string required_manifest_url(const Deployment& deployment);
std::string remote_manifest_url(const Deployment& deployment);

// Reads one manifest by the strict rules: unknown members skipped at both levels, a known member
// twice fails, strings never null, sizes only as unsigned 64-bit integers, the positional array
// form accepted, one JSON value and nothing after it, the later of two equal paths kept. The
// failure is the reader's description, without a prefix.
Outcome<InstallManifest> parse_manifest(std::string_view text);

// GET with a fresh HTTP client, then parse. Fails with "Téléchargement manifest échoué ({url}):
// {error}" or "Manifest invalide ({url}): {error}". With a manifest key in the deployment, the
// manifest is used only once {url}.minisig verifies with that key and its trusted comment names
// the manifest's file ("file:new-manifest.json"), and every `hash` (a chunk index's too) must be
// a SHA-256 digest.
// Responses stop at their byte limits (net/byte_limits.hpp).
// A manifest below the server's address is also looked for at each mirror, in order, when the
// source before could not serve it: no answer, a time-out, a cut, 404, 408, 410, 429 or 5xx, or
// a signature that does not verify. Every source passes the same checks; another refusal (a 403,
// an unreadable key, a verified manifest that is invalid) ends the search. When every source
// fails, the failure is the server's.
Outcome<ManifestWithText> fetch_manifest(const Deployment& deployment, const std::string& url);

// The addresses fetch_manifest tries for `url`: `url` itself, then, when it lies below the
// server's address, the same path below each mirror.
std::vector<std::string> manifest_source_urls(const Deployment& deployment, const std::string& url);

// The parts of the signed fetch: the signature (the text of a .minisig file) of `manifest_text`
// checked with the key line, and every entry's `hash` and chunk index `hash` a SHA-256 digest in
// hexadecimal. A chunk index's size is not judged here: one larger than its file's index can be
// is left unused when the file is fetched (a later index format may be larger, and the file
// still arrives whole).
Outcome<void> check_manifest_signature(std::string_view manifest_text,
                                       std::string_view signature_text,
                                       std::string_view public_key_text, const std::string& url);
Outcome<void> check_manifest_digests(const InstallManifest& manifest, const std::string& url);

// The signed publication time of a manifest: the "timestamp:" word of its signature's trusted
// comment when that signature verifies with the key over the manifest's text; 0 when there is
// no key, no signature, no such word or the signature does not verify.
std::uint64_t signed_timestamp(const ManifestWithText& manifest, std::string_view public_key_text);

// Refuses a remote manifest signed before the stored one: a server, mirror or cache that kept an
// old publication must not put an old client back. The same timestamp is the same publication.
// Fails with a text that begins with older_manifest_text. Without a stored manifest, or without
// a manifest key, anything goes.
Outcome<void> refuse_older_manifest(const Deployment& deployment,
                                    const std::optional<ManifestWithText>& stored,
                                    const ManifestWithText& remote);

// old-manifest.json of the launcher folder with the signature stored beside it (empty when there
// is none); none when the manifest is missing, unreadable, not UTF-8 or not a valid manifest.
std::optional<ManifestWithText> load_stored_manifest(const std::filesystem::path& launcher_folder);

// Writes the remote manifest's signature and then its text as the stored manifest. A manifest
// without a signature removes a stored signature, which would belong to another text.
Outcome<void> store_manifest(const std::filesystem::path& launcher_folder,
                             const ManifestWithText& remote);

// Writes `text` as it is to a temporary file in the launcher folder and renames it to `name`,
// never through a link. Fails with "Écriture {name} échouée: {error}".
Outcome<void> write_stored_copy(const std::filesystem::path& launcher_folder, std::string_view name,
                                std::string_view text);
