/*
 * Lists a client folder, hashes each file and writes three identical manifests, with chunk indexes
 * for large files and optional signatures. The work runs in phases: walk the tree and collect
 * names, sort out chunk indexes found among the files, hash, then write. The phases share a map
 * from relative path to Listed and a list of problems; hashing starts only if that list is empty,
 * and writing only if it is still empty afterwards. Output goes out in dependency order, with
 * indexes first, then signatures, then manifests. File sizes recorded during the walk are checked
 * again while hashing.
 */
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/path_text.hpp"
#include "core/utf8.hpp"
#include "crypto/minisign.hpp"
#include "crypto/sha256.hpp"
#include "sync/chunk_index.hpp"
#include "tools/publish/publish.hpp"

namespace publish {

namespace {

namespace fs = std::filesystem;

// Goes through fputs, so the percent sign in this text stands as it is, unlike in the feed
// command's help.
const char* const manifest_help =
    R"help(usage: vortelund-publish manifest [--output-dir DIR] [--version LABEL] [--last-update TEXT]
                                  [--secret-key FILE] CLIENT_FOLDER

Lists every file below CLIENT_FOLDER with its exact size and SHA-256, and writes the three
manifests the launcher reads: install-manifest.json, new-manifest.json and
required-manifest.json (the same list in each), into --output-dir (default: CLIENT_FOLDER
itself, which is what the server publishes as {server}/repo/client/). Paths are relative to
CLIENT_FOLDER with "/" separators; members are sorted by path.

