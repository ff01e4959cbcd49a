// vortelund-publish: the operator's tool for releases of the launcher and of the game client.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"

namespace publish {

struct Arguments {
  std::map<std::string, std::string> values;  // --name value
  std::vector<std::string> flags;             // --name
  std::vector<std::string> positional;
  bool help = false;

  bool has(std::string_view flag) const;
  const std::string* value(const std::string& name) const;
};

// Options not listed are refused; "--help" and "-h" are always accepted.
Outcome<Arguments> parse_arguments(const std::vector<std::string>& words,
                                   const std::vector<std::string>& value_options,
                                   const std::vector<std::string>& flag_options);

Outcome<std::string> read_file(const std::filesystem::path& path);
// Writes beside the destination and renames over it; `secret` files are readable by their
// owner only from the moment they exist.
Outcome<void> write_file(const std::filesystem::path& path, std::string_view content,
                         bool secret = false);

// "2025-03-01T10:00:00Z"
std::string utc_now_rfc3339();
bool is_rfc3339(std::string_view text);

// minisign's own form: "timestamp:<unix time>\tfile:<name>\thashed".
std::string default_trusted_comment(const std::filesystem::path& file);
// The comment of a launcher release: `comment` followed by "version:<version>" and
// "target:<platform>", which the launcher compares with its feed and its own system.
std::string release_trusted_comment(const std::string& comment, std::string_view version,
                                    std::string_view platform);

int keygen(const std::vector<std::string>& words);
int sign(const std::vector<std::string>& words);
int feed(const std::vector<std::string>& words);
int manifest(const std::vector<std::string>& words);

// Usage problems exit with 2, failures with 1.
int usage_error(std::string_view command, std::string_view text);
int failed(std::string_view text);

}  // namespace publish
