/*
 * Holds what the publishing commands share: splitting command words into options and positionals,
 * reading and writing whole files, UTC timestamps and error exits. A command parses its words
 * first, then looks options up in the resulting Arguments. Failures travel back as Outcome values,
 * and the command turns them into an exit status through usage_error or failed. Output goes
 * through write_file, which fills a temporary file and renames it, so a destination is not seen
 * half written. The POSIX headers serve its branch for secret files.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <system_error>

#include "core/path_text.hpp"
#include "tools/publish/publish.hpp"

namespace publish {

bool Arguments::has(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// The pointer leads into the values map, so it lasts no longer than this Arguments. Null means the
// option was not given, which differs from an empty value such as "--notes=".
const std::string* Arguments::value(const std::string& name) const {
  const auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

Outcome<Arguments> parse_arguments(const std::vector<std::string>& words,
                                   const std::vector<std::string>& value_options,
                                   const std::vector<std::string>& flag_options) {
  Arguments args;
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-" is shorter than two characters and so counts as positional, as does every word
    // after "--".
    if (options_ended || word.size() < 2 || word[0] != '-') {
      args.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      args.help = true;
      continue;
    }
    std::string name = word;
    std::optional<std::string> inline_value;
    if (const auto eq = word.find('='); eq != std::string::npos && word.starts_with("--")) {
      name = word.substr(0, eq);
      inline_value = word.substr(eq + 1);
    }
    if (std::find(value_options.begin(), value_options.end(), name) != value_options.end()) {
      if (inline_value) {
        args.values[name] = *inline_value;
      } else if (i + 1 < words.size()) {
        // Takes the next word as it is, even one starting with "-", and steps over it so that it
        // is not parsed again. A repeated option keeps its last value.
        args.values[name] = words[++i];
      } else {
        return failure("option " + name + " needs a value");
      }
    } else if (std::find(flag_options.begin(), flag_options.end(), name) != flag_options.end() &&
               !inline_value) {
      // Reached only without an inline value: "--force=yes" ends in the unknown option error
      // below.
      args.flags.push_back(name);
    } else {
      return failure("unknown option " + word);
    }
  }
  return args;
}

Outcome<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure("cannot open " + path_text(path));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file sets other state bits than bad(), so an empty or fully read file
  // is not an error.
  if (in.bad()) return failure("cannot read " + path_text(path));
  return content;
}

Outcome<void> write_file(const std::filesystem::path& path, std::string_view content,
                         [[maybe_unused]] bool secret) {
  namespace fs = std::filesystem;
  std::random_device random;
  // The temporary file sits in the destination's own folder, so the rename stays within one
  // directory. For "a.json" the name is ".a.json.tmp-" plus digits, a form the manifest command
  // recognises and skips; change both together.
  const fs::path temp =
      path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(random()));
  std::error_code error;
#ifndef _WIN32
  if (secret) {
    // Created new (never an existing file or a link planted under the temporary name) and
    // readable by its owner alone from the first moment: a file created with the usual mode and
    // tightened afterwards could be opened by anyone in between, and stay open.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failure("cannot create " + path_text(temp));
    bool written = ::fchmod(fd, 0600) == 0;  // the umask may only have taken bits away
    // write may accept fewer bytes than asked, so the loop goes on from the new offset. An
    // interrupted call is retried, and a result of zero counts as failure, which keeps the loop
    // from spinning.
    for (std::size_t at = 0; written && at < content.size();) {
      const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) at += static_cast<std::size_t>(n);
    }
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    written = ::close(fd) == 0 && written;
    if (!written) {
      fs::remove(temp, error);
      return failure("cannot write " + path_text(temp));
    }
  } else
#endif
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return failure("cannot create " + path_text(temp));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Pushes the buffered bytes out before the check; otherwise a full disk might show up only in
    // the destructor, after the last chance to report it.
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temp, error);
      return failure("cannot write " + path_text(temp));
    }
  }
  fs::rename(temp, path, error);
  if (error) {
    // Copied now because the cleanup below reuses the same error variable.
    const std::string why = error.message();
    fs::remove(temp, error);
    return failure("cannot write " + path_text(path) + ": " + why);
  }
  return {};
}

std::string utc_now_rfc3339() {
  using namespace std::chrono;
  // Cutting to whole seconds and then to whole days leaves their difference as the time of day,
  // from 00:00:00 to 23:59:59.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// Matches the whole text against a range for each field: the "T" and "Z" must be capitals, a
// fraction is optional, an offset such as "+02:00" may replace "Z", and second 60 is accepted for
// leap seconds.
bool is_rfc3339(std::string_view text) {
  static const std::regex pattern(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])T([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?(Z|[+-]([01]\d|2[0-3]):[0-5]\d))");
  return std::regex_match(text.begin(), text.end(), pattern);
}

// Exit status 2 marks a wrong command line, while failed returns 1 for work that went wrong. The
// "%.*s" form passes explicit lengths because a string_view need not end with a null character.
int usage_error(std::string_view command, std::string_view text) {
  std::fprintf(stderr, "vortelund-publish %.*s: %.*s\n(see vortelund-publish %.*s --help)\n",
               static_cast<int>(command.size()), command.data(), static_cast<int>(text.size()),
               text.data(), static_cast<int>(command.size()), command.data());
  return 2;
}

int failed(std::string_view text) {
  std::fprintf(stderr, "vortelund-publish: %.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

}  // namespace publish