  --version LABEL      the manifests' "_version" (default: the UTC time, YYYYMMDDhhmmss)
  --last-update TEXT   the manifests' "lastUpdate" (default: now, RFC 3339 in UTC)
  --secret-key FILE    sign each manifest with this key (the manifest key pair from `keygen
                       --for manifests`, not the launcher releases' one): writes NAME.minisig
                       beside each, whose trusted comment names the file
                       ("file:new-manifest.json"). A launcher built with
                       LAUNCHER_MANIFEST_PUBKEY reads only manifests signed this way.

Every file of 16 MiB or more also gets a chunk index, written as its relative path + ".chunks"
below --output-dir (so beside the file by default; about 0.07 % of the file), and its entry
names the index: "chunks": {"hash": SHA-256 of the index, "size": its bytes}, signed along with
the rest. A launcher that holds an older copy of such a file fetches only the chunks it lacks.
Publish the indexes with the files they belong to. A file named like a listed large file's index
is that index (rewritten on each run, never listed); a ".chunks" file that is an index but
belongs to no file of 16 MiB or more is a stale index: not listed, named on the standard error
stream, left in place (delete it from the server). A client file whose name is that of another
file's index is refused.

Publish the client files first, then run this command: every index, manifest and signature is
written to a temporary name and renamed into place, the indexes first, then the signatures and
the manifests last, so a reader never gets a manifest that names files or indexes not yet in
place.

Files named like the manifests and their signatures at the top of the folder are not listed.
Nothing is written when a file cannot be read or when a name would be refused by the launcher
or cannot exist on a player's Windows disk (":", "\", "<>\"|?*", control characters, a piece
with blanks around it or ending with ".", device names such as CON or COM1, two paths that
differ only by letter case, names that are not UTF-8), when a name at the top is one the
launcher keeps for itself (its executable vortelund-launcher[.exe], old-manifest.json and its
signature, their temporary names, its lock file), in any letter case; every such problem is
listed. Symbolic links to files inside the folder are followed; links to folders, and links
that lead out of the folder, are refused.
Progress goes to the standard error stream.
)help";

// The files this command writes at the top of its output folder, compared with exact letter case.
// They are passed over in silence, so running again on the same folder does not list the previous
// run's results.
const std::set<std::string> launcher_files = {
    "install-manifest.json",     "new-manifest.json",
    "required-manifest.json",    "install-manifest.json.minisig",
    "new-manifest.json.minisig", "required-manifest.json.minisig"};

// Names at the top of a player's folder that the launcher writes itself or refuses to install
// (its own executable), upper-cased: a client file under one of them would never arrive, or
// would be overwritten by the launcher's own bookkeeping.
const std::set<std::string> names_the_launcher_keeps = {
    "VORTELUND-LAUNCHER",          "VORTELUND-LAUNCHER.EXE",
    "OLD-MANIFEST.JSON",           "OLD-MANIFEST.JSON.MINISIG",
    ".OLD-MANIFEST.JSON.TMP",      ".OLD-MANIFEST.JSON.MINISIG.TMP",
    ".REQUIRED-MANIFEST.JSON.TMP", ".VORTELUND.LOCK"};

// The code points that Unicode classes as white space, spelled out so that the answer does not
// depend on the locale. It covers more than ASCII blanks, for example the no-break space U+00A0.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Code points of valid UTF-8 text.
std::vector<char32_t> code_points(std::string_view text) {
  // Does no checking of its own: a cut-off sequence would make it read past the end, so callers
  // must validate the text first, as name_problem does.
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, and the mask keeps its payload bits: 0x1F for two bytes,
    // 0x0F for three, 0x07 for four. The bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9.
    const int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? b : b & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  // Touches the letters a to z alone. Bytes of multi-byte characters are all above that range, so
  // UTF-8 text stays valid.
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return out;
}

// Why a relative path cannot be published, or empty. Stricter than the launcher's own path
// normalisation: what it would refuse or change, plus what a Windows disk cannot hold.
std::string name_problem(std::string_view relative) {
  if (!utf8_valid(relative)) return "not valid UTF-8 (the launcher reads names as UTF-8)";
  std::size_t start = 0;
  // The bound is inclusive so that a trailing "/" is caught: for "a/" the second round starts at
  // 2, equal to the size, and finds an empty piece. An empty path fails in the same way.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view piece = relative.substr(start, end - start);
    const auto points = code_points(piece);
    if (points.empty() || piece == "." || piece == "..")
      return "empty, \".\" or \"..\" piece (a path must name a place inside the client folder)";
    // front and back need at least one code point, which the test for an empty piece has just
    // ensured.
    if (is_white_space(points.front()) || is_white_space(points.back()))
      return "blank at the start or end of a name (forbidden: Windows and the launcher drop it)";
    if (piece.back() == '.')
      return "name ending with \".\" (forbidden under Windows, which drops it)";
    for (const char32_t c : points) {
      if (c < 0x20 || c == 0x7F) return "control character (forbidden under Windows)";
      if (c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' ||
          c == '*') {
        // The cast to char loses nothing, because the characters tested here are all ASCII.
        return std::string("character '") + static_cast<char>(c) + "' (forbidden under Windows)";
      }
    }
    // The stem ends at the first dot, since Windows reserves device names with extensions too:
    // "con.tar.gz" gives "CON". Without a dot the whole piece is compared, so "console" passes.
    const std::string stem = upper_ascii(piece.substr(0, piece.find('.')));
    static const std::set<std::string> devices = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    if (devices.contains(stem)) return "\"" + stem + "\" is a device name reserved by Windows";
    // After the last piece end equals the size, so start goes one beyond it and the loop stops.
    start = end + 1;
  }
  return "";
}

// Formats a size for messages, in GiB from 2^30 bytes upwards and in MiB below that: 16777216
// bytes give "16.0 MiB", and a few bytes give "0.0 MiB".
std::string amount(std::uint64_t bytes) {
  char text[32];
  if (bytes >= (std::uint64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / (1 << 30));
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  }
  return text;
}

// One client file on its way into the manifest. The walk fills in path and size, and the hashing
// phase adds hash and, for a large file, index.
struct Listed {
  // Starts with the folder as given on the command line, which is why the index's destination can
  // be found later by taking that folder off again.
  fs::path path;
  // The size at listing time. Hashing fails if it reads a different number of bytes, so the
  // manifest cannot pair a digest with another length.
  std::uint64_t size = 0;
  std::string hash;
  // Whether this is empty also decides later if the file gets a "chunks" entry and an index on
  // disk.
  std::string index{};  // the encoded chunk index of a large file, empty for the others
};

// The leading bytes of every chunk index, whatever its version: what tells an index left in the
// client folder from a client file that only ends the same way.
std::string index_magic() { return chunks::encode_index({}).substr(0, 8); }

