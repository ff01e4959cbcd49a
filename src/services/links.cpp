#include "services/links.hpp"

#include "net/url.hpp"

namespace {

constexpr const char* failure_prefix = "Erreur ouverture URL: ";

// Blanks and controls are refused outright: the URL parser drops them where a handler might not,
// and the two must agree on what the address is.
bool has_blank_or_control(const std::string& url) {
  if (!url.empty() && (url.front() == ' ' || url.back() == ' ')) return true;
  for (const char ch : url) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return true;
  }
  return false;
}

}  // namespace

Outcome<void> open_url(const std::string& url, const UrlOpener& opener) {
  if (has_blank_or_control(url)) {
    return failure(std::string(failure_prefix) + "blank or control character in the address");
  }
  const auto parsed = net::parse_url(url);
  if (!parsed) return failure(failure_prefix + parsed.error());
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return failure(std::string(failure_prefix) + "only http and https addresses are opened");
  }
  // The handler gets the address as the parser understood it, never the page's text: quotes,
  // backslashes, inner blanks and bidirectional marks arrive percent-encoded or resolved, so the
  // handler cannot read another address (or an option) than the one checked here.
  if (auto opened = opener(parsed->href()); !opened) {
    return failure(failure_prefix + opened.error());
  }
  return {};
}
