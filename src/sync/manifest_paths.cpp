#include "sync/manifest_paths.hpp"

#include <algorithm>
#include <type_traits>

#include "core/unicode_case.hpp"
#include "platform/sync_files.hpp"

namespace {

constexpr std::string_view empty_path_text = "Chemin de fichier vide dans le manifest";
constexpr std::string_view invalid_path_text = invalid_manifest_path_text;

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
  if (s.size() >= 3 && b(0) >= 0xE1 && b(0) <= 0xE3 && (b(1) & 0xC0) == 0x80 &&
      (b(2) & 0xC0) == 0x80)
    return is_white_space(((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu)) ? 3 : 0;
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (leading_space(s.substr(s.size() - len)) == len) return len;
  return 0;
}

bool is_drive_designator(std::string_view piece) {
  return piece.size() >= 2 &&
         ((piece[0] >= 'A' && piece[0] <= 'Z') || (piece[0] >= 'a' && piece[0] <= 'z')) &&
         piece[1] == ':';
}

// Windows drops trailing dots and spaces from a name, so ".. " or "..." could stand for "..".
bool could_read_as_parent(std::string_view piece) {
  return piece.find_first_not_of(". ") == std::string_view::npos &&
         std::ranges::count(piece, '.') >= 2;
}

// Pieces that a Windows file system would not keep as written: a reserved device name (with or
// without an extension, CON.txt is the console too), a colon (an alternate data stream), or a
// trailing dot or blank, which the system drops, so that two manifest paths would meet in one
// file. A '~' followed by digits may be a short (8.3) name, another spelling of some other
// file ("VORTEL~1.EXE" is the launcher itself): the checks made on the written name would not
// hold for the file it reaches. Only refused where the launcher runs on Windows.
[[maybe_unused]] bool is_unsafe_on_windows(std::string_view piece) {
  if (piece.find(':') != std::string_view::npos) return true;
  for (auto tilde = piece.find('~'); tilde != std::string_view::npos;
       tilde = piece.find('~', tilde + 1)) {
    if (tilde + 1 < piece.size() && piece[tilde + 1] >= '0' && piece[tilde + 1] <= '9') return true;
  }
  if (piece.ends_with('.') || piece.ends_with(' ')) return true;
  std::string_view base = piece.substr(0, piece.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  for (const std::string_view device : {"con", "prn", "aux", "nul"})
    if (ascii_iequal(base, device)) return true;
  return base.size() == 4 &&
         (ascii_iequal(base.substr(0, 3), "com") || ascii_iequal(base.substr(0, 3), "lpt")) &&
         base[3] >= '1' && base[3] <= '9';
}

// Appends a separator (unless the folder text ends with one) and the pieces of a normalised path
// in the system's native form. No piece holds a separator or a root, so this is appending the
// pieces one by one, and a repeated '/' is just a repeated separator.
// (A template so that only the branch of this system's character type is compiled.)
template <class NativeString>
void append_native(NativeString& folder, std::string_view normalised) {
  constexpr auto separator = std::filesystem::path::preferred_separator;
  if (folder.empty() || folder.back() != separator) folder.push_back(separator);
  if constexpr (std::is_same_v<typename NativeString::value_type, char>) {
    folder.append(normalised);
  } else {
    const auto start = folder.size();
    folder += std::filesystem::path(std::u8string(normalised.begin(), normalised.end())).native();
    std::replace(folder.begin() + static_cast<std::ptrdiff_t>(start), folder.end(),
                 static_cast<typename NativeString::value_type>('/'), separator);
  }
}

// Nearly every manifest path is already in normal form: one pass tells, and anything unusual
// (white space or a slash at an end, a backslash, a NUL, a piece starting with a dot or a blank,
// a colon in second place) is left to the full rule.
[[maybe_unused]] bool needs_no_change(std::string_view text) {
  if (text.empty()) return false;
  const auto plain_end = [](char c) {
    return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80 && c != '/';
  };
  if (!plain_end(text.front()) || !plain_end(text.back())) return false;
  std::size_t piece = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '/';
    if (c == '\\' || c == '\0') return false;
    if (c != '/') continue;
    if (i > piece &&
        (text[piece] == '.' || text[piece] == ' ' || (i - piece >= 2 && text[piece + 1] == ':')))
      return false;
    piece = i + 1;
  }
  return true;
}

}  // namespace

Outcome<NormalisedView> normalise_view(std::string_view written, std::string& scratch) {
  // A path rule of the system the launcher runs on, fixed when it is built: the shortcut skips
  // the Windows-only checks below, so it only exists elsewhere.
#ifndef _WIN32
  if (needs_no_change(written)) return NormalisedView(written);
#endif
  std::string_view text = written;
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  if (text.find('\\') != std::string_view::npos) {
    scratch.assign(text);
    std::ranges::replace(scratch, '\\', '/');
    text = scratch;
  }
  text.remove_prefix(std::min(text.find_first_not_of('/'), text.size()));
  if (text.empty()) return failure(std::string(empty_path_text));

  const auto invalid = [&] { return failure(std::string(invalid_path_text).append(written)); };
  if (text.find('\0') != std::string_view::npos) return invalid();
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    if (piece == ".") {
      if (first) return invalid();
    } else if (piece == ".." || is_drive_designator(piece) || could_read_as_parent(piece)) {
      return invalid();
    }
#ifdef _WIN32
    if (!piece.empty() && piece != "." && is_unsafe_on_windows(piece)) return invalid();
#endif
    if (end == text.size()) break;
    start = end + 1;
  }
  return NormalisedView(text);
}

Outcome<NormalisedPath> normalise_manifest_path(std::string_view written) {
  std::string scratch;
  auto view = normalise_view(written, scratch);
  if (!view) return failure(std::move(view.error()));
  return NormalisedPath(*view);
}

NormalisedView NormalisedPath::view() const {
  // Not normalised again: " /./x" comes from "/ /./x", but would not pass a second time.
  return NormalisedView(text_);
}

std::filesystem::path local_path(const std::filesystem::path& launcher_folder,
                                 const NormalisedPath& path) {
  auto full = launcher_folder.native();
  append_native(full, path.text());
  return std::filesystem::path(std::move(full));
}

bool is_tracked_file(std::string_view normalised) {
  return (ascii_iequal(normalised.substr(0, 5), "data/") && normalised.size() >= 9 &&
          ascii_iequal(normalised.substr(normalised.size() - 4), ".mpq")) ||
         ascii_iequal(normalised, "wow.exe");
}

bool is_news_file(std::string_view path) { return ascii_iequal(path, "news.md"); }

std::optional<std::uint64_t> metadata_size(const std::filesystem::path& path) {
  return platform::metadata_size_at(path.c_str());
}

std::optional<std::uint64_t> probed_size(const std::filesystem::path& path) {
  if (auto size = platform::metadata_size_at(path.c_str())) return size;
  return platform::end_position_at(path.c_str());
}

LocalSizer::LocalSizer(const std::filesystem::path& launcher_folder)
    : buffer_(launcher_folder.native()), folder_length_(buffer_.size()) {}

std::optional<std::uint64_t> LocalSizer::probed_size(NormalisedView path) {
  buffer_.resize(folder_length_);
  append_native(buffer_, path.text());
  if (auto size = platform::metadata_size_at(buffer_.c_str())) return size;
  return platform::end_position_at(buffer_.c_str());
}
