// Windows links libcurl into the launcher, so it is there whenever the launcher runs.
#include "platform/curl_loader.hpp"

namespace platform {

bool curl_available() { return true; }

std::string curl_missing_text() { return {}; }

}  // namespace platform
