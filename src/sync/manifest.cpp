#include "sync/manifest.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <span>

#include "core/utf8.hpp"
#include "platform/platform.hpp"

namespace {

using json = nlohmann::json;

// Event-driven reader: the tree is never built, so a duplicate member is seen (the default
// parser silently keeps the last one), numbers keep their written kind, and unknown members of
// any depth cost no memory.
class ManifestReader {
 public:
  explicit ManifestReader(InstallManifest& out) : out_(out) {}

  const std::string& error() const { return error_; }

  bool null() {
    return value([] { return std::string("null"); });
  }
  bool boolean(bool v) {
    return value([v] { return std::string(v ? "boolean `true`" : "boolean `false`"); });
  }
  bool number_integer(json::number_integer_t v) {
    if (!skipping() && slot() == Slot::size)
      return fail("invalid value: integer `" + std::to_string(v) + "`, expected u64");
    return value([v] { return "integer `" + std::to_string(v) + "`"; });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (!skipping() && slot() == Slot::size) {
      entry_.size = v;
      return done();
    }
    return value([v] { return "integer `" + std::to_string(v) + "`"; });
  }
  bool number_float(json::number_float_t, const json::string_t& written) {
    return value([&] { return "floating point `" + written + "`"; });
  }
  bool string(json::string_t& v) {
    if (!skipping()) {
      switch (slot()) {
        case Slot::version: out_.version = std::move(v); return done();
        case Slot::last_update: out_.last_update = std::move(v); return done();
        case Slot::hash: entry_.hash = std::move(v); return done();
        default: break;
      }
    }
    return value([&] { return "string \"" + v + "\""; });
  }
  bool binary(json::binary_t&) {
    return value([] { return std::string("bytes"); });
  }

  bool start_object(std::size_t) {
    if (skipping()) return ++skip_depth_, true;
    switch (slot()) {
      case Slot::skip: skip_depth_ = 1; return true;
      case Slot::manifest: return push(Frame::manifest_object);
      case Slot::files: return push(Frame::files);
      case Slot::entry: entry_ = {}; return push(Frame::entry_object);
      default: return mismatch("map");
    }
  }
  bool start_array(std::size_t) {
    if (skipping()) return ++skip_depth_, true;
    switch (slot()) {
      case Slot::skip: skip_depth_ = 1; return true;
      case Slot::manifest: return push(Frame::manifest_array);
      case Slot::entry: entry_ = {}; return push(Frame::entry_array);
      default: return mismatch("sequence");
    }
  }
  bool key(json::string_t& name) {
    if (skip_depth_ > 0) return true;
    Level& level = levels_[depth_ - 1];
    if (level.frame == Frame::files) {
      path_ = std::move(name);
      level.pending = Slot::entry;
      return true;
    }
    struct Member {
      const char* name;
      Slot slot;
    };
    static constexpr Member manifest_members[] = {
        {"_version", Slot::version}, {"lastUpdate", Slot::last_update}, {"files", Slot::files}};
    static constexpr Member entry_members[] = {{"hash", Slot::hash}, {"size", Slot::size}};
    level.pending = Slot::skip;
    const bool top = level.frame == Frame::manifest_object;
    unsigned bit = 1;
    for (const Member& m : top ? std::span<const Member>(manifest_members) : std::span<const Member>(entry_members)) {
      if (name == m.name) {
        if (level.seen & bit) return fail("duplicate field `" + name + "`");
        level.seen |= bit;
        level.pending = m.slot;
        break;
      }
      bit <<= 1;
    }
    return true;
  }
  bool end_object() {
    if (skip_depth_ > 0) return end_skipped();
    const Level level = levels_[--depth_];
    if (level.frame == Frame::manifest_object && !(level.seen & 4)) return fail("missing field `files`");
    if (level.frame == Frame::entry_object) {
      if (!(level.seen & 1)) return fail("missing field `hash`");
      if (!(level.seen & 2)) return fail("missing field `size`");
    }
    return finish(level.frame);
  }
  bool end_array() {
    if (skip_depth_ > 0) return end_skipped();
    const Level level = levels_[--depth_];
    const std::size_t want = level.frame == Frame::manifest_array ? 3 : 2;
    if (level.seen != want) return length_error(level.seen, want);
    return finish(level.frame);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest is the description.
    std::string text = e.what();
    if (const auto tag_end = text.find("] "); !text.empty() && text[0] == '[' && tag_end != std::string::npos)
      text.erase(0, tag_end + 2);
    error_ = std::move(text);
    return false;
  }

