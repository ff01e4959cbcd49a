// libcurl opened on the first request rather than at start (Linux; Windows links it in).
#pragma once

#include <string>

namespace net {

// Whether libcurl could be opened (opens it on the first call).
bool curl_available();

// What the player reads when libcurl is missing from the system.
std::string curl_missing_text();

// Before the first use only: opens this library instead of libcurl.so.4.
void set_curl_library_for_tests(const char* name);

}  // namespace net
