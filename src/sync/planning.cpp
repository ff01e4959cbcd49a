#include "sync/planning.hpp"

#include <bit>
#include <functional>
#include <optional>

#include "core/unicode_case.hpp"

namespace {

// The remote key set: lower-cased paths kept end to end in one text, found through an
// open-addressing table, so that a manifest of many thousands of entries costs no allocation per
// entry.
class KeySet {
 public:
  explicit KeySet(std::size_t expected) : slots_(std::bit_ceil(expected * 2 + 2)) {}

  void insert(std::string_view key) {
    Slot& slot = find(key);
    if (slot.length != 0) return;
    slot.hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key) >> 32);
    slot.offset = text_.size();
    slot.length = static_cast<std::uint32_t>(key.size());
    text_.append(key);
  }

  bool contains(std::string_view key) { return find(key).length != 0; }

 private:
  // Small slots keep the table in cache; a length of 0 marks a free slot (keys are never empty).
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t length = 0;
    std::size_t offset = 0;
  };

  // The slot holding the key, or the free slot where it belongs. The table is at least twice as
  // large as the number of keys, so a free slot always exists.
  Slot& find(std::string_view key) {
    const std::size_t full_hash = std::hash<std::string_view>{}(key);
    const auto hash = static_cast<std::uint32_t>(full_hash >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = full_hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.length == 0) return s;
      if (s.hash == hash && s.length == key.size() && text_.compare(s.offset, s.length, key) == 0)
        return s;
    }
  }

  std::vector<Slot> slots_;
  std::string text_;
};

}  // namespace

Outcome<std::vector<PlannedDownload>> plan_download_list(
    const std::filesystem::path& launcher_folder, const InstallManifest& remote,
    const InstallManifest* stored) {
  std::vector<PlannedDownload> list;
  LocalSizer sizer(launcher_folder);
  std::string scratch;
  // Both manifests are walked in the same order, so the stored entry of a path is found in
  // passing.
  auto before = stored ? stored->files.begin() : remote.files.end();
  const auto stored_end = stored ? stored->files.end() : remote.files.end();
  const auto hash_changed = [&](std::string_view written, const ManifestFileEntry& entry) {
    while (before != stored_end && before->first < written) ++before;
    return before != stored_end && before->first == written && before->second.hash != entry.hash;
  };
  for (const auto& [written, entry] : remote.files) {
    auto path = normalise_view(written, scratch);
    if (!path) return failure(std::move(path.error()));
    if (!is_tracked_file(path->text())) continue;
    const auto size = sizer.probed_size(*path);
    const bool same_size = size && *size == entry.size;
    if (same_size && !hash_changed(written, entry)) continue;
    list.push_back(
        PlannedDownload{NormalisedPath(*path), entry.hash, entry.size, entry.chunks, same_size});
  }
  return list;
}

std::vector<NormalisedPath> plan_delete_list(const InstallManifest& stored,
                                             const InstallManifest& remote) {
  // Both manifests are walked in the same order, so a stored path that the remote manifest
  // writes identically is found in passing; only the others need the key set, built on first use.
  std::optional<KeySet> remote_keys;
  std::string scratch, lower;
  const auto build_keys = [&] {
    remote_keys.emplace(remote.files.size());
    for (const auto& [written, entry] : remote.files) {
      if (auto path = normalise_view(written, scratch)) {
        lower.clear();
        append_unicode_lower(lower, path->text());
        remote_keys->insert(lower);
      }
    }
  };
  std::vector<NormalisedPath> list;
  auto same = remote.files.begin();
  for (const auto& [written, entry] : stored.files) {
    while (same != remote.files.end() && same->first < written) ++same;
    if (same != remote.files.end() && same->first == written) continue;
    auto path = normalise_view(written, scratch);
    if (!path || !is_tracked_file(path->text())) continue;
    if (!remote_keys) build_keys();
    lower.clear();
    append_unicode_lower(lower, path->text());
    if (remote_keys->contains(lower)) continue;
    list.push_back(NormalisedPath(*path));
  }
  return list;
}