 private:
  enum class Slot { manifest, version, last_update, files, entry, hash, size, skip, too_many };
  enum class Frame { top, manifest_object, manifest_array, files, entry_object, entry_array };
  struct Level {
    Frame frame;
    Slot pending = Slot::skip;
    unsigned seen = 0;  // member bits of an object, element count of an array
  };

  bool skipping() const { return skip_depth_ > 0; }

  Slot slot() const {
    const Level& level = levels_[depth_ - 1];
    switch (level.frame) {
      case Frame::top: return Slot::manifest;
      case Frame::manifest_array:
        return level.seen < 3 ? std::array{Slot::version, Slot::last_update, Slot::files}[level.seen] : Slot::too_many;
      case Frame::entry_array: return level.seen < 2 ? std::array{Slot::hash, Slot::size}[level.seen] : Slot::too_many;
      default: return level.pending;
    }
  }

  const char* expected(Slot slot) const {
    switch (slot) {
      case Slot::manifest: return "struct InstallManifest";
      case Slot::files: return "a map";
      case Slot::entry: return "struct ManifestFileEntry";
      case Slot::size: return "u64";
      default: return "a string";
    }
  }

  bool push(Frame frame) {
    levels_[depth_++] = Level{frame};
    return true;
  }

  // A complete value has filled the current slot.
  bool done() {
    Level& level = levels_[depth_ - 1];
    if (level.frame == Frame::manifest_array || level.frame == Frame::entry_array) ++level.seen;
    return true;
  }

  bool finish(Frame frame) {
    if (frame == Frame::entry_object || frame == Frame::entry_array) {
      // The later of two equal paths replaces the earlier one.
      out_.files.insert_or_assign(std::move(path_), std::move(entry_));
    }
    return done();
  }

  bool end_skipped() {
    if (--skip_depth_ == 0) return done();
    return true;
  }

  // A scalar where the current slot wants something else fails; in an unknown member it is
  // passed over. The description is built only for the failure.
  template <class Describe>
  bool value(Describe describe) {
    if (skipping()) return true;
    if (slot() == Slot::skip) return done();
    return mismatch(describe());
  }

  bool mismatch(const std::string& found) {
    const Level& level = levels_[depth_ - 1];
    if (slot() == Slot::too_many)
      return length_error(level.seen + 1, level.frame == Frame::manifest_array ? 3 : 2);
    return fail("invalid type: " + found + ", expected " + expected(slot()));
  }

  bool length_error(std::size_t found, std::size_t want) {
    return fail("invalid length " + std::to_string(found) + ", expected " +
                (want == 3 ? "struct InstallManifest with 3 elements" : "struct ManifestFileEntry with 2 elements"));
  }

  bool fail(std::string text) {
    if (in_entry()) text += " (files: \"" + path_ + "\")";
    error_ = std::move(text);
    return false;
  }

  bool in_entry() const {
    for (std::size_t i = 0; i < depth_; ++i)
      if (levels_[i].frame == Frame::files && levels_[i].pending == Slot::entry) return true;
    return false;
  }

  InstallManifest& out_;
  std::string error_;
  std::array<Level, 4> levels_{Level{Frame::top}};
  std::size_t depth_ = 1;
  std::size_t skip_depth_ = 0;
  std::string path_;
  ManifestFileEntry entry_;
};

}  // namespace

std::string install_manifest_url(const Deployment& d) { return d.server_url + "/repo/client/install-manifest.json"; }
std::string required_manifest_url(const Deployment& d) { return d.server_url + "/repo/client/required-manifest.json"; }
std::string remote_manifest_url(const Deployment& d) { return d.server_url + "/repo/client/new-manifest.json"; }

Outcome<InstallManifest> parse_manifest(std::string_view text) {
  // A byte order mark is neither JSON nor white space, though the library would pass over it.
  if (text.starts_with("\xEF\xBB\xBF")) return failure("byte order mark before the JSON value at line 1, column 1");
  InstallManifest manifest;
  ManifestReader reader(manifest);
  const bool ok = json::sax_parse(text, &reader, json::input_format_t::json, true, false);
  if (!ok) return failure(reader.error().empty() ? std::string("invalid manifest") : reader.error());
  return manifest;
}

std::optional<ManifestWithText> load_stored_manifest(const std::filesystem::path& launcher_folder) {
  auto text = platform::read_whole_file(launcher_folder / stored_manifest_name);
  if (!text || !utf8_valid(*text)) return std::nullopt;
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::nullopt;
  return ManifestWithText{std::move(*manifest), std::move(*text)};
}

Outcome<void> write_stored_copy(const std::filesystem::path& launcher_folder, std::string_view name,
                                std::string_view text) {
  auto written = platform::write_whole_file(launcher_folder / name, text);
  if (!written) return failure("Écriture " + std::string(name) + " échouée: " + written.error());
  return {};
}
