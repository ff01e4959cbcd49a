/*
 * Starts libcurl, joins certificate files into one in-memory bundle, and trims and compares header
 * text in place, without copying it.
 */
#include "net/curl_setup.hpp"

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace net {

namespace {

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file sets the fail bit on s, not the bad bit on in, so it yields an empty string
  // rather than none.
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace

void curl_global_start() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Outcome<std::string> trusted_ca_bundle(CURL* easy, const std::string& extra_ca_file) {
  const auto extra = read_whole_file(extra_ca_file);
  if (!extra) {
    return failure("Problem with the SSL CA cert (path? access rights?): cannot read " +
                   extra_ca_file);
  }
  std::string bundle;
  char* system_file = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &system_file);
  if (system_file && *system_file) {
    // An unreadable system store is left out without a failure; the bundle then holds the extra
    // certificates alone.
    if (auto system = read_whole_file(system_file)) bundle = std::move(*system);
  }
  // Keeps the first line of the extra file off the system store's last line when that store has no
  // final line end.
  bundle += '\n';
  bundle += *extra;
  return bundle;
}

std::string_view trim_head_text(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool starts_with_nocase(std::string_view line, std::string_view lower_name) {
  if (line.size() < lower_name.size()) return false;
  for (std::size_t i = 0; i < lower_name.size(); ++i) {
    char c = line[i];
    // Only the line's letters are folded, so lower_name must already be in lower case to match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_name[i]) return false;
  }
  return true;
}

}  // namespace net
