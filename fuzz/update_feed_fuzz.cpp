// The update feed reader and the version ordering behind it, on arbitrary bytes.
//
// First byte 0: the rest is a feed body answered with status 200. Whatever is offered is newer
// than the running version, comes over HTTPS, and can be described to the page.
// First byte 1: the rest is "version\0version". A version that parses is written back exactly
// as it was read (the syntax is strict), and precedence is a consistent order.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "update/semver.hpp"
#include "update/updater.hpp"
#include "shell/page_json.hpp"

namespace {

constexpr std::string_view running_version = "1.0.0";

std::string written(const SemVer& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.prerelease.size(); ++i) out += (i ? "." : "-") + v.prerelease[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

void check_feed(std::string_view body) {
  const UpdaterSettings settings{"https://127.0.0.1:8443/repo/launcher/latest.json", "",
                                 std::string(running_version), update_target()};
  const auto decision = decide_update(FeedResponse{200, std::string(body)}, settings);
  if (!decision) {
    fuzz_check(!decision.error().empty(), "failure without a text", body);
    return;
  }
  if (!*decision) return;
  const UpdateOffer& offer = **decision;
  const auto offered = parse_semver(offer.version);
  fuzz_check(offered.has_value(), "offered version does not parse", offer.version);
  fuzz_check(compare_precedence(*offered, *parse_semver(running_version)) > 0,
             "offered version is not newer", offer.version);
  std::string scheme = offer.url.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  fuzz_check(scheme == "https://", "offer over another scheme than https", offer.url);
  const std::string description = json_text(update_description(1, offer, running_version));
  fuzz_check(!description.empty(), "empty description");
}

void check_versions(std::string_view input) {
  const std::size_t split = input.find('\0');
  const std::string_view first = input.substr(0, split);
  const auto a = parse_semver(first);
  if (a) fuzz_check(written(*a) == first, "version not read as written", first, written(*a));
  if (split == std::string_view::npos) return;
  const std::string_view second = input.substr(split + 1);
  const auto b = parse_semver(second);
  if (b) fuzz_check(written(*b) == second, "version not read as written", second, written(*b));
  if (!a || !b) return;
  const auto ab = compare_precedence(*a, *b);
  fuzz_check(compare_precedence(*b, *a) == (0 <=> ab), "precedence is not antisymmetric", first,
             second);
  fuzz_check(compare_precedence(*a, *a) == 0, "a version is not equal to itself", first);
  const bool same = a->major == b->major && a->minor == b->minor && a->patch == b->patch &&
                    a->prerelease == b->prerelease;
  fuzz_check((ab == 0) == same, "equal precedence for different versions", first, second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_feed(rest);
  } else {
    check_versions(rest);
  }
  return 0;
}
