#include "sync/manifest_paths.hpp"

#include <algorithm>

#include "core/unicode_case.hpp"
#include "platform/platform.hpp"

namespace {

constexpr std::string_view empty_path_text = "Chemin de fichier vide dans le manifest";
constexpr std::string_view invalid_path_text = "Chemin invalide dans le manifest: ";

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The white-space code point that begins (or ends) the text, as its byte length; 0 when the text
// does not begin (end) with one. White space beyond ASCII is 2 or 3 bytes of UTF-8.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) return is_white_space(b(0)) ? 1 : 0;
  if (s.size() >= 2 && b(0) >= 0xC2 && b(0) <= 0xDF && (b(1) & 0xC0) == 0x80)
    return is_white_space(((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu)) ? 2 : 0;
  if (s.size() >= 3 && b(0) >= 0xE1 && b(0) <= 0xE3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
    return is_white_space(((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu)) ? 3 : 0;
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (leading_space(s.substr(s.size() - len)) == len) return len;
  return 0;
}

bool is_drive_designator(std::string_view piece) {
  return piece.size() >= 2 && ((piece[0] >= 'A' && piece[0] <= 'Z') || (piece[0] >= 'a' && piece[0] <= 'z')) &&
         piece[1] == ':';
}

// Windows drops trailing dots and spaces from a name, so ".. " or "..." could stand for "..".
bool could_read_as_parent(std::string_view piece) {
  return piece.find_first_not_of(". ") == std::string_view::npos && std::ranges::count(piece, '.') >= 2;
}

}  // namespace

Outcome<NormalisedPath> normalise_manifest_path(std::string_view written) {
  std::string_view trimmed = written;
  while (const std::size_t n = leading_space(trimmed)) trimmed.remove_prefix(n);
  while (const std::size_t n = trailing_space(trimmed)) trimmed.remove_suffix(n);
  std::string text(trimmed);
  for (char& c : text)
    if (c == '\\') c = '/';
  text.erase(0, text.find_first_not_of('/'));
  if (text.empty()) return failure(std::string(empty_path_text));

  const auto invalid = [&] { return failure(std::string(invalid_path_text).append(written)); };
  if (text.find('\0') != std::string::npos) return invalid();
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view piece = std::string_view(text).substr(start, end - start);
    if (piece == ".") {
      if (first) return invalid();
    } else if (piece == ".." || is_drive_designator(piece) || could_read_as_parent(piece)) {
      return invalid();
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return NormalisedPath(std::move(text));
}

std::filesystem::path local_path(const std::filesystem::path& launcher_folder, const NormalisedPath& path) {
  using string_type = std::filesystem::path::string_type;
  constexpr auto separator = std::filesystem::path::preferred_separator;
  // No piece holds a separator or a root, so writing the pieces out with separators between them
  // appends them one by one, and a repeated '/' is just a repeated separator.
  const std::string& text = path.text();
  string_type relative =
      std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size())).native();
  for (auto& c : relative)
    if (c == '/') c = separator;
  string_type full = launcher_folder.native();
  if (full.empty() || full.back() != separator) full.push_back(separator);
  full += relative;
  return std::filesystem::path(std::move(full));
}

bool is_tracked_file(std::string_view normalised) {
  const std::string lower = ascii_lower(normalised);
  return (lower.starts_with("data/") && lower.ends_with(".mpq")) || lower == "wow.exe";
}

bool is_news_file(std::string_view path) { return ascii_lower(path) == "news.md"; }

std::optional<std::uint64_t> metadata_size(const std::filesystem::path& path) {
  const auto meta = platform::metadata(path);
  if (!meta) return std::nullopt;
  return meta->size;
}

std::optional<std::uint64_t> probed_size(const std::filesystem::path& path) {
  if (auto size = metadata_size(path)) return size;
  return platform::end_position(path);
}
