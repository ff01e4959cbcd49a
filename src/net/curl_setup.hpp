// What the HTTP client and the transfer engine set up alike on libcurl: its one-time start, the
// trusted certificates, and the reading of response head lines.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace net {

// curl_global_init, once per process.
void curl_global_start();

// The system's certificate store followed by `extra_ca_file`, as one bundle for
// CURLOPT_CAINFO_BLOB: CURLOPT_CAINFO would replace the system store, and a bundle of both keeps
// it trusted. `easy` only tells where the system store is. Fails (in libcurl's words, as the
// client reports its other set-up failures) when the extra file cannot be read.
Outcome<std::string> trusted_ca_bundle(CURL* easy, const std::string& extra_ca_file);

// A head line without its surrounding blanks and line end.
std::string_view trim_head_text(std::string_view s);

// Whether `line` starts with `lower_name`, letter case aside (header names are written as the
// server likes).
bool starts_with_nocase(std::string_view line, std::string_view lower_name);

}  // namespace net