bool starts_with_index_magic(const fs::path& path) {
  static const std::string magic = index_magic();
  std::ifstream in(path, std::ios::binary);
  std::string head(magic.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Reading fewer bytes than the magic holds puts the stream in a failed state, so a shorter file,
  // or one that cannot be opened, gives false.
  return in && head == magic;
}

// A temporary name this tool gives a file beside its destination (write_file): one left by a
// stopped run is not a client file.
bool is_leftover_temporary(std::string_view file_name, std::string_view destination_suffix) {
  // Searches from the end because the original name may itself contain ".tmp-". For
  // ".big.pak.chunks.tmp-123" the digits are "123" and the part before is ".big.pak.chunks", which
  // ends with the index suffix.
  const std::size_t tmp = file_name.rfind(".tmp-");
  if (!file_name.starts_with('.') || tmp == std::string_view::npos) return false;
  const std::string_view digits = file_name.substr(tmp + 5);
  // Demanding digits alone after the marker keeps a client file such as ".x.chunks.tmp-old" from
  // being skipped.
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
         file_name.substr(0, tmp).ends_with(destination_suffix);
}

Outcome<std::string> sha256_of(const fs::path& path, std::uint64_t expected_size,
                               const std::function<void(std::uint64_t)>& on_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure("cannot open");
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // A fixed buffer of 1 MiB keeps memory use independent of the file's size.
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  // The last read usually comes up short and ends the stream, yet gcount still reports its bytes.
  // They are hashed before the condition is tested again, and a count of zero leaves the loop.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), got);
    total += got;
    on_bytes(got);
  }
  // Tells a real read error from the normal end of the file, as both end the loop.
  if (in.bad()) return failure("read error");
  // A file that grew or shrank since the walk is refused, since its recorded size would no longer
  // fit the digest.
  if (total != expected_size) return failure("changed while it was read");
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  // sodium_bin2hex also writes a terminating null, so 32 bytes need 65 characters; pop_back
  // removes the null and leaves 64.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

struct HashedAndIndexed {
  std::string hash;
  std::string index;  // encoded
};

// The file's SHA-256 and its chunk index, from one reading of the file.
Outcome<HashedAndIndexed> hash_and_index(const fs::path& path, std::uint64_t expected_size,
                                         const std::function<void(std::uint64_t)>& on_bytes) {
  // Errors carry no path here or in sha256_of; the caller puts the file's name in front.
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure("cannot open");
  crypto::Sha256 hash;
  std::uint64_t total = 0;
  // The callback hands each block to the indexer and feeds the very same bytes to the hash, so
  // digest and index describe one reading even if the file is changed meanwhile.
  auto index = chunks::index_stream([&](std::span<char> buffer) -> Outcome<std::size_t> {
    // Once the stream has ended or failed, further calls report zero bytes instead of reading
    // again.
    if (!in) return std::size_t{0};
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return failure("read error");
    const auto got = static_cast<std::size_t>(in.gcount());
    hash.update(std::string_view(buffer.data(), got));
    total += got;
    on_bytes(got);
    return got;
  });
  if (!index) return failure(index.error());
  // Compares the callback's own count and the indexer's with the size from the walk; all three
  // must agree.
  if (total != expected_size || index->file_size != expected_size) {
    return failure("changed while it was read");
  }
  return HashedAndIndexed{crypto::to_hex(hash.finish()), chunks::encode_index(*index)};
}

std::string compact_utc_now() {
  std::string t = utc_now_rfc3339();  // 2025-03-01T10:00:00Z
  std::string out;
  // Keeps the digits alone, so the time in the example above becomes "20250301100000".
  for (const char c : t) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

}  // namespace

// Problems with names and files are collected and shown together, so one run tells the user
// everything to repair in that phase. Write errors near the end stop at once, and files renamed
// into place before that point stay there.
int manifest(const std::vector<std::string>& words) {
  auto args =
      parse_arguments(words, {"--output-dir", "--version", "--last-update", "--secret-key"}, {});
  if (!args) return usage_error("manifest", args.error());
  if (args->help) {
    std::fputs(manifest_help, stdout);
    return 0;
  }
  if (args->positional.size() != 1)
    return usage_error("manifest", "give exactly one client folder");
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure. It has to come before the hashing.
  if (sodium_init() < 0) return failed("libsodium cannot start");
  const fs::path folder = args->positional[0];
  const fs::path output =
      args->value("--output-dir") ? fs::path(*args->value("--output-dir")) : folder;
  const std::string label =
      args->value("--version") ? *args->value("--version") : compact_utc_now();
  const std::string last_update =
      args->value("--last-update") ? *args->value("--last-update") : utc_now_rfc3339();
  if (!utf8_valid(label) || !utf8_valid(last_update))
    return usage_error("manifest", "labels must be UTF-8 text");
  // The key is loaded before the folder is walked, so a bad key file is reported before any
  // hashing is done.
  std::optional<minisign::SecretKey> secret_key;
  if (const auto* secret_path = args->value("--secret-key")) {
    auto key_text = read_file(*secret_path);
    if (!key_text) return failed(key_text.error());
    auto key = minisign::parse_secret_key(*key_text);
    if (!key) return failed(path_text(*secret_path) + ": " + key.error());
    secret_key = *key;
  }
  std::error_code error;
  if (!fs::is_directory(folder, error)) return failed(path_text(folder) + " is not a folder");
  // The resolved form of the folder is needed to judge where links lead. Relative paths for the
  // manifest are still taken from the folder as given, matching what the iterator returns.
  const fs::path real_folder = fs::canonical(folder, error);
  if (error) return failed("cannot resolve " + path_text(folder) + ": " + error.message());

  std::map<std::string, Listed> files;  // ordered by the bytes of the path
  std::vector<std::string> problems;
  // Maps each upper-cased path to the first real path seen under it, so that a clash can name both
  // files.
  std::map<std::string, std::string> by_folded_case;
  std::uint64_t total_bytes = 0;
  fs::recursive_directory_iterator it(folder, error), end;
  if (error) return failed("cannot list " + path_text(folder) + ": " + error.message());
  // A failed increment sets error and ends the iteration, so the check after the loop is what
  // keeps a partly walked tree from being published.
  for (; it != end; it.increment(error)) {
    if (error) break;
    const fs::path path = it->path();
    // Works on the text of the paths without resolving links, and generic_string gives "/"
    // separators on Windows too.
    const std::string relative = path.lexically_relative(folder).generic_string();
    // A form fit for messages, as the raw name may not be valid UTF-8. Lookups and the manifest
    // use the raw one.
    const std::string shown = utf8_sanitize(relative);
    const bool at_root = relative.find('/') == std::string::npos;
    if (at_root &&
        (launcher_files.contains(relative) ||
         std::any_of(launcher_files.begin(), launcher_files.end(), [&](const std::string& name) {
           // Also passes over temporary files of a stopped run, whose names write_file builds in
           // this form.
           return relative.starts_with("." + name + ".tmp-");
         }))) {
      continue;
    }
    // Applies at every depth, unlike the test above, because indexes are written beside their
    // files and so can leave temporaries in subfolders.
    if (is_leftover_temporary(path_text(path.filename()), chunks::index_suffix)) continue;
    // Compared in upper case, since a player's Windows disk would treat the variants as the same
    // file.
    if (at_root && names_the_launcher_keeps.contains(upper_ascii(relative))) {
      problems.push_back(shown + ": nom réservé au launcher lui-même, ce fichier ne serait "
                                 "jamais installé tel quel chez les joueurs");
      continue;
    }
    // Kept apart from error, which carries the state of the walk: a problem with one entry must
    // not look like a failed listing.
    std::error_code kind_error;
    // is_symlink looks at the link itself while status follows it to its target, so a link to a
    // folder shows up as both a link and a directory.
    const bool is_link = it->is_symlink(kind_error);
    const auto status = fs::status(path, kind_error);
    // Folders get no entry of their own; their files bring the path along. The iterator does not
    // enter linked folders by default, so such a link is reported, not silently left out.
    if (fs::is_directory(status)) {
      if (is_link) problems.push_back(shown + ": symbolic link to a folder (not followed)");
      continue;
    }
    if (is_link) {
      // Its digest would be signed as a client file while the bytes come from elsewhere.
      std::error_code link_error;
      const fs::path target = fs::canonical(path, link_error);
      // With the folder at /srv/client, a target /srv/client/a/b gives "a/b", and /srv/other/b
      // gives "../other/b", whose first part shows that it lies outside. An empty result means
      // that no relative path exists.
      const fs::path inside = target.lexically_relative(real_folder);
      if (link_error || inside.empty() || *inside.begin() == "..") {
        problems.push_back(shown + ": lien symbolique qui sort du dossier du client (" +
                           utf8_sanitize(path_text(link_error ? path : target)) + ")");
        continue;
      }
    }
    if (!fs::is_regular_file(status)) {
      problems.push_back(shown + (kind_error ? ": cannot be read (" + kind_error.message() + ")"
                                             : ": not a regular file"));
      continue;
    }
    if (const std::string why = name_problem(relative); !why.empty()) {
      problems.push_back(shown + ": " + why);
      continue;
    }
    const std::string folded = upper_ascii(relative);
    // emplace keeps the earlier entry, so for "Data/a" followed by "data/A" both fold to "DATA/A"
    // and the message for the second names the first.
    if (const auto [other, inserted] = by_folded_case.emplace(folded, relative); !inserted) {
      problems.push_back(shown + ": same name as " + other->second +
                         " once letter case is ignored, as a Windows disk does");
      continue;
    }
    const std::uint64_t size = fs::file_size(path, kind_error);
    if (kind_error) {
      problems.push_back(shown + ": cannot be read (" + kind_error.message() + ")");
      continue;
    }
    // Only files that passed every test get here. The digest stays empty until the hashing phase.
    files[relative] = Listed{path, size, ""};
    total_bytes += size;
  }
  if (error) return failed("cannot list " + path_text(folder) + ": " + error.message());

  // Indexes found among the files: that of a listed large file is rewritten below; one that
  // belongs to no such file is stale. Neither is a client file.
  std::vector<std::string> stale_indexes;
  // Needs its own pass over the finished map, because the walk may meet an index before the file
  // it belongs to.
  for (auto it = files.begin(); it != files.end();) {
    const std::string& relative = it->first;
    if (!relative.ends_with(chunks::index_suffix)) {
      ++it;
      continue;
    }
    // Cutting off the suffix gives the owner's path: "data/big.pak.chunks" leads to
    // "data/big.pak".
    const auto indexed =
        files.find(relative.substr(0, relative.size() - chunks::index_suffix.size()));
    // Together with the content test this gives four cases. An index of a large file is dropped
    // and rewritten later; other content under such a name is a problem; an index without a large
    // file is stale; anything else with this suffix is an ordinary client file and stays listed.
    const bool names_an_index =
        indexed != files.end() && indexed->second.size >= chunks::indexed_file_size;
    const bool is_an_index = starts_with_index_magic(it->second.path);
    if (names_an_index && !is_an_index) {
      problems.push_back(utf8_sanitize(relative) + ": porte le nom de l'index de découpage de " +
                         utf8_sanitize(indexed->first) +
                         ", que cette commande écrit à cette place; renommez l'un des deux");
      ++it;
      continue;
    }
    if (!names_an_index && !is_an_index) {
      ++it;
      continue;
    }
    // relative refers to the map's own key, so it is copied here, and the size subtracted, before
    // erase destroys the entry.
    if (!names_an_index) stale_indexes.push_back(relative);
    total_bytes -= it->second.size;
    it = files.erase(it);
  }
  for (const auto& relative : stale_indexes) {
    std::fprintf(stderr,
                 "%s: index de découpage d'aucun fichier de 16 Mio ou plus (ancien index?), non "
                 "listé et laissé en place: retirez-le du serveur\n",
                 utf8_sanitize(relative).c_str());
  }

  // Hash only once every name is known to be fine: a refused tree costs no reading.
  std::uint64_t done_bytes = 0;
  std::size_t done_files = 0;
  auto last_report = std::chrono::steady_clock::now();
  // Prints at most one line a second, however often blocks arrive; passing true forces the closing
  // line.
  const auto report = [&](bool last) {
    const auto now = std::chrono::steady_clock::now();
    if (!last && now - last_report < std::chrono::seconds(1)) return;
    last_report = now;
    std::fprintf(stderr, "hashing: %zu/%zu files, %s of %s\n", done_files, files.size(),
                 amount(done_bytes).c_str(), amount(total_bytes).c_str());
  };
  if (problems.empty()) {
    const auto on_bytes = [&](std::uint64_t n) {
      done_bytes += n;
      report(false);
    };
    // A file that fails is noted and the loop goes on, so all unreadable or changed files are
    // found in one run.
    for (auto& [relative, listed] : files) {
      // Large files take the route that also builds an index. The threshold is the same one used
      // above to decide which indexes belong to a file.
      if (listed.size >= chunks::indexed_file_size) {
        auto read = hash_and_index(listed.path, listed.size, on_bytes);
        if (!read) {
          problems.push_back(utf8_sanitize(relative) + ": " + read.error());
          continue;
        }
        listed.hash = std::move(read->hash);
        listed.index = std::move(read->index);
      } else {
        auto hash = sha256_of(listed.path, listed.size, on_bytes);
        if (!hash) {
          problems.push_back(utf8_sanitize(relative) + ": " + hash.error());
          continue;
        }
        listed.hash = *hash;
      }
      ++done_files;
    }
    report(true);
  }
  // Covers both phases: bad names from the walk and failures while hashing. Nothing has been
  // written up to here.
  if (!problems.empty()) {
    // The order in which a directory is walked is unspecified, so sorting gives the same report on
    // each run.
    std::sort(problems.begin(), problems.end());
    std::fprintf(stderr, "vortelund-publish manifest: nothing written, %zu problem%s:\n",
                 problems.size(), problems.size() > 1 ? "s" : "");
    for (const auto& p : problems) std::fprintf(stderr, "  %s\n", p.c_str());
    return 1;
  }

  JsonRecord listing = JsonRecord::object();
  std::size_t indexes = 0;
  for (const auto& [relative, listed] : files) {
    listing[relative] = {{"hash", listed.hash}, {"size", listed.size}};
    if (!listed.index.empty()) {
      // The digest is taken over the encoded index exactly as it is written below, so a signature
      // on the manifest covers the index as well.
      listing[relative]["chunks"] = {{"hash", crypto::to_hex(crypto::sha256(listed.index))},
                                     {"size", listed.index.size()}};
      ++indexes;
    }
  }
  const JsonRecord document = {
      {"_version", label}, {"lastUpdate", last_update}, {"files", listing}};
  // Serialised once: the same bytes are signed and written under all three names. Formatting the
  // document again for each file would risk bytes that differ from the signed ones.
  const std::string text = document.dump(2) + "\n";
  fs::create_directories(output, error);
  // The indexes before the signatures and manifests that name them.
  for (const auto& file : files) {
    const Listed& listed = file.second;
    if (listed.index.empty()) continue;
    // Rebuilds the file's place below the output folder, so folder/a/big.pak goes to
    // output/a/big.pak. The suffix is then joined with "+=", because "/=" would add it as a
    // separate path part.
    fs::path destination = output / listed.path.lexically_relative(folder);
    destination += chunks::index_suffix;
    // A separate output folder may not have this subfolder yet, since client files themselves are
    // not copied there.
    fs::create_directories(destination.parent_path(), error);
    if (auto ok = write_file(destination, listed.index); !ok) return failed(ok.error());
  }
  const char* const names[] = {"install-manifest.json", "new-manifest.json",
                               "required-manifest.json"};
  if (secret_key) {
    for (const char* name : names) {
      // minisign's own comment form, which names the file: a launcher refuses one manifest's
      // signature for another.
      const std::string signature =
          minisign::sign(text, *secret_key, default_trusted_comment(output / name));
      auto parsed = minisign::parse_signature(signature);
      // The first test guards the dereference in the second. Each signature is checked against the
      // text in memory before its file is written.
      if (!parsed || !minisign::verify(text, *parsed, minisign::public_key_of(*secret_key))) {
        return failed("the new signature does not verify");
      }
      const std::string signature_name = std::string(name) + ".minisig";
      if (auto ok = write_file(output / signature_name, signature); !ok) return failed(ok.error());
    }
  }
  // Comes last because a manifest is what makes readers look for the other files; by now its
  // indexes and signatures are in place.
  for (const char* name : names) {
    if (auto ok = write_file(output / name, text); !ok) return failed(ok.error());
  }
  std::printf(
      "%zu files, %s: install-manifest.json, new-manifest.json, required-manifest.json%s and %zu "
      "chunk index%s in %s\n",
      files.size(), amount(total_bytes).c_str(), secret_key ? ", their signatures" : "", indexes,
      indexes == 1 ? "" : "es", path_text(output).c_str());
  return 0;
}

}  // namespace publish
