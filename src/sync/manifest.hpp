// The manifests of the distribution server: the record, its strict reading rules, the fetch from
// the server and the two copies kept in the launcher folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/deployment.hpp"
#include "core/outcome.hpp"

struct ManifestFileEntry {
  std::string hash;  // carried along, never compared
  std::uint64_t size = 0;
};

struct InstallManifest {
  std::string version;      // "_version"
  std::string last_update;  // "lastUpdate"
  // Keyed by the path as the server wrote it; std::string orders bytewise, so walking the map is
  // walking the manifest in its defined order.
  std::map<std::string, ManifestFileEntry> files;
};

// A manifest together with the text it was read from, byte for byte.
struct ManifestWithText {
  InstallManifest manifest;
  std::string text;
};

inline constexpr std::string_view stored_manifest_name = "old-manifest.json";
inline constexpr std::string_view required_manifest_name = "required-manifest.json";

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
// {error}" or "Manifest invalide ({url}): {error}".
Outcome<ManifestWithText> fetch_manifest(const Deployment& deployment, const std::string& url);

// old-manifest.json of the launcher folder; none when it is missing, unreadable, not UTF-8 or not
// a valid manifest.
std::optional<ManifestWithText> load_stored_manifest(const std::filesystem::path& launcher_folder);

// Creates or truncates `name` in the launcher folder and writes `text` as it is. Fails with
// "Écriture {name} échouée: {error}".
Outcome<void> write_stored_copy(const std::filesystem::path& launcher_folder, std::string_view name,
                                std::string_view text);
