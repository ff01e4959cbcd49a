// Whether libcurl is there. Linux opens it on the first request rather than at start
// (posix/curl_loader.cpp defines libcurl's entry points and forwards them); Windows links it in.
#pragma once

#include <string>

namespace platform {

// Whether libcurl could be opened (opens it on the first call).
bool curl_available();

// What the player reads when libcurl is missing from the system.
std::string curl_missing_text();

// Linux, before the first use only: opens this library instead of libcurl.so.4.
void set_curl_library_for_tests(const char* name);

}  // namespace platform
