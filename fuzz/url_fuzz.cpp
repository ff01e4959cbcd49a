// The URL parser on arbitrary bytes: it never crashes, and what it accepts serialises to an
// address that parses back to the same serialisation (a browser's URL round-trips the same way).
//
// Input: "reference" alone, or "reference\0base" to parse the reference against a base.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "net/url.hpp"

namespace {

void check_round_trip(const net::Url& url) {
  const std::string href = url.href();
  const auto again = net::parse_url(href);
  fuzz_check(again.has_value(), "href does not parse again", href);
  fuzz_check(again->href() == href, "href changes when parsed again", href, again->href());
  // The parts are serialisations too; they must not fail on anything the parser accepted.
  const std::string parts = url.origin() + url.protocol() + url.host() + url.hostname() +
                            url.port() + url.pathname() + url.search() + url.hash();
  (void)parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) {
    if (const auto url = net::parse_url(input)) check_round_trip(*url);
    return 0;
  }
  const auto base = net::parse_url(input.substr(split + 1));
  if (!base) return 0;
  check_round_trip(*base);
  if (const auto url = net::parse_url(input.substr(0, split), &*base)) check_round_trip(*url);
  return 0;
}
