// The manifest reader on arbitrary bytes. Besides not crashing:
// - the entries of an accepted manifest are strictly ascending by the bytes of their paths, each
//   can be found, and copies and moves keep them (their paths are views into shared storage);
// - what it accepts is JSON, and it reads the same members, paths, hashes and sizes as a general
//   JSON reader does (of two equal paths the later one, which a map keeps too).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "sync/manifest.hpp"

namespace {

using Entries = std::vector<std::pair<std::string, std::pair<std::string, std::uint64_t>>>;

Entries entries_of(const ManifestFiles& files) {
  Entries out;
  for (const auto& [path, entry] : files)
    out.push_back({std::string(path), {entry.hash, entry.size}});
  return out;
}

const nlohmann::json* member(const nlohmann::json& record, const char* name, std::size_t index) {
  if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
  if (!record.is_object() || !record.contains(name)) return nullptr;
  return &record.at(name);
}

std::string text_member(const nlohmann::json& record, const char* name, std::size_t index) {
  const auto* value = member(record, name, index);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

void compare_with_general_reader(std::string_view text, const InstallManifest& manifest) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range&) {
    return;  // a number beyond double range in a skipped member: that reader refuses it
  } catch (const nlohmann::json::parse_error& e) {
    fuzz_check(false, "accepted text that is not JSON", text, e.what());
  }
  fuzz_check(text_member(doc, "_version", 0) == manifest.version, "other _version", text);
  fuzz_check(text_member(doc, "lastUpdate", 1) == manifest.last_update, "other lastUpdate", text);
  const auto* files = member(doc, "files", 2);
  fuzz_check(files && files->is_object(), "accepted without a files object", text);
  Entries expected;
  for (const auto& [path, entry] : files->items()) {
    const auto* hash = member(entry, "hash", 0);
    const auto* size = member(entry, "size", 1);
    fuzz_check(hash && hash->is_string() && size && size->is_number_unsigned(),
               "accepted an entry without a text hash and an integer size", text, path);
    expected.push_back({path, {hash->get<std::string>(), size->get<std::uint64_t>()}});
  }
  fuzz_check(entries_of(manifest.files) == expected, "entries differ from the general reader",
             text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = parse_manifest(text);
  if (!manifest) {
    fuzz_check(!manifest.error().empty(), "failure without a description", text);
    return 0;
  }
  const ManifestFiles& files = manifest->files;
  std::string_view previous;
  bool first = true;
  for (const auto& [path, entry] : files) {
    fuzz_check(first || previous < path, "paths not strictly ascending", previous, path);
    const ManifestFileEntry* found = files.find(path);
    fuzz_check(found && found->size == entry.size && found->hash == entry.hash,
               "an entry cannot be found by its path", path);
    previous = path;
    first = false;
  }
  const Entries original = entries_of(files);
  ManifestFiles copy = files;
  const ManifestFiles moved = std::move(copy);
  fuzz_check(entries_of(moved) == original, "a copy or a move changed the entries", text);
  compare_with_general_reader(text, *manifest);
  return 0;
}
