// URLs as the WHATWG URL Standard parses and serialises them, so that an address means to the
// launcher exactly what it means to a browser.
//
// Not covered: internationalised domain names. A special URL whose host is not ASCII after
// percent-decoding is refused, and a host label "xn--..." is only checked for well-formed
// Punycode (the validity of the decoded label needs the Unicode IDNA tables).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"

namespace net {

class Url {
 public:
  // The serialisation, as a browser's URL object gives it for the same input.
  std::string href() const;
  // "scheme://host[:port]" for http(s), ws(s) and ftp (and blob: URLs of http(s)), else "null".
  std::string origin() const;
  std::string protocol() const;  // scheme followed by ':'
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;  // hostname, then ":port" when a port is kept
  std::string hostname() const;
  std::string port() const;  // empty when the port is the scheme's default or absent
  std::string pathname() const;
  std::string search() const;  // empty, or '?' followed by the query
  std::string hash() const;    // empty, or '#' followed by the fragment

  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised: a domain, dotted IPv4, [IPv6], opaque or empty
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` on its own, or as a reference relative to `base`. Bytes that are not UTF-8 count
// as U+FFFD. The failure is a short description of what is wrong.
Outcome<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace net
