// Path normalisation and the local path of an entry on arbitrary bytes. The property that
// matters: a path that normalisation accepts maps to a file strictly inside the launcher folder,
// on this system and (no drive, no name Windows could read as "..") on Windows. Also: the
// copying and the viewing forms agree, and a path's view shows its own text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "sync/manifest_paths.hpp"

namespace {

namespace fs = std::filesystem;

bool is_drive_designator(std::string_view piece) {
  return piece.size() >= 2 && piece[1] == ':' &&
         ((piece[0] >= 'A' && piece[0] <= 'Z') || (piece[0] >= 'a' && piece[0] <= 'z'));
}

bool only_dots_and_blanks_with_two_dots(std::string_view piece) {
  return piece.find_first_not_of(". ") == std::string_view::npos &&
         piece.find('.') != piece.rfind('.');
}

void check_inside(const fs::path& folder, const NormalisedPath& path, std::string_view input) {
  const fs::path local = local_path(folder, path);
  const std::string inside =
      folder.string().ends_with('/') ? folder.string() : folder.string() + "/";
  fuzz_check(local.string().starts_with(inside), "local path does not start in the folder", input,
             local.string());
  const fs::path normal = local.lexically_normal();
  fuzz_check(normal.string().starts_with(inside) && normal.string().size() > inside.size(),
             "local path leaves the folder or names it", input, normal.string());
  const fs::path relative = normal.lexically_relative(folder);
  fuzz_check(!relative.empty() && *relative.begin() != ".." && *relative.begin() != ".",
             "local path is not below the folder", input, relative.string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto path = normalise_manifest_path(input);
  std::string scratch;
  const auto view = normalise_view(input, scratch);
  fuzz_check(path.has_value() == view.has_value(), "the two forms disagree", input);
  if (!path) {
    fuzz_check(path.error() == view.error(), "the two forms fail differently", path.error(),
               view.error());
    return 0;
  }
  const std::string& text = path->text();
  fuzz_check(text == view->text(), "the two forms give other texts", text, view->text());
  fuzz_check(!text.empty() && text.front() != '/' && text.find('\\') == std::string::npos &&
                 text.find('\0') == std::string::npos,
             "accepted text is not in normal form", input, text);
  fuzz_check(path->view().text() == text, "the path's view shows another text", text,
             path->view().text());

  for (std::size_t start = 0, end; start <= text.size(); start = end + 1) {
    end = std::min(text.find('/', start), text.size());
    const std::string_view piece = std::string_view(text).substr(start, end - start);
    fuzz_check(piece != ".." && !is_drive_designator(piece) &&
                   !only_dots_and_blanks_with_two_dots(piece) && (start > 0 || piece != "."),
               "a piece could leave the folder", input, piece);
  }

  check_inside("/srv/launcher folder", *path, input);
  check_inside("/", *path, input);
  (void)is_tracked_file(text);
  (void)is_news_file(text);
  return 0;
}
