// Semantic versions (SemVer 2.0.0): parsing and precedence, for comparing the launcher's own
// version with the one an update feed announces.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
  std::string build;                    // kept for display, ignored by precedence
};

// Strict SemVer 2.0.0: no leading "v", no leading zeros in numeric parts, no empty identifiers.
Outcome<SemVer> parse_semver(std::string_view text);

// Precedence as SemVer 2.0.0 defines it; build metadata plays no part.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);
